// Randomised scan jobs through the SANE entry points on the scriptable scan
// core.  Each run is one seed: a script (page sizes and layout, page numbers
// up to INT32_MAX, pages passed over or without data, error pages, a job
// that never ends on its own, jittered timing) and a call order on the
// frontend's thread (starts, reads with any buffer size, mode and resolution
// changes between pages, a second handle's start, cancels, close and open
// again), while the test's main thread cancels the handle now and then:
// either directly (another thread) or with pthread_kill(SIGUSR1) of the
// frontend's thread, whose handler calls sane_kelmora1_cancel.
//
// In the TSan build this runs the job state machine under the race detector.
// In every build each run checks what the backend promises: statuses are
// ones the call may give; a GOOD read carries 1 to max_length bytes and
// those are the page's pattern in the job's mode; EOF comes after the whole
// page; once a read said CANCELLED, reads say so until the next start; a
// second handle cannot start while the first holds a job; sane_close hands
// every page back.  Runs without cancels check the whole batch: the pages in
// order, then NO_DOCS (the scan core's end) or IO_ERROR (the job stopped).
//
// KELMORA_RANDOM_JOB_SEED=N replays one run (KELMORA_RANDOM_JOB_LOG=1 adds
// the backend's log); KELMORA_RANDOM_JOB_RUNS=N sets the runs per block.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sane/sane.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/device/device.h"
#include "backend/options/option.h"
#include "backend/sane/kelmora1.h"
#include "backend/support/bugchk.h"
#include "scan_test_support.h"

namespace {

using namespace std::chrono_literals;

const int kModes[] = {kModeBW, kModeDiffusion, kModeGray, kModeColorFast};

SANE_Status set_dpi(SANE_Handle h, SANE_Int dpi) {
  return sane_kelmora1_control_option(h, optResolution, SANE_ACTION_SET_VALUE, &dpi, nullptr);
}

// 100 dpi: a job that never ends by itself stops after 10 s, far beyond the
// cancels below.
SANE_Handle open_handle(int mode) { return open_record(mode, 100); }

My_Scanner *rec(SANE_Handle h) { return static_cast<My_Scanner *>(h); }

// The page statuses a script uses and what sane_start makes of them.
constexpr std::uint32_t kJam = 0x0C000091, kCoverOpen = 0x0C0000A0, kNoClass = 0x12;

SANE_Status page_status(std::uint32_t result) {
  if (result >> 24 == 0) return SANE_STATUS_GOOD;
  switch (result & 0xFF) {
    case 0x91:
      return SANE_STATUS_JAMMED;
    case 0xA0:
      return SANE_STATUS_COVER_OPEN;
    case 0x90:
      return SANE_STATUS_NO_DOCS;
    default:
      return SANE_STATUS_INVAL;
  }
}

bool deliverable(const fakecore::Page &p) {
  if (p.result >> 24 != 0 && (p.result & 0xFF) != 0) return true;
  return p.skip != 1 && p.withData;
}

struct Script {
  int mode = kModeGray;
  std::vector<fakecore::Page> pages;
  bool end = true;  // false: RECEIVING for ever after the last page
  int jitter = 0;

