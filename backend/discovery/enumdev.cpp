// The table of available scanners, USB enumeration, the network registry
// file, the mDNS step and the discovery pass.
#include "discovery/enumdev.h"

#include <strings.h>
#include <cstdio>
#include <cstring>

#include "discovery/avahi.h"
#include "discovery/avahi_client_core.h"
#include "netconfig/registryline.h"
#include "netconfig/textcopy.h"
#include "support/bugchk.h"
#include "support/ini.h"

// The one table every discovery pass fills; initialize_available_scanners zeroes it first, and the
// selectors below index it with no range check, so callers keep indexes below count.
available_scanner_table available_scanner_list;

namespace {

// Size of the buffer for USB string descriptors; read_usb_string hands libusb one byte less, so
// the terminator always fits.
constexpr std::size_t kUsbStringSize = 1024;

// Cuts `text` at the first " series", found without regard to case.
void cut_series(char *text) {
  // A match on " Series" also cuts, at its space: "Model X Series Pro" becomes "Model X".
  char *p = strcasestr(text, " series");
  if (p != nullptr) *p = '\0';
}

}  // namespace

// ---------------------------------------------------------------------------
// The table
// ---------------------------------------------------------------------------

int add_available_scanner_to_list(const char *name, const char *model, const char *vendor, const char *product,
                                  std::int32_t type, const void *location, std::int32_t max) {
  available_scanner_table &t = available_scanner_list;
  // The location is always copied as a full 32-byte block, so a caller passes at least that many
  // bytes; a null location leaves it zeroed.
  char where[sizeof(available_scanner::location)] = {};
  if (location != nullptr) std::memcpy(where, location, sizeof where);
  if (type == kScannerTypeNet) {
    where[sizeof where - 1] = '\0';
    // Only network records are checked for duplicates, by address text, and before the capacity
    // test: a repeated address returns -1 even when the table is full.
    for (std::int32_t i = 0; i < t.count; ++i) {
      const available_scanner &s = t.list[i];
      if (s.type == kScannerTypeNet && std::strncmp(s.location, where, sizeof where) == 0) return -1;
    }
  }
  // The table has room for kMaxAvailableScanners records whatever max says.
  if (max > kMaxAvailableScanners) max = kMaxAvailableScanners;
  // A full table drops the record and returns 0; callers count only positive results as added.
  if (t.count >= max) return 0;
  available_scanner &s = t.list[t.count];
  // Zeroing also clears registored_name, which set_registored_scanner_name fills later.
  std::memset(&s, 0, sizeof s);
  copy_text(s.name, sizeof s.name, name);
  copy_text(s.model, sizeof s.model, model);
  copy_text(s.vendor, sizeof s.vendor, vendor);
  copy_text(s.product, sizeof s.product, product);
  // Spaces in the name become underscores ("Model X" gives "Model_X"); the model keeps its spaces.
  for (char *p = s.name; *p != '\0'; ++p)
    if (*p == ' ') *p = '_';
  s.type = type;
  std::memcpy(s.location, where, sizeof s.location);
  // The new count, so the first record returns 1.
  return ++t.count;
}

std::int32_t get_available_scanner_num() { return available_scanner_list.count; }

available_scanner *select_available_scanner(std::int32_t index) { return &available_scanner_list.list[index]; }

int set_registored_scanner_name(std::int32_t index, const char *name) {
  available_scanner &s = available_scanner_list.list[index];
  // The name must fit with its terminator, 63 characters at most; a null or longer name returns -1
  // and leaves the old one.
  if (name == nullptr || strnlen(name, sizeof s.registored_name) >= sizeof s.registored_name) return -1;
  copy_text(s.registored_name, sizeof s.registored_name, name);
  return 0;
}

const char *get_registored_scanner_name(std::int32_t index) {
  return available_scanner_list.list[index].registored_name;
}

usb_location get_usb_location(const available_scanner *scanner) {
  usb_location loc;
  // Meaningful only for USB records, where examine_usb_device stored a usb_location in the first
  // 20 bytes.
  std::memcpy(&loc, scanner->location, sizeof loc);
  return loc;
}

