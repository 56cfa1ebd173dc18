// The scan engine.
//
// A scan job spans every page of one scan (one flatbed page, or a whole
// feeder batch).  The job thread polls the scan core and appends each page
// it receives to the handle's page queue; the frontend's thread takes the
// pages out one by one in sane_start and turns them into raw SANE lines in
// sane_read.  The queue's links are guarded by the handle's mutex, which is
// never held while waiting; each slot has a gate that the job thread opens
// when the slot is filled or the job ends.
#include "scan.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>

#include "bugchk.h"
#include "ini.h"
#include "option.h"
#include "qksdkwrapper.h"
#include "scanline.h"

namespace {

constexpr std::uint32_t kPollMicroseconds = 200000;
constexpr std::size_t kCallerNameSize = 256;
constexpr std::size_t kSettingSize = 256;
// Lines one sane_read hands out at most.
constexpr int kMaxLinesPerRead = 257;

// Source ids of the feeder entries the push scan looks at.
constexpr int kSrcAdfLeft = 4;
constexpr int kSrcAdfCentre = 6;
constexpr int kSrcAdfLeftDuplex = 7;
constexpr int kSrcAdfCentreDuplex = 9;
constexpr int kSrcCard = 10;
constexpr int kSrcCardDuplex = 11;

constexpr int kAlignCentre = 0;
constexpr int kAlignRight = 2;

// Page status: a nonzero top byte is an error class, the low byte its cause.
constexpr std::uint32_t kCauseNoDocs = 0x90;
constexpr std::uint32_t kCauseJammed = 0x91;
constexpr std::uint32_t kCauseCoverOpen = 0xA0;

bool status_has_class(std::uint32_t status) { return (status >> 24) != 0; }
std::uint32_t status_cause(std::uint32_t status) { return status & 0xFFu; }

ScanPage *new_slot() {
  void *memory = BUGCHK_CALLOC(1, sizeof(ScanPage));
  if (memory == nullptr) return nullptr;
  return new (memory) ScanPage();  // zero-filled, gate closed
}

void delete_slot(ScanPage *page) {
  page->~ScanPage();
  BUGCHK_FREE(page);
}

// Removes `page` (after `prev`, or the first slot) from the queue and hands
// its pixel data back to the scan core.  Caller holds the queue mutex.
void release_slot_locked(My_Scanner *s, ScanPage *prev, ScanPage *page) {
  WRITELOG("remove_page_from_pagelink:REMOVE page = %d\n", page->pagenum);
  WRITELOG("qksdkwrapper_FreeImageData\n");
  qksdkwrapper_FreeImageData(page->pagenum);
  if (prev == nullptr)
    s->pagelink = page->next;
  else
    prev->next = page->next;
  delete_slot(page);
}

// The SANE status of a page status, with its log lines.
SANE_Status status_to_sane(std::uint32_t status, std::int32_t pagenum) {
  if (!status_has_class(status)) return SANE_STATUS_GOOD;
  switch (status_cause(status)) {
    case 0:
      return SANE_STATUS_GOOD;
    case kCauseNoDocs:
      WRITELOG("my_sane_read SANE_STATUS_NO_DOCS; page = %d\n", pagenum);
      return SANE_STATUS_NO_DOCS;
    case kCauseJammed:
      WRITELOG("my_sane_read SANE_STATUS_JAMMED;\n");
      return SANE_STATUS_JAMMED;
    case kCauseCoverOpen:
      WRITELOG("my_sane_read SANE_STATUS_COVER_OPEN\n");
      return SANE_STATUS_COVER_OPEN;
    default:
      ERROR_DETECT();
      WRITELOG("my_sane_read ERR2  status = %x\n", status);
      return SANE_STATUS_INVAL;
  }
}

const char *scan_status_name(std::int32_t status) {
  switch (status) {
    case scancore::STANDBY: return "STANDBY";
    case scancore::WAITINGNEXTPAGE: return "WAITINGNEXTPAGE";
    case scancore::RECEIVING: return "RECEIVING";
    case scancore::XFERREADY: return "XFERREADY";
    case scancore::WAITINGDOCUMENTINSERTION: return "WAITINGDOCUMENTINSERTION";
    case scancore::ALLEND: return "ALLEND";
    default: return "UNKNOWN";
  }
}

// Seconds since an arbitrary fixed point, on a clock that runs while the
// thread sleeps and never jumps with the wall clock.
std::int64_t monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec);
}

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
    p->paperSource = 0;
    scancore::PushScanParameter pushParam;  // the scan core fills what it knows
    std::memset(&pushParam, 0, sizeof pushParam);
    if (qksdkwrapper_GetPushScanParameter(1, &pushParam) == 0 && pushParam.present != 0) {
      p->duplextype = pushParam.duplexType;
      if (p->duplextype != 0) {
        WRITELOG("qksdkwrapper_StartScanning PushScan duplex\n");
        if (cap->src[kSrcAdfCentre].enabled)
          cap->curSrcId = kSrcAdfCentreDuplex;
        else if (cap->src[kSrcAdfLeft].enabled)
          cap->curSrcId = kSrcAdfLeftDuplex;
        else
          cap->curSrcId = kSrcAdfCentreDuplex;
      }
    }
  }

  // Paper size and the reference width and length of the paper path.
  auto &area = p->scanAreaInfo;
  std::int32_t W = 0;
  std::int32_t L = 0;
  if (get_current_sizeDetect_setting(s)) {
    area.papertype = 0;
    area.areaSelected = 0;
    W = cap->fbMaxWidth;
    L = cap->fbMaxHeight;
    area.customPaperSize.size = {W, L};
  } else {
    area.papertype = 26;
    area.areaSelected = 1;
    if (p->paperSource == 1) {
      W = cap->fbMaxWidth;
      L = cap->fbMaxHeight;
      area.customPaperSize.size = {W, L};
    } else if (p->duplextype == 0) {
      W = cap->adfMaxWidth;
      L = cap->adfMaxHeight;
      area.customPaperSize.size = {W, L};
    } else {
      W = cap->adfDuplexMaxWidth;
      L = cap->adfDuplexMaxHeight;
      area.customPaperSize.size = {W, L};
      if (cap->curSrcId == kSrcAdfLeftDuplex)
        area.customPaperSize.size = {static_cast<std::int32_t>(s->br_x * 100),
                                     static_cast<std::int32_t>(s->br_y * 100)};
    }
  }
  area.customPaperSize.unit = 1;
  area.selectArea.offsetX = static_cast<std::int32_t>(s->tl_x * 100);
  area.selectArea.offsetY = static_cast<std::int32_t>(s->tl_y * 100);
  area.selectArea.width = static_cast<std::int32_t>((s->br_x - s->tl_x) * 100);
  area.selectArea.height = static_cast<std::int32_t>((s->br_y - s->tl_y) * 100);
  area.selectArea.unit = 1;
  if (area.papertype == 0) area.areaSelected = 0;

  if (cap->curSrcId == kSrcCard || cap->curSrcId == kSrcCardDuplex) {
    area.customPaperSize.size = {static_cast<std::int32_t>(s->br_x * 100), static_cast<std::int32_t>(s->br_y * 100)};
    area.customPaperSize.unit = 1;
    area.areaSelected = 0;
  }

  int align = get_selected_paper_align_type(s);
  if (push) {
    if (cap->src[kSrcAdfCentre].enabled) {
      if (qksdkwrapper_IsAdfInserted()) align = kAlignCentre;
    } else if (cap->src[kSrcAdfLeft].enabled && qksdkwrapper_IsAdfInserted()) {
      align = 1;
    }
  }
  const std::int64_t areaWidth = (s->br_x - s->tl_x) * 100;
  if (align == kAlignCentre)
    area.selectArea.offsetX += static_cast<std::int32_t>((W - areaWidth) / 2);
  else if (align == kAlignRight)
    area.selectArea.offsetX += static_cast<std::int32_t>(W - areaWidth);

  // Keep the selection inside the device's minimum margins by shortening it;
  // the offsets stay where they are.
  const std::int32_t left = area.selectArea.offsetX;
  const std::int32_t top = area.selectArea.offsetY;
  const std::int32_t right = W - (area.selectArea.offsetX + area.selectArea.width);
  const std::int32_t bottom = L - (area.selectArea.offsetY + area.selectArea.height);
  if (left < cap->marginLeft) area.selectArea.width -= static_cast<std::int32_t>(cap->marginLeft - left);
  if (top < cap->marginTop) area.selectArea.height -= static_cast<std::int32_t>(cap->marginTop - top);
  if (right < cap->marginRight) area.selectArea.width -= static_cast<std::int32_t>(cap->marginRight - right);
  if (bottom < cap->marginBottom) area.selectArea.height -= static_cast<std::int32_t>(cap->marginBottom - bottom);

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

