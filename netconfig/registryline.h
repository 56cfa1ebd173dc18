// Lines of the network registry file "zusanenetdevice.cfg".
//
// The configuration tool writes the file and reads it back; the backend reads
// it at every discovery pass.  Both take their line format from here: how a
// line is widened, which kind of line it is, how the fields of a device line
// and of the log line are read, and how the tool writes a device line so that
// both readers give back exactly the values written.
//
// This file is built into both the backend and the configuration tool, so it
// includes nothing from either, uses the C library only and never logs.
#pragma once

#include <cstddef>

// A reader takes at most this many characters of a line at a time.
inline constexpr std::size_t kRegistryLineLength = 276;
// Room for one piece of a line as read, its three widened commas (two more
// characters each) and the terminator.
inline constexpr std::size_t kRegistryBufferSize = kRegistryLineLength + std::size_t{2} * 3 + 2;  // 284

// Longest values that come back unchanged from both readers.
inline constexpr std::size_t kRegistryNameMax = 63;     // friendly name
inline constexpr std::size_t kRegistryModelMax = 61;    // model, without its double quotes
inline constexpr std::size_t kRegistryAddressMax = 31;  // IPv4 address or node name

// The log line, as written by the tool's log-on command.
inline constexpr const char kRegistryLogLine[] = "log=/tmp/zu_sane.log , 1 , w\n";

// Replaces each of the first three commas of `line` by " , ".  The scan stops
// at the end of the text or when its position, counted in the widened text,
// reaches the line's length as read.  `line` lies in a buffer of
// kRegistryBufferSize bytes and holds at most kRegistryLineLength characters.
void registry_widen_commas(char *line);

enum class RegistryLineKind {
  kIgnored,  // begins with a line feed, '#' or '[', or has no '='
  kLog,      // begins with "log="
  kDevice,   // begins with "DEVICE="
  kOther,    // any other line with '='
};
RegistryLineKind registry_line_kind(const char *line);

enum class RegistryAddressForm { kNone, kIp, kNode };

// The four fields of a device line as the patterns read them.  Each field
// holds up to kRegistryBufferSize - 1 characters; the readers cut them to
// their own sizes.
struct registry_fields {
  char name[kRegistryBufferSize];
  char model[kRegistryBufferSize];  // as written, double quotes included
  char model_id[kRegistryBufferSize];
  char address[kRegistryBufferSize];
  RegistryAddressForm form;
};

// Reads a widened line with the IP form's pattern when it contains
// "IP-ADDRESS=", else with the node form's pattern when it contains
// "NODENAME=", else not at all.  Each field is a run of characters up to
// white space; each separator accepts any white space, a comma and any white
// space.  Fields after the first part that does not fit stay empty.
void registry_read_device(const char *line, registry_fields *fields);

// The friendly-name field of a widened device line: the run after "DEVICE="
// up to white space, as both patterns read it; "" when there is none.
// `name` has kRegistryBufferSize bytes.
void registry_read_name(const char *line, char *name);

// Reads a widened log line as "log=%s , %d , %c".  `path` has
// kRegistryBufferSize bytes; values after a misfit are left as they were.
void registry_read_log(const char *line, char *path, int *level, char *mode);

// Friendly name as the tool writes it: ASCII letters, digits, '-' and '_'.
bool registry_name_characters_valid(const char *name);
// Node name: 1 to kRegistryAddressMax characters, ASCII letters, digits, '.',
// '-' and '_'.
bool registry_node_name_valid(const char *node);
// Why a model (given without double quotes) can't be written so that it is
// read back unchanged, or nullptr when it can.
const char *registry_model_problem(const char *model);

// Writes one device line with its line feed into `out`: the node form when
// `node` is not empty, else the IP form with `ip`.  `quoted_model` is the
// model in double quotes.  Returns the line's length, or -1 (nothing usable
// in `out`) when the line does not fit or its fields would not read back
// exactly as given.
int registry_format_device(char *out, std::size_t size, const char *name, const char *quoted_model,
                           const char *model_id, const char *ip, const char *node);
