// The scan engine: the job thread, start and cancel, and image delivery.
//
// A scan job spans every page of one scan (one flatbed page, or a whole
// feeder batch).  The job thread polls the scan core and appends each page
// it receives to the handle's page queue (pagequeue.h); the frontend's
// thread takes the pages out one by one in sane_start and turns them into
// raw SANE lines in sane_read.  Where the job stands is one atomic state
// (jobstate.h); a cancel only moves that state, so it is safe from a signal
// handler, and the job is ended at the next ordinary call.
#include "job/scan.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "binding/qksdkwrapper.h"
#include "job/jobtiming.h"
#include "job/pagecheck.h"
#include "job/scanline.h"
#include "job/scanparam.h"
#include "options/option.h"
#include "support/bugchk.h"

namespace {

// Lines one sane_read hands out at most.
constexpr std::int32_t kMaxLinesPerRead = 257;

// Page status causes (the low byte of an error status).
constexpr std::uint32_t kCauseNone = 0;
constexpr std::uint32_t kCauseNoDocs = 0x90;
constexpr std::uint32_t kCauseJammed = 0x91;
constexpr std::uint32_t kCauseCoverOpen = 0xA0;

// The scan core runs one job at a time and numbers the pages of each job
// from 1: while one handle's job holds pages, no other handle may start one
// (its pages would carry the same numbers).
std::atomic<My_Scanner *> scan_core_owner{nullptr};

// The SANE status of a page status, with its log lines.
SANE_Status status_to_sane(std::uint32_t status, std::int32_t pagenum) {
  if (!page_status_has_class(status)) return SANE_STATUS_GOOD;
  switch (page_status_cause(status)) {
    case kCauseNone:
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

// Job thread: asks the scan core once to end its job.
void abort_library_job(My_Scanner *s, const char *why) {
  if (s->job_aborted != 0) return;
  s->job_aborted = 1;
  s->job_aborted_ms = jobtiming::monotonic_ms();
  WRITELOG("qksdkwrapper_AbortScanning (%s)\n", why);
  qksdkwrapper_AbortScanning();
}

// Job thread: the job ends without the scan core's ALLEND, in state `to`.
// The library's job is stopped, a waiting frontend call is let go, and the
// frontend is told through the state.
PageResult stop_job(My_Scanner *s, const char *why, JobState to = JobState::Stopped) {
  WRITELOG("scan job stopped after page %d: %s\n", s->last_pagenum, why);
  abort_library_job(s, why);
  // The state first: a frontend call let go by the gate reads it.
  job_thread_ends(s->job_state, to);
  unlock_last_pagelink_mutex(s);
  return PageResult::Stop;
}

// ReadImageData leaves the page number alone when it delivers no page; the
// job thread tells that from this value, which it stores before the call.
constexpr std::int32_t kNoPageNumber = INT32_MIN;

// Job thread, after a cancel: a page that still arrives goes straight back,
// unless its number is one the queue holds (that goes back once, when the
// queue is released).
void hand_back_late_page(My_Scanner *s, std::int32_t pagenum) {
  if (pagenum == kNoPageNumber || pagelink_holds(s, pagenum)) return;
  WRITELOG("qksdkwrapper_FreeImageData (after sane_cancel)\n");
  qksdkwrapper_FreeImageData(pagenum);
}

// Job thread: takes what ReadImageData returned into the queue, after
// checking it; the page's result decides whether the job goes on.
PageResult queue_page(My_Scanner *s, const scancore::ScannedBmpData &bmp, std::int32_t pagenum,
                      std::uint32_t result) {
  char why[96];
  if (pagenum == kNoPageNumber) {
    // No page to hold or hand back.  A failure's status still reaches the
    // frontend (an empty feeder ends the batch, a jam is a jam).
    if (result == 0) return stop_job(s, "ReadImageData succeeded without a page number");
    if (add_status_to_pagelink(s, result) != 0) return stop_job(s, "no memory to queue the page");
    std::snprintf(why, sizeof why, "ReadImageData result %x without a page", result);
    return stop_job(s, why);
  }
  if (pagelink_holds(s, pagenum)) {
    // Pages go back by number: the scan core could not tell the two apart,
    // and the one being read may already be gone.  Nothing of either is
    // read again; the number goes back once, with the queue.
    std::snprintf(why, sizeof why, "page number %d given again while the job holds it", pagenum);
    return stop_job(s, why, JobState::Faulted);
  }
  if (!check_page_record(bmp, result, s->job_mode, pagenum)) {
    WRITELOG("qksdkwrapper_FreeImageData (page refused)\n");
    qksdkwrapper_FreeImageData(pagenum);
    std::snprintf(why, sizeof why, "the scan core's record of page %d does not describe its block", pagenum);
    return stop_job(s, why);
  }
  if (add_page_to_pagelink(s, &bmp, pagenum, result) != 0) {
    // No room to queue it: the page goes back and the job stops.
    qksdkwrapper_FreeImageData(pagenum);
    return stop_job(s, "no memory to queue the page");
  }
  s->last_pagenum = pagenum;
  if (result == 0) return PageResult::Handled;
  std::snprintf(why, sizeof why, "ReadImageData result %x", result);
  return stop_job(s, why);
}

// Frontend's thread: a new job may take the scan core.
bool take_scan_core(My_Scanner *s) {
  My_Scanner *expected = nullptr;
  return scan_core_owner.compare_exchange_strong(expected, s) || expected == s;
}

void give_back_scan_core(My_Scanner *s) {
  My_Scanner *expected = s;
  scan_core_owner.compare_exchange_strong(expected, nullptr);
}

// Frontend's thread: ends the job and moves the state from `seen` to `next`
// (a cancel that came meanwhile stays).
void end_job(My_Scanner *s, JobState seen, JobState next) {
  scan_job_end(s);
  s->job_state.compare_exchange_strong(seen, next);
}

}  // namespace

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
  const bool push = scan_param_push_decision(s);

  s->job_aborted = 0;
  if (initialize_pagelink(s) != 0) return SANE_STATUS_INVAL;
  // The frame of this job: its pages are laid out in this mode whatever the
  // frontend sets before the job ends.
  s->job_mode = s->pDevCap->curModeId;
  s->job_px_width = static_cast<std::int32_t>(s->px_right - s->px_left);
  s->job_px_height = static_cast<std::int32_t>(s->px_bottom - s->px_top);

  auto *param = static_cast<scancore::ScanParam *>(BUGCHK_CALLOC(1, sizeof(scancore::ScanParam)));
  if (param == nullptr) {
    ERROR_DETECT();
    return SANE_STATUS_INVAL;
  }
  s->pScanParam = param;
  scan_param_fill(s, param, push);

  // From here a cancel stops this job; one that came in already wins.
  JobState idle = JobState::Idle;
  if (!s->job_state.compare_exchange_strong(idle, JobState::Running)) return SANE_STATUS_CANCELLED;

  WRITELOG("qksdkwrapper_StartScanning\n");
  const std::uint32_t rc = qksdkwrapper_StartScanning(param);
  if (rc != 0) {
    const char *why = dlerror();
    WRITELOG("StartScanning(pScanParam);ERR %x %s\n", rc, why != nullptr ? why : "");
    ERROR_DETECT();
    return SANE_STATUS_INVAL;
  }
  if (scan_job_start_thread(s) != 0) {
    ERROR_DETECT();
    qksdkwrapper_AbortScanning();
    return SANE_STATUS_INVAL;
  }
  return SANE_STATUS_GOOD;
}

int scan_job_start_thread(My_Scanner *s) {
  // The job thread takes no signals: a frontend's handler (scanimage's
  // SIGINT calls sane_cancel) must run on the frontend's own thread.
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const int created = pthread_create(&s->thread, nullptr, scan_all_page, s);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (created != 0) return -1;
  s->thread_started = 1;
  return 0;
}

void *scan_all_page(void *handle) {
  auto *s = static_cast<My_Scanner *>(handle);
  // Page after page, until the job ends one way or another.
  while (read_one_page(s) == PageResult::Handled) {
  }
  // The scan core's job is over; pages may still wait in the queue.  The
  // thread stays until the frontend has read them or ends the job, or until
  // a cancel: a cancelled job's pages go back now, not at the handle's next
  // start or close, which a desktop program may not call for minutes.  A
  // cancel from a signal handler cannot wake the gate, so the thread looks.
  s->job_released.wait_unless(jobtiming::kCancelLook, [s] {
    return job_cancelled(s->job_state.load()) || !pagelink_holds_any(s);
  });
  if (job_cancelled(s->job_state.load())) {
    // A sane_read still copying from a page finishes first.
    std::lock_guard<std::mutex> copying(s->reading);
    hand_back_held_pages(s);
  }
  return nullptr;
}

PageResult read_one_page(My_Scanner *s) {
  scancore::ScannedBmpData bmp;
  std::memset(&bmp, 0, sizeof bmp);

  // The limit runs on a monotonic clock: the thread sleeps between polls,
  // so the processor time it uses would hardly ever reach it.  Once the
  // scan core's job was aborted, the same limit bounds the whole wind-down
  // (a scan core may ignore the abort and go on delivering).
  const int limit = scan_page_time_limit(s->pScanParam->resolutionX);
  const std::int64_t limit_ms = jobtiming::limit_ms(limit);
  const std::int64_t started = jobtiming::monotonic_ms();
  std::int32_t previous = scancore::STANDBY;
  std::int32_t status = scancore::STANDBY;
  for (;;) {
    if (s->job_state.load() == JobState::Cancelling && s->job_aborted == 0) {
      // Stop the device at once and let a waiting frontend call go; pages
      // still arriving are handed straight back below.
      abort_library_job(s, "sane_cancel");
      unlock_last_pagelink_mutex(s);
    }
    const std::int64_t now = jobtiming::monotonic_ms();
    if (s->job_aborted != 0 && now - s->job_aborted_ms > limit_ms) {
      WRITELOG("scan job wind-down: no ALLEND within %d s of AbortScanning; the job ends without it\n", limit);
      job_thread_ends(s->job_state, JobState::Stopped);
      unlock_last_pagelink_mutex(s);
      return PageResult::Stop;
    }
    if (now - started > limit_ms) {
      char why[64];
      std::snprintf(why, sizeof why, "no page within the time limit of %d s", limit);
      return stop_job(s, why);
    }
    WRITELOG("qksdkwrapper_GetScanStatus\n");
    status = qksdkwrapper_GetScanStatus();
    if (status != previous) WRITELOG("GetScanStatus() %s\n", scan_status_name(status));
    previous = status;
    if (status == scancore::XFERREADY || status == scancore::ALLEND) break;
    usleep(static_cast<useconds_t>(jobtiming::kStatusPoll.count()));
  }

  if (status == scancore::ALLEND) {
    WRITELOG("ReadImageData  ALLEND pagenum = %d\n", s->last_pagenum);
    job_thread_ends(s->job_state, JobState::AllEnd);
    unlock_last_pagelink_mutex(s);
    return PageResult::AllEnd;
  }

  WRITELOG("ReadImageData  XFERREADY pagenum = %d; start\n", s->last_pagenum);
  WRITELOG("qksdkwrapper_ReadImageData\n");
  // No page goes back while the number delivered is looked up in the queue
  // and the page queued or handed back (see My_Scanner::handback).
  std::lock_guard<std::mutex> order(s->handback);
  std::int32_t pagenum = kNoPageNumber;
  const std::uint32_t result = qksdkwrapper_ReadImageData(&bmp, &pagenum);
  if (job_cancelled(s->job_state.load())) {
    hand_back_late_page(s, pagenum);
    if (result == 0) return PageResult::Handled;
    return stop_job(s, "ReadImageData failed after sane_cancel");
  }
  WRITELOG("ReadImageData  pagenum = %d; result=%x ptr=%lx\n", pagenum != kNoPageNumber ? pagenum : s->last_pagenum,
           result, static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(bmp.pDataPtr)));
  return queue_page(s, bmp, pagenum, result);
}

