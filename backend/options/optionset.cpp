// Option get and set, with the rules that tie options together: the
// flatbed has no deskew or blank-page removal, and on a scanner that couples
// them those two need size detection.
#include "options/optionset.h"

#include "device/device.h"
#include "netconfig/textcopy.h"
#include "options/constrain.h"
#include "options/option.h"
#include "options/scanarea.h"
#include "support/bugchk.h"

// Mode and source are strings, copied into the frontend's buffer; a null string reads as empty.
// Group headers hold no value and are refused.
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

// Flags are OR-ed in, so a later rule never clears a reload an earlier one asked for; a null info
// is skipped.
void add_info(SANE_Int *info, SANE_Int flags) {
  if (info != nullptr) *info |= flags;
}

constexpr SANE_Int kReloadBoth = SANE_INFO_RELOAD_OPTIONS | SANE_INFO_RELOAD_PARAMS;

void store_word(My_Scanner *s, SANE_Int n, SANE_Word w) {
  WRITELOG("PUT:%s  val=%d", debug_option_string(n), w);
  s->val[n].w = w;
}

int selected_source_id(My_Scanner *s) { return get_scansrc_id(s, s->val[optScanSrc].s); }

bool is_flatbed_source(int id) {
  const SourceEntry *e = source_entry(id);
  return e != nullptr && e->paper == PaperSource::Flatbed;
}

}  // namespace

SANE_Status my_control_set_option(My_Scanner *s, SANE_Int n, void *v, SANE_Int *info) {
  if (n < 0 || n >= kNumOptions) {
    ERROR_DETECT();
    return SANE_STATUS_INVAL;
  }
  // Cleared before the constraint check, so any flags sanei_constrain_value adds reach the caller.
  if (info != nullptr) *info = 0;
  if ((s->opt[n].cap & SANE_CAP_SOFT_SELECT) == 0) {
    ERROR_DETECT();
    return SANE_STATUS_INVAL;
  }
  // The constraint may adjust the value in place, so each case below reads v only after this.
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
        // A known mode first rebuilds its mode-dependent capabilities; only then is the mode text
        // stored.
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
      // Each mode or source set rechecks the source. For example, changing the mode while the
      // flatbed is selected also switches deskew and blank removal off.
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
      // Resolution and corners change only the frame size, so parameters reload but the options do
      // not.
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
      // On a coupled scanner, switching size detection off also switches off the two settings that
      // need it.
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
      // Switching either on turns size detection on. On the flatbed the check below then turns the
      // option back off, but size detection stays on.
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
    // Any option without its own case is refused here, after the constraint check, with nothing
    // stored.
    default:  // the geometry group
      ERROR_DETECT();
      return SANE_STATUS_INVAL;
  }
  // Each accepted set ends by recomputing the ids and the scan area from the options; that status
  // is returned.
  return SetupInternalParameters(s);
}
