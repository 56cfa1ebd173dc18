// Device table, scanner selection and device capabilities.
#include "device.h"

#include <cstdio>
#include <cstring>

#include "bugchk.h"
#include "enumdev.h"
#include "ini.h"
#include "qksdkwrapper.h"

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

constexpr std::size_t kDeviceNameSize = 64;  // up to 63 characters
constexpr std::size_t kTypeTextSize = 32;    // up to 31 characters

TDevice *new_node() { return static_cast<TDevice *>(BUGCHK_MALLOC(sizeof(TDevice))); }

void free_node(TDevice *node) {
  SANE_Device &d = node->sane;
  if (d.name != nullptr) BUGCHK_FREE(const_cast<char *>(d.name));
  if (d.model != nullptr) BUGCHK_FREE(const_cast<char *>(d.model));
  if (d.vendor != nullptr) BUGCHK_FREE(const_cast<char *>(d.vendor));
  if (d.type != nullptr) BUGCHK_FREE(const_cast<char *>(d.type));
  BUGCHK_FREE(node);
}

// Composes the SANE device name and the type text of one scanner in the
// naming style `style`.  `usb` and `net` are the scanners of each kind named
// before this one.
void compose_names(const available_scanner &s, std::int32_t style, int usb, int net, char *name, char *type) {
  bool is_usb = s.type == kScannerTypeUsb;
  usb_location loc = get_usb_location(&s);
  // Composed in roomy buffers, then cut to the table's limits.
  char wide_name[160];
  const char *type_text = is_usb ? "USB scanner" : "NET scanner";
  switch (style) {
    case 1:
      if (is_usb)
        std::snprintf(wide_name, sizeof wide_name, "bus%d:%d", loc.bus, loc.port);
      else
        std::snprintf(wide_name, sizeof wide_name, "net1:%d", net);
      break;
    case 2:
      if (is_usb)
        std::snprintf(wide_name, sizeof wide_name, "usb%02d:%s", usb, s.name);
      else
        std::snprintf(wide_name, sizeof wide_name, "net%02d:%s", net, s.name);
      break;
    default:
      if (is_usb)
        std::snprintf(wide_name, sizeof wide_name, "bus%d;dev%d", loc.bus2, loc.port2);
      else
        std::snprintf(wide_name, sizeof wide_name, "net1;dev%d", net);
      if (!is_usb) type_text = s.model;
      break;
  }
  std::size_t n = strnlen(wide_name, kDeviceNameSize - 1);
  std::memcpy(name, wide_name, n);
  name[n] = '\0';
  n = strnlen(type_text, kTypeTextSize - 1);
  std::memcpy(type, type_text, n);
  type[n] = '\0';
}

// Fills a node's SANE device; false when a string can't be copied.
bool fill_node(TDevice *node, const available_scanner &s, std::int32_t style, const char *name, const char *type) {
  SANE_Device &d = node->sane;
  d.name = BUGCHK_STRDUP(name);
  d.vendor = BUGCHK_STRDUP(s.vendor);
  d.model = BUGCHK_STRDUP(style == 1 || style == 2 ? s.model : s.name);
  d.type = BUGCHK_STRDUP(type);
  return d.name != nullptr && d.vendor != nullptr && d.model != nullptr && d.type != nullptr;
}

}  // namespace


int initializeTDevice() {
  WRITELOG("InitializeTDevice");
  std::int32_t style = get_inifile_int("name_type", 0);
  initialize_available_scanners();

  TDevice *node = new_node();
  if (node == nullptr) {
    ERROR_DETECT();
    return -1;
  }
  devBase.head = node;
  devBase.count = 0;
  std::int32_t n = get_available_scanner_num();
  int usb = 0;
  int net = 0;
  for (std::int32_t i = 0; i < n; ++i) {
    const available_scanner &s = *select_available_scanner(i);
    char name[kDeviceNameSize];
    char type[kTypeTextSize];
    compose_names(s, style, usb, net, name, type);
    if (s.type == kScannerTypeUsb)
      ++usb;
    else
      ++net;
    set_registored_scanner_name(i, name);
    if (!fill_node(node, s, style, name, type)) {
      ERROR_DETECT();
      return -1;  // the nodes built so far stay for freeTDevice
    }
    devBase.count = i + 1;
    if (i < n - 1) {
      TDevice *next = new_node();
      if (next == nullptr) {
        ERROR_DETECT();
        return -1;
      }
      node->next = next;
      node = next;
    }
  }
  devBase.count = n;

  WRITELOG("qksdkwrapper_Initialize();\n");
  std::uint32_t rc = qksdkwrapper_Initialize(nullptr, 0);
  if (rc != 0) {
    WRITELOG("qksdkwrapper_Initialize() ERROR %x\n", rc);
    return -1;
  }
  return 0;
}

int freeTDevice() {
  // Every node goes, also the empty first node of a table without scanners
  // and nodes of a build that stopped half-way.
  TDevice *node = devBase.head;
  while (node != nullptr) {
    TDevice *next = node->next;
    free_node(node);
    node = next;
  }
  devBase.head = nullptr;
  devBase.count = 0;
  WRITELOG("qksdkwrapper_UnInitialize();\n");
  qksdkwrapper_UnInitialize();
  return 0;
}

SANE_Status my_get_devices(const SANE_Device ***device_list, SANE_Bool) {
  WRITELOG("<<< my_get_devices start >>> ");
  if (devlist != nullptr) {
    BUGCHK_FREE(devlist);
    devlist = nullptr;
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

int open_my_scanner_function(My_Scanner *, const char *) {  // TODO(options)
  return SANE_STATUS_INVAL;
}

// ---------------------------------------------------------------------------
// Device capabilities
// ---------------------------------------------------------------------------

const DevCapMenu TEMPLATE_DEVCAP{};  // TODO(options)

SANE_Status my_get_device_capabilities(My_Scanner *) {  // TODO(options)
  return SANE_STATUS_INVAL;
}