// ---------------------------------------------------------------------------
// Page queue
// ---------------------------------------------------------------------------

int initialize_pagelink(My_Scanner *s) {
  std::lock_guard<std::mutex> hold(s->mutex);
  s->job_done = 0;
  ScanPage *first = new_slot();
  if (first == nullptr) {
    ERROR_DETECT();
    return -1;
  }
  first->pagenum = 1;
  s->pagelink = first;
  s->read_pagenum = 1;
  s->last_pagenum = 1;
  s->total_pages.store(-1);
  return 0;
}

int add_page_to_pagelink(My_Scanner *s, const scancore::ScannedBmpData *bmp, std::int32_t pagenum,
                         std::uint32_t status) {
  std::lock_guard<std::mutex> hold(s->mutex);
  if (s->pagelink == nullptr) return -1;
  ScanPage *page = s->pagelink;
  while (page->next != nullptr) page = page->next;

  // The queue always ends in an unfilled slot; without room for the next
  // one this page cannot be queued, and the caller hands it back.
  ScanPage *trailing = new_slot();
  if (trailing == nullptr) {
    ERROR_DETECT();
    return -1;
  }

  WRITELOG("add_page_to_pagelink page = %lx pagenum = %d status = %d\n",
           static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(page)), pagenum, status);
  page->status = status;
  page->ScannedBmpData = *bmp;
  page->done = 0;
  // Wraps instead of overflowing; the converter refuses such a page.
  page->num_of_pixel = static_cast<std::int32_t>(static_cast<std::uint32_t>(bmp->width) *
                                                 static_cast<std::uint32_t>(bmp->height));
  page->width = bmp->width;
  page->height = bmp->height;
  page->depth = bmp->depth;
  page->pagenum = pagenum;
  page->gate.open();

  trailing->pagenum = static_cast<std::int32_t>(static_cast<std::uint32_t>(pagenum) + 1u);
  page->next = trailing;
  return 0;
}