  // The start statuses of a whole batch with nothing cancelled.
  std::vector<SANE_Status> batch() const {
    std::vector<SANE_Status> out;
    bool stopped = false;
    for (const auto &p : pages) {
      if (deliverable(p)) out.push_back(page_status(p.result));
      if (p.result != 0) {  // ReadImageData failed: the job stops after this page
        stopped = true;
        break;
      }
    }
    if (out.empty()) {
      out.push_back(stopped ? SANE_STATUS_IO_ERROR : SANE_STATUS_INVAL);
    } else {
      out.push_back(stopped ? SANE_STATUS_IO_ERROR : SANE_STATUS_NO_DOCS);
    }
    return out;
  }
  const fakecore::Page *page(std::int32_t pagenum) const {
    for (const auto &p : pages)
      if (p.pagenum == pagenum) return &p;
    return nullptr;
  }
};

Script make_script(std::mt19937 &rng) {
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Script sc;
  sc.mode = kModes[pick(0, 3)];
  const int n = pick(0, 5);
  std::int64_t num = pick(0, 3) == 0 ? std::int64_t{INT32_MAX} - n + 1 : pick(1, 3);
  for (int i = 0; i < n && num <= INT32_MAX; ++i) {
    const bool wide = pick(0, 6) == 0;
    const std::int32_t w = wide ? pick(100, 400) : pick(1, 40);
    const std::int32_t h = wide ? pick(1, 4) : pick(1, 16);
    const int pad = (sc.mode == kModeBW || sc.mode == kModeDiffusion) ? std::vector<int>{0, 0, 1, 3}[pick(0, 3)] : 0;
    fakecore::Page p = page_for_mode(sc.mode, static_cast<std::int32_t>(num), w, h, pad);
    const int r = pick(0, 99);
    if (r < 5)
      p.result = kJam;
    else if (r < 8)
      p.result = kCoverOpen;
    else if (r < 11)
      p.result = kNoClass;
    if (pick(0, 99) < 8) p.withData = false;
    if (pick(0, 99) < 8) p.skip = 1;
    sc.pages.push_back(p);
    num += pick(1, 2) == 1 ? 1 : pick(2, 40);
  }
  sc.end = pick(0, 9) < 7;
  sc.jitter = std::vector<int>{0, 0, 10, 30}[pick(0, 3)];
  return sc;
}

// ---------------------------------------------------------------------------
// Cancels from the main thread: direct, or through the frontend thread's
// signal handler.
// ---------------------------------------------------------------------------

// The handle the frontend's thread has open, or null; the signal handler
// runs on that thread and reads it there.
std::atomic<SANE_Handle> open_target{nullptr};
std::atomic<int> signals_handled{0};
// Held by the canceller around a direct cancel and by the frontend's thread
// while it closes, so that no cancel reaches a closed record.
std::mutex target_lock;

extern "C" void cancel_on_signal(int) {
  if (SANE_Handle h = open_target.load()) sane_kelmora1_cancel(h);
  signals_handled.fetch_add(1);
}

class SignalHandler {
 public:
  SignalHandler() {
    struct sigaction action = {};
    action.sa_handler = cancel_on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the frontend's calls see EINTR where they may
    sigaction(SIGUSR1, &action, &before_);
  }
  ~SignalHandler() { sigaction(SIGUSR1, &before_, nullptr); }

 private:
  struct sigaction before_ = {};
};

enum class Cancels { None, Few, Steady };

// ---------------------------------------------------------------------------
// One run
// ---------------------------------------------------------------------------

class RandomRun {
 public:
  explicit RandomRun(unsigned seed) : seed_(seed), rng_(seed) {}

  // Empty when the run met every check, else the first failure and the
  // calls that led to it.
  std::string go();

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  void note(const std::string &line) { log_ << line << '\n'; }
  void fail(const std::string &what) {
    if (failure_.empty()) failure_ = what;
  }
  bool failed() const { return !failure_.empty(); }

  void frontend();
  void canceller(pthread_t frontend_thread);

  void open();
  void close();
  SANE_Status start();
  SANE_Status read_once(int max_len);
  void read_page();
  void exact_batch(int stop_after = -1);
  // Fails when a call took longer than a cancelled job may take to end.
  void timed(const char *what, std::chrono::steady_clock::time_point since);
  void check_parameters();
  int read_size();

  unsigned seed_;
  std::mt19937 rng_;
  Script sc_;
  Cancels cancels_ = Cancels::None;
  std::ostringstream log_;
  std::string failure_;

  SANE_Handle h_ = nullptr;
  // The page the last GOOD start gave, when its bytes can be checked.
  std::vector<std::uint8_t> want_;
  const fakecore::Page *page_ = nullptr;
  std::size_t pos_ = 0;
  bool page_open_ = false;     // between a GOOD start and the page's end
  bool cancel_seen_ = false;   // a read said CANCELLED since the last start
  bool own_cancel_ = false;    // this thread cancelled since the last start
  bool mode_changed_ = false;  // the mode option differs from the script's