int scan_job_end(My_Scanner *s) {
  s->job_released.open();
  if (s->thread_started != 0) {
    pthread_join(s->thread, nullptr);
    s->thread_started = 0;
  }
  remove_page_link(s);
  s->pagelink = nullptr;
  s->cur_page = nullptr;
  s->job_done = 0;
  s->pages_ended = 0;
  s->ended_width = 0;
  s->ended_height = 0;
  BUGCHK_RELEASE(s->pScanParam);
  give_back_scan_core(s);
  return 0;
}

// ---------------------------------------------------------------------------
// Start and cancel
// ---------------------------------------------------------------------------

namespace {

// sane_start finds no page to select, so the job is over and is ended.
// After the job's last page that is the end of the batch (NO_DOCS after
// the scan core's ALLEND); before any page, a start that failed (ERR1,
// INVAL).  A job that stopped short of ALLEND is an I/O error either way.
SANE_Status job_over(My_Scanner *s, bool past_last_page) {
  const JobState st = s->job_state.load();
  if (job_cancelled(st)) return SANE_STATUS_CANCELLED;
  SANE_Status status;
  if (st == JobState::Faulted) {
    WRITELOG("my_sane_start: the scan core broke the job's page numbering; SANE_STATUS_IO_ERROR\n");
    status = SANE_STATUS_IO_ERROR;
  } else if (st == JobState::Stopped) {
    WRITELOG("my_sane_start: the scan job stopped %s page %d without its end; SANE_STATUS_IO_ERROR\n",
             past_last_page ? "after" : "before", s->read_pagenum);
    status = SANE_STATUS_IO_ERROR;
  } else if (past_last_page) {
    WRITELOG("my_sane_start: no page after page %d; SANE_STATUS_NO_DOCS\n", s->read_pagenum);
    status = SANE_STATUS_NO_DOCS;
  } else {
    WRITELOG("my_sane_read ERR1  page count = %d\n", s->read_pagenum);
    ERROR_DETECT();
    status = SANE_STATUS_INVAL;
  }
  end_job(s, st, JobState::Idle);
  return status;
}

}  // namespace

