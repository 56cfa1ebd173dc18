// Turning the library's capability record into menus.
#include <gtest/gtest.h>

#include "test_helpers.h"

using namespace testcaps;
using Labels = std::set<std::string>;

namespace {

// These labels must match the template's text exactly, because enabled_labels collects whole label
// strings and each expected set is compared with them as strings.
const char *const kAdfLeft = "Automatic Document Feeder(left aligned)";
const char *const kAdfCenter = "Automatic Document Feeder(center aligned)";
const char *const kAdfLeftDuplex = "Automatic Document Feeder(left aligned,Duplex)";
const char *const kAdfCenterDuplex = "Automatic Document Feeder(center aligned,Duplex)";

// The expectations show unit code 0 as thousandths of an inch turned into hundredths of a
// millimetre, value * 254 / 100 truncated toward zero, and any other code (1 or 7 here) passing
// the value through: 8500 * 254 = 2159000, / 100 = 21590.
TEST(Unitmm, ConvertsThousandthsOfAnInchAndKeepsMillimetres) {
  EXPECT_EQ(unitmm(0, 8500), 21590);
  EXPECT_EQ(unitmm(0, 11000), 27940);
  EXPECT_EQ(unitmm(0, 1), 2);    // 2.54 truncated
  EXPECT_EQ(unitmm(0, -1), -2);  // toward zero
  EXPECT_EQ(unitmm(1, 8500), 8500);
  EXPECT_EQ(unitmm(7, 8500), 8500);
  // An unwritten field (0xFE bytes) wraps in 32 bits instead of being undefined.
  EXPECT_EQ(unitmm(0, static_cast<int>(0xFEFEFEFEu)), static_cast<std::int32_t>(0xFEFEFEFEu * 254u) / 100);
}

// Every capability record is applied on top of this template, so its entries carry fixed ids and
// start switched off; only apply_device_capabilities turns entries on.
TEST(Template, HoldsEveryEntrySwitchedOff) {
  const DevCapMenu &t = TEMPLATE_DEVCAP;
  const int dpis[] = {100, 150, 200, 300, 400, 600, 800, 1200, 2400, 4800, 9600};
  // Resolution ids are not indexes: they skip 2 and 4, so id 3 is the 200 dpi entry, id 5 is 300
  // dpi and id 12 is 9600 dpi, which get_reso_id and get_reso_from_id depend on.
  const int ids[] = {0, 1, 3, 5, 6, 7, 8, 9, 10, 11, 12};
  for (int i = 0; i < kResoEntries; ++i) {
    EXPECT_EQ(t.reso[i].dpi, dpis[i]);
    EXPECT_EQ(t.reso[i].id, ids[i]);
    EXPECT_EQ(t.reso[i].enabled, 0);
  }
  // Source ids equal their index, so constants such as kSrcAdfCentreDuplex index src directly.
  for (int i = 0; i < kSrcEntries; ++i) EXPECT_EQ(t.src[i].id, i);
  EXPECT_STREQ(t.src[kSrcAdfCentreDuplex].label, kAdfCenterDuplex);
  EXPECT_STREQ(t.src[kSrcCardSlotDuplex].label, "Card Slot(Duplex)");
  EXPECT_STREQ(t.mode[0].label, "24bit Color");
  EXPECT_EQ(t.mode[1].id, kModeColorFast);
  EXPECT_STREQ(t.mode[4].label, "Gray[Error Diffusion]");
  EXPECT_EQ(t.mode[4].id, kModeDiffusion);
  EXPECT_STREQ(t.feature[1].label, "  Skew adjust");
  EXPECT_STREQ(t.feature[4].label, "  Blank page removal");
  // By the table above, starting resolution id 3 is the 200 dpi entry.
  EXPECT_EQ(t.curResoId, 3);
  EXPECT_EQ(t.curModeId, kModeColor);
  // The template holds 1 here, but apply_device_capabilities rewrites it, so a record without a
  // zero paper code ends with 0 (see FeaturesAndBlankLevels).
  EXPECT_EQ(t.sizeDetectCoupled, 1);
  EXPECT_TRUE(enabled_labels(t.src, kSrcEntries).empty());
  EXPECT_TRUE(enabled_labels(t.mode, kModeEntries).empty());
}

// Each case sets only the four source bytes and the alignment. The cases show alignment 0 giving
// the left entries, 1 both, and 2 only the centred simplex entry without duplex but all four with
// it. The duplex byte alone enables the feeder entries, and the card slot's duplex entry needs
// both the card and the duplex byte.
TEST(Capabilities, SourcesFollowFeederDuplexAlignmentAndCardSlot) {
  struct Case {
    const char *what;
    std::uint8_t flatbed, adf, duplex, card;
    std::int32_t align;
    Labels sources;
  };
  const Case cases[] = {
      {"flatbed only", 1, 0, 0, 0, 0, {"FlatBed"}},
      {"feeder left", 0, 1, 0, 0, 0, {kAdfLeft}},
      {"feeder align 1", 0, 1, 0, 0, 1, {kAdfLeft, kAdfCenter}},
      {"feeder align 2: centre only", 0, 1, 0, 0, 2, {kAdfCenter}},
      {"duplex align 0", 0, 1, 1, 0, 0, {kAdfLeft, kAdfLeftDuplex}},
      {"duplex align 2", 0, 1, 1, 0, 2, {kAdfLeft, kAdfCenter, kAdfLeftDuplex, kAdfCenterDuplex}},
      {"duplex without feeder byte", 0, 0, 1, 0, 1, {kAdfLeft, kAdfCenter, kAdfLeftDuplex, kAdfCenterDuplex}},
      {"card slot alone", 0, 0, 0, 1, 0, {"Card Slot"}},
      {"card slot with duplex", 1, 1, 1, 1, 0, {"FlatBed", kAdfLeft, kAdfLeftDuplex, "Card Slot", "Card Slot(Duplex)"}},
      {"nothing", 0, 0, 0, 0, 0, {}},
  };
  // A fresh blank record and a zeroed menu per case keep one case's flags out of the next.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto caps = blank_caps();
    caps.flatbed = c.flatbed;
    caps.adf = c.adf;
    caps.adfDuplex = c.duplex;
    caps.cardSlot = c.card;
    caps.adfAlignment = c.align;
    DevCapMenu m{};
    apply_device_capabilities(&m, caps);
    EXPECT_EQ(enabled_labels(m.src, kSrcEntries), c.sources);
    // The menu keeps the raw adf and duplex bytes, even where the duplex byte by itself enabled
    // feeder entries.
    EXPECT_EQ(m.adf, c.adf);
    EXPECT_EQ(m.adfDuplex, c.duplex);
  }
}

