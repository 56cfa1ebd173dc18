// The tool's reader of the network registry file and its listing.
#pragma once

#include "registryline.h"

namespace tool {

inline constexpr int kFieldSize = 64;

struct net_device {
  char name[kFieldSize];      // friendly name
  char model[kFieldSize];     // model, as written (in double quotes)
  char ip[kFieldSize];        // IPv4 address (IP form)
  char nodename[kFieldSize];  // node name (node form)
  char model_id[kFieldSize];  // "0xVVVV:0xPPPP" or "Unknown"
  net_device *next;
};

struct log_setting {
  char path[kRegistryBufferSize];
  int level;
  char mode;
};

enum class DeviceField { kName, kModel, kIp, kNodeName };

// Reads the tool's registry file on first use; later calls give the same
// answer.  A missing file is an empty list.  False when the file exists but
// can't be opened or read (said on standard error, once): the list is then
// empty and a command must not go on to write anything.
bool load_registry();
// The list read by load_registry().
const net_device *registry_list();
// Reads one registry file into a fresh list (the caller frees it).  A
// missing file gives an empty list.  False (errno set, *list null) when the
// file exists but can't be opened or read.
bool read_registry(const char *path, net_device **list, log_setting *log);
void free_registry(net_device *list);

int registry_count();
// Field of the entry at `position` (0 is the first line); copies it into
// `out` and returns true when found and not empty, else `out` is "".
bool registry_field(int position, DeviceField field, char *out, int size);
// Field of the entry with exactly this friendly name.
bool registry_field_by_name(const char *name, DeviceField field, char *out, int size);

// "Devices on network" listing, on standard output.
void print_registered_scanners();

}  // namespace tool
