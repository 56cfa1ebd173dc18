// The device's capabilities: the scan core's capability record, checked
// where it arrives, turned into the menus and limits the options offer.
#include "device/devcaps.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "binding/qksdkwrapper.h"
#include "netconfig/textcopy.h"
#include "support/bugchk.h"

namespace {

constexpr ResoEntry reso(std::int32_t dpi, std::int32_t id) { return ResoEntry{dpi, 0, id}; }

constexpr DevCapMenu make_template() {
  DevCapMenu m{};
  const ResoEntry resos[kResoEntries] = {reso(100, 0),   reso(150, 1),   reso(200, 3),  reso(300, 5),
                                         reso(400, 6),   reso(600, 7),   reso(800, 8),  reso(1200, 9),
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
      WRITELOG("qksdkwrapper_QueryDeviceCapabilities ERROR %s %d: outside 0 to %d (unit %d)\n", f.name, f.value, limit,
               unit);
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

constexpr DevCapMenu TEMPLATE_DEVCAP = make_template();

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
