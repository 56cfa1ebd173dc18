// Device table, scanner selection and device capabilities.
#include "device/device.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "binding/qksdkwrapper.h"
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

constexpr std::size_t kDeviceNameSize = 64;  // up to 63 characters
constexpr std::size_t kTypeTextSize = 32;    // up to 31 characters

TDevice *new_node() { return static_cast<TDevice *>(BUGCHK_MALLOC(sizeof(TDevice))); }

void free_node(TDevice *node) {
  SANE_Device &d = node->sane;
  BUGCHK_RELEASE(d.name);
  BUGCHK_RELEASE(d.model);
  BUGCHK_RELEASE(d.vendor);
  BUGCHK_RELEASE(d.type);
  BUGCHK_FREE(node);
}

// Naming styles of SANE device names (setting name_type; any other value
// names as BusDevice).
enum class NameStyle : std::int32_t {
  BusDevice = 0,  // "bus1;dev2", "net1;dev0"
  BusPort = 1,    // "bus1:2", "net1:0"
  Numbered = 2,   // "usb00:name", "net00:name"
};

// Composes the SANE device name and the type text of one scanner in the
// naming style `style`.  `usb` and `net` are the scanners of each kind named
// before this one.
void compose_names(const available_scanner &s, NameStyle style, int usb, int net, char *name, char *type) {
  bool is_usb = s.type == kScannerTypeUsb;
  usb_location loc = get_usb_location(&s);
  // Composed in roomy buffers, then cut to the table's limits.
  char wide_name[160];
  const char *type_text = is_usb ? "USB scanner" : "NET scanner";
  switch (style) {
    case NameStyle::BusPort:
      if (is_usb)
        std::snprintf(wide_name, sizeof wide_name, "bus%d:%d", loc.bus, loc.port);
      else
        std::snprintf(wide_name, sizeof wide_name, "net1:%d", net);
      break;
    case NameStyle::Numbered:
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
  copy_text(name, kDeviceNameSize, wide_name);
  copy_text(type, kTypeTextSize, type_text);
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

}  // namespace


int initializeTDevice() {
  WRITELOG("InitializeTDevice");
  const auto style = static_cast<NameStyle>(get_inifile_int("name_type", 0));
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
  BUGCHK_RELEASE(devlist);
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

// ---------------------------------------------------------------------------
// Device capabilities
// ---------------------------------------------------------------------------

namespace {

constexpr ResoEntry reso(std::int32_t dpi, std::int32_t id) { return ResoEntry{dpi, 0, id}; }

constexpr DevCapMenu make_template() {
  DevCapMenu m{};
  const ResoEntry resos[kResoEntries] = {reso(100, 0),  reso(150, 1),  reso(200, 3),  reso(300, 5),
                                         reso(400, 6),  reso(600, 7),  reso(800, 8),  reso(1200, 9),
                                         reso(2400, 10), reso(4800, 11), reso(9600, 12)};
  for (int i = 0; i < kResoEntries; ++i) m.reso[i] = resos[i];
  m.curResoId = 3;
  for (int i = 0; i < kSrcEntries; ++i) {
    copy_text(m.src[i].label, sizeof m.src[i].label, kSourceMenu[i].label);
    m.src[i].id = code_of(kSourceMenu[i].id);
  }
  m.curSrcId = code_of(SourceId::FlatBed);
  for (int i = 0; i < kModeEntries; ++i) {
    copy_text(m.mode[i].label, sizeof m.mode[i].label, kModeMenu[i].label);
    m.mode[i].id = code_of(kModeMenu[i].mode);
  }
  m.curModeId = code_of(ScanMode::Color);
  const char *const features[kFeatureEntries] = {kFeatureSizeDetect, kFeatureSkewAdjust, kFeatureGroundColor,
                                                 kFeatureMultiFeed, kFeatureBlankRemoval};
  for (int i = 0; i < kFeatureEntries; ++i) copy_text(m.feature[i].label, sizeof m.feature[i].label, features[i]);
  m.sizeDetectCoupled = 1;
  return m;
}

void enable_feature(DevCapMenu *m, const char *label) {
  for (auto &e : m->feature) {
    if (std::strcmp(e.label, label) != 0) continue;
    e.enabled = 1;
    return;
  }
}

// Enables the entry of a source or mode menu with the id `id`.
template <int N, class Code>
void enable(MenuEntry (&menu)[N], Code id) {
  for (auto &e : menu)
    if (e.id == code_of(id)) e.enabled = 1;
}

// Layout version of the capability record asked for (DevCapV1).
constexpr std::int32_t kCapabilityVersion = 1;

// DevCapV1::adfAlignment: the feeder aligns its paper left (0), left and
// centred (1), or centred (any other value).
constexpr std::int32_t kAdfAlignsLeft = 0;
constexpr std::int32_t kAdfAlignsBoth = 1;

// The unit flag of DevCapV1's sizes and margins that means thousandths of
// an inch (any other value means hundredths of a millimetre).
constexpr std::int32_t kUnitThousandthInch = 0;

// The longest bed, feeder path or margin a capability record may report:
// 10 metres, in hundredths of a millimetre.  Flatbeds end near A3 and
// long-document feeders at a few metres, so a longer length is a record
// the library did not fill in or filled wrongly.  The bound also keeps the
// lengths built on it inside 32 bits: the geometry range in fixed-point
// millimetres (10000 mm x 65536), the scan area of the scan-core parameters
// in hundredths of a millimetre, and a line at the highest resolution.
constexpr std::int32_t kMaxBedHundredthsMm = 1'000'000;
static_assert(kMaxBedHundredthsMm / 100 * 65536LL <= INT32_MAX);

// The same bound in a record's unit; unitmm of any length up to it stays
// within kMaxBedHundredthsMm.
constexpr std::int32_t max_length_in(std::int32_t unit) {
  return unit == kUnitThousandthInch ? kMaxBedHundredthsMm * 100 / 254 : kMaxBedHundredthsMm;
}
static_assert(max_length_in(kUnitThousandthInch) * 254 / 100 <= kMaxBedHundredthsMm);

// What a 32-bit field reads as when the library did not write it: the
// backend fills the record with 0xFE bytes before the query.
constexpr std::uint8_t kUnwrittenByte = 0xFE;
constexpr std::int32_t kUnwrittenWord = static_cast<std::int32_t>(0x01010101u * kUnwrittenByte);

struct LengthField {
  const char *name;
  std::int32_t value;
};

// Checks the lengths of one block of the record (sizes or margins), all in
// the block's unit: none negative, none longer than any scanner's bed.
// False after a log line naming the first field that is not.
bool lengths_usable(const LengthField *fields, std::size_t count, std::int32_t unit) {
  const std::int32_t limit = max_length_in(unit);
  for (std::size_t i = 0; i < count; ++i) {
    const LengthField &f = fields[i];
    if (f.value >= 0 && f.value <= limit) continue;
    ERROR_DETECT();
    if (f.value == kUnwrittenWord)
      WRITELOG("qksdkwrapper_QueryDeviceCapabilities ERROR %s %d: not written by the library\n", f.name, f.value);
    else
      WRITELOG("qksdkwrapper_QueryDeviceCapabilities ERROR %s %d: outside 0 to %d (unit %d)\n", f.name, f.value,
               limit, unit);
    return false;
  }
  return true;
}

// The capability record as it arrives from the library, checked once before
// anything is computed from it: every size and margin is a length a scanner
// can have.  (The other fields are only compared, or limited where read.)
bool capabilities_usable(const scancore::DevCapV1 &c) {
  const LengthField sizes[] = {
      {"maxSize.fbWidth", c.maxSize.fbWidth},
      {"maxSize.fbHeight", c.maxSize.fbHeight},
      {"maxSize.adfWidth", c.maxSize.adfWidth},
      {"maxSize.adfHeight", c.maxSize.adfHeight},
      {"maxSize.adfDuplexWidth", c.maxSize.adfDuplexWidth},
      {"maxSize.adfDuplexHeight", c.maxSize.adfDuplexHeight},
  };
  const LengthField margins[] = {
      {"margin.marginLeft", c.margin.marginLeft},
      {"margin.marginRight", c.margin.marginRight},
      {"margin.marginTop", c.margin.marginTop},
      {"margin.marginBottom", c.margin.marginBottom},
  };
  return lengths_usable(sizes, std::size(sizes), c.maxSize.unit) &&
         lengths_usable(margins, std::size(margins), c.margin.unit);
}

}  // namespace

const DevCapMenu TEMPLATE_DEVCAP = make_template();

int unitmm(int unit, int value) {
  if (unit != 0) return value;
  // 32-bit arithmetic; a product that does not fit wraps instead of being
  // undefined (unset fields read 0xFEFEFEFE).
  const auto product = static_cast<std::int32_t>(static_cast<std::uint32_t>(value) * 254u);
  return product / 100;
}

int debug_print_DevCap_ver1(const scancore::DevCapV1 *c) {
  WRITELOG("pDevCapV1->deskew           = %d\n", c->deskew.cap);
  WRITELOG("pDevCapV1->autoCrop         = %d\n", c->autoCrop);
  WRITELOG("pDevCapV1->multifeedDetect  = %d\n", c->multifeedDetect);
  WRITELOG("pDevCapV1->blankRemoval.cap = %d\n", c->blankRemoval.cap);
  WRITELOG("  blankLevel.cap = %d\n", c->blankLevel.cap);
  WRITELOG("  blankLevel.levelDef = %d\n", c->blankLevel.levelDef);
  WRITELOG("  blankLevel.levelMin = %d\n", c->blankLevel.levelMin);
  WRITELOG("  blankLevel.levelmax = %d\n", c->blankLevel.levelmax);
  return 0;
}

void apply_device_capabilities(DevCapMenu *m, const scancore::DevCapV1 &c) {
  *m = TEMPLATE_DEVCAP;

  const int size_unit = c.maxSize.unit;
  m->fbMaxWidth = unitmm(size_unit, c.maxSize.fbWidth);
  m->fbMaxHeight = unitmm(size_unit, c.maxSize.fbHeight);
  m->adfMaxWidth = unitmm(size_unit, c.maxSize.adfWidth);
  m->adfMaxHeight = unitmm(size_unit, c.maxSize.adfHeight);
  m->adfDuplexMaxWidth = unitmm(size_unit, c.maxSize.adfDuplexWidth);
  m->adfDuplexMaxHeight = unitmm(size_unit, c.maxSize.adfDuplexHeight);

  const int margin_unit = c.margin.unit;
  m->marginLeft = unitmm(margin_unit, c.margin.marginLeft);
  m->marginTop = unitmm(margin_unit, c.margin.marginTop);
  m->marginRight = unitmm(margin_unit, c.margin.marginRight);
  m->marginBottom = unitmm(margin_unit, c.margin.marginBottom);

  for (auto &r : m->reso) r.enabled = 0;
  for (std::uint32_t dpi : c.resolutions)
    for (auto &r : m->reso)
      if (static_cast<std::uint32_t>(r.dpi) == dpi) r.enabled = 1;

  if (c.flatbed != 0) enable(m->src, SourceId::FlatBed);
  if (c.adf != 0) {
    if (c.adfAlignment == kAdfAlignsLeft) {
      enable(m->src, SourceId::AdfLeft);
    } else if (c.adfAlignment == kAdfAlignsBoth) {
      enable(m->src, SourceId::AdfCentre);
      enable(m->src, SourceId::AdfLeft);
    } else {
      enable(m->src, SourceId::AdfCentre);
    }
  }
  if (c.adfDuplex != 0) {
    enable(m->src, SourceId::AdfLeft);
    enable(m->src, SourceId::AdfLeftDuplex);
    if (c.adfAlignment != kAdfAlignsLeft) {
      enable(m->src, SourceId::AdfCentre);
      enable(m->src, SourceId::AdfCentreDuplex);
    }
  }
  if (c.cardSlot != 0) {
    enable(m->src, SourceId::CardSlot);
    if (c.adfDuplex != 0) enable(m->src, SourceId::CardSlotDuplex);
  }

  if (c.deskew.cap == scancore::kCapSupported) enable_feature(m, kFeatureSkewAdjust);

  bool size_detect = false;
  const std::uint32_t paper_count = c.paperSizeCount < 27 ? c.paperSizeCount : 27;
  for (std::uint32_t i = 0; i < paper_count; ++i)
    if (c.paperSizes[i] == 0) size_detect = true;
  if (size_detect)
    enable_feature(m, kFeatureSizeDetect);
  else
    m->sizeDetectCoupled = 0;

  if (c.multifeedDetect == scancore::kCapSupported) enable_feature(m, kFeatureMultiFeed);

  if (c.blankRemoval.cap == scancore::kCapSupported) {
    enable_feature(m, kFeatureBlankRemoval);
    if (c.blankLevel.cap == scancore::kCapSupported) {
      m->blankLevelDef = c.blankLevel.levelDef;
      m->blankLevelMin = c.blankLevel.levelMin;
      m->blankLevelMax = c.blankLevel.levelmax;
    } else {
      m->blankLevelDef = m->blankLevelMin = m->blankLevelMax = -1;
    }
  }

  for (const auto &g : c.groundColor)
    if (g.cap == scancore::kCapSupported) enable_feature(m, kFeatureGroundColor);

  for (auto &e : m->mode) e.enabled = 0;
  if (c.colorBlackWhite != 0) enable(m->mode, ScanMode::BlackWhite);
  if (c.colorGrayDiffusion != 0) enable(m->mode, ScanMode::GrayDiffusion);
  if (c.colorTrueGray != 0) enable(m->mode, ScanMode::TrueGray);
  if (c.color24 != 0) enable(m->mode, ScanMode::ColorFast);

  m->adfDuplex = c.adfDuplex;
  m->adf = c.adf;
  m->DeviceCategory = c.DeviceCategory;
}

SANE_Status my_get_device_capabilities(My_Scanner *s) {
  WRITELOG("my_get_device_capabilities start \n");
  if (s->pDevCap == nullptr) {
    ERROR_DETECT();
    WRITELOG("my_get_device_capabilities ERROR devcap==NULL\n");
    return SANE_STATUS_NO_MEM;
  }

  WRITELOG("qksdkwrapper_GetSelectedDevInfo start\n");
  scancore::SelectedDevInfo dev_info{};
  std::uint32_t rc = qksdkwrapper_GetSelectedDevInfo(&dev_info);
  if (rc != 0) {
    ERROR_DETECT();
    WRITELOG("qksdkwrapper_GetSelectedDevInfo ERROR %x\n", rc);
    return SANE_STATUS_INVAL;
  }

  // Fields the library leaves alone read as 0xFE bytes: a non-zero byte
  // flag, a capability word other than "supported".
  scancore::DevCapV1 caps;
  std::memset(&caps, kUnwrittenByte, sizeof(caps));
  WRITELOG("qksdkwrapper_QueryDeviceCapabilities start\n");
  rc = qksdkwrapper_QueryDeviceCapabilities(kCapabilityVersion, &caps);
  if (rc != 0) {
    ERROR_DETECT();
    WRITELOG("qksdkwrapper_QueryDeviceCapabilities ERROR %x\n", rc);
    return SANE_STATUS_INVAL;
  }

  debug_print_DevCap_ver1(&caps);
  // An unusable record fails the open as a failed query does; the menus
  // are left as they were.
  if (!capabilities_usable(caps)) return SANE_STATUS_INVAL;
  apply_device_capabilities(s->pDevCap, caps);
  return SANE_STATUS_GOOD;
}