SANE_Status my_sane_start(My_Scanner *s) {
  WRITELOG("my_sane_start \n");
  JobState st = s->job_state.load();
  if (st == JobState::Cancelling) return SANE_STATUS_CANCELLED;  // a cancel just came in
  // The frontend has seen its cancelled call return: a new job may begin.
  if (st == JobState::Cancelled) s->job_state.compare_exchange_strong(st, JobState::Idle);

  if (s->pagelink == nullptr) {
    if (!take_scan_core(s)) {
      WRITELOG("my_sane_start: another handle's scan job holds the scan core; SANE_STATUS_DEVICE_BUSY\n");
      return SANE_STATUS_DEVICE_BUSY;
    }
    const SANE_Status started = scan_job_start(s);
    if (started != SANE_STATUS_GOOD) {
      // No thread runs; the state goes back to Idle unless a cancel came.
      end_job(s, JobState::Running, JobState::Idle);
      return job_cancelled(s->job_state.load()) ? SANE_STATUS_CANCELLED : started;
    }
  } else if (s->job_done == 1 || st == JobState::Faulted) {
    return job_over(s, true);  // the frontend read past the job's last page
  }

  // Waits until the scan core delivers the next page or the job ends.  The
  // page whose EOF came last no longer frames what follows.
  s->ended_width = 0;
  s->ended_height = 0;
  ScanPage *page = first_page_of_pagelink(s);
  s->cur_page = page;
  if (page == nullptr) return job_over(s, s->pages_ended > 0);
  s->read_pagenum = page->pagenum;
  if (page->status == 0) return SANE_STATUS_GOOD;
  WRITELOG("Error detect %x   page=%d\n", page->status, page->pagenum);
  return status_to_sane(page->status, page->pagenum);
}

