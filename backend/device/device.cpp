// Device table and opening a scanner.  The capability record read on opening
// is devcaps.cpp.
#include "device/device.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "binding/qksdkwrapper.h"
#include "device/devnames.h"
#include "discovery/enumdev.h"
#include "netconfig/textcopy.h"
#include "support/bugchk.h"
#include "support/ini.h"

// ---------------------------------------------------------------------------
// Device table
// ---------------------------------------------------------------------------

namespace {

// One SANE device of the table; its four strings are owned by the node.
struct TDevice {
  TDevice *next;
  SANE_Device sane;
};

struct DeviceBase {
  TDevice *head;
  std::int32_t count;
};
DeviceBase devBase{nullptr, 0};

// Read at sane_init: the naming style, and whether every sane_get_devices
// runs discovery again (a live list).
NameStyle table_style = NameStyle::BusDevice;
bool live_list = false;

TDevice *new_node() { return static_cast<TDevice *>(BUGCHK_MALLOC(sizeof(TDevice))); }

void free_node(TDevice *node) {
  SANE_Device &d = node->sane;
  BUGCHK_RELEASE(d.name);
  BUGCHK_RELEASE(d.model);
  BUGCHK_RELEASE(d.vendor);
  BUGCHK_RELEASE(d.type);
  BUGCHK_FREE(node);
}

// Frees every node of `base`, also the empty first node of a table without
// scanners and the nodes of a build that stopped half-way.
void free_nodes(DeviceBase &base) {
  TDevice *node = base.head;
  while (node != nullptr) {
    TDevice *next = node->next;
    free_node(node);
    node = next;
  }
  base = DeviceBase{nullptr, 0};
}

// Fills a node's SANE device; false when a string can't be copied.
bool fill_node(TDevice *node, const available_scanner &s, NameStyle style, const char *name, const char *type) {
  SANE_Device &d = node->sane;
  d.name = BUGCHK_STRDUP(name);
  d.vendor = BUGCHK_STRDUP(s.vendor);
  d.model = BUGCHK_STRDUP(style == NameStyle::BusPort || style == NameStyle::Numbered ? s.model : s.name);
  d.type = BUGCHK_STRDUP(type);
  return d.name != nullptr && d.vendor != nullptr && d.model != nullptr && d.type != nullptr;
}

// Names every scanner of the available-scanner table, writes the name back
// into its record and builds one node per scanner into `base` (a first,
// empty node when there is none).  False when memory runs out; the nodes
// built so far are in `base`.
bool build_nodes(DeviceBase &base) {
  TDevice *node = new_node();
  if (node == nullptr) {
    ERROR_DETECT();
    return false;
  }
  base = DeviceBase{node, 0};
  if (live_list) stable_names_begin_pass();
  const std::int32_t n = get_available_scanner_num();
  int usb = 0;
  int net = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    const available_scanner &s = *select_available_scanner(i);
    char name[kDeviceNameSize];
    char type[kTypeTextSize];
    if (live_list) {
      if (!stable_name(s, table_style, name, type)) {
        ERROR_DETECT();
        return false;
      }
    } else {
      compose_names(s, table_style, usb, net, name, type);
    }
    if (s.type == kScannerTypeUsb)
      ++usb;
    else
      ++net;
    set_registored_scanner_name(i, name);
    if (!fill_node(node, s, table_style, name, type)) {
      ERROR_DETECT();
      return false;
    }
    base.count = i + 1;
    if (i < n - 1) {
      TDevice *next = new_node();
      if (next == nullptr) {
        ERROR_DETECT();
        return false;
      }
      node->next = next;
      node = next;
    }
  }
  return true;
}

// A live list's sane_get_devices: a discovery pass and a table of its
// scanners in place of the last one.  Handles hold nothing of the table
// (an open copies what it needs), and a job thread never looks at it.
bool refresh_table() {
  WRITELOG("refresh the device table\n");
  initialize_available_scanners();
  DeviceBase fresh{nullptr, 0};
  if (!build_nodes(fresh)) {
    free_nodes(fresh);
    return false;
  }
  free_nodes(devBase);
  devBase = fresh;
  return true;
}

}  // namespace

