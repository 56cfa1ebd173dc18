// The option table, the rules between options, and the frame parameters.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_helpers.h"

using namespace testcaps;

namespace {

// Turns millimetres (or percent) into the 16.16 fixed-point word, truncating: mm(215.9) = 215.9 *
// 65536 = 14149222.4 -> 14149222, the br-x range maximum for a 215.9 mm device.
constexpr SANE_Word mm(double v) { return static_cast<SANE_Word>(v * 65536.0); }
// Set-option reports both reload flags when a change alters other options as well as the frame.
constexpr SANE_Int kReloadBoth = SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;

// Copies a null-terminated string list so that menus compare in order as vectors.
std::vector<std::string> string_list(const SANE_String_Const *l) {
  std::vector<std::string> out;
  for (; *l != nullptr; ++l) out.emplace_back(*l);
  return out;
}

// A zeroed 64-byte buffer covers the largest string option, the 64-byte source, and leaves the
// result terminated.
std::string get_text(const Scanner &sc, int n) {
  char buf[64] = {};
  EXPECT_EQ(my_control_get_option(sc.s, n, buf), SANE_STATUS_GOOD);
  return buf;
}

// -12345 is a sentinel, so a get that fails without writing shows up in the comparison.
SANE_Word get_word(const Scanner &sc, int n) {
  SANE_Word w = -12345;
  EXPECT_EQ(my_control_get_option(sc.s, n, &w), SANE_STATUS_GOOD);
  return w;
}

// The text is copied into a writable 64-byte buffer because a matched prefix is rewritten in place
// with the menu's full entry.
SANE_Status set_text(const Scanner &sc, int n, const char *text, SANE_Int *info = nullptr) {
  char buf[64] = {};
  std::strncpy(buf, text, sizeof(buf) - 1);
  return my_control_set_option(sc.s, n, buf, info);
}

SANE_Status set_word(const Scanner &sc, int n, SANE_Word w, SANE_Int *info = nullptr) {
  return my_control_set_option(sc.s, n, &w, info);
}

// There is one row per option in index order, kNumOptions rows in all; D is the capability pair
// that every settable option carries. Brightness and contrast start inactive, and the five feature
// options are advanced.
TEST(OptionTable, DescriptorsAsFrontendsSeeThem) {
  Scanner sc(full_feeder());
  struct Row {
    const char *name, *title;
    SANE_Value_Type type;
    SANE_Unit unit;
    SANE_Int size;
    SANE_Int cap;
    SANE_Constraint_Type constraint;
  };
  constexpr SANE_Int D = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
  const Row rows[kNumOptions] = {
      {"", "Number of options", SANE_TYPE_INT, SANE_UNIT_NONE, 4, SANE_CAP_SOFT_DETECT, SANE_CONSTRAINT_NONE},
      {"", "", SANE_TYPE_GROUP, SANE_UNIT_NONE, 4, SANE_CAP_ADVANCED, SANE_CONSTRAINT_NONE},
      {"mode", "Scan mode", SANE_TYPE_STRING, SANE_UNIT_NONE, 30, D, SANE_CONSTRAINT_STRING_LIST},
      {"resolution", "Scan resolution", SANE_TYPE_INT, SANE_UNIT_DPI, 4, D, SANE_CONSTRAINT_WORD_LIST},
      {"source", "Scan source", SANE_TYPE_STRING, SANE_UNIT_NONE, 64, D, SANE_CONSTRAINT_STRING_LIST},
      {"brightness", "Brightness", SANE_TYPE_FIXED, SANE_UNIT_PERCENT, 4, D | SANE_CAP_INACTIVE, SANE_CONSTRAINT_RANGE},
      {"contrast", "Contrast", SANE_TYPE_FIXED, SANE_UNIT_PERCENT, 4, D | SANE_CAP_INACTIVE, SANE_CONSTRAINT_RANGE},
      {"MultifeedDetection", "Multifeed Detection", SANE_TYPE_BOOL, SANE_UNIT_NONE, 4, D | SANE_CAP_ADVANCED,
       SANE_CONSTRAINT_NONE},
      {"AutoDocumentSize", "Auto Document Size", SANE_TYPE_BOOL, SANE_UNIT_NONE, 4, D | SANE_CAP_ADVANCED,
       SANE_CONSTRAINT_NONE},
      {"AutoDeskew", "Auto Deskew", SANE_TYPE_BOOL, SANE_UNIT_NONE, 4, D | SANE_CAP_ADVANCED, SANE_CONSTRAINT_NONE},
      {"SkipBlankPage", "Skip Blank Page", SANE_TYPE_BOOL, SANE_UNIT_NONE, 4, D | SANE_CAP_ADVANCED,
       SANE_CONSTRAINT_NONE},
      {"SkipBlankPageSensitivity", "Skip Blank Page sensitivity", SANE_TYPE_FIXED, SANE_UNIT_PERCENT, 4,
       D | SANE_CAP_ADVANCED, SANE_CONSTRAINT_RANGE},
      {"", "Geometry", SANE_TYPE_GROUP, SANE_UNIT_NONE, 4, D, SANE_CONSTRAINT_NONE},
      {"tl-x", "Top-left x", SANE_TYPE_FIXED, SANE_UNIT_MM, 4, D, SANE_CONSTRAINT_RANGE},
      {"tl-y", "Top-left y", SANE_TYPE_FIXED, SANE_UNIT_MM, 4, D, SANE_CONSTRAINT_RANGE},
      {"br-x", "Bottom-right x", SANE_TYPE_FIXED, SANE_UNIT_MM, 4, D, SANE_CONSTRAINT_RANGE},
      {"br-y", "Bottom-right y", SANE_TYPE_FIXED, SANE_UNIT_MM, 4, D, SANE_CONSTRAINT_RANGE},
  };
  for (int n = 0; n < kNumOptions; ++n) {
    SCOPED_TRACE(n);
    const SANE_Option_Descriptor &d = sc->opt[n];
    // Frontends compare option names with strcmp, groups' included.
    ASSERT_NE(d.name, nullptr);
    EXPECT_STREQ(d.name, rows[n].name);
    ASSERT_NE(d.title, nullptr);
    EXPECT_STREQ(d.title, rows[n].title);
    ASSERT_NE(d.desc, nullptr);
    EXPECT_EQ(d.type, rows[n].type);
    EXPECT_EQ(d.unit, rows[n].unit);
    EXPECT_EQ(d.size, rows[n].size);
    EXPECT_EQ(d.cap, rows[n].cap);
    EXPECT_EQ(d.constraint_type, rows[n].constraint);
  }
  EXPECT_STREQ(sc->opt[0].desc, "Read-only option that specifies how many options a specific devices supports.");
  EXPECT_STREQ(sc->opt[4].desc, "Selects the scan source (such as a document-feeder).");
  EXPECT_STREQ(sc->opt[16].desc, "Bottom-right y position of scan area.");
  EXPECT_STREQ(sc->opt[9].desc, "");
  // Brightness ranges from -50 in steps of 1, sensitivity reaches 100, and the geometry quant of
  // 6553 (0x1999 in 16.16) is just under 0.1 mm.
  EXPECT_EQ(sc->opt[5].constraint.range->min, mm(-50));
  EXPECT_EQ(sc->opt[5].constraint.range->quant, mm(1));
  EXPECT_EQ(sc->opt[11].constraint.range->max, mm(100));
  EXPECT_EQ(sc->opt[13].constraint.range->quant, 6553);
  // Menus: enabled entries in record order.
  EXPECT_EQ(string_list(sc->opt[2].constraint.string_list),
            (std::vector<std::string>{"24bit Color[Fast]", "Black & White", "True Gray", "Gray[Error Diffusion]"}));
  EXPECT_EQ(string_list(sc->opt[4].constraint.string_list),
            (std::vector<std::string>{"Automatic Document Feeder(left aligned)",
                                      "Automatic Document Feeder(left aligned,Duplex)"}));
  // The word list starts with its count, so reso[0] + 1 words cover it: 4, then the four offered
  // dpi values.
  const SANE_Word *reso = sc->opt[3].constraint.word_list;
  EXPECT_EQ(std::vector<SANE_Word>(reso, reso + reso[0] + 1), (std::vector<SANE_Word>{4, 100, 200, 300, 600}));
}

TEST(OptionTable, DefaultsFollowTheDevice) {
  struct Case {
    const char *what;
    scancore::DevCapV1 caps;
    const char *mode, *source;
    bool features_inactive, sensitivity_inactive;
  };
  auto feeder_centre = blank_caps();
  feeder_centre.adf = 1;
  feeder_centre.adfAlignment = 2;
  feeder_centre.colorTrueGray = 1;
  auto no_levels = full_feeder();
  no_levels.blankLevel.cap = 0;
  // Feature options are inactive whenever the device offers none of them. The sensitivity is also
  // inactive when the blank levels are absent, as in the last case.
  const Case cases[] = {
      {"colour flatbed", colour_flatbed(), "24bit Color[Fast]", "FlatBed", true, true},
      {"full feeder", full_feeder(), "24bit Color[Fast]", "Automatic Document Feeder(left aligned)", false, false},
      // FlatBed and Black & White even though the device offers neither.
      {"centre feeder, grey only", feeder_centre, "Black & White", "FlatBed", true, true},
      {"blank removal without levels", no_levels, "24bit Color[Fast]", "Automatic Document Feeder(left aligned)", false,
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Scanner sc(c.caps);
    EXPECT_EQ(get_text(sc, optMode), c.mode);
    EXPECT_EQ(get_text(sc, optScanSrc), c.source);
    EXPECT_EQ(get_word(sc, optResolution), 100);  // even where 100 dpi is not offered
    // 17 is kNumOptions, which is the count option's value.
    EXPECT_EQ(get_word(sc, optCount), 17);
    // The sensitivity opens at 50 percent whatever the device's default level; the blank-page
    // getter maps 50 percent back to that default.
    EXPECT_EQ(get_word(sc, optBlankRemovalLvl), mm(50));
    for (int n : {optMultiFeedDetect, optSizeDetect, optSkewAdjust, optBlankRemoval}) {
      EXPECT_EQ(get_word(sc, n), SANE_FALSE);
      EXPECT_EQ((sc->opt[n].cap & SANE_CAP_INACTIVE) != 0, c.features_inactive) << n;
    }
    EXPECT_EQ((sc->opt[optBlankRemovalLvl].cap & SANE_CAP_INACTIVE) != 0, c.sensitivity_inactive);
    EXPECT_NE(sc->opt[optBrightness].cap & SANE_CAP_INACTIVE, 0);
  }
  // With only 200 and 300 listed, the resolution still opens at 100, a value the word list would
  // refuse on set.
  auto resos = colour_flatbed();
  set_resolutions(resos, {200, 300});
  Scanner sc(resos);
  EXPECT_EQ(get_word(sc, optResolution), 100);
}

TEST(OptionTable, EmptyModeMenuAndDebugNames) {
  // An all-zero record leaves the mode list with no entries, so even the default "Black & White"
  // is refused on set.
  Scanner sc(blank_caps());
  EXPECT_EQ(sc->opt[optMode].constraint.string_list[0], nullptr);
  EXPECT_EQ(get_text(sc, optMode), "Black & White");
  EXPECT_EQ(set_text(sc, optMode, "Black & White"), SANE_STATUS_INVAL);  // nothing offered
  // debug_option_string pads names to 19 characters and turns any number outside 0..16 into
  // optUNKNOWN.
  EXPECT_STREQ(debug_option_string(17), "optUNKNOWN         ");
  EXPECT_STREQ(debug_option_string(-1), "optUNKNOWN         ");
  EXPECT_STREQ(debug_option_string(11), "optBlankRemovalLvl ");
  EXPECT_STREQ(debug_option_string(2), "optMode            ");
}

// Getting a group (1, 12) or a number outside 0..16 fails. Setting also fails for option 0, the
// read-only count, and info is cleared to 0 on refusal.
TEST(OptionGet, GroupsAndOutOfRangeNumbersAreRefused) {
  Scanner sc(colour_flatbed());
  SANE_Word w = 0;
  for (int n : {1, 12, 17, -1}) EXPECT_EQ(my_control_get_option(sc.s, n, &w), SANE_STATUS_INVAL) << n;
  SANE_Int info = 77;
  for (int n : {0, 1, 12}) {
    info = 77;
    EXPECT_EQ(set_word(sc, n, 1, &info), SANE_STATUS_INVAL) << n;
    EXPECT_EQ(info, 0);
  }
  EXPECT_EQ(set_word(sc, 17, 1, &info), SANE_STATUS_INVAL);
  EXPECT_EQ(set_word(sc, -3, 1, &info), SANE_STATUS_INVAL);
}

TEST(OptionSet, ConstraintsAndReloadFlags) {
  Scanner sc(full_feeder());
  SANE_Int info = -1;
  // 250 is not in the word list, so it is refused and the value stays 100.
  EXPECT_EQ(set_word(sc, optResolution, 250, &info), SANE_STATUS_INVAL);
  EXPECT_EQ(get_word(sc, optResolution), 100);
  EXPECT_EQ(set_word(sc, optResolution, 300, &info), SANE_STATUS_GOOD);
  EXPECT_EQ(info, SANE_INFO_RELOAD_PARAMS);
  // Setting a resolution also stores its template id (300 dpi -> 5) and reports only a frame
  // reload.
  EXPECT_EQ(sc->pDevCap->curResoId, 5);

  EXPECT_EQ(set_word(sc, optBRX, mm(400), &info), SANE_STATUS_GOOD);
  // 400 mm is clamped to the range and then quantised, so INEXACT joins the reload flag.
  EXPECT_EQ(info, SANE_INFO_RELOAD_PARAMS | SANE_INFO_INEXACT);
  // Clamped to 215.9 mm, then down to the last 0x1999 step below it.
  EXPECT_EQ(get_word(sc, optBRX), 14147927);

  EXPECT_EQ(set_word(sc, optBrightness, mm(10), &info), SANE_STATUS_GOOD);  // inactive, still set
  EXPECT_EQ(info, 0);
  // The brightness and contrast getters return whole percent: mm(10) -> 10 and mm(-12) -> -12,
  // with info left at 0.
  EXPECT_EQ(get_current_brightness_level(sc.s), 10);
  EXPECT_EQ(set_word(sc, optContrast, mm(-12), &info), SANE_STATUS_GOOD);
  EXPECT_EQ(get_current_contrast_level(sc.s), -12);
  EXPECT_EQ(set_word(sc, optContrast, mm(-50), nullptr), SANE_STATUS_GOOD);
  EXPECT_EQ(get_current_contrast_level(sc.s), -50);

  // Matching ignores case and stores the menu's spelling. A mode change reloads both options and
  // frame and updates curModeId.
  EXPECT_EQ(set_text(sc, optMode, "true gray", &info), SANE_STATUS_GOOD);
  EXPECT_EQ(info, kReloadBoth);
  EXPECT_EQ(get_text(sc, optMode), "True Gray");
  EXPECT_EQ(sc->pDevCap->curModeId, kModeGray);
  // "Color" prefixes no entry, so it is refused and the previous mode remains.
  EXPECT_EQ(set_text(sc, optMode, "Color", &info), SANE_STATUS_INVAL);
  EXPECT_EQ(get_text(sc, optMode), "True Gray");
  // "24bit Color" is not offered, but it is the unique prefix of the fast entry.
  EXPECT_EQ(set_text(sc, optMode, "24bit color", &info), SANE_STATUS_GOOD);
  EXPECT_EQ(get_text(sc, optMode), "24bit Color[Fast]");
  EXPECT_EQ(sc->pDevCap->curModeId, kModeColorFast);
  EXPECT_EQ(set_text(sc, optScanSrc, "FlatBed", &info), SANE_STATUS_INVAL);  // not offered
}

// With both flatbed and feeder offered, this case shows source and mode changes forcing deskew and
// blank-page skipping off on the flatbed. Size detection, once pulled in, remains on.
TEST(OptionSet, FlatbedSourceSwitchesDeskewAndBlankSkippingOff) {
  auto caps = full_feeder();
  caps.flatbed = 1;
  Scanner sc(caps);
  SANE_Int info = 0;
  // Opened with the feeder as default source: AutoDeskew sticks and pulls in size detection.
  EXPECT_EQ(set_word(sc, optSkewAdjust, SANE_TRUE, &info), SANE_STATUS_GOOD);
  EXPECT_EQ(info, kReloadBoth);
  EXPECT_EQ(get_word(sc, optSkewAdjust), SANE_TRUE);
  EXPECT_EQ(get_word(sc, optSizeDetect), SANE_TRUE);
  EXPECT_EQ(set_word(sc, optBlankRemoval, SANE_TRUE, &info), SANE_STATUS_GOOD);

  EXPECT_EQ(set_text(sc, optScanSrc, "flatbed", &info), SANE_STATUS_GOOD);
  EXPECT_EQ(info, kReloadBoth);
  EXPECT_EQ(get_text(sc, optScanSrc), "FlatBed");
  EXPECT_EQ(get_word(sc, optSkewAdjust), SANE_FALSE);
  EXPECT_EQ(get_word(sc, optBlankRemoval), SANE_FALSE);
  EXPECT_EQ(get_word(sc, optSizeDetect), SANE_TRUE);
  // The flatbed is paper source 1 for the scan core.
  EXPECT_EQ(get_selected_papersource(sc.s), 1);

  // On the flatbed AutoDeskew TRUE ends FALSE but still pulls in size detection.
  EXPECT_EQ(set_word(sc, optSizeDetect, SANE_FALSE, &info), SANE_STATUS_GOOD);
  EXPECT_EQ(set_word(sc, optSkewAdjust, SANE_TRUE, &info), SANE_STATUS_GOOD);
  EXPECT_EQ(info, kReloadBoth);
  EXPECT_EQ(get_word(sc, optSkewAdjust), SANE_FALSE);
  EXPECT_EQ(get_word(sc, optSizeDetect), SANE_TRUE);

  // A mode change on the flatbed does the same switching-off.
  sc->val[optBlankRemoval].w = SANE_TRUE;
  EXPECT_EQ(set_text(sc, optMode, "Black & White", &info), SANE_STATUS_GOOD);
  EXPECT_EQ(get_word(sc, optBlankRemoval), SANE_FALSE);
  EXPECT_EQ(info, kReloadBoth);
  // Resolution alone leaves the switches alone.
  sc->val[optBlankRemoval].w = SANE_TRUE;
  // A resolution change reports only a frame reload and does not run the flatbed switching-off.
  EXPECT_EQ(set_word(sc, optResolution, 200, &info), SANE_STATUS_GOOD);
  EXPECT_EQ(info, SANE_INFO_RELOAD_PARAMS);
  EXPECT_EQ(get_word(sc, optBlankRemoval), SANE_TRUE);
}

TEST(OptionSet, SizeDetectionCoupling) {
  // full_feeder has a zero paper code within its count, so its menu is coupled. Switching blank
  // removal or deskew on turns size detection on, and switching size detection off takes both of
  // them down.
  Scanner sc(full_feeder());
  SANE_Int info = 0;
  EXPECT_EQ(set_word(sc, optBlankRemoval, SANE_TRUE, &info), SANE_STATUS_GOOD);
  EXPECT_EQ(get_word(sc, optSizeDetect), SANE_TRUE);
  EXPECT_EQ(set_word(sc, optSkewAdjust, SANE_TRUE, &info), SANE_STATUS_GOOD);
  EXPECT_EQ(set_word(sc, optSizeDetect, SANE_TRUE, &info), SANE_STATUS_GOOD);
  // Size detection was already TRUE, so nothing changes and info is 0.
  EXPECT_EQ(info, 0);
  EXPECT_EQ(set_word(sc, optSizeDetect, SANE_FALSE, &info), SANE_STATUS_GOOD);
  EXPECT_EQ(info, kReloadBoth);
  EXPECT_EQ(get_word(sc, optBlankRemoval), SANE_FALSE);
  EXPECT_EQ(get_word(sc, optSkewAdjust), SANE_FALSE);

  // Without size detection the switches stand alone.
  auto caps = full_feeder();
  // With a count of 0 no paper code is read, so coupling is off and each switch stands alone.
  caps.paperSizeCount = 0;
  Scanner loose(caps);
  EXPECT_EQ(set_word(loose, optSkewAdjust, SANE_TRUE, &info), SANE_STATUS_GOOD);
  EXPECT_EQ(info, 0);
  EXPECT_EQ(get_word(loose, optSkewAdjust), SANE_TRUE);
  EXPECT_EQ(get_word(loose, optSizeDetect), SANE_FALSE);
  EXPECT_EQ(set_word(loose, optSizeDetect, SANE_FALSE, &info), SANE_STATUS_GOOD);
  EXPECT_EQ(get_word(loose, optSkewAdjust), SANE_TRUE);
  EXPECT_EQ(get_current_skewAdjust_setting(loose.s), 1);
  // The getter turns the option into the scan core's flag (a word other
  // than 0 or 1 is refused: OptionSet.BooleanOptionsRefuseOtherValues).
  EXPECT_EQ(set_word(loose, optMultiFeedDetect, 2, &info), SANE_STATUS_INVAL);
  EXPECT_EQ(get_current_multiFeedDetect_setting(loose.s), 0);
  EXPECT_EQ(set_word(loose, optMultiFeedDetect, SANE_TRUE, &info), SANE_STATUS_GOOD);
  EXPECT_EQ(get_current_multiFeedDetect_setting(loose.s), 1);
  // The getters give the scan core's 0 or 1 flags; autocrop reads 0 while size detection is off.
  EXPECT_EQ(get_current_autocrop_setting(loose.s), 0);
}

// Before blank removal is on, the getter gives remove 0 and level 0. The expected levels fit a
// line from min to def over 0..50 percent and from def to max over 50..100, truncated. For
// example, 25 gives 1 + 4 * 25 / 50 = 3, and 99 gives 5 + 4 * 49 / 50 = 8.92, which becomes 8.
TEST(Getters, BlankPageLevelFormula) {
  Scanner sc(full_feeder());  // levels 1 .. 5 .. 9
  EXPECT_EQ(get_current_blankremoval_setting(sc.s).remove, 0);
  EXPECT_EQ(get_current_blankremoval_setting(sc.s).level, 0);
  ASSERT_EQ(set_word(sc, optBlankRemoval, SANE_TRUE), SANE_STATUS_GOOD);
  const struct {
    double sensitivity;
    int level;
  } cases[] = {{0, 1}, {25, 3}, {50, 5}, {75, 7}, {99, 8}, {100, 9}, {1, 1}, {51, 5}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.sensitivity);
    ASSERT_EQ(set_word(sc, optBlankRemovalLvl, mm(c.sensitivity)), SANE_STATUS_GOOD);
    const auto r = get_current_blankremoval_setting(sc.s);
    EXPECT_EQ(r.remove, 1);
    EXPECT_EQ(r.level, c.level);
  }
}

// Levels of a capability record at the ends of the 32-bit range: the
// formula, worked in floats, can land past them (INT32_MAX rounds up to
// 2^31); the level is held at the end instead of being converted out of
// range.
TEST(Getters, BlankPageLevelAtTheEndsOfTheRange) {
  const struct {
    std::int32_t min, def, max;
    double sensitivity;
    std::int32_t level;
  } cases[] = {
      {0, 50, INT32_MAX, 100, INT32_MAX},
      {0, INT32_MAX, INT32_MAX, 50, INT32_MAX},
      {INT32_MIN, INT32_MIN, 0, 0, INT32_MIN},
      {INT32_MIN, INT32_MAX, INT32_MAX, 25, 0},
      {1, 5, 9, 100, 9},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.min << " .. " << c.def << " .. " << c.max << " at " << c.sensitivity);
    auto caps = full_feeder();
    caps.blankLevel.levelMin = c.min;
    caps.blankLevel.levelDef = c.def;
    caps.blankLevel.levelmax = c.max;
    // Each case builds its own scanner because the levels come from the record applied when the
    // scanner is built.
    Scanner sc(caps);
    ASSERT_EQ(set_word(sc, optBlankRemoval, SANE_TRUE), SANE_STATUS_GOOD);
    ASSERT_EQ(set_word(sc, optBlankRemovalLvl, mm(c.sensitivity)), SANE_STATUS_GOOD);
    EXPECT_EQ(get_current_blankremoval_setting(sc.s).level, c.level);
  }
}