// ---------------------------------------------------------------------------
// USB enumeration
// ---------------------------------------------------------------------------

namespace {

// Reads an ASCII string descriptor; a negative libusb code when it fails.
int read_usb_string(libusb_device_handle *handle, std::uint8_t index, char *buf, std::size_t size) {
  // Empty on failure, so the buffer is always terminated.
  buf[0] = '\0';
  int n = libusb_get_string_descriptor_ascii(handle, index, reinterpret_cast<unsigned char *>(buf),
                                             static_cast<int>(size - 1));
  if (n < 0) return n;
  // n is at most size - 1, so this write stays in the buffer.
  buf[n] = '\0';
  return n;
}

// Looks at one device of the maker.  Returns -1 when its configuration
// descriptor can't be read, which ends the enumeration.
int examine_usb_device(libusb_device *dev, const libusb_device_descriptor &desc, const support_devices_list *sd_list,
                       std::int32_t other) {
  libusb_device_handle *handle = nullptr;
  int rc = libusb_open(dev, &handle);
  // A device that can't be opened is skipped, but the enumeration goes on (0).
  if (rc != 0 || handle == nullptr) {
    WRITELOG("libusb_open error %d\n", rc);
    return 0;
  }
  libusb_config_descriptor *config = nullptr;
  // The configuration descriptor is read only as a check; failing it closes the handle and ends
  // the whole enumeration.
  if (libusb_get_config_descriptor(dev, 0, &config) != 0) {
    ERROR_DETECT();
    libusb_close(handle);
    return -1;
  }
  libusb_free_config_descriptor(config);

  char text[kUsbStringSize];
  char vendor[64];
  if (read_usb_string(handle, desc.iManufacturer, text, sizeof text) < 0)
    copy_text(vendor, sizeof vendor, kMakerVendor);
  else
    copy_text(vendor, sizeof vendor, text);

  char name[64];
  char model[64];
  char product[64];
  // Here an empty product string (0) also falls through to the catalogue lookup; product keeps the
  // full text while name and model get the cut form.
  if (read_usb_string(handle, desc.iProduct, text, sizeof text) > 0) {
    copy_text(product, sizeof product, text);
    cut_series(text);
    copy_text(name, sizeof name, text);
  } else if (get_name_by_pid(sd_list, desc.idProduct, name, sizeof name) == 0) {
    name[0] = '\0';
    product[0] = '\0';
  } else {
    // The catalogue name stands in for the product string.
    copy_text(product, sizeof product, name);
  }
  copy_text(model, sizeof model, name);

  usb_location loc{};
  loc.vendor_id = desc.idVendor;
  loc.product_id = desc.idProduct;
  loc.bus = libusb_get_bus_number(dev);
  loc.port = libusb_get_port_number(dev);
  loc.bus2 = loc.bus;
  loc.port2 = loc.port;
  char where[sizeof(available_scanner::location)] = {};
  // The bytes past the 20 of usb_location stay zero.
  std::memcpy(where, &loc, sizeof loc);

  bool accept = false;
  // The product id is passed, so a catalogue name match must also agree on pid; kPidMismatch and
  // kNotSupported drop the device.
  switch (is_supported_scanner(model, sd_list, desc.idProduct)) {
    case kSupported:
      accept = true;
      break;
    case kOtherModel:
      // Other models are taken only when the Other setting is exactly 1, marked with a leading
      // '*': "X100" gives "*X100"; copying back into model cuts a 64-character result to 63.
      if (other == 1) {
        char marked[sizeof model + 1];
        format_text(marked, sizeof marked, "*%s", model);
        copy_text(model, sizeof model, marked);
        accept = true;
      }
      break;
    default:
      break;
  }
  if (accept)
    add_available_scanner_to_list(name, model, vendor, product, kScannerTypeUsb, where, kMaxAvailableScanners);
  libusb_close(handle);
  return 0;
}

}  // namespace