  std::atomic<bool> scanning_done_{false};
  std::atomic<bool> canceller_done_{false};
  std::atomic<int> signals_sent_{0};
};

void RandomRun::open() {
  h_ = open_handle(sc_.mode);
  std::lock_guard<std::mutex> hold(target_lock);
  open_target.store(h_);
  note("open");
}

void RandomRun::close() {
  {
    std::lock_guard<std::mutex> hold(target_lock);
    open_target.store(nullptr);
  }
  const auto t0 = std::chrono::steady_clock::now();
  sane_kelmora1_close(h_);
  timed("sane_close", t0);
  h_ = nullptr;
  page_open_ = cancel_seen_ = own_cancel_ = mode_changed_ = false;
  note("close");
}

SANE_Status RandomRun::start() {
  if (mode_changed_ && (cancels_ != Cancels::None || own_cancel_ || !scan_job_exists(rec(h_)))) {
    // The scriptable scan core lays its pages out in the script's mode
    // whatever the job asks for, so a job must begin in that mode (a start
    // that may begin one puts it back; the next page of a job keeps the
    // other mode set).
    set_mode(h_, sc_.mode);
    mode_changed_ = false;
  }
  const bool cancelled_before = own_cancel_ || cancel_seen_;
  const auto t0 = std::chrono::steady_clock::now();
  const SANE_Status st = sane_kelmora1_start(h_);
  timed("sane_start", t0);
  note(std::string("start -> ") + sane_strstatus(st));
  page_open_ = cancel_seen_ = own_cancel_ = false;
  want_.clear();
  page_ = nullptr;
  pos_ = 0;
  switch (st) {
    case SANE_STATUS_GOOD: {
      My_Scanner *s = rec(h_);
      if (s->cur_page == nullptr) {
        fail("start GOOD without a current page");
        return st;
      }
      page_open_ = true;
      page_ = sc_.page(s->cur_page->pagenum);
      if (page_ == nullptr) {
        fail("start GOOD on page " + std::to_string(s->cur_page->pagenum) + ", which the script lacks");
      } else if (!deliverable(*page_) || page_status(page_->result) != SANE_STATUS_GOOD) {
        fail("start GOOD on page " + std::to_string(page_->pagenum) + ", which has no image to give");
      } else if (s->job_mode != sc_.mode) {
        fail(std::string("the job's mode is ") + mode_label(s->job_mode) + ", not the mode it began in");
      } else {
        want_ = expected_page(sc_.mode, *page_);
      }
      break;
    }
    case SANE_STATUS_NO_DOCS:
    case SANE_STATUS_IO_ERROR:
    case SANE_STATUS_INVAL:
    case SANE_STATUS_JAMMED:
    case SANE_STATUS_COVER_OPEN:
      break;
    case SANE_STATUS_CANCELLED:
      // A cancel stays until the next start, which ends that job and
      // begins a new one.
      if (cancels_ == Cancels::None)
        fail(cancelled_before ? "start after sane_cancel gave CANCELLED instead of a new job"
                              : "start CANCELLED with no cancel");
      break;
    default:
      fail(std::string("start returned ") + sane_strstatus(st));
  }
  return st;
}

SANE_Status RandomRun::read_once(int max_len) {
  std::vector<SANE_Byte> buf(static_cast<std::size_t>(max_len) + 16, 0xA5);
  SANE_Int len = -7;
  const auto t0 = std::chrono::steady_clock::now();
  const SANE_Status st = sane_kelmora1_read(h_, buf.data(), max_len, &len);
  timed("sane_read", t0);
  if (st != SANE_STATUS_GOOD || max_len < 4)
    note(std::string("read ") + std::to_string(max_len) + " -> " + sane_strstatus(st) + " " + std::to_string(len));
  if (st == SANE_STATUS_GOOD) {
    if (len <= 0 || len > max_len)
      fail("GOOD read of " + std::to_string(len) + " bytes into " + std::to_string(max_len));
  } else if (len != 0) {
    fail(std::string(sane_strstatus(st)) + " read with length " + std::to_string(len));
  }
  for (std::size_t i = static_cast<std::size_t>(max_len); i < buf.size(); ++i)
    if (buf[i] != 0xA5) {
      fail("read wrote past max_length");
      break;
    }
  if (cancel_seen_ && st != SANE_STATUS_CANCELLED)
    fail(std::string("read after a CANCELLED read gave ") + sane_strstatus(st));
  if (own_cancel_ && st != SANE_STATUS_CANCELLED)
    fail(std::string("read after sane_cancel gave ") + sane_strstatus(st));
  switch (st) {
    case SANE_STATUS_GOOD:
      if (!page_open_) {
        fail("GOOD read without a page");
      } else if (page_ != nullptr && len > 0) {
        const std::size_t n = static_cast<std::size_t>(len);
        if (!want_.empty()) {
          if (pos_ + n > want_.size()) {
            fail("read past the end of page " + std::to_string(page_->pagenum));
          } else {
            for (std::size_t i = 0; i < n; ++i) {
              if (buf[i] == want_[pos_ + i]) continue;
              char what[160];
              std::snprintf(what, sizeof what, "page %d differs at byte %zu: %02x, expected %02x",
                            static_cast<int>(page_->pagenum), pos_ + i, buf[i], want_[pos_ + i]);
              fail(what);
              break;
            }
          }
        }
        pos_ += n;
      }
      break;
    case SANE_STATUS_EOF:
      if (!page_open_) fail("EOF without a page");
      if (!want_.empty() && pos_ != want_.size())
        fail("EOF after " + std::to_string(pos_) + " of " + std::to_string(want_.size()) + " bytes");
      page_open_ = false;
      break;
    case SANE_STATUS_CANCELLED:
      if (cancels_ == Cancels::None && !own_cancel_) fail("read CANCELLED with no cancel");
      cancel_seen_ = true;
      break;
    case SANE_STATUS_INVAL:
    case SANE_STATUS_NO_DOCS:
    case SANE_STATUS_JAMMED:
    case SANE_STATUS_COVER_OPEN:
    case SANE_STATUS_IO_ERROR:
      if (page_open_) fail(std::string("read of a page with an image gave ") + sane_strstatus(st));
      break;
    default:
      fail(std::string("read returned ") + sane_strstatus(st));
  }
  return st;
}

int RandomRun::read_size() {
  int line = 0;
  if (page_ != nullptr) line = page_->bytesPerLine;
  switch (pick(0, 5)) {
    case 0:
      return 1;
    case 1:
      return pick(2, 7);
    case 2:
      return line > 1 ? pick(1, line - 1) : 3;
    case 3:
      return line > 0 ? line + pick(0, 40) : 64;
    case 4:
      return pick(1, 5000);
    default:
      return 65536;
  }
}

// Reads until a status other than GOOD.
void RandomRun::read_page() {
  const int fixed = read_size();
  const bool mixed = pick(0, 1) == 0;
  note(mixed ? std::string("read page, mixed sizes") : "read page, " + std::to_string(fixed) + "-byte reads");
  for (int reads = 0; reads < 200000 && !failed(); ++reads) {
    if (read_once(mixed ? read_size() : fixed) != SANE_STATUS_GOOD) return;
  }
  fail("no end of page after 200000 reads");
}

void RandomRun::check_parameters() {
  SANE_Parameters p{};
  if (sane_kelmora1_get_parameters(h_, &p) != SANE_STATUS_GOOD) {
    fail("get_parameters failed");
    return;
  }
  if (!page_open_ || cancel_seen_ || own_cancel_ || page_ == nullptr) return;
  const int mode = rec(h_)->job_mode;
  const bool onebit = mode == kModeBW || mode == kModeDiffusion;
  const int bpl = onebit ? (page_->width + 7) / 8 : (mode == kModeGray ? page_->width : 3 * page_->width);
  if (p.pixels_per_line != page_->width || p.lines != page_->height || p.bytes_per_line != bpl ||
      p.depth != (onebit ? 1 : 8))
    fail("parameters during page " + std::to_string(page_->pagenum) + ": " + std::to_string(p.pixels_per_line) + "x" +
         std::to_string(p.lines) + " bpl " + std::to_string(p.bytes_per_line) + " depth " + std::to_string(p.depth));
}

void RandomRun::timed(const char *what, std::chrono::steady_clock::time_point since) {
  // No call waits for pages that do not come once a cancel is on its way,
  // and no job here runs into its 10 s time limit: a call of 5 s is one the
  // cancels did not release.
  if (std::chrono::steady_clock::now() - since > 5s) fail(std::string(what) + " took more than 5 s");
}

// Without cancels from elsewhere: the whole batch, page by page in order
// with the mode changed between pages, ending as the script says.  With
// `stop_after` >= 0 this thread cancels after that many starts instead.
void RandomRun::exact_batch(int stop_after) {
  const std::vector<SANE_Status> want = sc_.batch();
  std::size_t k = 0;
  auto cancel_here = [this] {
    note("cancel");
    sane_kelmora1_cancel(h_);
    own_cancel_ = true;
    for (int i = pick(1, 3); i > 0; --i) read_once(read_size());
  };
  for (; k < want.size() && !failed(); ++k) {
    if (static_cast<int>(k) == stop_after) {
      cancel_here();
      return;
    }
    const SANE_Status st = start();
    if (st != want[k]) {
      fail(std::string("start ") + std::to_string(k + 1) + " of the batch: " + sane_strstatus(st) + ", expected " +
           sane_strstatus(want[k]));
      return;
    }
    if (st != SANE_STATUS_GOOD) break;
    check_parameters();
    if (static_cast<int>(k) + 1 == stop_after && pick(0, 1) == 0) {
      // Stop in the middle of the page.
      for (int i = pick(0, 3); i > 0 && !failed(); --i) read_once(read_size());
      continue;
    }
    read_page();
    if (page_open_) fail("the page did not end with EOF");
    // Another mode between two pages of the job: the next page keeps the
    // job's mode (nothing cancels here, so no start begins a new job).
    if (pick(0, 1) == 0) {
      const int mode = kModes[pick(0, 3)];
      const SANE_Status set = set_mode(h_, mode);
      note(std::string("mode ") + mode_label(mode) + " -> " + sane_strstatus(set));
      if (set != SANE_STATUS_GOOD) fail("mode refused between pages");
      mode_changed_ = mode != sc_.mode;
    }
  }
  if (stop_after >= 0) {
    cancel_here();  // the batch stopped on an error page before that start
    return;
  }
  // The batch's end (NO_DOCS, IO_ERROR, or INVAL with no page) ends the job.
  if (k + 1 == want.size() && scan_job_exists(rec(h_))) fail("the batch ended but the job was kept");
}

void RandomRun::frontend() {
  open();
  SANE_Handle other = nullptr;
  if (cancels_ == Cancels::None) {
    // Half the time a cancel somewhere in the batch, then the whole batch again: the
    // start after the cancel begins a fresh job from the first page.
    if (pick(0, 1) == 0) exact_batch(pick(0, static_cast<int>(sc_.batch().size()) - 1));
    if (!failed()) exact_batch();
  } else {
    const int ops = pick(5, 25);
    for (int i = 0; i < ops && !failed(); ++i) {
      const int r = pick(0, 99);
      if (r < 35) {
        // sane_start before the page's EOF is not a frontend's order (and
        // the backend says nothing of it); after a cancel it begins afresh.
        if (page_open_ && !cancel_seen_ && !own_cancel_)
          read_page();
        else
          start();
      } else if (r < 65) {
        read_page();
      } else if (r < 75) {
        read_once(read_size());
      } else if (r < 81) {
        // Another mode in the middle of a page: the rest of it keeps the
        // job's layout.
        if (!page_open_) continue;
        const int mode = kModes[pick(0, 3)];
        note(std::string("mode ") + mode_label(mode));
        if (set_mode(h_, mode) != SANE_STATUS_GOOD) fail("mode refused");
        mode_changed_ = mode != sc_.mode;
      } else if (r < 84) {
        const SANE_Int dpi = 100 * pick(1, 2);
        note("resolution " + std::to_string(dpi));
        if (set_dpi(h_, dpi) != SANE_STATUS_GOOD) fail("resolution refused");
      } else if (r < 88) {
        check_parameters();
      } else if (r < 92) {
        note("cancel");
        sane_kelmora1_cancel(h_);
        own_cancel_ = true;
      } else if (r < 96) {
        // A second handle while this one holds a job (also a cancelled
        // one not yet ended): refused.
        if (!scan_job_exists(rec(h_))) continue;
        if (other == nullptr) other = open_handle(sc_.mode);
        const SANE_Status st = sane_kelmora1_start(other);
        note(std::string("other start -> ") + sane_strstatus(st));
        if (st != SANE_STATUS_DEVICE_BUSY) {
          fail("a second handle started while the first held a job");
          sane_kelmora1_cancel(other);
          sane_kelmora1_close(other);
          other = nullptr;
        }
      } else {
        close();
        open();
      }
    }
  }
  if (other != nullptr) sane_kelmora1_close(other);
  // The canceller stops before the handle goes; signals it sent are handled.
  scanning_done_ = true;
  while (!canceller_done_) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 2000 && signals_handled.load() < signals_sent_.load(); ++i) std::this_thread::sleep_for(1ms);
  close();
  if (fakecore::outstanding() != 0)
    fail(std::to_string(fakecore::outstanding()) + " pages not handed back after sane_close");
  if (fakecore::bad_frees() != 0) fail("pages handed back twice or never handed over");
}

