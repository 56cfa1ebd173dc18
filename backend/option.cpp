// The 17 SANE options: descriptors and defaults, get and set with the rules
// that tie options together, and the scan area and frame parameters.
#include "option.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "bugchk.h"
#include "constrain.h"
#include "device.h"
#include "netconfig/textcopy.h"
#include "pagecheck.h"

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
    {{"", "Number of options", "Read-only option that specifies how many options a specific devices supports.",
      SANE_TYPE_INT, SANE_UNIT_NONE, kWord, SANE_CAP_SOFT_DETECT, SANE_CONSTRAINT_NONE, {}},
     kNumOptions},
    {{"", "", "", SANE_TYPE_GROUP, SANE_UNIT_NONE, kWord, SANE_CAP_ADVANCED, SANE_CONSTRAINT_NONE, {}}, 0},
    {{"mode", "Scan mode", "Select the scan mode", SANE_TYPE_STRING, SANE_UNIT_NONE, 30, kCapDefault,
      SANE_CONSTRAINT_STRING_LIST, {}},
     0},
    {{"resolution", "Scan resolution", "Sets the resolution of the scanned image.", SANE_TYPE_INT, SANE_UNIT_DPI,
      kWord, kCapDefault, SANE_CONSTRAINT_WORD_LIST, {}},
     100},
    {{"source", "Scan source", "Selects the scan source (such as a document-feeder).", SANE_TYPE_STRING,
      SANE_UNIT_NONE, 64, kCapDefault, SANE_CONSTRAINT_STRING_LIST, {}},
     0},
    {{"brightness", "Brightness", "Controls the brightness of the acquired image.", SANE_TYPE_FIXED,
      SANE_UNIT_PERCENT, kWord, kCapDefault, SANE_CONSTRAINT_RANGE, {.range = &kPercentRange}},
     0},
    {{"contrast", "Contrast", "Controls the contrast of the acquired image.", SANE_TYPE_FIXED, SANE_UNIT_PERCENT,
      kWord, kCapDefault, SANE_CONSTRAINT_RANGE, {.range = &kPercentRange}},
     0},
    {{"MultifeedDetection", "Multifeed Detection", "", SANE_TYPE_BOOL, SANE_UNIT_NONE, kWord, kCapSwitch,
      SANE_CONSTRAINT_NONE, {}},
     SANE_FALSE},
    {{"AutoDocumentSize", "Auto Document Size", "", SANE_TYPE_BOOL, SANE_UNIT_NONE, kWord, kCapSwitch,
      SANE_CONSTRAINT_NONE, {}},
     SANE_FALSE},
    {{"AutoDeskew", "Auto Deskew", "", SANE_TYPE_BOOL, SANE_UNIT_NONE, kWord, kCapSwitch, SANE_CONSTRAINT_NONE, {}},
     SANE_FALSE},
    {{"SkipBlankPage", "Skip Blank Page", "", SANE_TYPE_BOOL, SANE_UNIT_NONE, kWord, kCapSwitch,
      SANE_CONSTRAINT_NONE, {}},
     SANE_FALSE},
    {{"SkipBlankPageSensitivity", "Skip Blank Page sensitivity", "", SANE_TYPE_FIXED, SANE_UNIT_PERCENT, kWord,
      kCapSwitch, SANE_CONSTRAINT_RANGE, {.range = &kSensitivityRange}},
     50 * kFixedOne},
    {{"", "Geometry", "", SANE_TYPE_GROUP, SANE_UNIT_NONE, kWord, kCapDefault, SANE_CONSTRAINT_NONE, {}}, 0},
    {{"tl-x", "Top-left x", "Top-left x position of scan area.", SANE_TYPE_FIXED, SANE_UNIT_MM, kWord,
      kCapDefault, SANE_CONSTRAINT_RANGE, {.range = &rangeXmm}},
     0},
    {{"tl-y", "Top-left y", "Top-left y position of scan area.", SANE_TYPE_FIXED, SANE_UNIT_MM, kWord,
      kCapDefault, SANE_CONSTRAINT_RANGE, {.range = &rangeYmm}},
     0},
    {{"br-x", "Bottom-right x", "Bottom-right x position of scan area.", SANE_TYPE_FIXED, SANE_UNIT_MM, kWord,
      kCapDefault, SANE_CONSTRAINT_RANGE, {.range = &rangeXmm}},
     0},  // brXDefault
    {{"br-y", "Bottom-right y", "Bottom-right y position of scan area.", SANE_TYPE_FIXED, SANE_UNIT_MM, kWord,
      kCapDefault, SANE_CONSTRAINT_RANGE, {.range = &rangeYmm}},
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

// The source menu's settings of a source id; an id outside the menu reads
// as the plain flatbed.
const SourceEntry &source_attributes(int id) {
  const SourceEntry *e = source_entry(id);
  return e != nullptr ? *e : kSourceMenu[code_of(SourceId::FlatBed)];
}

bool is_flatbed_source(int id) {
  const SourceEntry *e = source_entry(id);
  return e != nullptr && e->paper == PaperSource::Flatbed;
}

bool menu_enabled(const MenuEntry *menu, int count, const char *label) {
  for (int i = 0; i < count; ++i)
    if (std::strcmp(menu[i].label, label) == 0) return menu[i].enabled == 1;
  return false;
}

bool feature_enabled(const DevCapMenu *m, const char *label) {
  return menu_enabled(m->feature, kFeatureEntries, label);
}

SANE_Word mm_limit_to_fixed(std::int32_t a, std::int32_t b) {
  const std::int32_t hundredths = a > b ? a : b;
  return static_cast<SANE_Word>(hundredths / 100.0 * 65536.0);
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

// Fixed millimetres to whole millimetres, halves up.
std::int64_t whole_mm(SANE_Word fixed) { return static_cast<std::int64_t>(fixed / 65536.0 + 0.5); }

// Millimetres to pixels at dpi; the product is formed in single precision.
std::int64_t mm_to_px(std::int64_t mm, int dpi) {
  const float product = static_cast<float>(mm) * static_cast<float>(dpi);
  return static_cast<std::int64_t>(static_cast<double>(product) * 10.0 / 254.0);
}

// The nearest multiple of 16 pixels, halves up.
std::int64_t align16(std::int64_t px) { return (px + 8) & ~static_cast<std::int64_t>(15); }

// One axis of the scan area in whole millimetres, from the options `from`
// and `to`.  An empty axis becomes 0 to 10 mm, in the options as well.
void read_axis(My_Scanner *s, OptionNumber from, OptionNumber to, std::int64_t *lo, std::int64_t *hi) {
  if (s->val[from].w == s->val[to].w) {
    ERROR_DETECT();
    s->val[from].w = 0;
    s->val[to].w = 0xa0000;
  }
  *lo = whole_mm(s->val[from].w);
  *hi = whole_mm(s->val[to].w);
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
    case ScanMode::BlackWhite: type = ColorType::BlackWhite; break;
    case ScanMode::GrayDiffusion: type = ColorType::GrayDiffusion; break;
    case ScanMode::TrueGray: type = ColorType::TrueGray; break;
    case ScanMode::Gray: type = ColorType::Gray; break;
    case ScanMode::Color:
    case ScanMode::ColorFast: type = ColorType::Color; break;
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
      "optCount           ", "optGroupMode       ", "optMode            ", "optResolution      ",
      "optScanSrc         ", "optBrightness      ", "optContrast        ", "optMultiFeedDetect ",
      "optSizeDetect      ", "optSkewAdjust      ", "optBlankRemoval    ", "optBlankRemovalLvl ",
      "optGroupGeometry   ", "optTLX             ", "optTLY             ", "optBRX             ",
      "optBRY             ", "optUNKNOWN         ",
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
  const bool levels = feature_enabled(m, kFeatureBlankRemoval) && m->blankLevelDef != -1 &&
                      m->blankLevelMin != -1 && m->blankLevelMax != -1;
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

// ---------------------------------------------------------------------------
// Option get and set
// ---------------------------------------------------------------------------

SANE_Status my_control_get_option(My_Scanner *s, SANE_Int n, void *v) {
  if (n < 0 || n >= kNumOptions) {
    ERROR_DETECT();
    return SANE_STATUS_INVAL;
  }
  if (n == optGroupMode || n == optGroupGeometry) {
    ERROR_DETECT();
    return SANE_STATUS_INVAL;
  }
  if (n == optMode || n == optScanSrc) {
    const char *text = s->val[n].s != nullptr ? s->val[n].s : "";
    // The frontend's buffer holds the descriptor's size.
    copy_text(static_cast<char *>(v), static_cast<std::size_t>(s->opt[n].size), text);
    WRITELOG("GET:%s  val=%s", debug_option_string(n), text);
    return SANE_STATUS_GOOD;
  }
  *static_cast<SANE_Word *>(v) = s->val[n].w;
  return SANE_STATUS_GOOD;
}

namespace {

void add_info(SANE_Int *info, SANE_Int flags) {
  if (info != nullptr) *info |= flags;
}

constexpr SANE_Int kReloadBoth = SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;

void store_word(My_Scanner *s, SANE_Int n, SANE_Word w) {
  WRITELOG("PUT:%s  val=%d", debug_option_string(n), w);
  s->val[n].w = w;
}

int selected_source_id(My_Scanner *s) { return get_scansrc_id(s, s->val[optScanSrc].s); }

}  // namespace

SANE_Status my_control_set_option(My_Scanner *s, SANE_Int n, void *v, SANE_Int *info) {
  if (n < 0 || n >= kNumOptions) {
    ERROR_DETECT();
    return SANE_STATUS_INVAL;
  }
  if (info != nullptr) *info = 0;
  if ((s->opt[n].cap & SANE_CAP_SOFT_SELECT) == 0) {
    ERROR_DETECT();
    return SANE_STATUS_INVAL;
  }
  SANE_Status status = sanei_constrain_value(&s->opt[n], v, info);
  if (status != SANE_STATUS_GOOD) {
    ERROR_DETECT();
    return status;
  }

  switch (n) {
    case optMode:
    case optScanSrc: {
      const char *text = static_cast<const char *>(v);
      if (n == optMode) {
        add_info(info, kReloadBoth);
        const int mode_id = get_scanmode_id(s, text);
        if (mode_id == kUnknownId) {
          ERROR_DETECT();
          return SANE_STATUS_INVAL;
        }
        SetupScanMode(s, mode_id);
      }
      // Copy first, so that a failed copy leaves the old text in place.
      char *copy = BUGCHK_STRDUP(text);
      if (copy == nullptr) {
        ERROR_DETECT();
        return SANE_STATUS_NO_MEM;
      }
      BUGCHK_RELEASE(s->val[n].s);
      WRITELOG("PUT:%s  val=%s", debug_option_string(n), copy);
      s->val[n].s = copy;
      if (is_flatbed_source(selected_source_id(s))) {
        s->val[optSkewAdjust].w = SANE_FALSE;
        s->val[optBlankRemoval].w = SANE_FALSE;
        add_info(info, kReloadBoth);
      }
      break;
    }
    case optResolution:
    case optTLX:
    case optTLY:
    case optBRX:
    case optBRY:
      add_info(info, SANE_INFO_RELOAD_PARAMS);
      store_word(s, n, *static_cast<SANE_Word *>(v));
      break;
    case optBrightness:
    case optContrast:
    case optMultiFeedDetect:
    case optBlankRemovalLvl:
      store_word(s, n, *static_cast<SANE_Word *>(v));
      break;
    case optSizeDetect: {
      const SANE_Word w = *static_cast<SANE_Word *>(v);
      store_word(s, n, w);
      if (s->pDevCap->sizeDetectCoupled == 1 && w == SANE_FALSE) {
        s->val[optSkewAdjust].w = SANE_FALSE;
        s->val[optBlankRemoval].w = SANE_FALSE;
        add_info(info, kReloadBoth);
      }
      break;
    }
    case optSkewAdjust:
    case optBlankRemoval: {
      const SANE_Word w = *static_cast<SANE_Word *>(v);
      store_word(s, n, w);
      if (s->pDevCap->sizeDetectCoupled == 1 && w != SANE_FALSE) {
        s->val[optSizeDetect].w = SANE_TRUE;
        add_info(info, kReloadBoth);
      }
      if (is_flatbed_source(selected_source_id(s))) {
        s->val[n].w = SANE_FALSE;
        add_info(info, kReloadBoth);
      }
      break;
    }
    default:  // the geometry group
      ERROR_DETECT();
      return SANE_STATUS_INVAL;
  }
  return SetupInternalParameters(s);
}

// ---------------------------------------------------------------------------
// Getters for the scan job
// ---------------------------------------------------------------------------

int get_selected_duplex_type(My_Scanner *s) { return code_of(source_attributes(s->pDevCap->curSrcId).duplex); }
int get_selected_papersource(My_Scanner *s) { return code_of(source_attributes(s->pDevCap->curSrcId).paper); }
int get_selected_paper_align_type(My_Scanner *s) { return code_of(source_attributes(s->pDevCap->curSrcId).align); }

std::uint8_t get_current_sizeDetect_setting(My_Scanner *s) { return s->val[optSizeDetect].w != 0 ? 1 : 0; }

// Whole-number part of a fixed value, sign kept.
std::int16_t get_current_brightness_level(My_Scanner *s) {
  return static_cast<std::int16_t>(s->val[optBrightness].w >> 16);
}
std::int16_t get_current_contrast_level(My_Scanner *s) {
  return static_cast<std::int16_t>(s->val[optContrast].w >> 16);
}

std::uint8_t get_current_skewAdjust_setting(My_Scanner *s) { return s->val[optSkewAdjust].w != 0 ? 1 : 0; }
std::uint8_t get_current_multiFeedDetect_setting(My_Scanner *s) {
  return s->val[optMultiFeedDetect].w != 0 ? 1 : 0;
}
std::uint8_t get_current_autocrop_setting(My_Scanner *) { return 0; }

blankRemovalSetting get_current_blankremoval_setting(My_Scanner *s) {
  if (s->val[optBlankRemoval].w == SANE_FALSE) return {0, 0};
  const DevCapMenu *m = s->pDevCap;
  const auto def = static_cast<float>(m->blankLevelDef);
  const auto min = static_cast<float>(m->blankLevelMin);
  const auto max = static_cast<float>(m->blankLevelMax);
  const auto x = static_cast<float>(s->val[optBlankRemovalLvl].w / 65536.0);
  float level;
  if (x == 50.0f)
    level = def;
  else if (x > 50.0f)
    level = (max - def) * (x - 50.0f) / 50.0f + def;
  else
    level = (def - min) * (x / 50.0f) + min;
  // Levels from a capability record near the ends of the 32-bit range give a
  // value past them (floats round INT32_MAX up): it is held at the end.
  constexpr float kTwoTo31 = 2147483648.0f;
  if (level >= kTwoTo31) return {1, INT32_MAX};
  if (level < -kTwoTo31) return {1, INT32_MIN};
  return {1, static_cast<std::int32_t>(level)};
}

// ---------------------------------------------------------------------------
// Scan area and frame parameters
// ---------------------------------------------------------------------------

SANE_Status SetupInternalParameters(My_Scanner *s) {
  DevCapMenu *m = s->pDevCap;
  m->curModeId = get_scanmode_id(s, s->val[optMode].s);
  m->curResoId = get_reso_id(s, s->val[optResolution].w);
  m->curSrcId = get_scansrc_id(s, s->val[optScanSrc].s);

  read_axis(s, optTLX, optBRX, &s->tl_x, &s->br_x);
  read_axis(s, optTLY, optBRY, &s->tl_y, &s->br_y);

  my_get_actual_scanarea(s);
  return SANE_STATUS_GOOD;
}

SANE_Status my_get_actual_scanarea(My_Scanner *s) {
  const int dpi = get_reso_from_id(s, s->pDevCap->curResoId);
  if (s->tl_x < 0 || s->br_x <= 0 || s->tl_y < 0 || s->br_y <= 0) {
    s->tl_x = 0;
    s->tl_y = 0;
    s->br_x = 210;
    s->br_y = 297;
  }
  if (s->tl_y > s->br_y) std::swap(s->tl_y, s->br_y);
  if (s->tl_x > s->br_x) std::swap(s->tl_x, s->br_x);

  // The area of a mode id no menu offers stays as it was.
  if (const FrameFormat *frame = frame_format(s->pDevCap->curModeId)) {
    s->px_left = align16(mm_to_px(s->tl_x, dpi));
    s->px_right = align16(mm_to_px(s->br_x, dpi));
    s->px_top = mm_to_px(s->tl_y, dpi);
    s->px_bottom = mm_to_px(s->br_y, dpi);
    // One bit per pixel: lines are aligned, rows are not.
    if (frame->depth != 1) {
      s->px_top = align16(s->px_top);
      s->px_bottom = align16(s->px_bottom);
    }
  }
  if (s->px_top == s->px_bottom) s->px_bottom = s->px_top + 16;
  if (s->px_right == s->px_left) s->px_right = s->px_left + 16;
  s->px_width = static_cast<std::int32_t>(s->px_right - s->px_left);
  s->px_height = static_cast<std::int32_t>(s->px_bottom - s->px_top);
  return SANE_STATUS_GOOD;
}

SANE_Status my_sane_get_parameters(My_Scanner *s, SANE_Parameters *p) {
  SetupInternalParameters(s);
  // During a job the frame is the job's: the mode it was started in, and
  // the current page's own size (the estimate of the start between pages),
  // whatever options were set since.
  const bool in_job = s->pagelink != nullptr;
  const int mode = in_job ? s->job_mode : s->pDevCap->curModeId;
  // A mode id no menu offers is framed as one bit per pixel.
  const FrameFormat *frame = frame_format(mode);
  if (frame == nullptr) frame = &kOneBitFrame;
  if (in_job) {
    // A page that only carries a status was queued without its sizes being
    // checked: a size the frame cannot count gives the job's frame instead.
    const ScanPage *page = s->cur_page;
    const bool own = page != nullptr && page_size_fits(page->ScannedBmpData, *frame);
    p->pixels_per_line = own ? page->width : s->job_px_width;
    p->lines = own ? page->height : s->job_px_height;
  } else {
    p->pixels_per_line = static_cast<SANE_Int>(s->px_right - s->px_left);
    p->lines = static_cast<SANE_Int>(s->px_bottom - s->px_top);
  }
  p->last_frame = SANE_TRUE;
  p->format = frame->format;
  p->depth = frame->depth;
  p->bytes_per_line = frame->bytes_per_line(p->pixels_per_line);
  return SANE_STATUS_GOOD;
}