int initializeTDevice() {
  WRITELOG("InitializeTDevice");
  table_style = static_cast<NameStyle>(get_inifile_int(kKeyNameType, 0));
  live_list = get_inifile_int(kKeyRefresh, 0) != 0;
  initialize_available_scanners();
  // The nodes built before a failure stay for freeTDevice.
  if (!build_nodes(devBase)) return -1;

  WRITELOG("qksdkwrapper_Initialize();\n");
  std::uint32_t rc = qksdkwrapper_Initialize(nullptr, 0);
  if (rc != 0) {
    WRITELOG("qksdkwrapper_Initialize() ERROR %x\n", rc);
    return -1;
  }
  return 0;
}

int freeTDevice() {
  free_nodes(devBase);
  stable_names_forget();
  forget_catalogue_size();
  WRITELOG("qksdkwrapper_UnInitialize();\n");
  qksdkwrapper_UnInitialize();
  return 0;
}

SANE_Status my_get_devices(const SANE_Device ***device_list, SANE_Bool) {
  WRITELOG("<<< my_get_devices start >>> ");
  // The array handed out last time points into the table: both go now.
  BUGCHK_RELEASE(devlist);
  if (live_list && !refresh_table()) {
    *device_list = nullptr;
    return SANE_STATUS_NO_MEM;
  }
  auto *array = static_cast<const SANE_Device **>(
      BUGCHK_CALLOC(static_cast<std::size_t>(devBase.count) + 1, sizeof(const SANE_Device *)));
  if (array == nullptr) {
    ERROR_DETECT();
    *device_list = nullptr;
    return SANE_STATUS_NO_MEM;
  }
  TDevice *node = devBase.head;
  for (std::int32_t i = 0; i < devBase.count && node != nullptr; ++i, node = node->next) array[i] = &node->sane;
  devlist = array;
  *device_list = devlist;
  WRITELOG("<<< my_get_devices end >>> ");
  return SANE_STATUS_GOOD;
}

// ---------------------------------------------------------------------------
// Opening a scanner
// ---------------------------------------------------------------------------

void fill_device_select_info(scancore::DeviceSelectInfo *info, std::int32_t type, const char *registored_name,
                             const unsigned char *location, std::size_t location_size) {
  std::memset(info, 0, sizeof(*info));
  if (type == kScannerTypeUsb) {
    info->kind = scancore::kConnectUsb;
    info->code = scancore::kSecondCodeUsb;
    // The location of a USB scanner starts with its vendor and product id,
    // little-endian 16-bit words.
    if (location_size >= 4) {
      info->vendorId = static_cast<std::uint16_t>(location[0] | (location[1] << 8));
      info->productId = static_cast<std::uint16_t>(location[2] | (location[3] << 8));
    }
  } else {
    info->kind = scancore::kConnectNet;
    info->code = scancore::kSecondCodeNet;
    copy_text(info->name, sizeof info->name, registored_name);
    copy_text(info->address, sizeof info->address, reinterpret_cast<const char *>(location), location_size);
  }
}

int open_my_scanner_function(My_Scanner *s, const char *name) {
  const int count = get_available_scanner_num();
  int found = -1;
  for (int i = 0; i < count; ++i) {
    const available_scanner *entry = select_available_scanner(i);
    WRITELOG("compare  %s %s\n", name, entry->registored_name);
    if (std::strcmp(name, entry->registored_name) == 0) {
      found = i;
      break;
    }
  }
  if (found < 0) return SANE_STATUS_INVAL;

  const available_scanner *entry = select_available_scanner(found);
  WRITELOG("current scanner   %s \n", entry->name);

  scancore::DeviceSelectInfo info;
  fill_device_select_info(&info, entry->type, entry->registored_name,
                          reinterpret_cast<const unsigned char *>(entry->location), sizeof(entry->location));
  if (info.kind == scancore::kConnectUsb)
    WRITELOG("qksdkwrapper_SelectDevice [%s]\n", info.name);
  else
    WRITELOG("qksdkwrapper_SelectDevice [%s] %s\n", info.name, info.address);

  const std::uint32_t rc = qksdkwrapper_SelectDevice(&info);
  if (rc != 0) {
    WRITELOG("qksdkwrapper_SelectDevice ERROR %x (%s)\n", rc, info.name);
    ERROR_DETECT();
    return SANE_STATUS_INVAL;
  }

  WRITELOG("qksdkwrapper_CheckConnection();\n");
  const std::uint8_t connected = qksdkwrapper_CheckConnection();
  if (connected != 1) {
    ERROR_DETECT();
    WRITELOG("CheckConnection() [%d] ERROR\n", connected);
    return SANE_STATUS_INVAL;
  }
  return my_get_device_capabilities(s);
}
