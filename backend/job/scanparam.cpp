// The scan-parameter record of a job (see scanparam.h).
#include "job/scanparam.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "binding/qksdkwrapper.h"
#include "options/option.h"
#include "options/scanarea.h"
#include "support/bugchk.h"
#include "support/ini.h"

namespace {

constexpr std::size_t kCallerNameSize = 256;
constexpr std::size_t kSettingSize = 256;

// Paper types of ScanAreaInfo::papertype: the device detects the size, or
// the size is customPaperSize.
constexpr std::int32_t kPaperSizeDetect = 0;
constexpr std::int32_t kPaperCustom = 26;
// Length unit of the scan area: hundredths of a millimetre.
constexpr std::int32_t kUnitHundredthMm = 1;
// Layout version of the push-scan record asked for.
constexpr std::int32_t kPushScanVersion = 1;

// A length of the scan area as the 32-bit field of the record holds it.
// The lengths it is worked out from are bounded (the scan area by the
// fixed-point options, the device's sizes and margins by the capability
// check at open), so nothing is cut for a device that opened; the cut only
// makes sure no wider value wraps.
std::int32_t area_field(std::int64_t hundredths_mm) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(hundredths_mm, INT32_MIN, INT32_MAX));
}

bool source_enabled(const DevCapMenu *cap, SourceId id) { return cap->src[code_of(id)].enabled != 0; }

// The path of the running program, always terminated; empty when it cannot
// be read whole.
void read_caller_name(char (&name)[kCallerNameSize]) {
  const ssize_t n = readlink("/proc/self/exe", name, kCallerNameSize - 1);
  if (n < 0 || n >= static_cast<ssize_t>(kCallerNameSize - 1)) {
    name[0] = '\0';  // unreadable, or possibly cut: never compared half
    return;
  }
  name[n] = '\0';
}

// Decides whether the device's own push-scan settings drive the job.
bool decide_push_scan(const DevCapMenu *cap, const char *caller, const char *skeyapp, std::int32_t dsenable) {
  if (cap->adfDuplex == 0 && cap->adf == 0) {
    WRITELOG("sourceAdfDuplex != TRUE [0]\n");
    return false;
  }
  if (skeyapp[0] != '\0' && std::strcmp(skeyapp, caller) != 0) {
    WRITELOG("skeyapp is specified but  not matched [0]\n");
    return false;
  }
  if (dsenable == 1) {
    WRITELOG("skeyapp is matched or not specified  [1]\n");
    return true;
  }
  if (cap->DeviceCategory == scancore::kDocumentScanner) {
    WRITELOG("DeviceCategory == DOCUMENTSCANNER [0]\n");
    return false;
  }
  WRITELOG("DeviceCategory != DOCUMENTSCANNER [1]\n");
  return true;
}

