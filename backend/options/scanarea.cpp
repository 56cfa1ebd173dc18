// The scan area in millimetres and pixels, the frame parameters, and the
// current settings the scan job reads to fill ScanParam.
#include "options/scanarea.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "device/device.h"
#include "job/pagecheck.h"
#include "options/option.h"
#include "support/bugchk.h"

namespace {

// The source menu's settings of a source id; an id outside the menu reads
// as the plain flatbed.
const SourceEntry &source_attributes(int id) {
  const SourceEntry *e = source_entry(id);
  return e != nullptr ? *e : kSourceMenu[code_of(SourceId::FlatBed)];
}

// Whole millimetres a fixed-point word can hold, either way: any word a
// frontend sets, rounded, lies within this.
constexpr std::int64_t kMaxWholeMm = 32768;

// Fixed millimetres to whole millimetres, halves up; within +-kMaxWholeMm
// for any word.  Adding 0.5 and truncating is nearest-halves-up only for
// values from -0.5 up; the geometry ranges start at 0 and every set value
// is clamped to them (constrain.cpp), so no negative value gets here.
std::int64_t whole_mm(SANE_Word fixed) {
  // NOLINTNEXTLINE(bugprone-incorrect-roundings): the area's fixed rounding; values are never negative (above)
  return static_cast<std::int64_t>(fixed / 65536.0 + 0.5);
}

// Millimetres to pixels at dpi; the product is formed in single precision.
// Millimetres come from whole_mm and dpi from the resolution menu (or -1),
// so the pixels stay far inside 64 (and 32) bits; the bounds make that
// hold for any argument.
std::int64_t mm_to_px(std::int64_t mm, int dpi) {
  mm = std::clamp(mm, -kMaxWholeMm, kMaxWholeMm);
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
  // the size of the page the last sane_start selected, up to that page's
  // EOF and after it (the start's estimate before a page), whatever options
  // were set since.  Once the job is cancelled, the options frame it again.
  const bool in_job = s->pagelink != nullptr && !job_cancelled(s->job_state.load());
  const int mode = in_job ? s->job_mode : s->pDevCap->curModeId;
  // A mode id no menu offers is framed as one bit per pixel.
  const FrameFormat *frame = frame_format(mode);
  if (frame == nullptr) frame = &kOneBitFrame;
  if (in_job) {
    // A page that only carries a status was queued without its sizes being
    // checked: a size the frame cannot count gives the job's frame instead.
    const ScanPage *page = s->cur_page;
    if (page != nullptr && page_size_fits(page->ScannedBmpData, *frame)) {
      p->pixels_per_line = page->width;
      p->lines = page->height;
    } else if (page == nullptr && s->ended_width > 0) {
      // The page just read to its EOF: its frame holds until the next start.
      p->pixels_per_line = s->ended_width;
      p->lines = s->ended_height;
    } else {
      p->pixels_per_line = s->job_px_width;
      p->lines = s->job_px_height;
    }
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
std::uint8_t get_current_multiFeedDetect_setting(My_Scanner *s) { return s->val[optMultiFeedDetect].w != 0 ? 1 : 0; }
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
  // The device's levels may be any words: a level beyond 32 bits goes to
  // the nearest end (2^31 is the first float above the largest int32).
  constexpr float kBeyondInt32 = 2147483648.0f;
  if (!(level < kBeyondInt32)) return {1, INT32_MAX};
  if (level < -kBeyondInt32) return {1, INT32_MIN};
  return {1, static_cast<std::int32_t>(level)};
}