void my_sane_cancel(My_Scanner *s) { job_request_cancel(s->job_state); }

int scan_job_finish_cancel(My_Scanner *s) {
  // A job still running is told to stop first, so that the join below
  // waits only for the scan core to wind its job down.
  job_request_cancel(s->job_state);
  WRITELOG("my_sane_cancel(SANE_Handle handle)\n");
  scan_job_end(s);
  s->job_state.store(JobState::Cancelled);
  return 0;
}

bool scan_job_exists(const My_Scanner *s) { return s->pagelink != nullptr || s->thread_started != 0; }

// ---------------------------------------------------------------------------
// Image delivery
// ---------------------------------------------------------------------------

namespace {

// Counts `lines` whole lines of the page as handed out; an error when the
// counters overshoot the page.
LineResult count_lines_handed_out(ScanPage *page, std::int32_t width, std::int32_t lines) {
  page->done += width * lines;
  if (page->done < page->num_of_pixel) return LineResult::More;
  if (page->done == page->num_of_pixel) {
    WRITELOG("get_rawdata_from_qk_bmp:GRFQK_END_OF_PAGE;\n");
    return LineResult::EndOfPage;
  }
  WRITELOG("get_rawdata_from_qk_bmp:GRFQK_ERROR 5; %d %d\n", page->done, page->num_of_pixel);
  return LineResult::Error;
}

}  // namespace