ScanPage *get_page_from_pagelink(My_Scanner *s, std::int32_t pagenum, std::int32_t *skip) {
  if (skip != nullptr) *skip = 0;
  std::unique_lock<std::mutex> hold(s->mutex);
  if (s->pagelink == nullptr) return nullptr;
  for (ScanPage *page = s->pagelink; page != nullptr; page = page->next) {
    if (page->pagenum < pagenum) continue;
    hold.unlock();
    WRITELOG("get_page_from_pagelink:lock page = %d\n", pagenum);
    page->gate.wait();
    WRITELOG("get_page_from_pagelink:unlock\n");
    if (status_has_class(page->status) && status_cause(page->status) != 0) return page;
    if (page->ScannedBmpData.skip != 1 && page->ScannedBmpData.pDataPtr != nullptr) {
      if (skip != nullptr) *skip = page->pagenum - pagenum;
      return page;
    }
    hold.lock();
  }
  if (skip != nullptr) *skip = -1;
  WRITELOG("get_page_from_pagelink ERROR\n");
  return nullptr;
}

int unlock_last_pagelink_mutex(My_Scanner *s) {
  std::lock_guard<std::mutex> hold(s->mutex);
  if (s->pagelink == nullptr) return -1;
  ScanPage *page = s->pagelink;
  while (page->next != nullptr) page = page->next;
  WRITELOG("unlock_last_pagelink_mutex unlock page%x mutex\n", static_cast<unsigned>(page->pagenum));
  page->gate.open();
  return 0;
}