// Fills the scan-core parameter record from the options and the device's
// limits.  The record arrives zero-filled.
void fill_scan_param(My_Scanner *s, scancore::ScanParam *p, bool push) {
  DevCapMenu *cap = s->pDevCap;
  const std::int32_t dpi = get_reso_from_id(s, cap->curResoId);
  p->resolutionX = dpi;
  p->resolutionY = dpi;
  p->colortype = get_colortype_from_scanmode(cap->curModeId);
  p->duplextype = get_selected_duplex_type(s);
  p->paperSource = get_selected_papersource(s);

  if (push) {
    p->paperSource = code_of(PaperSource::Device);
    scancore::PushScanParameter pushParam;  // the scan core fills what it knows
    std::memset(&pushParam, 0, sizeof pushParam);
    if (qksdkwrapper_GetPushScanParameter(kPushScanVersion, &pushParam) == 0 && pushParam.present != 0) {
      p->duplextype = pushParam.duplexType;
      if (p->duplextype != code_of(Duplex::OneSide)) {
        WRITELOG("qksdkwrapper_StartScanning PushScan duplex\n");
        const bool left_only = !source_enabled(cap, SourceId::AdfCentre) && source_enabled(cap, SourceId::AdfLeft);
        cap->curSrcId = code_of(left_only ? SourceId::AdfLeftDuplex : SourceId::AdfCentreDuplex);
      }
    }
  }

  // Paper size and the reference width and length of the paper path.
  auto &area = p->scanAreaInfo;
  std::int32_t W = 0;
  std::int32_t L = 0;
  if (get_current_sizeDetect_setting(s)) {
    area.papertype = kPaperSizeDetect;
    area.areaSelected = 0;
    W = cap->fbMaxWidth;
    L = cap->fbMaxHeight;
    area.customPaperSize.size = {W, L};
  } else {
    area.papertype = kPaperCustom;
    area.areaSelected = 1;
    if (p->paperSource == code_of(PaperSource::Flatbed)) {
      W = cap->fbMaxWidth;
      L = cap->fbMaxHeight;
      area.customPaperSize.size = {W, L};
    } else if (p->duplextype == code_of(Duplex::OneSide)) {
      W = cap->adfMaxWidth;
      L = cap->adfMaxHeight;
      area.customPaperSize.size = {W, L};
    } else {
      W = cap->adfDuplexMaxWidth;
      L = cap->adfDuplexMaxHeight;
      area.customPaperSize.size = {W, L};
      if (cap->curSrcId == code_of(SourceId::AdfLeftDuplex))
        area.customPaperSize.size = {area_field(s->br_x * 100), area_field(s->br_y * 100)};
    }
  }
  area.customPaperSize.unit = kUnitHundredthMm;
  // The selection in hundredths of a millimetre, worked out in 64 bits and
  // stored at the end.
  std::int64_t offsetX = s->tl_x * 100;
  const std::int64_t offsetY = s->tl_y * 100;
  std::int64_t width = (s->br_x - s->tl_x) * 100;
  std::int64_t height = (s->br_y - s->tl_y) * 100;
  area.selectArea.unit = kUnitHundredthMm;
  if (area.papertype == kPaperSizeDetect) area.areaSelected = 0;

  if (get_selected_papersource(s) == code_of(PaperSource::CardSlot)) {
    area.customPaperSize.size = {area_field(s->br_x * 100), area_field(s->br_y * 100)};
    area.customPaperSize.unit = kUnitHundredthMm;
    area.areaSelected = 0;
  }

  auto align = static_cast<Alignment>(get_selected_paper_align_type(s));
  if (push) {
    if (source_enabled(cap, SourceId::AdfCentre)) {
      if (qksdkwrapper_IsAdfInserted()) align = Alignment::Centre;
    } else if (source_enabled(cap, SourceId::AdfLeft) && qksdkwrapper_IsAdfInserted()) {
      align = Alignment::Left;
    }
  }
  if (align == Alignment::Centre)
    offsetX += (W - width) / 2;
  else if (align == Alignment::Right)
    offsetX += W - width;

  // Keep the selection inside the device's minimum margins by shortening it;
  // the offsets stay where they are.
  const std::int64_t left = offsetX;
  const std::int64_t top = offsetY;
  const std::int64_t right = W - (offsetX + width);
  const std::int64_t bottom = L - (offsetY + height);
  if (left < cap->marginLeft) width -= cap->marginLeft - left;
  if (top < cap->marginTop) height -= cap->marginTop - top;
  if (right < cap->marginRight) width -= cap->marginRight - right;
  if (bottom < cap->marginBottom) height -= cap->marginBottom - bottom;
  area.selectArea.offsetX = area_field(offsetX);
  area.selectArea.offsetY = area_field(offsetY);
  area.selectArea.width = area_field(width);
  area.selectArea.height = area_field(height);

  p->brightness = get_current_brightness_level(s);
  p->contrast = get_current_contrast_level(s);
  p->landscapeMode = 0;
  p->enhanced.deskew = get_current_skewAdjust_setting(s);
  p->enhanced.multifeedDetect = get_current_multiFeedDetect_setting(s);
  p->enhanced.autoCrop = get_current_autocrop_setting(s);
  const blankRemovalSetting blank = get_current_blankremoval_setting(s);
  p->enhanced.blankRemoval.remove = blank.remove;
  p->enhanced.blankRemoval.level = blank.level;
}

