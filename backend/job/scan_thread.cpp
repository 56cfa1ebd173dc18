// The scan engine's job thread: it polls the scan core for each page's
// status, takes every page from ReadImageData, checks its record and queues
// it for the frontend (pagequeue.h), and after the scan core's last page (or
// a cancel, a fault or a time limit) winds the job down.
//
// Runs on the job thread only, which scan_job_start starts (scan_start.cpp)
// and scan_job_end joins.  The frontend's thread meets its work through the
// page queue and the job state (jobstate.h): a cancel only moves that state,
// and this thread stops the scan core within one status poll.
#include "job/scan.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "binding/qksdkwrapper.h"
#include "job/jobtiming.h"
#include "job/pagecheck.h"
#include "netconfig/textcopy.h"
#include "support/bugchk.h"

namespace {

const char *scan_status_name(std::int32_t status) {
  switch (status) {
    case scancore::STANDBY:
      return "STANDBY";
    case scancore::WAITINGNEXTPAGE:
      return "WAITINGNEXTPAGE";
    case scancore::RECEIVING:
      return "RECEIVING";
    case scancore::XFERREADY:
      return "XFERREADY";
    case scancore::WAITINGDOCUMENTINSERTION:
      return "WAITINGDOCUMENTINSERTION";
    case scancore::ALLEND:
      return "ALLEND";
    default:
      return "UNKNOWN";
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
PageResult queue_page(My_Scanner *s, const scancore::ScannedBmpData &bmp, std::int32_t pagenum, std::uint32_t result) {
  char why[96];
  if (pagenum == kNoPageNumber) {
    // No page to hold or hand back.  A failure's status still reaches the
    // frontend (an empty feeder ends the batch, a jam is a jam).
    if (result == 0) return stop_job(s, "ReadImageData succeeded without a page number");
    if (add_status_to_pagelink(s, result) != 0) return stop_job(s, "no memory to queue the page");
    format_text(why, sizeof why, "ReadImageData result %x without a page", result);
    return stop_job(s, why);
  }
  if (pagelink_holds(s, pagenum)) {
    // Pages go back by number: the scan core could not tell the two apart,
    // and the one being read may already be gone.  Nothing of either is
    // read again; the number goes back once, with the queue.
    format_text(why, sizeof why, "page number %d given again while the job holds it", pagenum);
    return stop_job(s, why, JobState::Faulted);
  }
  if (!check_page_record(bmp, result, s->job_mode, pagenum)) {
    WRITELOG("qksdkwrapper_FreeImageData (page refused)\n");
    qksdkwrapper_FreeImageData(pagenum);
    format_text(why, sizeof why, "the scan core's record of page %d does not describe its block", pagenum);
    return stop_job(s, why);
  }
  if (add_page_to_pagelink(s, &bmp, pagenum, result) != 0) {
    // No room to queue it: the page goes back and the job stops.
    qksdkwrapper_FreeImageData(pagenum);
    return stop_job(s, "no memory to queue the page");
  }
  s->last_pagenum = pagenum;
  if (result == 0) return PageResult::Handled;
  format_text(why, sizeof why, "ReadImageData result %x", result);
  return stop_job(s, why);
}

}  // namespace

int scan_page_time_limit(std::int32_t resolutionX) {
  const auto dpi = static_cast<std::uint32_t>(resolutionX);  // -1 counts as very high
  if (dpi < 300) return 10;
  if (dpi > 600) return 120;
  return 30;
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
  s->job_released.wait_unless(jobtiming::kCancelLook,
                              [s] { return job_cancelled(s->job_state.load()) || !pagelink_holds_any(s); });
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
      format_text(why, sizeof why, "no page within the time limit of %d s", limit);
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
