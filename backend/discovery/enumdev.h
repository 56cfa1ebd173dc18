// The table of available scanners, USB enumeration, the network registry
// file, and the discovery pass that fills the table at sane_init.
#pragma once

#include <libusb.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "discovery/modelenum.h"

// The maker's USB vendor id (unassigned in the public USB id list).
inline constexpr std::uint16_t kMakerUsbVendorId = 0x3a5c;

inline constexpr const char *kRegistryFilePath = "/etc/opt/kelmora/scanner/kelmora1/zusanenetdevice.cfg";
inline constexpr const char *kMakerVendor = "kelmora";

inline constexpr std::int32_t kMaxAvailableScanners = 16;
inline constexpr std::int32_t kScannerTypeUsb = 0;
inline constexpr std::int32_t kScannerTypeNet = 1;
// Most scanners the mDNS step adds in one pass.
inline constexpr std::int32_t kMaxMdnsScanners = 8;

// Where a USB scanner sits; kept in the first bytes of available_scanner::location.
struct usb_location {
  std::uint16_t vendor_id;
  std::uint16_t product_id;
  std::int32_t bus;
  std::int32_t port;
  std::int32_t bus2;
  std::int32_t port2;
};
static_assert(sizeof(usb_location) == 20);

struct available_scanner {
  char name[64];
  char model[64];
  char vendor[64];
  char registored_name[64];
  char product[64];
  char location[32];  // usb_location (USB) or address text (network)
  std::int32_t type;  // kScannerTypeUsb / kScannerTypeNet
};
static_assert(sizeof(available_scanner) == 356);
static_assert(sizeof(usb_location) <= sizeof(available_scanner::location));

struct available_scanner_table {
  std::int32_t count;
  available_scanner list[kMaxAvailableScanners];
};

extern available_scanner_table available_scanner_list;

// What the discovery pass hands the USB enumeration.
struct usb_enum_context {
  libusb_context *context;
  libusb_device **devices;
  ssize_t length;
};

int add_available_scanner_to_list(const char *name, const char *model, const char *vendor, const char *product,
                                  std::int32_t type, const void *location, std::int32_t max);
int enum_my_usb_scanner(const support_devices_list *sd_list, std::int32_t other, const usb_enum_context *usb);
std::int32_t get_available_scanner_num();
available_scanner *select_available_scanner(std::int32_t index);
int set_registored_scanner_name(std::int32_t index, const char *name);
const char *get_registored_scanner_name(std::int32_t index);
// Reads the USB location of a USB record.
usb_location get_usb_location(const available_scanner *scanner);

// Network registry file.
int enum_my_net_scanner_from_ini(const support_devices_list *sd_list, std::int32_t other);
int enum_my_net_scanner_from_ini_at(const char *path, const support_devices_list *sd_list, std::int32_t other);
void remove_double_quotation(char *text);

// mDNS step (Browse setting): records added, or -1 when browsing is off.
int enum_my_net_scanner_from_mdns(std::int32_t limit, const support_devices_list *sd_list, std::int32_t other);

// Discovery pass.
int enum_my_net_scanner(const support_devices_list *sd_list, std::int32_t other);
void initialize_available_scanners();
// A session's first pass grows the catalogue's list from empty; later passes
// make room at once for as many entries as the last one read, until this
// is called (sane_exit).
void forget_catalogue_size();
