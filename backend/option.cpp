// The 17 SANE options: descriptors and defaults, get and set with the rules
// that tie options together, and the scan area and frame parameters.
#include "option.h"

#include <cstring>
#include <utility>

#include "bugchk.h"
#include "constrain.h"
#include "device.h"
#include "scanline.h"

namespace {

constexpr SANE_Word kFixedOne = 1 << 16;
constexpr SANE_Int kCapDefault = SANE_CAP_SOFT_SELECT | SANE_CAP_SOFT_DETECT;

const SANE_Range kPercentRange{-50 * kFixedOne, 50 * kFixedOne, kFixedOne};
const SANE_Range kSensitivityRange{0, 100 * kFixedOne, kFixedOne};

// Geometry limits, shared by every open scanner: each InitOptions sets them
// from the scanner being opened.
SANE_Range rangeXmm{0, 0, 6553};
SANE_Range rangeYmm{0, 0, 6553};

struct GeometryDefault {
  const char *name;
  const char *title;
  const char *desc;
  const SANE_Range *range;
  SANE_Word value;
};

// Options 13 to 16.  The bottom-right defaults are lowered to the limits of
// a smaller scanner and stay lowered while the backend is loaded.
GeometryDefault geometryDefaults[4] = {
    {"tl-x", "Top-left x", "Top-left x position of scan area.", &rangeXmm, 0},
    {"tl-y", "Top-left y", "Top-left y position of scan area.", &rangeYmm, 0},
    {"br-x", "Bottom-right x", "Bottom-right x position of scan area.", &rangeXmm, 19464192},
    {"br-y", "Bottom-right y", "Bottom-right y position of scan area.", &rangeYmm, 27525120},
};

struct SourceAttributes {
  int paper_source;  // 1 flatbed, 2 document feeder, 3 card slot
  int duplex;        // 0 one side, 1 both sides
  int align;         // 0 centre, 1 left, 2 right
};

constexpr SourceAttributes kSourceAttributes[kSrcEntries] = {
    {1, 0, 1}, {1, 0, 1}, {1, 0, 2}, {1, 0, 0}, {2, 0, 1}, {2, 0, 2},
    {2, 0, 0}, {2, 1, 1}, {2, 1, 2}, {2, 1, 0}, {3, 0, 1}, {3, 1, 1},
};

SourceAttributes source_attributes(int id) {
  if (id < 0 || id >= kSrcEntries) return {1, 0, 1};
  return kSourceAttributes[id];
}

bool is_flatbed_source(int id) { return id >= 0 && id <= 3; }

bool feature_enabled(const DevCapMenu *m, const char *label) {
  for (const auto &e : m->feature)
    if (std::strcmp(e.label, label) == 0) return e.enabled == 1;
  return false;
}

bool menu_enabled(const MenuEntry *menu, int count, const char *label) {
  for (int i = 0; i < count; ++i)
    if (std::strcmp(menu[i].label, label) == 0) return menu[i].enabled == 1;
  return false;
}

SANE_Word mm_limit_to_fixed(std::int32_t a, std::int32_t b) {
  const std::int32_t hundredths = a > b ? a : b;
  return static_cast<SANE_Word>(hundredths / 100.0 * 65536.0);
}

// Releases the menu lists and the two texts (not the capability record).
void release_option_memory(My_Scanner *s) {
  if (s->scanResoList != nullptr) {
    BUGCHK_FREE(s->scanResoList);
    s->scanResoList = nullptr;
  }
  if (s->scanSrcList != nullptr) {
    BUGCHK_FREE(s->scanSrcList);
    s->scanSrcList = nullptr;
  }
  if (s->scanModeList != nullptr) {
    BUGCHK_FREE(s->scanModeList);
    s->scanModeList = nullptr;
  }
  if (s->val[optScanSrc].s != nullptr) {
    BUGCHK_FREE(s->val[optScanSrc].s);
    s->val[optScanSrc].s = nullptr;
  }
  if (s->val[optMode].s != nullptr) {
    BUGCHK_FREE(s->val[optMode].s);
    s->val[optMode].s = nullptr;
  }
}

void set_feature_switch(SANE_Option_Descriptor &d, const char *name, const char *title, bool enabled) {
  d.name = name;
  d.title = title;
  d.desc = "";
  d.type = SANE_TYPE_BOOL;
  d.unit = SANE_UNIT_NONE;
  if (!enabled) d.cap |= SANE_CAP_INACTIVE;
  d.cap |= SANE_CAP_ADVANCED;
  d.constraint_type = SANE_CONSTRAINT_NONE;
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

int get_scansrc_id(My_Scanner *s, const char *label) {
  SANE_Int id = 0;
  if (get_id_from_label(s->pDevCap->src, label, kSrcEntries, &id) != SANE_STATUS_GOOD) {
    ERROR_DETECT();
    return 0;
  }
  return id;
}

int get_scanmode_id(My_Scanner *s, const char *label) {
  SANE_Int id = -1;
  if (get_id_from_label(s->pDevCap->mode, label, kModeEntries, &id) != SANE_STATUS_GOOD) {
    ERROR_DETECT();
    return -1;
  }
  return id;
}

int get_reso_id(My_Scanner *s, int dpi) {
  for (const auto &r : s->pDevCap->reso)
    if (r.dpi == dpi) return r.id;
  return -1;
}

int get_reso_from_id(My_Scanner *s, int id) {
  for (const auto &r : s->pDevCap->reso)
    if (r.id == id) return r.dpi;
  return -1;
}

int get_colortype_from_scanmode(int mode_id) {
  switch (mode_id) {
    case 0: return 1;
    case 1: return 2;
    case 3: return 3;
    case 4: return 4;
    case 5: return 5;
    case 7: return 5;
    default: return -2;
  }
}

// ---------------------------------------------------------------------------
// Option table
// ---------------------------------------------------------------------------

SANE_String_Const *get_option_menu(My_Scanner *, const MenuEntry *menu, int count) {
  int n = 0;
  for (int i = 0; i < count; ++i)
    if (menu[i].enabled == 1) ++n;
  auto *list = static_cast<SANE_String_Const *>(BUGCHK_CALLOC(static_cast<std::size_t>(n) + 1, sizeof(SANE_String_Const)));
  if (list == nullptr) return nullptr;
  int k = 0;
  for (int i = 0; i < count; ++i)
    if (menu[i].enabled == 1) list[k++] = menu[i].label;
  list[k] = nullptr;
  return list;
}

SANE_Word *get_option_menu_reso(My_Scanner *, const ResoEntry *menu, int count) {
  int n = 0;
  for (int i = 0; i < count; ++i)
    if (menu[i].enabled == 1) ++n;
  auto *list = static_cast<SANE_Word *>(BUGCHK_CALLOC(static_cast<std::size_t>(n) + 1, sizeof(SANE_Word)));
  if (list == nullptr) return nullptr;
  list[0] = n;
  int k = 1;
  for (int i = 0; i < count; ++i)
    if (menu[i].enabled == 1) list[k++] = menu[i].dpi;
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
  std::memset(static_cast<void *>(s->opt), 0, sizeof(s->opt));
  std::memset(static_cast<void *>(s->val), 0, sizeof(s->val));
  const DevCapMenu *m = s->pDevCap;

  rangeXmm.min = 0;
  rangeXmm.max = mm_limit_to_fixed(m->fbMaxWidth, m->adfMaxWidth);
  rangeXmm.quant = 6553;
  if (geometryDefaults[2].value > rangeXmm.max) geometryDefaults[2].value = rangeXmm.max;
  rangeYmm.min = 0;
  rangeYmm.max = mm_limit_to_fixed(m->fbMaxHeight, m->adfMaxHeight);
  rangeYmm.quant = 6553;
  if (geometryDefaults[3].value > rangeYmm.max) geometryDefaults[3].value = rangeYmm.max;

  const bool color_fast = menu_enabled(m->mode, kModeEntries, "24bit Color[Fast]");
  const bool adf_left = menu_enabled(m->src, kSrcEntries, "Automatic Document Feeder(left aligned)");

  for (int n = 0; n < kNumOptions; ++n) {
    SANE_Option_Descriptor &d = s->opt[n];
    d.size = sizeof(SANE_Word);
    d.cap = kCapDefault;
    switch (n) {
      case optCount:
        d.name = "";
        d.title = "Number of options";
        d.desc = "Read-only option that specifies how many options a specific devices supports.";
        d.type = SANE_TYPE_INT;
        d.cap = SANE_CAP_SOFT_DETECT;
        s->val[n].w = kNumOptions;
        break;
      case optGroupMode:
        d.name = "";  // frontends compare option names; a group's is empty
        d.title = "";
        d.desc = "";
        d.type = SANE_TYPE_GROUP;
        d.cap = SANE_CAP_ADVANCED;
        break;
      case optMode: {
        d.name = "mode";
        d.title = "Scan mode";
        d.desc = "Select the scan mode";
        d.type = SANE_TYPE_STRING;
        d.size = 30;
        s->scanModeList = get_option_menu(s, m->mode, kModeEntries);
        if (s->scanModeList == nullptr) {
          ERROR_DETECT();
          release_option_memory(s);
          return SANE_STATUS_NO_MEM;
        }
        d.constraint_type = SANE_CONSTRAINT_STRING_LIST;
        d.constraint.string_list = s->scanModeList;
        s->val[n].s = BUGCHK_STRDUP(color_fast ? "24bit Color[Fast]" : "Black & White");
        if (s->val[n].s == nullptr) {
          ERROR_DETECT();
          release_option_memory(s);
          return SANE_STATUS_NO_MEM;
        }
        WRITELOG("MODE : default = %s\n", s->val[n].s);
        break;
      }
      case optResolution:
        d.name = "resolution";
        d.title = "Scan resolution";
        d.desc = "Sets the resolution of the scanned image.";
        d.type = SANE_TYPE_INT;
        d.unit = SANE_UNIT_DPI;
        s->scanResoList = get_option_menu_reso(s, m->reso, kResoEntries);
        if (s->scanResoList == nullptr) {
          ERROR_DETECT();
          release_option_memory(s);
          return SANE_STATUS_NO_MEM;
        }
        d.constraint_type = SANE_CONSTRAINT_WORD_LIST;
        d.constraint.word_list = s->scanResoList;
        s->val[n].w = 100;
        break;
      case optScanSrc:
        d.name = "source";
        d.title = "Scan source";
        d.desc = "Selects the scan source (such as a document-feeder).";
        d.type = SANE_TYPE_STRING;
        d.size = 64;
        s->scanSrcList = get_option_menu(s, m->src, kSrcEntries);
        if (s->scanSrcList == nullptr) {
          ERROR_DETECT();
          release_option_memory(s);
          return SANE_STATUS_NO_MEM;
        }
        d.constraint_type = SANE_CONSTRAINT_STRING_LIST;
        d.constraint.string_list = s->scanSrcList;
        s->val[n].s = BUGCHK_STRDUP(adf_left ? "Automatic Document Feeder(left aligned)" : "FlatBed");
        if (s->val[n].s == nullptr) {
          ERROR_DETECT();
          release_option_memory(s);
          return SANE_STATUS_NO_MEM;
        }
        break;
      case optBrightness:
      case optContrast:
        d.name = n == optBrightness ? "brightness" : "contrast";
        d.title = n == optBrightness ? "Brightness" : "Contrast";
        d.desc = n == optBrightness ? "Controls the brightness of the acquired image."
                                    : "Controls the contrast of the acquired image.";
        d.type = SANE_TYPE_FIXED;
        d.unit = SANE_UNIT_PERCENT;
        d.constraint_type = SANE_CONSTRAINT_RANGE;
        d.constraint.range = &kPercentRange;
        s->val[n].w = 0;
        break;
      case optMultiFeedDetect:
        set_feature_switch(d, "MultifeedDetection", "Multifeed Detection", feature_enabled(m, kFeatureMultiFeed));
        s->val[n].w = SANE_FALSE;
        break;
      case optSizeDetect:
        set_feature_switch(d, "AutoDocumentSize", "Auto Document Size", feature_enabled(m, kFeatureSizeDetect));
        s->val[n].w = SANE_FALSE;
        break;
      case optSkewAdjust:
        set_feature_switch(d, "AutoDeskew", "Auto Deskew", feature_enabled(m, kFeatureSkewAdjust));
        s->val[n].w = SANE_FALSE;
        break;
      case optBlankRemoval:
        set_feature_switch(d, "SkipBlankPage", "Skip Blank Page", feature_enabled(m, kFeatureBlankRemoval));
        s->val[n].w = SANE_FALSE;
        break;
      case optBlankRemovalLvl: {
        d.name = "SkipBlankPageSensitivity";
        d.title = "Skip Blank Page sensitivity";
        d.desc = "";
        d.type = SANE_TYPE_FIXED;
        d.unit = SANE_UNIT_PERCENT;
        d.cap |= SANE_CAP_ADVANCED;
        const bool usable = feature_enabled(m, kFeatureBlankRemoval) && m->blankLevelDef != -1 &&
                            m->blankLevelMin != -1 && m->blankLevelMax != -1;
        if (!usable) d.cap |= SANE_CAP_INACTIVE;
        d.constraint_type = SANE_CONSTRAINT_RANGE;
        d.constraint.range = &kSensitivityRange;
        s->val[n].w = 50 * kFixedOne;
        break;
      }
      case optGroupGeometry:
        d.name = "";
        d.title = "Geometry";
        d.desc = "";
        d.type = SANE_TYPE_GROUP;
        break;
      default: {  // optTLX .. optBRY
        const GeometryDefault &g = geometryDefaults[n - optTLX];
        d.name = g.name;
        d.title = g.title;
        d.desc = g.desc;
        d.type = SANE_TYPE_FIXED;
        d.unit = SANE_UNIT_MM;
        d.constraint_type = SANE_CONSTRAINT_RANGE;
        d.constraint.range = g.range;
        s->val[n].w = g.value;
        break;
      }
    }
  }

  SetupScanMode(s, color_fast ? 7 : 0);
  WRITELOG("InitOptions (My_Scanner *this) end");
  return SANE_STATUS_GOOD;
}

void clearOptions(My_Scanner *s) {
  // The string lists point into the capability record: release them first.
  release_option_memory(s);
  if (s->pDevCap != nullptr) {
    BUGCHK_FREE(s->pDevCap);
    s->pDevCap = nullptr;
  }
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
    const std::size_t capacity = static_cast<std::size_t>(s->opt[n].size);
    std::size_t len = std::strlen(text);
    if (len > capacity - 1) len = capacity - 1;
    std::memcpy(v, text, len);
    static_cast<char *>(v)[len] = '\0';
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
        if (mode_id == -1) {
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
      if (s->val[n].s != nullptr) BUGCHK_FREE(s->val[n].s);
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

int get_selected_duplex_type(My_Scanner *s) { return source_attributes(s->pDevCap->curSrcId).duplex; }
int get_selected_papersource(My_Scanner *s) { return source_attributes(s->pDevCap->curSrcId).paper_source; }
int get_selected_paper_align_type(My_Scanner *s) { return source_attributes(s->pDevCap->curSrcId).align; }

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

  // An empty axis becomes 0 to 10 mm, in the options as well.
  if (s->val[optTLX].w == s->val[optBRX].w) {
    ERROR_DETECT();
    s->val[optTLX].w = 0;
    s->val[optBRX].w = 0xa0000;
  }
  s->tl_x = whole_mm(s->val[optTLX].w);
  s->br_x = whole_mm(s->val[optBRX].w);
  if (s->val[optTLY].w == s->val[optBRY].w) {
    ERROR_DETECT();
    s->val[optTLY].w = 0;
    s->val[optBRY].w = 0xa0000;
  }
  s->tl_y = whole_mm(s->val[optTLY].w);
  s->br_y = whole_mm(s->val[optBRY].w);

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

  switch (s->pDevCap->curModeId) {
    case 0:  // one bit per pixel: lines are aligned, rows are not
    case 1:
      s->px_left = align16(mm_to_px(s->tl_x, dpi));
      s->px_right = align16(mm_to_px(s->br_x, dpi));
      s->px_top = mm_to_px(s->tl_y, dpi);
      s->px_bottom = mm_to_px(s->br_y, dpi);
      break;
    case 3:
    case 5:
    case 7:
      s->px_left = align16(mm_to_px(s->tl_x, dpi));
      s->px_right = align16(mm_to_px(s->br_x, dpi));
      s->px_top = align16(mm_to_px(s->tl_y, dpi));
      s->px_bottom = align16(mm_to_px(s->br_y, dpi));
      break;
    default:
      break;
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
  int mode = s->pDevCap->curModeId;
  if (in_job) {
    mode = s->job_mode;
    p->pixels_per_line = s->cur_page != nullptr ? s->cur_page->width : s->job_px_width;
    p->lines = s->cur_page != nullptr ? s->cur_page->height : s->job_px_height;
  } else {
    p->pixels_per_line = static_cast<SANE_Int>(s->px_right - s->px_left);
    p->lines = static_cast<SANE_Int>(s->px_bottom - s->px_top);
  }
  p->last_frame = SANE_TRUE;
  switch (mode) {
    case 5:
    case 7:
      p->format = SANE_FRAME_RGB;
      p->depth = 8;
      p->bytes_per_line = 3 * p->pixels_per_line;
      break;
    case 3:
      p->format = SANE_FRAME_GRAY;
      p->depth = 8;
      p->bytes_per_line = p->pixels_per_line;
      break;
    default:  // 0, 1: one bit per pixel
      p->format = SANE_FRAME_GRAY;
      p->depth = 1;
      p->bytes_per_line = onebit_line_bytes(p->pixels_per_line);
      break;
  }
  return SANE_STATUS_GOOD;
}