// With alignment 1 and every source byte set, all seven source entries are offered. Paper source 1
// is the flatbed, 2 the feeder and 3 the card slot. Duplex is 1 for the Duplex entries, and
// alignment is 0 only for the centred feeder entries.
TEST(Getters, SourceAttributesAndColourTypes) {
  auto caps = full_feeder();
  caps.flatbed = caps.cardSlot = 1;
  caps.adfAlignment = 1;
  Scanner sc(caps);
  const struct {
    const char *source;
    int paper, duplex, align;
  } cases[] = {
      {"FlatBed", 1, 0, 1},
      {"Automatic Document Feeder(left aligned)", 2, 0, 1},
      {"Automatic Document Feeder(center aligned)", 2, 0, 0},
      {"Automatic Document Feeder(left aligned,Duplex)", 2, 1, 1},
      {"Automatic Document Feeder(center aligned,Duplex)", 2, 1, 0},
      {"Card Slot", 3, 0, 1},
      {"Card Slot(Duplex)", 3, 1, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source);
    ASSERT_EQ(set_text(sc, optScanSrc, c.source), SANE_STATUS_GOOD);
    EXPECT_EQ(get_selected_papersource(sc.s), c.paper);
    EXPECT_EQ(get_selected_duplex_type(sc.s), c.duplex);
    EXPECT_EQ(get_selected_paper_align_type(sc.s), c.align);
  }
  // These are pairs of mode id and colour type: ids 2, 6 and -1 give -2, and 7 gives the same type
  // as 5.
  const int types[][2] = {{0, 1}, {1, 2}, {2, -2}, {3, 3}, {4, 4}, {5, 5}, {6, -2}, {7, 5}, {-1, -2}};
  for (const auto &t : types) EXPECT_EQ(get_colortype_from_scanmode(t[0]), t[1]) << t[0];
  // get_reso_id searches the whole template, so 9600 gives id 12 even though it is not offered,
  // and 250 gives -1. get_reso_from_id gives -1 for id 2, which no entry has, and 600 for id 7.
  EXPECT_EQ(get_reso_id(sc.s, 250), -1);
  EXPECT_EQ(get_reso_id(sc.s, 9600), 12);
  EXPECT_EQ(get_reso_from_id(sc.s, 2), -1);
  EXPECT_EQ(get_reso_from_id(sc.s, 7), 600);
  // An unknown source name gives 0, while an unknown mode name gives -1.
  EXPECT_EQ(get_scansrc_id(sc.s, "no such source"), 0);
  EXPECT_EQ(get_scanmode_id(sc.s, "24bit Color"), kModeColor);  // found although never offered
  EXPECT_EQ(get_scanmode_id(sc.s, "Color"), -1);
}

