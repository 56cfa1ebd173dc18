// Device table (sane_get_devices), opening a scanner, and its capabilities.
#pragma once

#include <sane/sane.h>

#include <cstddef>
#include <cstdint>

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

// Feature labels of DevCapMenu::feature (they never reach the frontend).
inline constexpr const char *kFeatureSizeDetect = "Paper size detection";
inline constexpr const char *kFeatureSkewAdjust = "  Skew adjust";
inline constexpr const char *kFeatureGroundColor = "Ground Color adjust";
inline constexpr const char *kFeatureMultiFeed = "Multi feed detect";
inline constexpr const char *kFeatureBlankRemoval = "  Blank page removal";

// Capabilities.  Sizes and margins of DevCapV1 come with a unit flag:
// 0 thousandths of an inch, other hundredths of a millimetre; unitmm
// converts to hundredths of a millimetre.
extern const DevCapMenu TEMPLATE_DEVCAP;
int unitmm(int unit, int value);
int debug_print_DevCap_ver1(const scancore::DevCapV1 *c);
// Turns a capability record into the menus of *m (a fresh copy of the template).
void apply_device_capabilities(DevCapMenu *m, const scancore::DevCapV1 &c);
// Reads the selected device's capability record into *s->pDevCap.  The
// record's sizes and margins are checked first: one that is negative, longer
// than any scanner's bed or left unwritten fails the call as a failed query
// does (SANE_STATUS_INVAL, logged with the field and its value), the menus
// left as they were.
SANE_Status my_get_device_capabilities(My_Scanner *s);
