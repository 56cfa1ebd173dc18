// Fixed paths of the configuration tool.
#pragma once

namespace tool {

inline constexpr const char *kBinDir = "/etc/opt/kelmora/scanner/kelmora1/bin/";
inline constexpr const char *kRegistryPath = "/etc/opt/kelmora/scanner/kelmora1/bin//zusanenetdevice.cfg";
// Lock file of the commands that rewrite the registry file, beside it.
inline constexpr const char *kRegistryLockPath = "/etc/opt/kelmora/scanner/kelmora1/bin//zusanenetdevice.cfg.lock";
inline constexpr const char *kCatalogueDir = "/etc/opt/kelmora/scanner/kelmora1/bin//models";
inline constexpr const char *kExtraCatalogue = "/etc/opt/kelmora/scanner/kelmora1/bin//Zusane.ini";
inline constexpr const char *kTempTemplate = "/tmp/zusane_tempfile5_XXXXXX";
inline constexpr const char *kSavedSuffix = ".zusaneconfig5";
inline constexpr const char *kNetConfigFirst = "/opt/kelmora/scanner/kelmora1/bin/zuscan_gnetconfig";
inline constexpr const char *kNetConfigSecond = "/opt/kelmora/scanner/kelmora1/bin/zuscan_cnetconfig";

// Vendor id given to catalogue lines that name only a product id.
inline constexpr unsigned kDefaultVendorId = 0x1d7c;

}  // namespace tool