// Any nonzero flag counts, even the 0xFE filler in the last case. color24 enables the "[Fast]"
// entry, and the plain "24bit Color" entry is never enabled.
TEST(Capabilities, ModesAreTheFourByteFlagsAndPlainColourIsNeverOffered) {
  struct Case {
    std::uint8_t bw, diffusion, gray, color;
    Labels modes;
  };
  const Case cases[] = {
      {0, 0, 0, 1, {"24bit Color[Fast]"}},
      {0, 0, 0, 0, {}},
      {1, 1, 1, 1, {"Black & White", "Gray[Error Diffusion]", "True Gray", "24bit Color[Fast]"}},
      {0xFE, 0, 1, 0, {"Black & White", "True Gray"}},
  };
  for (const auto &c : cases) {
    auto caps = blank_caps();
    caps.colorBlackWhite = c.bw;
    caps.colorGrayDiffusion = c.diffusion;
    caps.colorTrueGray = c.gray;
    caps.color24 = c.color;
    DevCapMenu m{};
    apply_device_capabilities(&m, caps);
    EXPECT_EQ(enabled_labels(m.mode, kModeEntries), c.modes);
  }
}

// The list holds a duplicate 300, an unknown 19200 and a 0. Only values found in the template's
// table are enabled, each once, and the 0xFE filler after the sixth word matches no entry.
TEST(Capabilities, ResolutionsEnableOnlyKnownValues) {
  auto caps = blank_caps();  // the other words stay at the 0xFE filler
  set_resolutions(caps, {300, 19200, 150, 300, 0, 9600});
  DevCapMenu m{};
  apply_device_capabilities(&m, caps);
  std::set<int> enabled;
  for (const auto &r : m.reso)
    if (r.enabled == 1) enabled.insert(r.dpi);
  EXPECT_EQ(enabled, (std::set<int>{150, 300, 9600}));
}

