// The option table: the 17 descriptors and their defaults, the menus built
// from the capability record, and the lookups over those menus.  Get and set
// are in optionset.cpp; the scan area and frame in scanarea.cpp.
#include "options/option.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "device/device.h"
#include "support/bugchk.h"

namespace {

constexpr SANE_Word kFixedOne = 1 << 16;
constexpr SANE_Int kWord = sizeof(SANE_Word);
constexpr SANE_Int kCapDefault = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;
constexpr SANE_Int kCapSwitch = kCapDefault | SANE_CAP_ADVANCED;

const SANE_Range kPercentRange{-50 * kFixedOne, 50 * kFixedOne, kFixedOne};
const SANE_Range kSensitivityRange{0, 100 * kFixedOne, kFixedOne};

// Geometry limits, shared by every open scanner: each InitOptions sets them
// from the scanner being opened.  Steps of a tenth of a millimetre.
constexpr SANE_Word kTenthMm = 6553;
SANE_Range rangeXmm{0, 0, kTenthMm};
SANE_Range rangeYmm{0, 0, kTenthMm};

// Defaults of the bottom-right corner.  They are lowered to the limits of a
// smaller scanner and stay lowered while the backend is loaded.
SANE_Word brXDefault = 19464192;
SANE_Word brYDefault = 27525120;

// One option's descriptor and default word.  The menus, the default texts
// and what the scanner can do are added by InitOptions.  Frontends compare
// option names; a group's is empty.
struct OptionRow {
  SANE_Option_Descriptor desc;
  SANE_Word value;
};

// In option order.
constexpr OptionRow kOptionRows[kNumOptions] = {
    {{"",
      "Number of options",
      "Read-only option that specifies how many options a specific devices supports.",
      SANE_TYPE_INT,
      SANE_UNIT_NONE,
      kWord,
      SANE_CAP_SOFT_DETECT,
      SANE_CONSTRAINT_NONE,
      {}},
     kNumOptions},
    {{"", "", "", SANE_TYPE_GROUP, SANE_UNIT_NONE, kWord, SANE_CAP_ADVANCED, SANE_CONSTRAINT_NONE, {}}, 0},
    {{"mode",
      "Scan mode",
      "Select the scan mode",
      SANE_TYPE_STRING,
      SANE_UNIT_NONE,
      30,
      kCapDefault,
      SANE_CONSTRAINT_STRING_LIST,
      {}},
     0},
    {{"resolution",
      "Scan resolution",
      "Sets the resolution of the scanned image.",
      SANE_TYPE_INT,
      SANE_UNIT_DPI,
      kWord,
      kCapDefault,
      SANE_CONSTRAINT_WORD_LIST,
      {}},
     100},
    {{"source",
      "Scan source",
      "Selects the scan source (such as a document-feeder).",
      SANE_TYPE_STRING,
      SANE_UNIT_NONE,
      64,
      kCapDefault,
      SANE_CONSTRAINT_STRING_LIST,
      {}},
     0},
    {{"brightness",
      "Brightness",
      "Controls the brightness of the acquired image.",
      SANE_TYPE_FIXED,
      SANE_UNIT_PERCENT,
      kWord,
      kCapDefault,
      SANE_CONSTRAINT_RANGE,
      {.range = &kPercentRange}},
     0},
    {{"contrast",
      "Contrast",
      "Controls the contrast of the acquired image.",
      SANE_TYPE_FIXED,
      SANE_UNIT_PERCENT,
      kWord,
      kCapDefault,
      SANE_CONSTRAINT_RANGE,
      {.range = &kPercentRange}},
     0},
    {{"MultifeedDetection",
      "Multifeed Detection",
      "",
      SANE_TYPE_BOOL,
      SANE_UNIT_NONE,
      kWord,
      kCapSwitch,
      SANE_CONSTRAINT_NONE,
      {}},
     SANE_FALSE},
    {{"AutoDocumentSize",
      "Auto Document Size",
      "",
      SANE_TYPE_BOOL,
      SANE_UNIT_NONE,
      kWord,
      kCapSwitch,
      SANE_CONSTRAINT_NONE,
      {}},
     SANE_FALSE},
    {{"AutoDeskew", "Auto Deskew", "", SANE_TYPE_BOOL, SANE_UNIT_NONE, kWord, kCapSwitch, SANE_CONSTRAINT_NONE, {}},
     SANE_FALSE},
    {{"SkipBlankPage",
      "Skip Blank Page",
      "",
      SANE_TYPE_BOOL,
      SANE_UNIT_NONE,
      kWord,
      kCapSwitch,
      SANE_CONSTRAINT_NONE,
      {}},
     SANE_FALSE},
    {{"SkipBlankPageSensitivity",
      "Skip Blank Page sensitivity",
      "",
      SANE_TYPE_FIXED,
      SANE_UNIT_PERCENT,
      kWord,
      kCapSwitch,
      SANE_CONSTRAINT_RANGE,
      {.range = &kSensitivityRange}},
     50 * kFixedOne},
    {{"", "Geometry", "", SANE_TYPE_GROUP, SANE_UNIT_NONE, kWord, kCapDefault, SANE_CONSTRAINT_NONE, {}}, 0},
    {{"tl-x",
      "Top-left x",
      "Top-left x position of scan area.",
      SANE_TYPE_FIXED,
      SANE_UNIT_MM,
      kWord,
      kCapDefault,
      SANE_CONSTRAINT_RANGE,
      {.range = &rangeXmm}},
     0},
    {{"tl-y",
      "Top-left y",
      "Top-left y position of scan area.",
      SANE_TYPE_FIXED,
      SANE_UNIT_MM,
      kWord,
      kCapDefault,
      SANE_CONSTRAINT_RANGE,
      {.range = &rangeYmm}},
     0},
    {{"br-x",
      "Bottom-right x",
      "Bottom-right x position of scan area.",
      SANE_TYPE_FIXED,
      SANE_UNIT_MM,
      kWord,
      kCapDefault,
      SANE_CONSTRAINT_RANGE,
      {.range = &rangeXmm}},
     0},  // brXDefault
    {{"br-y",
      "Bottom-right y",
      "Bottom-right y position of scan area.",
      SANE_TYPE_FIXED,
      SANE_UNIT_MM,
      kWord,
      kCapDefault,
      SANE_CONSTRAINT_RANGE,
      {.range = &rangeYmm}},
     0},  // brYDefault
};

// The switches that stay inactive unless the scanner has their feature.
struct FeatureSwitch {
  OptionNumber option;
  const char *feature;
};
constexpr FeatureSwitch kFeatureSwitches[] = {
    {optMultiFeedDetect, kFeatureMultiFeed},
    {optSizeDetect, kFeatureSizeDetect},
    {optSkewAdjust, kFeatureSkewAdjust},
    {optBlankRemoval, kFeatureBlankRemoval},
};

bool menu_enabled(const MenuEntry *menu, int count, const char *label) {
  for (int i = 0; i < count; ++i)
    if (std::strcmp(menu[i].label, label) == 0) return menu[i].enabled == 1;
  return false;
}

bool feature_enabled(const DevCapMenu *m, const char *label) {
  return menu_enabled(m->feature, kFeatureEntries, label);
}

// The larger of two lengths in hundredths of a millimetre, as a fixed-point
// millimetre value.  The capability check at open keeps the lengths within
// a bed; a limit no fixed value could hold is cut to the word's ends
// (a negative one to 0).
SANE_Word mm_limit_to_fixed(std::int32_t a, std::int32_t b) {
  const std::int32_t hundredths = a > b ? a : b;
  const double fixed = hundredths / 100.0 * 65536.0;
  return static_cast<SANE_Word>(std::clamp(fixed, 0.0, static_cast<double>(INT32_MAX)));
}

// Sets one geometry limit from the flatbed's and the feeder's lengths (in
// hundredths of a millimetre) and lowers the bottom-right default to it.
void set_geometry_limit(SANE_Range &range, SANE_Word &br_default, std::int32_t flatbed, std::int32_t feeder) {
  range = {0, mm_limit_to_fixed(flatbed, feeder), kTenthMm};
  if (br_default > range.max) br_default = range.max;
}

// Releases the menu lists and the two texts (not the capability record).
void release_option_memory(My_Scanner *s) {
  BUGCHK_RELEASE(s->scanResoList);
  BUGCHK_RELEASE(s->scanSrcList);
  BUGCHK_RELEASE(s->scanModeList);
  BUGCHK_RELEASE(s->val[optScanSrc].s);
  BUGCHK_RELEASE(s->val[optMode].s);
}

// Builds the three menus and the texts of the mode and the source, in this
// order; false at the first that can't be allocated (what was built stays
// for release_option_memory).
bool build_menus(My_Scanner *s, ScanMode mode, SourceId source) {
  const DevCapMenu *m = s->pDevCap;
  s->scanModeList = get_option_menu(s, m->mode, kModeEntries);
  if (s->scanModeList == nullptr) return false;
  s->val[optMode].s = BUGCHK_STRDUP(scan_mode_label(mode));
  if (s->val[optMode].s == nullptr) return false;
  WRITELOG("MODE : default = %s\n", s->val[optMode].s);
  s->scanResoList = get_option_menu_reso(s, m->reso, kResoEntries);
  if (s->scanResoList == nullptr) return false;
  s->scanSrcList = get_option_menu(s, m->src, kSrcEntries);
  if (s->scanSrcList == nullptr) return false;
  s->val[optScanSrc].s = BUGCHK_STRDUP(source_label(source));
  return s->val[optScanSrc].s != nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Menu lookups
// ---------------------------------------------------------------------------

SANE_Status get_id_from_label(const MenuEntry *menu, const char *label, int count, SANE_Int *id) {
  if (label != nullptr) {
    for (int i = 0; i < count; ++i) {
      if (std::strcmp(menu[i].label, label) == 0) {
        *id = menu[i].id;
        return SANE_STATUS_GOOD;
      }
    }
  }
  ERROR_DETECT();
  return SANE_STATUS_INVAL;
}

namespace {

// The id of `label` in `menu`; `missing` when no entry has it.
int menu_id(const MenuEntry *menu, int count, const char *label, int missing) {
  SANE_Int id = missing;
  if (get_id_from_label(menu, label, count, &id) != SANE_STATUS_GOOD) {
    ERROR_DETECT();
    return missing;
  }
  return id;
}

}  // namespace

// A source the menu lacks reads as the flatbed.
int get_scansrc_id(My_Scanner *s, const char *label) {
  return menu_id(s->pDevCap->src, kSrcEntries, label, code_of(SourceId::FlatBed));
}

int get_scanmode_id(My_Scanner *s, const char *label) {
  return menu_id(s->pDevCap->mode, kModeEntries, label, kUnknownId);
}

int get_reso_id(My_Scanner *s, int dpi) {
  for (const auto &r : s->pDevCap->reso)
    if (r.dpi == dpi) return r.id;
  return kUnknownId;
}

int get_reso_from_id(My_Scanner *s, int id) {
  for (const auto &r : s->pDevCap->reso)
    if (r.id == id) return r.dpi;
  return kUnknownId;
}

int get_colortype_from_scanmode(int mode_id) {
  ColorType type = ColorType::None;
  switch (static_cast<ScanMode>(mode_id)) {
    case ScanMode::BlackWhite:
      type = ColorType::BlackWhite;
      break;
    case ScanMode::GrayDiffusion:
      type = ColorType::GrayDiffusion;
      break;
    case ScanMode::TrueGray:
      type = ColorType::TrueGray;
      break;
    case ScanMode::Gray:
      type = ColorType::Gray;
      break;
    case ScanMode::Color:
    case ScanMode::ColorFast:
      type = ColorType::Color;
      break;
  }
  return code_of(type);
}

// ---------------------------------------------------------------------------
// Option table
// ---------------------------------------------------------------------------

namespace {

template <class Entry>
int enabled_count(const Entry *menu, int count) {
  int n = 0;
  for (int i = 0; i < count; ++i)
    if (menu[i].enabled == 1) ++n;
  return n;
}

// Writes `field` of each enabled entry of `menu` to `out` on, in menu order.
template <class Entry, class Field, class Item>
void copy_enabled(const Entry *menu, int count, Field Entry::*field, Item *out) {
  for (int i = 0; i < count; ++i)
    if (menu[i].enabled == 1) *out++ = menu[i].*field;
}

}  // namespace

// The labels, ended by a null.
SANE_String_Const *get_option_menu(My_Scanner *, const MenuEntry *menu, int count) {
  const auto n = static_cast<std::size_t>(enabled_count(menu, count));
  auto *list = static_cast<SANE_String_Const *>(BUGCHK_CALLOC(n + 1, sizeof(SANE_String_Const)));
  if (list != nullptr) copy_enabled(menu, count, &MenuEntry::label, list);
  return list;
}

// The count, then the resolutions.
SANE_Word *get_option_menu_reso(My_Scanner *, const ResoEntry *menu, int count) {
  const int n = enabled_count(menu, count);
  auto *list = static_cast<SANE_Word *>(BUGCHK_CALLOC(static_cast<std::size_t>(n) + 1, sizeof(SANE_Word)));
  if (list == nullptr) return nullptr;
  list[0] = n;
  copy_enabled(menu, count, &ResoEntry::dpi, list + 1);
  return list;
}

SANE_Status SetupScanMode(My_Scanner *s, int) {
  // Brightness and contrast are not offered in any mode.
  s->opt[optBrightness].cap |= SANE_CAP_INACTIVE;
  s->opt[optContrast].cap |= SANE_CAP_INACTIVE;
  return SANE_STATUS_GOOD;
}

const char *debug_option_string(int n) {
  static const char *const names[kNumOptions + 1] = {
      "optCount           ", "optGroupMode       ", "optMode            ", "optResolution      ", "optScanSrc         ",
      "optBrightness      ", "optContrast        ", "optMultiFeedDetect ", "optSizeDetect      ", "optSkewAdjust      ",
      "optBlankRemoval    ", "optBlankRemovalLvl ", "optGroupGeometry   ", "optTLX             ", "optTLY             ",
      "optBRX             ", "optBRY             ", "optUNKNOWN         ",
  };
  if (n < 0 || n >= kNumOptions) return names[kNumOptions];
  return names[n];
}

SANE_Status InitOptions(My_Scanner *s) {
  WRITELOG("InitOptions (My_Scanner *this)");
  release_option_memory(s);
  // The texts' slots start out null.
  std::memset(static_cast<void *>(s->val), 0, sizeof(s->val));
  const DevCapMenu *m = s->pDevCap;
  set_geometry_limit(rangeXmm, brXDefault, m->fbMaxWidth, m->adfMaxWidth);
  set_geometry_limit(rangeYmm, brYDefault, m->fbMaxHeight, m->adfMaxHeight);

  for (int n = 0; n < kNumOptions; ++n) {
    s->opt[n] = kOptionRows[n].desc;
    s->val[n].w = kOptionRows[n].value;
  }
  s->val[optBRX].w = brXDefault;
  s->val[optBRY].w = brYDefault;

  // What the scanner offers: its menus, with the fast colour mode and the
  // left-aligned feeder as defaults where it has them, and its features.
  const bool color_fast = menu_enabled(m->mode, kModeEntries, scan_mode_label(ScanMode::ColorFast));
  const bool adf_left = menu_enabled(m->src, kSrcEntries, source_label(SourceId::AdfLeft));
  const ScanMode mode = color_fast ? ScanMode::ColorFast : ScanMode::BlackWhite;
  if (!build_menus(s, mode, adf_left ? SourceId::AdfLeft : SourceId::FlatBed)) {
    ERROR_DETECT();
    release_option_memory(s);
    return SANE_STATUS_NO_MEM;
  }
  s->opt[optMode].constraint.string_list = s->scanModeList;
  s->opt[optResolution].constraint.word_list = s->scanResoList;
  s->opt[optScanSrc].constraint.string_list = s->scanSrcList;
  for (const FeatureSwitch &f : kFeatureSwitches)
    if (!feature_enabled(m, f.feature)) s->opt[f.option].cap |= SANE_CAP_INACTIVE;
  const bool levels = feature_enabled(m, kFeatureBlankRemoval) && m->blankLevelDef != -1 && m->blankLevelMin != -1 &&
                      m->blankLevelMax != -1;
  if (!levels) s->opt[optBlankRemovalLvl].cap |= SANE_CAP_INACTIVE;

  SetupScanMode(s, code_of(mode));
  WRITELOG("InitOptions (My_Scanner *this) end");
  return SANE_STATUS_GOOD;
}

void clearOptions(My_Scanner *s) {
  // The string lists point into the capability record: release them first.
  release_option_memory(s);
  BUGCHK_RELEASE(s->pDevCap);
}