int remove_page_from_pagelink(My_Scanner *s, std::int32_t pagenum) {
  std::lock_guard<std::mutex> hold(s->mutex);
  if (s->pagelink == nullptr) return -1;
  ScanPage *prev = nullptr;
  ScanPage *page = s->pagelink;
  while (page != nullptr && page->pagenum < pagenum) {
    prev = page;
    page = page->next;
  }
  // The trailing slot is never filled; it is not a page to remove.
  if (page != nullptr && page->pagenum == pagenum && page->next != nullptr) release_slot_locked(s, prev, page);
  return 0;
}

int remove_page_link(My_Scanner *s) {
  WRITELOG("remove_page_link \n");
  if (s->pagelink == nullptr) return -1;
  const std::int32_t total = s->total_pages.load();
  for (std::int32_t n = 1; n <= total && n > 0; ++n) {
    remove_page_from_pagelink(s, n);
    debug_print_all_pagelink(s);
  }
  // A job that stopped without the end report (an error page, the time
  // limit) or pages numbered outside 1..total leave filled slots behind:
  // every one of them still goes back to the scan core.
  {
    std::lock_guard<std::mutex> hold(s->mutex);
    while (s->pagelink != nullptr && s->pagelink->next != nullptr) release_slot_locked(s, nullptr, s->pagelink);
  }
  debug_print_all_pagelink(s);
  delete_slot(s->pagelink);
  s->pagelink = nullptr;
  return 0;
}