LineResult get_rawdata_from_qk_bmp(My_Scanner *s, ScanPage *page, SANE_Byte *dst, std::int32_t room,
                                   std::int32_t max_lines, std::int32_t *len, std::int32_t *lines) {
  *len = 0;
  *lines = 0;
  if (page->done == page->num_of_pixel) {
    // The page is complete: it goes back to the scan core now, without
    // waiting for the next one.  Whether another page follows is for the
    // next sane_start to find out.  Its frame holds until then.
    s->ended_width = page->width;
    s->ended_height = page->height;
    remove_slot_from_pagelink(s, page);
    s->cur_page = nullptr;
    ++s->pages_ended;
    return LineResult::EndOfPage;
  }

  const scancore::ScannedBmpData &bmp = page->ScannedBmpData;
  const std::int32_t width = page->width;
  // A page whose counters cannot describe its rows is never read.
  if (width <= 0 || page->height <= 0 || bmp.pDataPtr == nullptr || page->done < 0 ||
      static_cast<std::int64_t>(width) * page->height != page->num_of_pixel) {
    WRITELOG("get_rawdata_from_qk_bmp:GRFQK_ERROR 5; %d %d\n", page->done, page->num_of_pixel);
    return LineResult::Error;
  }
  const std::int64_t row = page->done / width;
  // The layout the job's pages were scanned in.
  const FrameFormat *frame = frame_format(s->job_mode);
  if (frame == nullptr) {
    ERROR_DETECT();
    return LineResult::Error;
  }
  const bool onebit = frame->depth == 1;
  // Exactly the line length the frame parameters announce (line), whatever
  // padding the scan core keeps at the end of its one-bit rows (stride).
  const std::int32_t line = frame->bytes_per_line(width);
  // The page passed check_page_record when it was queued: its rows lie
  // inside its block at this stride.
  const std::int32_t stride = onebit ? bmp.bytesPerLine : line;
  const std::uint8_t *src = bmp.pDataPtr + row * stride;

  // A buffer with room for less than the rest of the line gets the part
  // that fits; the next read goes on from there.  SANE frontends may read
  // with any buffer size (saned reads into what is left of its ring buffer).
  const std::int32_t offset = page->line_offset;
  if (offset > 0 || room < line) {
    if (room <= 0 || offset < 0 || offset >= line) {
      WRITELOG("get_rawdata_from_qk_bmp:GRFQK_ERROR %d;maxlen = %d width = %d\n", onebit ? 3 : (line == width ? 2 : 1),
               room, line);
      return LineResult::Error;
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
      return LineResult::More;
    }
    page->line_offset = 0;
    return count_lines_handed_out(page, width, 1);
  }

  // Whole lines.  A read goes on to the next line while the room left after
  // a line exceeds one more line by over 32 bytes, so from here it takes
  // the k lines with room - k * line > 32 (at least one), within the page
  // and the calls it has left: one block, at the cost of one line.
  const std::int64_t rows_left = (static_cast<std::int64_t>(page->num_of_pixel) - page->done + width - 1) / width;
  const std::int64_t by_room = std::max<std::int64_t>(1, (static_cast<std::int64_t>(room) - 33) / line);
  const std::int32_t count =
      static_cast<std::int32_t>(std::min({by_room, rows_left, static_cast<std::int64_t>(std::max(1, max_lines))}));
  const std::size_t line_bytes = static_cast<std::size_t>(line);
  const std::size_t row_bytes = static_cast<std::size_t>(stride);
  const std::size_t bytes = line_bytes * static_cast<std::size_t>(count);
  if (onebit && row_bytes == line_bytes) {
    scanline_invert(dst, src, bytes);
  } else {
    // Line by line: a copy of one line runs at least as fast as one of
    // the whole block (large copies take the C library's string-move path,
    // which is slower on some processors).
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
      if (onebit)
        scanline_onebit(dst + i * line_bytes, src + i * row_bytes, row_bytes, line_bytes);
      else
        scanline_copy(dst + i * line_bytes, src + i * line_bytes, line_bytes);
    }
  }
  *len = static_cast<std::int32_t>(bytes);
  *lines = count;
  return count_lines_handed_out(page, width, count);
}

