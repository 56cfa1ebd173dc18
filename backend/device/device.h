// Device table (sane_get_devices) and opening a scanner, which reads the
// scanner's capabilities (devcaps.h).
#pragma once

#include <sane/sane.h>

#include <cstddef>
#include <cstdint>

#include "device/devcaps.h"
#include "device/scanner.h"
#include "discovery/enumdev.h"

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

// Fills a cleared DeviceSelectInfo for an available scanner of `type`
// (kScannerTypeUsb / kScannerTypeNet): USB scanners by the vendor and
// product id at the start of their location, network scanners by
// registered name and address text.
void fill_device_select_info(scancore::DeviceSelectInfo *info, std::int32_t type, const char *registored_name,
                             const unsigned char *location, std::size_t location_size);
