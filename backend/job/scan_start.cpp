// The scan engine's start, cancel and job end: sane_start begins a job (the
// scan core's StartScanning and the job thread) or selects the job's next
// page; sane_cancel marks the job cancelled; scan_job_end joins the thread
// and frees the job.  The scan core runs one job at a time: a job takes it
// at its start and gives it back at its end.
//
// Runs on the frontend's thread, apart from my_sane_cancel, which only moves
// the job's state and may run in a signal handler or on any thread.
#include "job/scan.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "binding/qksdkwrapper.h"
#include "job/pagecheck.h"
#include "job/scanparam.h"
#include "options/scanarea.h"
#include "support/bugchk.h"

namespace {

// Page status causes (the low byte of an error status).
constexpr std::uint32_t kCauseNone = 0;
constexpr std::uint32_t kCauseNoDocs = 0x90;
constexpr std::uint32_t kCauseJammed = 0x91;
constexpr std::uint32_t kCauseCoverOpen = 0xA0;

// The scan core runs one job at a time and numbers the pages of each job
// from 1: while one handle's job holds pages, no other handle may start one
// (its pages would carry the same numbers).
std::atomic<My_Scanner *> scan_core_owner{nullptr};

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
    // The log line keeps the calling thread's last loader error beside the
    // code (glibc keeps that text per thread, so no other thread's call can
    // change it under us); it only goes to the log.
    const char *why = dlerror();  // NOLINT(concurrency-mt-unsafe): per-thread text, see above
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