namespace {

// A read after a page's EOF, before the next sane_start: NO_DOCS when the
// job has no further page (this waits for the job to say so), otherwise
// the call is out of order.
SANE_Status read_after_end_of_page(My_Scanner *s) {
  if (s->job_done == 0) {
    const bool page_follows = first_page_of_pagelink(s) != nullptr;
    if (job_cancelled(s->job_state.load())) return SANE_STATUS_CANCELLED;
    if (page_follows) {
      ERROR_DETECT();
      return SANE_STATUS_INVAL;
    }
    s->job_done = 1;
  }
  WRITELOG("sane_read   : SANE_STATUS_NO_DOCS; page=%d\n", s->read_pagenum);
  return SANE_STATUS_NO_DOCS;
}

}  // namespace

SANE_Status my_sane_read(My_Scanner *s, SANE_Byte *buf, SANE_Int max_len, SANE_Int *len) {
  // A cancelled job's thread hands its pages back only once no read copies
  // from them (the state is looked at below, under this lock).
  std::lock_guard<std::mutex> copying(s->reading);
  if (len != nullptr) *len = 0;
  const JobState st = s->job_state.load();
  if (job_cancelled(st)) return SANE_STATUS_CANCELLED;
  if (st == JobState::Faulted) {
    WRITELOG("my_sane_read: the scan core broke the job's page numbering; SANE_STATUS_IO_ERROR\n");
    return SANE_STATUS_IO_ERROR;
  }
  ScanPage *page = s->cur_page;
  if (page == nullptr && s->pages_ended > 0 && buf != nullptr && len != nullptr) return read_after_end_of_page(s);
  if (page == nullptr || buf == nullptr || len == nullptr) {
    ERROR_DETECT();
    return SANE_STATUS_INVAL;
  }
  if (page->status != 0) {
    WRITELOG("Error detect %x   page=%d\n", page->status, page->pagenum);
    if (page_status_has_class(page->status)) {
      const SANE_Status st = status_to_sane(page->status, page->pagenum);
      if (st != SANE_STATUS_GOOD) return st;
    }
  }

  std::int32_t room = max_len;
  std::int32_t total = 0;
  LineResult result = LineResult::EndOfPage;
  for (std::int32_t calls = 0; calls < kMaxLinesPerRead;) {
    std::int32_t n = 0;
    std::int32_t lines = 0;
    result = get_rawdata_from_qk_bmp(s, page, buf + total, room, kMaxLinesPerRead - calls, &n, &lines);
    calls += std::max(lines, 1);  // a run of lines counts as a call per line
    room -= n;
    total += n;
    if (room < 0) {
      ERROR_DETECT();
      WRITELOG("my_sane_read ERR3  len = %x\n", n);
      return SANE_STATUS_INVAL;
    }
    const std::int32_t last = lines > 1 ? n / lines : n;  // bytes of the last line or part
    if (result != LineResult::More || room - last <= 32) break;
  }
  *len = total;

  switch (result) {
    case LineResult::More:
      return SANE_STATUS_GOOD;
    case LineResult::EndOfPage:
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
    case LineResult::Error:
      break;
  }
  // The page can't be read: nothing of this read goes out.
  *len = 0;
  ERROR_DETECT();
  WRITELOG("my_sane_read ERR4  result = %x\n", static_cast<int>(result));
  return SANE_STATUS_INVAL;
}