int debug_print_all_pagelink(My_Scanner *s) {
  if (s->pagelink == nullptr) return -1;
  WRITELOG("============print pagelink ==============\n");
  for (ScanPage *page = s->pagelink; page != nullptr; page = page->next) {
    WRITELOG("page = %lx\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(page)));
    WRITELOG("page->pagenum = %d\n", page->pagenum);
    WRITELOG("page->status = %x\n", page->status);
    WRITELOG("page->next = %lx\n", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(page->next)));
    WRITELOG("page->ScannedBmpData.pDataPtr = %lx\n",
             static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(page->ScannedBmpData.pDataPtr)));
    WRITELOG("page->ScannedBmpData.dataSize = %d\n", static_cast<int>(page->ScannedBmpData.dataSize));
    WRITELOG("page->done = %d\n", page->done);
    WRITELOG("page->num_of_pixel = %d\n", page->num_of_pixel);
    WRITELOG("================================\n");
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Scan job
// ---------------------------------------------------------------------------

int scan_page_time_limit(std::int32_t resolutionX) {
  const auto dpi = static_cast<std::uint32_t>(resolutionX);  // -1 counts as very high
  if (dpi < 300) return 10;
  if (dpi > 600) return 120;
  return 30;
}

SANE_Status scan_job_start(My_Scanner *s) {
  WRITELOG("scan_job_start \n");
  SetupInternalParameters(s);

  char caller[kCallerNameSize];
  read_caller_name(caller);
  char skeyapp[kSettingSize];
  if (get_inifile_string("SKEYAPP", skeyapp, sizeof skeyapp, "") == nullptr) skeyapp[0] = '\0';
  skeyapp[sizeof skeyapp - 1] = '\0';
  const std::int32_t dsenable = get_inifile_int("SKEYDSENABLE", 0);
  WRITELOG("callerapp = [%s]\nskeyapp = [%s]\ndsenable = %d\n", caller, skeyapp, dsenable);
  const bool push = decide_push_scan(s->pDevCap, caller, skeyapp, dsenable);

  s->cancelled.store(0);
  s->scanning = 1;
  s->job_done = 0;
  if (initialize_pagelink(s) != 0) return SANE_STATUS_INVAL;

  auto *param = static_cast<scancore::ScanParam *>(BUGCHK_CALLOC(1, sizeof(scancore::ScanParam)));
  if (param == nullptr) {
    ERROR_DETECT();
    return SANE_STATUS_INVAL;
  }
  s->pScanParam = param;
  fill_scan_param(s, param, push);
  log_scan_param(param);

  WRITELOG("qksdkwrapper_StartScanning\n");
  const std::uint32_t rc = qksdkwrapper_StartScanning(param);
  if (rc != 0) {
    const char *why = dlerror();
    WRITELOG("StartScanning(pScanParam);ERR %x %s\n", rc, why != nullptr ? why : "");
    ERROR_DETECT();
    return SANE_STATUS_INVAL;
  }
  if (pthread_create(&s->thread, nullptr, scan_all_page, s) != 0) {
    ERROR_DETECT();
    return SANE_STATUS_INVAL;
  }
  s->thread_started = 1;
  return SANE_STATUS_GOOD;
}

void *scan_all_page(void *handle) {
  auto *s = static_cast<My_Scanner *>(handle);
  for (;;) {
    const int rc = read_one_page(s);
    if (rc == 0 || rc == 3 || rc < 0) break;
  }
  return nullptr;
}

int read_one_page(My_Scanner *s) {
  scancore::ScannedBmpData bmp;
  std::memset(&bmp, 0, sizeof bmp);

  // The limit runs on a monotonic clock: the thread sleeps between polls,
  // so the processor time it uses would hardly ever reach it.
  const std::int64_t limit = scan_page_time_limit(s->pScanParam->resolutionX);
  const std::int64_t started = monotonic_seconds();
  std::int32_t previous = scancore::STANDBY;
  std::int32_t status = scancore::STANDBY;
  for (;;) {
    if (monotonic_seconds() - started > limit) {
      unlock_last_pagelink_mutex(s);
      return 3;
    }
    WRITELOG("qksdkwrapper_GetScanStatus\n");
    status = qksdkwrapper_GetScanStatus();
    if (status != previous) WRITELOG("GetScanStatus() %s\n", scan_status_name(status));
    previous = status;
    if (status == scancore::XFERREADY || status == scancore::ALLEND) break;
    usleep(kPollMicroseconds);
  }

  if (status == scancore::ALLEND) {
    WRITELOG("ReadImageData  ALLEND pagenum = %d\n", s->last_pagenum);
    s->total_pages.store(s->last_pagenum);
    unlock_last_pagelink_mutex(s);
    return 0;
  }

  std::int32_t pagenum = s->last_pagenum;
  WRITELOG("ReadImageData  XFERREADY pagenum = %d; start\n", pagenum);
  WRITELOG("qksdkwrapper_ReadImageData\n");
  const std::uint32_t result = qksdkwrapper_ReadImageData(&bmp, &pagenum);
  if (s->cancelled.load() == 1) {
    WRITELOG("qksdkwrapper_FreeImageData (after sane_cancel)\n");
    qksdkwrapper_FreeImageData(pagenum);
    if (result == 0) return 1;
    unlock_last_pagelink_mutex(s);
    return 3;
  }
  WRITELOG("ReadImageData  pagenum = %d; result=%x ptr=%lx\n", pagenum, result,
           static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(bmp.pDataPtr)));
  if (add_page_to_pagelink(s, &bmp, pagenum, result) != 0) {
    // No room to queue it: the page goes back and the job stops.
    qksdkwrapper_FreeImageData(pagenum);
    unlock_last_pagelink_mutex(s);
    return 3;
  }
  s->last_pagenum = pagenum;
  if (result == 0) return 1;
  unlock_last_pagelink_mutex(s);
  return 3;
}

int scan_job_end(My_Scanner *s) {
  s->scanning = 0;
  if (s->thread_started != 0) {
    pthread_join(s->thread, nullptr);
    s->thread_started = 0;
  }
  remove_page_link(s);
  s->pagelink = nullptr;
  s->cur_page = nullptr;
  if (s->pScanParam != nullptr) {
    BUGCHK_FREE(s->pScanParam);
    s->pScanParam = nullptr;
  }
  s->cancelled.store(0);
  return 0;
}

// ---------------------------------------------------------------------------
// Start and cancel
// ---------------------------------------------------------------------------