// From the cases: a cap of 1 enables nothing and 2 enables its entry. Paper size detection and
// coupling need a code 0 among the first paperSizeCount codes. The blank levels are copied only
// when blank removal and blank level are both 2, become -1 when removal is 2 without levels, and
// otherwise stay at the zeroed menu's 0.
TEST(Capabilities, FeaturesAndBlankLevels) {
  struct Case {
    const char *what;
    std::uint32_t paper_count;
    std::uint32_t papers[3];
    std::int32_t deskew, multifeed, blank, blank_level;
    std::int32_t ground[4];
    Labels features;
    std::int32_t coupled, def, min, max;
  };
  const Case cases[] = {
      {"all features",
       2,
       {1, 0, 0},
       2,
       2,
       2,
       2,
       {0, 0, 0, 2},
       {"Paper size detection", "  Skew adjust", "Ground Color adjust", "Multi feed detect", "  Blank page removal"},
       1,
       5,
       1,
       9},
      {"code 0 beyond the count", 1, {1, 0, 0}, 0, 0, 0, 0, {0, 0, 0, 0}, {}, 0, 0, 0, 0},
      {"count 0", 0, {0, 0, 0}, 1, 1, 1, 1, {1, 1, 1, 1}, {}, 0, 0, 0, 0},
      {"blank removal without levels", 0, {0, 0, 0}, 0, 0, 2, 0, {0, 0, 0, 0}, {"  Blank page removal"}, 0, -1, -1, -1},
      {"blank removal cap 1 keeps zeros", 0, {0, 0, 0}, 0, 0, 1, 2, {0, 0, 0, 0}, {}, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto caps = blank_caps();
    caps.paperSizeCount = c.paper_count;
    for (int i = 0; i < 3; ++i) caps.paperSizes[i] = c.papers[i];
    caps.deskew.cap = c.deskew;
    caps.multifeedDetect = c.multifeed;
    caps.blankRemoval.cap = c.blank;
    caps.blankLevel.cap = c.blank_level;
    caps.blankLevel.levelDef = 5;
    caps.blankLevel.levelMin = 1;
    caps.blankLevel.levelmax = 9;
    // In the first case only groundColor[3] is 2, and that alone enables "Ground Color adjust".
    for (int i = 0; i < 4; ++i) caps.groundColor[i].cap = c.ground[i];
    DevCapMenu m{};
    apply_device_capabilities(&m, caps);
    EXPECT_EQ(enabled_labels(m.feature, kFeatureEntries), c.features);
    EXPECT_EQ(m.sizeDetectCoupled, c.coupled);
    EXPECT_EQ(m.blankLevelDef, c.def);
    EXPECT_EQ(m.blankLevelMin, c.min);
    EXPECT_EQ(m.blankLevelMax, c.max);
  }
}

TEST(Capabilities, PaperCountAboveTheListLooksAtTheWholeListOnly) {
  auto caps = blank_caps();
  for (auto &p : caps.paperSizes) p = 1;
  caps.paperSizes[26] = 0;
  caps.paperSizeCount = 1000;  // the word after the list is never read as a code
  // customSize[0] is 0, so a scan that read one word past the list would find a zero code and turn
  // coupling on; the second call, with no zero left in the list, must give 0.
  caps.customSize[0] = 0;
  DevCapMenu m{};
  apply_device_capabilities(&m, caps);
  // Entry 26 holds the only zero code in the list, so coupling is on even though the count is far
  // larger than the list.
  EXPECT_EQ(m.sizeDetectCoupled, 1);
  caps.paperSizes[26] = 1;
  apply_device_capabilities(&m, caps);
  EXPECT_EQ(m.sizeDetectCoupled, 0);
}

// Unit 0 in both sub-records converts thousandths of an inch to hundredths of a millimetre: 14000
// -> 35560, 8000 -> 20320, margin 100 -> 254.
TEST(Capabilities, SizesAndMarginsInHundredthsOfAMillimetre) {
  auto caps = blank_caps();
  caps.maxSize = {8500, 11000, 8500, 14000, 8000, 13000, {0, 0}, 0};
  caps.margin = {100, 200, 300, 400, 0};
  caps.DeviceCategory = 2;
  DevCapMenu m{};
  apply_device_capabilities(&m, caps);
  EXPECT_EQ(m.fbMaxWidth, 21590);
  EXPECT_EQ(m.fbMaxHeight, 27940);
  EXPECT_EQ(m.adfMaxWidth, 21590);
  EXPECT_EQ(m.adfMaxHeight, 35560);
  EXPECT_EQ(m.adfDuplexMaxWidth, 20320);
  EXPECT_EQ(m.adfDuplexMaxHeight, 33020);
  EXPECT_EQ(m.marginLeft, 254);
  EXPECT_EQ(m.marginRight, 508);
  EXPECT_EQ(m.marginTop, 762);
  EXPECT_EQ(m.marginBottom, 1016);
  EXPECT_EQ(m.DeviceCategory, 2);
  // The same menu is reused. With unit 1 the second apply stores 8500 unchanged, which shows every
  // call overwrites these fields.
  caps.maxSize.unit = 1;
  apply_device_capabilities(&m, caps);
  EXPECT_EQ(m.fbMaxWidth, 8500);
}

// fill_device_select_info builds the selection record from the scanner type, the device name and
// the raw location bytes.
TEST(DeviceSelect, UsbByIdsNetworkByNameAndAddress) {
  scancore::DeviceSelectInfo info;
  // usb_location: vendor 0x1234, product 0xabcd, then bus and port numbers.
  unsigned char usb[32] = {0x34, 0x12, 0xcd, 0xab, 3, 0, 0, 0, 7, 0, 0, 0};
  // The 0x55 fill shows that each field is written rather than left over: name, address and
  // reserved come back empty or zero.
  std::memset(&info, 0x55, sizeof(info));
  fill_device_select_info(&info, kScannerTypeUsb, "bus3;dev7", usb, sizeof(usb));
  // For USB the ids come little-endian from the first four location bytes, 0x34 0x12 -> 0x1234,
  // and the device name is not copied.
  EXPECT_EQ(info.kind, 1);
  EXPECT_EQ(info.code, 2);
  EXPECT_EQ(info.vendorId, 0x1234);
  EXPECT_EQ(info.productId, 0xabcd);
  EXPECT_STREQ(info.name, "");
  EXPECT_STREQ(info.address, "");
  EXPECT_EQ(info.reserved, 0);

  unsigned char net[32] = {};
  std::memcpy(net, "192.168.1.20", 12);
  std::memset(&info, 0x55, sizeof(info));
  // For a network device the name is copied, the address comes from the location text, and both
  // ids are zero.
  fill_device_select_info(&info, kScannerTypeNet, "net1;dev0", net, sizeof(net));
  EXPECT_EQ(info.kind, 2);
  EXPECT_EQ(info.code, 3);
  EXPECT_STREQ(info.name, "net1;dev0");
  EXPECT_STREQ(info.address, "192.168.1.20");
  EXPECT_EQ(info.vendorId, 0);
  EXPECT_EQ(info.productId, 0);

  // An unterminated 32-byte location is cut at the field's end.
  unsigned char longloc[32];
  std::memset(longloc, 'a', sizeof(longloc));
  fill_device_select_info(&info, kScannerTypeNet, "n", longloc, sizeof(longloc));
  // A length of 32 shows that all 32 location bytes are kept, with a terminator after them.
  EXPECT_EQ(std::strlen(info.address), 32u);
}

}  // namespace
