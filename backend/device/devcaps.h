// The device's capabilities: the template of every menu, the scan core's
// capability record turned into the menus of one scanner, and the labels
// of its features.
#pragma once

#include <sane/sane.h>

#include "device/scanner.h"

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
