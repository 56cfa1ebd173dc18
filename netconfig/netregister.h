// Adding and removing registered network scanners.
#pragma once

namespace tool {

// -a with name=, model=, ip=, nodename= among `args`.
void add_network_scanner(int argc, char *const argv[]);
// -r NAME...: the friendly names are argv[0..argc).
void remove_network_scanners(int argc, char *const argv[]);

}  // namespace tool
