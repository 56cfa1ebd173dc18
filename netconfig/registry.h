// The tool's reader of the network registry file and its listing.
#pragma once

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
  char path[280];
  int level;
  char mode;
};

enum class DeviceField { kName, kModel, kIp, kNodeName, kModelId };

// Reads the registry file on first use; later calls return the same list.
const net_device *registry_list();
// Reads one registry file into a fresh list (the caller frees it).
net_device *read_registry(const char *path, log_setting *log);
void free_registry(net_device *list);
const log_setting &registry_log_setting();

int registry_count();
// Field of the entry at `position` (0 is the first line); copies it into
// `out` and returns true when found and not empty, else `out` is "".
bool registry_field(int position, DeviceField field, char *out, int size);
// Field of the entry with exactly this friendly name.
bool registry_field_by_name(const char *name, DeviceField field, char *out, int size);

// "Devices on network" listing, on standard output.
void print_registered_scanners();

}  // namespace tool