// Corners are in millimetres; pixels, lines and bytes are the expected frame values.
struct FrameCase {
  const char *what;
  const char *mode;
  int dpi;
  double tlx, tly, brx, bry;
  SANE_Frame format;
  int depth, pixels, lines, bytes;
};

// For colour A4 at 300 dpi, 210 mm is 2480 pixels and 297 mm is 3507.9 -> 3507 lines. Colour and
// True Gray trim that to 3504, a multiple of 16, while one-bit modes keep 3507. Bytes per line are
// 2480 * 3 = 7440 for RGB and 2480 / 8 = 310 for one bit.
TEST(FrameParameters, AreaAlignmentAndFormats) {
  auto caps = full_feeder();
  caps.flatbed = 1;
  caps.maxSize.fbWidth = 21590;
  caps.maxSize.fbHeight = 35560;
  Scanner sc(caps);
  const FrameCase cases[] = {
      {"colour A4 300 dpi", "24bit Color[Fast]", 300, 0, 0, 210, 297, SANE_FRAME_RGB, 8, 2480, 3504, 7440},
      {"b/w A4 300 dpi: rows not aligned", "Black & White", 300, 0, 0, 210, 297, SANE_FRAME_GRAY, 1, 2480, 3507, 310},
      {"diffusion A4 300 dpi", "Gray[Error Diffusion]", 300, 0, 0, 210, 297, SANE_FRAME_GRAY, 1, 2480, 3507, 310},
      {"true gray A4 300 dpi", "True Gray", 300, 0, 0, 210, 297, SANE_FRAME_GRAY, 8, 2480, 3504, 2480},
      {"br-x 215.9 mm at 200 dpi", "True Gray", 200, 0, 0, 215.9, 297, SANE_FRAME_GRAY, 8, 1696, 2336, 1696},
      {"1 mm at 100 dpi grows to 16 pixels", "True Gray", 100, 0, 0, 1, 297, SANE_FRAME_GRAY, 8, 16, 1168, 16},
      {"600 dpi, 297 mm", "True Gray", 600, 0, 0, 210, 297, SANE_FRAME_GRAY, 8, 4960, 7008, 4960},
      {"swapped rows", "True Gray", 100, 0, 200, 100, 100, SANE_FRAME_GRAY, 8, 400, 384, 400},
      {"b/w odd width", "Black & White", 100, 3, 0, 30, 10, SANE_FRAME_GRAY, 1, 96, 39, 12},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Set the corners so that the ones being set never collapse an axis.
    sc->val[optTLX].w = 0;
    sc->val[optTLY].w = 0;
    sc->val[optBRX].w = mm(200);
    sc->val[optBRY].w = mm(300);
    ASSERT_EQ(set_text(sc, optMode, c.mode), SANE_STATUS_GOOD);
    ASSERT_EQ(set_word(sc, optResolution, c.dpi), SANE_STATUS_GOOD);
    ASSERT_EQ(set_word(sc, optBRX, mm(c.brx)), SANE_STATUS_GOOD);
    ASSERT_EQ(set_word(sc, optBRY, mm(c.bry)), SANE_STATUS_GOOD);
    ASSERT_EQ(set_word(sc, optTLX, mm(c.tlx)), SANE_STATUS_GOOD);
    ASSERT_EQ(set_word(sc, optTLY, mm(c.tly)), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    ASSERT_EQ(my_sane_get_parameters(sc.s, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.format, c.format);
    EXPECT_EQ(p.depth, c.depth);
    EXPECT_EQ(p.pixels_per_line, c.pixels);
    EXPECT_EQ(p.lines, c.lines);
    EXPECT_EQ(p.bytes_per_line, c.bytes);
    // Each mode gives a single frame, RGB included, so last_frame is always TRUE here.
    EXPECT_EQ(p.last_frame, SANE_TRUE);
    // Getting the parameters also stores the pixel size on the scanner record.
    EXPECT_EQ(sc->px_width, c.pixels);
    EXPECT_EQ(sc->px_height, c.lines);
  }
}

// Setting br-x equal to tl-x collapses the axis, and the backend resets it to 0 .. 10 mm (0xa0000
// is 10 << 16 in 16.16). tl_x and br_x hold whole millimetres.
TEST(FrameParameters, EmptyAxisBecomesTenMillimetres) {
  Scanner sc(colour_flatbed());
  SANE_Int info = 0;
  ASSERT_EQ(set_word(sc, optTLX, mm(50), &info), SANE_STATUS_GOOD);
  ASSERT_EQ(set_word(sc, optBRX, mm(50), &info), SANE_STATUS_GOOD);
  EXPECT_EQ(get_word(sc, optTLX), 0);
  EXPECT_EQ(get_word(sc, optBRX), 0xa0000);
  EXPECT_EQ(sc->tl_x, 0);
  EXPECT_EQ(sc->br_x, 10);
  ASSERT_EQ(set_word(sc, optTLY, mm(30), &info), SANE_STATUS_GOOD);
  ASSERT_EQ(set_word(sc, optBRY, mm(30), &info), SANE_STATUS_GOOD);
  EXPECT_EQ(get_word(sc, optBRY), 0xa0000);
  EXPECT_EQ(sc->br_y, 10);
}

TEST(FrameParameters, AreaBeforeAndDuringAScan) {
  Scanner sc(colour_flatbed());
  // Before the first set-up the template ids hold.
  EXPECT_EQ(sc->pDevCap->curResoId, 3);
  EXPECT_EQ(sc->pDevCap->curSrcId, kSrcFlatBed);
  // px_width stays 0 until the parameters are first computed.
  EXPECT_EQ(sc->px_width, 0);
  // Negative or empty whole-millimetre corners fall back to A4.
  sc->tl_x = -1;
  sc->pDevCap->curResoId = 0;  // 100 dpi
  sc->pDevCap->curModeId = kModeGray;
  my_get_actual_scanarea(sc.s);
  EXPECT_EQ(sc->br_x, 210);
  EXPECT_EQ(sc->br_y, 297);
  EXPECT_EQ(sc->px_right, 832);  // 826 aligned

  ASSERT_EQ(set_text(sc, optMode, "24bit Color[Fast]"), SANE_STATUS_GOOD);
  SANE_Parameters p{};
  ASSERT_EQ(my_sane_get_parameters(sc.s, &p), SANE_STATUS_GOOD);
  // The width derived from the options is saved to check that leaving the job brings it back.
  const SANE_Int area_width = p.pixels_per_line;
  ASSERT_EQ(p.format, SANE_FRAME_RGB);

  // A job holds its queue: its frame is the one fixed at its start (here a
  // grey job of 1000 x 1400) until a page is current, then the page's own
  // size, in the job's mode whatever the mode option says now.
  ScanPage *queue = static_cast<ScanPage *>(std::calloc(1, sizeof(ScanPage)));
  // This is placement new into calloc memory; the end of the test runs the destructor and then
  // calls free.
  new (queue) ScanPage();
  ScanPage *page = static_cast<ScanPage *>(std::calloc(1, sizeof(ScanPage)));
  new (page) ScanPage();
  page->width = 2496;
  page->height = 3300;
  sc->pagelink = queue;
  sc->job_mode = kModeGray;
  sc->job_px_width = 1000;
  sc->job_px_height = 1400;
  my_sane_get_parameters(sc.s, &p);  // in a job, no current page: the job's estimate
  EXPECT_EQ(p.pixels_per_line, 1000);
  EXPECT_EQ(p.lines, 1400);
  EXPECT_EQ(p.format, SANE_FRAME_GRAY);
  // A grey job is 8 bits deep, so bytes per line equal the width.
  EXPECT_EQ(p.bytes_per_line, 1000);
  sc->cur_page = page;
  my_sane_get_parameters(sc.s, &p);
  EXPECT_EQ(p.pixels_per_line, 2496);
  EXPECT_EQ(p.lines, 3300);
  EXPECT_EQ(p.format, SANE_FRAME_GRAY);
  EXPECT_EQ(p.bytes_per_line, 2496);
  sc->job_mode = kModeBW;  // a one-bit job: whole bytes for a width not a multiple of 8
  page->width = 2497;
  my_sane_get_parameters(sc.s, &p);
  EXPECT_EQ(p.depth, 1);
  // 2497 one-bit pixels need (2497 + 7) / 8 = 313 bytes.
  EXPECT_EQ(p.bytes_per_line, 313);
  // Without a job the options count again.
  sc->pagelink = nullptr;
  sc->cur_page = nullptr;
  my_sane_get_parameters(sc.s, &p);
  EXPECT_EQ(p.pixels_per_line, area_width);
  EXPECT_EQ(p.format, SANE_FRAME_RGB);
  // Each page is destroyed before its memory is freed, in the reverse of how it was built.
  page->~ScanPage();
  std::free(page);
  queue->~ScanPage();
  std::free(queue);
}

// A BOOL option holds SANE_FALSE or SANE_TRUE: any other word is refused
// and changes nothing, neither the option nor the options coupled to it.
TEST(OptionSet, BooleanOptionsRefuseOtherValues) {
  // A refused value must leave every word option unchanged, coupled ones included, so all word
  // values are compared before and after.
  Scanner sc(full_feeder());
  const int bools[] = {optMultiFeedDetect, optSizeDetect, optSkewAdjust, optBlankRemoval};
  for (int n : bools) {
    SCOPED_TRACE(debug_option_string(n));
    ASSERT_EQ(sc->opt[n].type, SANE_TYPE_BOOL);
    for (SANE_Word bad : {2, -1, 256, INT32_MIN}) {
      SCOPED_TRACE(bad);
      // Only word-valued options go into the snapshot; string and group entries are skipped.
      auto words = [&] {
        std::vector<SANE_Word> w;
        for (int i = 0; i < kNumOptions; ++i)
          if (sc->opt[i].type != SANE_TYPE_STRING && sc->opt[i].type != SANE_TYPE_GROUP) w.push_back(sc->val[i].w);
        return w;
      };
      const std::vector<SANE_Word> before = words();
      SANE_Int info = 77;
      EXPECT_EQ(set_word(sc, n, bad, &info), SANE_STATUS_INVAL);
      EXPECT_EQ(info, 0);
      EXPECT_EQ(words(), before);
    }
    // Both proper values still work.
    EXPECT_EQ(set_word(sc, n, SANE_TRUE), SANE_STATUS_GOOD);
    EXPECT_EQ(get_word(sc, n), SANE_TRUE);
    EXPECT_EQ(set_word(sc, n, SANE_FALSE), SANE_STATUS_GOOD);
    EXPECT_EQ(get_word(sc, n), SANE_FALSE);
  }
}

}  // namespace
