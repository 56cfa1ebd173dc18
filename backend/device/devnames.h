// SANE device names of the scanners found by discovery: the naming styles
// (setting name_type) and, for a live device list (setting Refresh), the
// names remembered from one discovery pass to the next.
#pragma once

#include <cstddef>
#include <cstdint>

#include "discovery/enumdev.h"

// Naming styles of SANE device names (setting name_type; any other value
// names as BusDevice).
enum class NameStyle : std::int32_t {
  BusDevice = 0,  // "bus1;dev2", "net1;dev0"
  BusPort = 1,    // "bus1:2", "net1:0"
  Numbered = 2,   // "usb00:name", "net00:name"
};

inline constexpr std::size_t kDeviceNameSize = 64;  // up to 63 characters
inline constexpr std::size_t kTypeTextSize = 32;    // up to 31 characters

// Composes the SANE device name and the type text of one scanner in the
// naming style `style`.  `usb` and `net` are the numbers its kind's counter
// gives it (in a single pass: the scanners of each kind named before it).
void compose_names(const available_scanner &s, NameStyle style, int usb, int net, char *name, char *type);

// Live device list.  A pass begins with stable_names_begin_pass; then
// stable_name names each record of the pass in table order.  A scanner
// that an earlier pass named (same USB bus, port, vendor and product; same
// network name and address) gets its earlier name back; a new one gets the
// next number of its kind's counter, which never goes back, and a name no
// scanner had before (a bus and port name already given to another
// scanner gets "-1", "-2", ... after it).  False when the memory for a new
// name can't be had.
void stable_names_begin_pass();
bool stable_name(const available_scanner &s, NameStyle style, char *name, char *type);
// Forgets every name (sane_exit).
void stable_names_forget();
