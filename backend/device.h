// Device table (sane_get_devices), opening a scanner, and its capabilities.
#pragma once

#include <sane/sane.h>

#include <cstdint>

#include "scanner.h"

// Device table, built by sane_init and freed by sane_exit.
int initializeTDevice();
int freeTDevice();
// The NULL-terminated device array handed out by the last sane_get_devices
// (BUGCHK-allocated by my_get_devices, which frees the previous one);
// defined with the entry points, which free it at sane_exit.
extern const SANE_Device **devlist;
SANE_Status my_get_devices(const SANE_Device ***device_list, SANE_Bool local_only);

// Finds a listed scanner by its SANE name, selects it in the scan core,
// checks the connection and reads its capabilities.  0 or a SANE status.
int open_my_scanner_function(My_Scanner *s, const char *name);

// Capabilities and menu lookups.
extern const DevCapMenu TEMPLATE_DEVCAP;
SANE_Status my_get_device_capabilities(My_Scanner *s);