int enum_my_usb_scanner(const support_devices_list *sd_list, std::int32_t other, const usb_enum_context *usb) {
  // No device list (libusb failed to start or to list) gives -1.
  if (usb == nullptr || usb->devices == nullptr || usb->length <= 0) return -1;
  // libusb's lists end with a null entry, which also stops the loop.
  for (ssize_t i = 0; i < usb->length && usb->devices[i] != nullptr; ++i) {
    libusb_device *dev = usb->devices[i];
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(dev, &desc) != 0) continue;
    if (desc.idVendor != kMakerUsbVendorId) continue;
    // Devices found before the failing one stay in the table.
    if (examine_usb_device(dev, desc, sd_list, other) != 0) return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Network registry file
// ---------------------------------------------------------------------------

void remove_double_quotation(char *text) {
  // Drops a leading quote and cuts at the next one: "\"Office 2\" x" gives "Office 2"; text
  // without a leading quote is left alone.
  if (text == nullptr || text[0] != '"') return;
  // The move takes the terminator along.
  std::memmove(text, text + 1, std::strlen(text + 1) + 1);
  char *close = std::strchr(text, '"');
  if (close != nullptr) *close = '\0';
}

int enum_my_net_scanner_from_ini_at(const char *path, const support_devices_list *sd_list, std::int32_t other) {
  std::FILE *fp = std::fopen(path, "r");
  // A missing file gives -1, which enum_my_net_scanner counts as none.
  if (fp == nullptr) {
    WRITELOG("oops:inifile(%s) error:", path);
    return -1;
  }
  int added = 0;
  char line[kRegistryBufferSize];
  registry_fields e;
  // At most kRegistryLineLength characters per call; the rest of a longer line comes back as a
  // further piece, judged like any line.
  while (std::fgets(line, kRegistryLineLength + 1, fp) != nullptr) {
    registry_widen_commas(line);
    // Blank lines, comments, sections, the log line and any other line
    // that does not begin with "DEVICE=" are skipped.
    if (registry_line_kind(line) != RegistryLineKind::kDevice) continue;
    registry_read_device(line, &e);
    // The address is capped before its quotes are removed.
    e.address[kRegistryAddressMax] = '\0';
    if (e.name[0] == '\0') continue;
    remove_double_quotation(e.name);
    remove_double_quotation(e.model);
    remove_double_quotation(e.address);

    // One byte more than e.model, so the '*' prefix fits.
    char model[sizeof e.model + 1];
    // A pid of -1 makes the name match alone decide.
    switch (is_supported_scanner(e.model, sd_list, -1)) {
      case kSupported:
        copy_text(model, sizeof model, e.model);
        break;
      case kOtherModel:
        // As on USB, other models need the setting to be exactly 1.
        if (other != 1) continue;
        format_text(model, sizeof model, "*%s", e.model);
        break;
      default:
        continue;
    }
    char where[sizeof(available_scanner::location)] = {};
    // copy_text keeps at most 31 characters of the address.
    copy_text(where, sizeof where, e.address);
    // Duplicate addresses (-1) and a full table (0) are not counted.
    if (add_available_scanner_to_list(e.name, model, kMakerVendor, nullptr, kScannerTypeNet, where,
                                      kMaxAvailableScanners) > 0)
      ++added;
  }
  (void)std::fclose(fp);  // only read: closing loses nothing
  return added;
}

int enum_my_net_scanner_from_ini(const support_devices_list *sd_list, std::int32_t other) {
  return enum_my_net_scanner_from_ini_at(kRegistryFilePath, sd_list, other);
}

// ---------------------------------------------------------------------------
// mDNS step
// ---------------------------------------------------------------------------

int enum_my_net_scanner_from_mdns(std::int32_t limit, const support_devices_list *sd_list, std::int32_t other) {
  // With browsing off no Avahi client is created at all.
  if (get_inifile_int(kKeyBrowse, 0) == 0) return -1;
  // Blocks until the browser reports all-for-now or a failure.
  avahi_device_list *devices = get_avahi_device_list("_scanner._tcp");
  WRITELOG("  avahi_device_list = %lx \n", reinterpret_cast<unsigned long>(devices));
  // A browse that couldn't be set up counts as no records, not as browsing off.
  if (devices == nullptr) return 0;
  int added = 0;
  // limit caps records added, not entries examined.
  for (std::int32_t i = 0; i < devices->count && added < limit; ++i) {
    const avahi_device &d = devices->entries[i];
    // Names and models longer than 31 characters are cut.
    char name[32];
    char model[32];
    copy_text(name, sizeof name, d.name);
    copy_text(model, sizeof model, d.model);
    remove_vendor_name_and_postfix(model);
    int result = is_supported_scanner(model, sd_list, -1);
    // Unlike the other paths, any nonzero Other setting takes other models, and they get no '*'
    // mark.
    if (result != kSupported && !(result == kOtherModel && other != 0)) continue;
    char where[sizeof(available_scanner::location)] = {};
    // The IP text is the location, so an address already read from the registry file is not added
    // twice.
    copy_text(where, sizeof where, d.ip);
    if (add_available_scanner_to_list(name, model, kMakerVendor, nullptr, kScannerTypeNet, where,
                                      kMaxAvailableScanners) > 0)
      ++added;
  }
  // The caller frees the list, as get_avahi_device_list requires.
  free_avahi_device_list(devices);
  return added;
}

// ---------------------------------------------------------------------------
// Discovery pass
// ---------------------------------------------------------------------------

int enum_my_net_scanner(const support_devices_list *sd_list, std::int32_t other) {
  int from_file = enum_my_net_scanner_from_ini(sd_list, other);
  int from_mdns = enum_my_net_scanner_from_mdns(kMaxMdnsScanners, sd_list, other);
  // Negative results count as zero: -1 from a missing file and 3 from mDNS give 3.
  return (from_file > 0 ? from_file : 0) + (from_mdns > 0 ? from_mdns : 0);
}

namespace {
// Catalogue entries the session's last discovery pass read (0: none yet).
std::int32_t catalogue_entries_last_pass = 0;
}  // namespace

void forget_catalogue_size() { catalogue_entries_last_pass = 0; }

void initialize_available_scanners() {
  std::int32_t other = get_inifile_int(kKeyOther, 0);
  // Records of an earlier pass, with their registored names, are lost here.
  std::memset(&available_scanner_list, 0, sizeof available_scanner_list);

  usb_enum_context usb{nullptr, nullptr, 0};
  // Without libusb the USB step finds no list and returns -1; the network steps still run.
  if (libusb_init(&usb.context) != 0) {
    ERROR_DETECT();
    usb.context = nullptr;
  } else {
    libusb_set_option(usb.context, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
    // A negative count is a libusb error code, turned into an empty list.
    usb.length = libusb_get_device_list(usb.context, &usb.devices);
    if (usb.length < 0) {
      usb.devices = nullptr;
      usb.length = 0;
    }
  }

  support_devices_list *sd_list = init_support_devices_list();
  // Without a catalogue no step runs and the table stays empty.
  if (sd_list != nullptr) {
    // A later pass of the session (a live device list) reads a catalogue of
    // about the size the last one read: room for it is made at once.
    if (catalogue_entries_last_pass > 0) sd_list = reserve_support_devices_list(sd_list, catalogue_entries_last_pass);
    // Takes the pointer's address because adding entries can move the block.
    scan_model_directory(&sd_list);
    catalogue_entries_last_pass = sd_list->count;
    // USB runs first, so USB devices take table slots before network ones.
    enum_my_usb_scanner(sd_list, other, &usb);
    enum_my_net_scanner(sd_list, other);
    delete_support_devices_list(sd_list);
  }

  // The list's references are dropped with it, so that libusb_exit finds no
  // device still referenced and frees them all.
  if (usb.devices != nullptr) libusb_free_device_list(usb.devices, 1);
  if (usb.context != nullptr) libusb_exit(usb.context);
}