void RandomRun::canceller(pthread_t frontend_thread) {
  std::mt19937 rng(seed_ * 7919u + 1u);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  auto cancel_once = [&]() {
    if (pick(0, 1) == 0) {
      std::lock_guard<std::mutex> hold(target_lock);
      if (SANE_Handle h = open_target.load()) sane_kelmora1_cancel(h);
    } else {
      signals_sent_.fetch_add(1);
      pthread_kill(frontend_thread, SIGUSR1);
    }
  };
  if (cancels_ == Cancels::Few) {
    for (int n = pick(1, 3); n > 0 && !scanning_done_; --n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 150)));
      if (!scanning_done_) cancel_once();
    }
  } else if (cancels_ == Cancels::Steady) {
    const int period = pick(5, 40);
    while (!scanning_done_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(period));
      if (!scanning_done_) cancel_once();
    }
  }
  canceller_done_ = true;
}

std::string RandomRun::go() {
  sc_ = make_script(rng_);
  // A job that never ends by itself is always ended by a cancel.
  const int c = pick(0, 9);
  cancels_ = c < 3 && sc_.end ? Cancels::None : (c < 7 && sc_.end ? Cancels::Few : Cancels::Steady);
  fakecore::reset();
  fakecore::script(sc_.pages, sc_.end);
  fakecore::jitter(seed_, sc_.jitter);
  signals_handled = 0;

  std::ostringstream head;
  head << "seed " << seed_ << ": mode " << mode_label(sc_.mode) << ", " << (sc_.end ? "ends" : "never ends")
       << ", jitter " << sc_.jitter << "%, cancels "
       << (cancels_ == Cancels::None  ? "none"
           : cancels_ == Cancels::Few ? "few"
                                      : "steady")
       << ", pages:";
  for (const auto &p : sc_.pages)
    head << " [" << p.pagenum << " " << p.width << "x" << p.height << " bpl " << p.bytesPerLine << " result 0x"
         << std::hex << p.result << std::dec << (p.withData ? "" : " no data") << (p.skip ? " skip" : "") << "]";
  note(head.str());

  std::thread fe([this] { frontend(); });
  canceller(fe.native_handle());
  fe.join();
  if (failure_.empty()) return "";
  return failure_ + "\n" + log_.str();
}