void log_scan_param(const scancore::ScanParam *p) {
  const auto &area = p->scanAreaInfo;
  WRITELOG("pScanParam->resolutionX  %d %d\n", p->resolutionX, 300);
  WRITELOG("pScanParam->resolutionY  %d %d\n", p->resolutionY, 300);
  WRITELOG("pScanParam->colortype  %d %d\n", p->colortype, 5);
  WRITELOG("pScanParam->scanAreaInfo.papertype  %d %d\n", area.papertype, 1);
  WRITELOG("pScanParam->scanAreaInfo.customPaperSize.size = {%d,%d}\n", area.customPaperSize.size.x,
           area.customPaperSize.size.y);
  WRITELOG("pScanParam->scanAreaInfo.customPaperSize.size.x  %d %d\n", area.customPaperSize.size.x, 0);
  WRITELOG("pScanParam->scanAreaInfo.customPaperSize.size.y  %d %d\n", area.customPaperSize.size.y, 0);
  WRITELOG("pScanParam->brightness  %d %d\n", p->brightness, 0);
  WRITELOG("pScanParam->contrast  %d %d\n", p->contrast, 0);
  WRITELOG("pScanParam->duplextype  %d %d\n", p->duplextype, 0);
  WRITELOG("pScanParam->paperSource  %d %d\n", p->paperSource, 2);
  WRITELOG("pScanParam->landscapeMode  %d %d\n", p->landscapeMode, 0);
  WRITELOG("pScanParam->enhanced.imageMerge  %d %d\n", p->enhanced.imageMerge, 1);
  WRITELOG("pScanParam->enhanced.multifeedDetect  %d %d\n", p->enhanced.multifeedDetect, 1);
  WRITELOG("pScanParam->enhanced.deskew  %d %d\n", p->enhanced.deskew, 0);
  WRITELOG("pScanParam->blankRemoval.remove(%d),level(%d)\n", p->enhanced.blankRemoval.remove,
           p->enhanced.blankRemoval.level);
  WRITELOG("pScanParam->scanAreaInfo.selectArea.offsetX =%d\n", area.selectArea.offsetX);
  WRITELOG("pScanParam->scanAreaInfo.selectArea.offsetY =%d\n", area.selectArea.offsetY);
  WRITELOG("pScanParam->scanAreaInfo.selectArea.width =%d\n", area.selectArea.width);
  WRITELOG("pScanParam->scanAreaInfo.selectArea.height =%d\n", area.selectArea.height);
  WRITELOG("pScanParam->scanAreaInfo.selectArea.unit =%d\n", area.selectArea.unit);
  WRITELOG("pScanParam->scanAreaInfo.areaSelected =%d\n", area.areaSelected);
}

}  // namespace

bool scan_param_push_decision(My_Scanner *s) {
  char caller[kCallerNameSize];
  read_caller_name(caller);
  char skeyapp[kSettingSize];
  if (get_inifile_string(kKeySkeyApp, skeyapp, sizeof skeyapp, "") == nullptr) skeyapp[0] = '\0';
  skeyapp[sizeof skeyapp - 1] = '\0';
  const std::int32_t dsenable = get_inifile_int(kKeySkeyDsEnable, 0);
  WRITELOG("callerapp = [%s]\nskeyapp = [%s]\ndsenable = %d\n", caller, skeyapp, dsenable);
  return decide_push_scan(s->pDevCap, caller, skeyapp, dsenable);
}

void scan_param_fill(My_Scanner *s, scancore::ScanParam *p, bool push) {
  fill_scan_param(s, p, push);
  log_scan_param(p);
}