SANE_Status my_sane_start(My_Scanner *s) {
  WRITELOG("my_sane_start \n");
  // A job cancelled from a signal handler is ended now, before a new one.
  if (s->cancel_deferred.exchange(0) != 0) scan_job_end(s);
  if (s->pagelink == nullptr) {
    const SANE_Status started = scan_job_start(s);
    if (started != SANE_STATUS_GOOD) {
      scan_job_end(s);
      return started;
    }
  }
  std::int32_t skip = 0;
  s->cur_page = get_page_from_pagelink(s, s->read_pagenum, &skip);
  if (skip > 0) s->read_pagenum += skip;
  ScanPage *page = s->cur_page;
  if (page == nullptr) {
    WRITELOG("my_sane_read ERR1  page count = %d\n", s->read_pagenum);
    ERROR_DETECT();
    return SANE_STATUS_INVAL;
  }
  if (page->status == 0) return SANE_STATUS_GOOD;
  WRITELOG("Error detect %x   page=%d\n", page->status, page->pagenum);
  return status_to_sane(page->status, page->pagenum);
}

void my_sane_cancel(My_Scanner *s) {
  s->cancelled.store(1);
  WRITELOG("my_sane_cancel(SANE_Handle handle)\n");
  // Called from a signal handler in the middle of another call of this
  // handle: that call may hold the queue's lock or use the current page, so
  // ending the job here could deadlock or free what it reads.  Reads now
  // return SANE_STATUS_CANCELLED; the job ends at the next call outside.
  if (s->in_call.exchange(1) != 0) {
    s->cancel_deferred.store(1);
    WRITELOG("my_sane_cancel: deferred\n");
    return;
  }
  s->cancel_deferred.store(0);
  scan_job_end(s);
  s->pagelink = nullptr;
  s->in_call.store(0);
}

// ---------------------------------------------------------------------------
// Image delivery
// ---------------------------------------------------------------------------

int check_next_end_of_job(My_Scanner *s) {
  const std::int32_t total = s->total_pages.load();
  if (total > 0 && s->read_pagenum >= total) return 1;
  ScanPage *next = get_page_from_pagelink(s, s->read_pagenum + 1, nullptr);
  if (next == nullptr) return 1;
  const std::int32_t total_now = s->total_pages.load();
  if (total_now > 0 && next->pagenum > total_now) return 1;
  return 0;
}

namespace {

// Counts one whole line of the page as handed out: 1 while lines remain, 0
// at the end of the page, -1 when the counters overshoot the page.
int count_line_handed_out(ScanPage *page, std::int32_t width) {
  page->done += width;
  if (page->done < page->num_of_pixel) return 1;
  if (page->done == page->num_of_pixel) {
    WRITELOG("get_rawdata_from_qk_bmp:GRFQK_END_OF_PAGE;\n");
    return 0;
  }
  WRITELOG("get_rawdata_from_qk_bmp:GRFQK_ERROR 5; %d %d\n", page->done, page->num_of_pixel);
  return -1;
}

}  // namespace