unsigned env_number(const char *name, unsigned fallback) {
  const char *text = std::getenv(name);
  return text != nullptr && *text != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

// Blocks of runs, so that ctest spreads them over the cores.
class RandomJobs : public ::testing::TestWithParam<unsigned> {};

TEST_P(RandomJobs, StartReadCancelCloseKeepTheJobConsistent) {
  SignalHandler handler;
  // KELMORA_RANDOM_JOB_LOG=1: the backend's log on standard error.
  if (env_number("KELMORA_RANDOM_JOB_LOG", 0) != 0) nLogFile = 1;
  const unsigned runs = env_number("KELMORA_RANDOM_JOB_RUNS", 12);
  const unsigned only = env_number("KELMORA_RANDOM_JOB_SEED", 0);
  if (only != 0 && GetParam() != 0) GTEST_SKIP() << "replaying seed " << only << " in block 0";
  const unsigned first = only != 0 ? only : 1 + GetParam() * 1000;
  const unsigned count = only != 0 ? 1 : runs;
  for (unsigned seed = first; seed < first + count; ++seed) {
    const std::string failure = RandomRun(seed).go();
    if (!failure.empty()) {
      ADD_FAILURE() << "seed " << seed << " (replay: KELMORA_RANDOM_JOB_SEED=" << seed << "): " << failure;
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, RandomJobs, ::testing::Values(0u, 1u, 2u, 3u));

}  // namespace