int get_rawdata_from_qk_bmp(My_Scanner *s, ScanPage *page, SANE_Byte *dst, std::int32_t room, std::int32_t *len) {
  *len = 0;
  if (s->job_done == 1) return 2;
  if (page->done == page->num_of_pixel) {
    if (check_next_end_of_job(s) == 1) {
      s->job_done = 1;
    } else {
      s->read_pagenum += 1;
      remove_page_from_pagelink(s, page->pagenum);
      s->cur_page = nullptr;
    }
    return 0;
  }

  const scancore::ScannedBmpData &bmp = page->ScannedBmpData;
  const std::int32_t width = page->width;
  // A page whose counters cannot describe its rows is never read.
  if (width <= 0 || page->height <= 0 || bmp.pDataPtr == nullptr || page->done < 0 ||
      static_cast<std::int64_t>(width) * page->height != page->num_of_pixel) {
    WRITELOG("get_rawdata_from_qk_bmp:GRFQK_ERROR 5; %d %d\n", page->done, page->num_of_pixel);
    return -1;
  }
  const std::int64_t row = page->done / width;
  const std::uint8_t *pixels = bmp.pDataPtr;
  std::int32_t line = 0;    // bytes of one SANE line
  std::int32_t stride = 0;  // bytes of one row in the page data
  bool onebit = false;
  switch (s->pDevCap->curModeId) {
    case 5:
    case 7:
      line = stride = width * 3;
      break;
    case 3:
      line = stride = width;
      break;
    case 0:
    case 1:
      // Exactly the line length the frame parameters announce, whatever
      // padding the scan core keeps at the end of its rows.
      line = onebit_line_bytes(width);
      stride = bmp.bytesPerLine > 0 ? bmp.bytesPerLine : line;
      onebit = true;
      break;
    default:
      ERROR_DETECT();
      return -1;
  }
  const std::uint8_t *src = pixels + row * stride;

  // A buffer with room for less than the rest of the line gets the part
  // that fits; the next read goes on from there.  SANE frontends may read
  // with any buffer size (saned reads into what is left of its ring buffer).
  const std::int32_t offset = page->line_offset;
  if (offset > 0 || room < line) {
    if (room <= 0 || offset < 0 || offset >= line) {
      WRITELOG("get_rawdata_from_qk_bmp:GRFQK_ERROR %d;maxlen = %d width = %d\n", onebit ? 3 : (line == width ? 2 : 1),
               room, line);
      return -1;
    }
    const std::int32_t n = std::min(room, line - offset);
    if (onebit)
      scanline_onebit_part(dst, src, static_cast<std::size_t>(stride), static_cast<std::size_t>(offset),
                           static_cast<std::size_t>(n));
    else
      scanline_copy(dst, src + offset, static_cast<std::size_t>(n));
    *len = n;
    if (offset + n < line) {
      page->line_offset = offset + n;
      return 1;
    }
    page->line_offset = 0;
    return count_line_handed_out(page, width);
  }

  if (onebit)
    scanline_onebit(dst, src, static_cast<std::size_t>(stride), static_cast<std::size_t>(line));
  else
    scanline_copy(dst, src, static_cast<std::size_t>(line));
  *len = line;
  return count_line_handed_out(page, width);
}

SANE_Status my_sane_read(My_Scanner *s, SANE_Byte *buf, SANE_Int max_len, SANE_Int *len) {
  if (len != nullptr) *len = 0;
  if (s->cancelled.load() == 1) return SANE_STATUS_CANCELLED;
  ScanPage *page = s->cur_page;
  if (page == nullptr || buf == nullptr || len == nullptr) {
    ERROR_DETECT();
    return SANE_STATUS_INVAL;
  }
  if (page->status != 0) {
    WRITELOG("Error detect %x   page=%d\n", page->status, page->pagenum);
    if (status_has_class(page->status)) {
      const SANE_Status st = status_to_sane(page->status, page->pagenum);
      if (st != SANE_STATUS_GOOD) return st;
    }
  }

  std::int32_t room = max_len;
  std::int32_t total = 0;
  int result = 0;
  for (int calls = 1;; ++calls) {
    std::int32_t line = 0;
    result = get_rawdata_from_qk_bmp(s, page, buf + total, room, &line);
    room -= line;
    total += line;
    if (room < 0) {
      ERROR_DETECT();
      WRITELOG("my_sane_read ERR3  len = %x\n", line);
      return SANE_STATUS_INVAL;
    }
    if (result != 1 || room - line <= 32 || calls >= kMaxLinesPerRead) break;
  }
  *len = total;

  switch (result) {
    case 1:
      return SANE_STATUS_GOOD;
    case 0:
      if (total > 0) {
        WRITELOG("sane_read   : SANE_STATUS_EOF but data remained %d\n", total);
        return SANE_STATUS_GOOD;
      }
      if (total == 0) {
        WRITELOG("sane_read   : SANE_STATUS_EOF;\n");
        return SANE_STATUS_EOF;
      }
      ERROR_DETECT();
      WRITELOG("sane_read   : SANE_STATUS_EOF ERROR;\n");
      return SANE_STATUS_INVAL;
    case 2:
      if (total > 0) return SANE_STATUS_GOOD;
      if (total == 0) {
        WRITELOG("sane_read   : SANE_STATUS_NO_DOCS; page=%d\n", page->pagenum);
        return SANE_STATUS_NO_DOCS;
      }
      ERROR_DETECT();
      return SANE_STATUS_INVAL;
    case -1:
      *len = 0;
      ERROR_DETECT();
      WRITELOG("my_sane_read ERR4  result = %x\n", result);
      return SANE_STATUS_INVAL;
    default:
      ERROR_DETECT();
      return SANE_STATUS_INVAL;
  }
}
