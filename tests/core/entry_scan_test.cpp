// The entry points around real scan jobs on the scriptable scan core: the
// read counter and its log lines, where a cancel's log lines and the end of
// its job come, a failed start, a cancel of a call blocked waiting for a
// page (from another thread and from a signal handler), the job's frame
// while the options change, one job on the scan core at a time, the time
// limit, sane_close ending a job that still runs, and the job thread's
// signal mask.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sane/sane.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "backend/device/device.h"
#include "backend/options/option.h"
#include "backend/sane/kelmora1.h"
#include "backend/support/bugchk.h"
#include "fake_scancore.h"
#include "job_handle.h"
#include "scan_test_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Reads the current page through sane_read with `chunk`-byte buffers up to
// its EOF; fails the test on any other status.
std::vector<std::uint8_t> read_all(SANE_Handle h, int chunk = 4096) {
  std::vector<std::uint8_t> out;
  std::vector<SANE_Byte> buf(static_cast<std::size_t>(chunk));
  for (;;) {
    SANE_Int len = -1;
    const SANE_Status st = sane_read(h, buf.data(), chunk, &len);
    if (st == SANE_STATUS_EOF) {
      EXPECT_EQ(len, 0);
      return out;
    }
    if (st != SANE_STATUS_GOOD) {
      ADD_FAILURE() << "sane_read returned " << sane_strstatus(st);
      return out;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + len);
  }
}

class EntryPointsWithJob : public ScanJobTest {
 protected:
  // Reads with one-line buffers until a status other than GOOD; returns it
  // and counts the successful reads.
  static SANE_Status read_lines(SANE_Handle h, int line_bytes, int *good) {
    std::vector<SANE_Byte> buf(static_cast<std::size_t>(line_bytes));
    for (;;) {
      SANE_Int len = 0;
      const SANE_Status st = sane_read(h, buf.data(), line_bytes, &len);
      if (st != SANE_STATUS_GOOD) return st;
      ++*good;
    }
  }
};

TEST_F(EntryPointsWithJob, ARunOfReadsIsLoggedOnceAsACount) {
  Handle h(kModeGray);
  fakecore::script({page_for_mode(kModeGray, 1, 8, 500)});
  nLogFile = 1;
  testing::internal::CaptureStderr();
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(scan_job_exists(h.s()));
  EXPECT_EQ(h.s()->read_count, 0);

  int good = 0;
  testing::internal::CaptureStderr();
  const SANE_Status end = read_lines(h, 8, &good);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(end, SANE_STATUS_EOF);
  EXPECT_EQ(good, 500);
  EXPECT_EQ(count_of(err, "kelmora1("), 2) << "no line per successful read:\n" << err;
  EXPECT_EQ(count_of(err, "):sane_read(1)  x 500 \n\n"), 1) << err;
  EXPECT_LT(err.find("sane_read(1)"), err.find("<<< sane_read  >>>"));
  EXPECT_NE(err.find("):<<< sane_read  >>>  return 5\n"), std::string::npos) << err;
  EXPECT_EQ(h.s()->read_count, 0);

  // The batch ends at the next sane_start, which ends the job.
  testing::internal::CaptureStderr();
  EXPECT_EQ(sane_start(h), SANE_STATUS_NO_DOCS);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("):<<< sane_start End 7 >>> \n"), std::string::npos) << err;
  EXPECT_FALSE(scan_job_exists(h.s()));
  EXPECT_EQ(h.s()->job_state.load(), JobState::Idle);
  EXPECT_EQ(fakecore::outstanding(), 0);
  h.close();
}

// sane_cancel writes nothing and ends nothing (it may run in a signal
// handler).  The cancel's log lines, with the run of reads before it, and
// the end of its job come at the handle's next sane_start or sane_close; a
// sane_start then goes on to begin a new job.
TEST_F(EntryPointsWithJob, CancelIsLoggedAndEndedAtTheNextStartOrClose) {
  struct Case {
    const char *name;
    bool next_is_start;
    int reads;
  };
  const Case cases[] = {{"start, no read before", true, 0},
                        {"start, three reads before", true, 3},
                        {"close, no read before", false, 0},
                        {"close, three reads before", false, 3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    reset_checker_and_log();
    fakecore::reset();
    const fakecore::Page page = page_for_mode(kModeGray, 1, 8, 10);
    fakecore::script({page});
    auto h = std::make_unique<Handle>(kModeGray);
    nLogFile = 1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(sane_start(*h), SANE_STATUS_GOOD);
    SANE_Byte line[8];
    for (int i = 0; i < c.reads; ++i) {
      SANE_Int len = 0;
      ASSERT_EQ(sane_read(*h, line, sizeof line, &len), SANE_STATUS_GOOD);
    }
    testing::internal::GetCapturedStderr();

    testing::internal::CaptureStderr();
    sane_cancel(*h);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "kelmora1("), 0) << err;
    EXPECT_EQ(err.find("cancel"), std::string::npos) << err;
    EXPECT_EQ(h->s()->job_state.load(), JobState::Cancelling);
    EXPECT_TRUE(scan_job_exists(h->s())) << "the job ends at the next call";
    EXPECT_EQ(h->s()->read_count, c.reads);

    const std::string run = std::to_string(c.reads);
    std::vector<std::string> lines = {
        c.next_is_start ? "):<<< sane_start start >>> \n" : "):<<< sane_close start >>> \n",
        "):sane_read  x " + run + " SUCCESS\n"};
    if (c.reads != 0) lines.push_back("):sane_read(2)  x " + run + " \n");
    lines.insert(lines.end(), {"):sane_cancel start\n", "):my_sane_cancel(SANE_Handle handle)\n", "):sane_cancel end\n",
                               c.next_is_start ? "):<<< sane_start End 0 >>> \n" : "):<<< sane_close end >>> \n"});
    testing::internal::CaptureStderr();
    if (c.next_is_start) {
      EXPECT_EQ(sane_start(*h), SANE_STATUS_GOOD) << "a new job begins";
    } else {
      h->close();
    }
    err = testing::internal::GetCapturedStderr();
    expect_in_order(err, lines);
    EXPECT_EQ(count_of(err, "sane_read  x "), 1) << err;
    EXPECT_EQ(fakecore::freed(), (std::vector<std::int32_t>{1})) << "the cancelled job's page went back";
    if (c.next_is_start) {
      EXPECT_EQ(h->s()->read_count, 0);
      EXPECT_EQ(fakecore::starts(), 2);
      EXPECT_EQ(read_all(*h, 8), expected_page(kModeGray, page));
      EXPECT_EQ(sane_start(*h), SANE_STATUS_NO_DOCS);
      h->close();
    }
    nLogFile = 0;  // no job thread runs any more
    EXPECT_EQ(fakecore::outstanding(), 0);
    EXPECT_EQ(fakecore::bad_frees(), 0);
  }
}

// StartScanning fails: sane_start reports it, the handle is Idle with no
// job, and the next sane_start tries a new job that works.
TEST_F(EntryPointsWithJob, FailedStartLeavesTheHandleIdleAndTheNextStartTriesAgain) {
  Handle h(kModeColorFast);
  const fakecore::Page page = page_for_mode(kModeColorFast, 1, 4, 4);
  fakecore::script({page});
  fakecore::fail_start(0x1234, 1);
  h.s()->read_count = 9;
  EXPECT_EQ(sane_start(h), SANE_STATUS_INVAL);
  EXPECT_EQ(h.s()->job_state.load(), JobState::Idle);
  EXPECT_FALSE(scan_job_exists(h.s()));
  EXPECT_EQ(h.s()->pScanParam, nullptr);
  EXPECT_EQ(h.s()->read_count, 0);
  EXPECT_EQ(fakecore::starts(), 1);
  SANE_Byte buf[16];
  SANE_Int len = 7;
  EXPECT_EQ(sane_read(h, buf, sizeof buf, &len), SANE_STATUS_INVAL) << "no page to read";
  EXPECT_EQ(len, 0);

  // Another handle may take the scan core: the failed start gave it back.
  {
    Handle other(kModeColorFast);
    EXPECT_EQ(sane_start(other), SANE_STATUS_GOOD);
  }
  EXPECT_EQ(fakecore::starts(), 2);

  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  EXPECT_EQ(fakecore::starts(), 3);
  EXPECT_EQ(read_all(h), expected_page(kModeColorFast, page));
  EXPECT_EQ(sane_start(h), SANE_STATUS_NO_DOCS);
  h.close();
  EXPECT_EQ(fakecore::outstanding(), 0);
  EXPECT_EQ(fakecore::bad_frees(), 0);
}

// sane_cancel from the signal handler (scanimage's SIGINT handler calls it
// on the thread that is blocked in sane_start or sane_read).
std::atomic<SANE_Handle> signal_target{nullptr};
extern "C" void cancel_from_signal_handler(int) { sane_cancel(signal_target.load()); }

// A frontend call blocked waiting for a page (sane_start for page 1,
// sane_read's end of page for page 2) returns CANCELLED soon after a cancel
// from another thread or from a signal handler on the blocked thread, also
// while the scan core keeps the job thread waiting in one of its calls; the
// job thread aborts the scan core's job once, and after sane_close every
// page the scan core handed over is back.
TEST_F(EntryPointsWithJob, CancelReleasesACallBlockedWaitingForAPage) {
  enum class Where { StartForPage1, StartForPage2 };
  enum class From { OtherThread, SignalHandler };
  struct Case {
    const char *name;
    Where where;
    From from;
    bool core_busy;  // the job thread is held inside GetScanStatus meanwhile
  };
  const Case cases[] = {
      {"sane_start, other thread", Where::StartForPage1, From::OtherThread, false},
      {"sane_start, signal handler", Where::StartForPage1, From::SignalHandler, false},
      {"sane_start for page 2, other thread", Where::StartForPage2, From::OtherThread, false},
      {"sane_start for page 2, signal handler", Where::StartForPage2, From::SignalHandler, false},
      {"sane_start, other thread, scan core busy", Where::StartForPage1, From::OtherThread, true},
      {"sane_start for page 2, signal handler, scan core busy", Where::StartForPage2, From::SignalHandler, true}};
  struct sigaction action = {};
  struct sigaction before = {};
  action.sa_handler = cancel_from_signal_handler;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &before), 0);

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakecore::reset();
    std::vector<fakecore::Page> pages;
    for (int n = 1; n <= 3; ++n) pages.push_back(page_for_mode(kModeGray, n, 8, 4));
    fakecore::script(pages);
    fakecore::allow(c.where == Where::StartForPage1 ? 0 : 1);
    Handle h(kModeGray);
    signal_target = h;

    constexpr int kPending = -1;
    std::atomic<int> result{kPending};
    std::atomic<bool> waiting{false};
    std::thread frontend([&] {
      if (c.where == Where::StartForPage1) {
        waiting = true;
        result = sane_start(h);
        return;
      }
      if (sane_start(h) != SANE_STATUS_GOOD) {
        result = -2;
        return;
      }
      SANE_Byte line[8];
      SANE_Int len = 0;
      for (int i = 0; i < 4; ++i) {
        if (sane_read(h, line, sizeof line, &len) != SANE_STATUS_GOOD || len != 8) {
          result = -3;
          return;
        }
      }
      // Page 1 is complete at once; the start of page 2 waits for it.
      if (sane_read(h, line, sizeof line, &len) != SANE_STATUS_EOF) {
        result = -4;
        return;
      }
      waiting = true;
      result = sane_start(h);
    });
    EXPECT_TRUE(wait_for([&] { return waiting.load() || result.load() != kPending; }, 2000ms));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(result.load(), kPending) << "the call waits for its page";
    if (c.core_busy) {
      fakecore::hold_status(true);
      EXPECT_TRUE(wait_for([] { return fakecore::held_status_calls() > 0; }, 2000ms));
    }

    if (c.from == From::OtherThread) {
      std::thread([&] { sane_cancel(h); }).join();
    } else {
      EXPECT_EQ(pthread_kill(frontend.native_handle(), SIGUSR1), 0);
    }
    // Generous: only a call that stays blocked fails here.
    const bool returned = wait_for([&] { return result.load() != kPending; }, 2000ms);
    EXPECT_TRUE(returned) << "still blocked 2 s after the cancel";
    if (c.core_busy) fakecore::hold_status(false);
    if (!returned) fakecore::allow(-1);  // let it go rather than hang
    frontend.join();
    EXPECT_EQ(result.load(), SANE_STATUS_CANCELLED);

    SANE_Byte b[8];
    SANE_Int len = 5;
    EXPECT_EQ(sane_read(h, b, sizeof b, &len), SANE_STATUS_CANCELLED);
    EXPECT_EQ(len, 0);
    h.close();
    EXPECT_EQ(fakecore::aborts(), 1);
    EXPECT_EQ(fakecore::aborts_that_ended_a_job(), 1);
    EXPECT_EQ(fakecore::outstanding(), 0);
    EXPECT_EQ(fakecore::bad_frees(), 0);
    EXPECT_EQ(fakecore::freed(),
              c.where == Where::StartForPage2 ? std::vector<std::int32_t>{1} : std::vector<std::int32_t>{});
  }
  signal_target = nullptr;
  sigaction(SIGUSR1, &before, nullptr);
}

// The mode changes between two pages of one job: page 2 comes byte for
// byte in the job's grey layout and the parameters during the job describe
// grey; the next job is scanned in colour.
TEST_F(EntryPointsWithJob, ModeChangedBetweenPagesKeepsTheJobsFrame) {
  Handle h(kModeGray);
  const fakecore::Page grey1 = page_for_mode(kModeGray, 1, 40, 5);
  const fakecore::Page grey2 = page_for_mode(kModeGray, 2, 40, 5);
  fakecore::script({grey1, grey2});
  auto expect_grey_frame = [&](const char *when) {
    SCOPED_TRACE(when);
    SANE_Parameters p{};
    ASSERT_EQ(sane_get_parameters(h, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.format, SANE_FRAME_GRAY);
    EXPECT_EQ(p.depth, 8);
    EXPECT_EQ(p.bytes_per_line, p.pixels_per_line);
  };

  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  expect_grey_frame("page 1");
  EXPECT_EQ(read_all(h), expected_page(kModeGray, grey1));
  SANE_Int info = 0;
  char colour[64] = "24bit Color[Fast]";
  ASSERT_EQ(sane_control_option(h, optMode, SANE_ACTION_SET_VALUE, colour, &info), SANE_STATUS_GOOD);
  expect_grey_frame("between the pages");
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  expect_grey_frame("page 2");
  SANE_Parameters p{};
  ASSERT_EQ(sane_get_parameters(h, &p), SANE_STATUS_GOOD);
  EXPECT_EQ(p.pixels_per_line, 40);
  EXPECT_EQ(p.lines, 5);
  EXPECT_EQ(read_all(h), expected_page(kModeGray, grey2));
  EXPECT_EQ(sane_start(h), SANE_STATUS_NO_DOCS);

  const fakecore::Page rgb = page_for_mode(kModeColorFast, 1, 40, 5);
  fakecore::script({rgb});
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  ASSERT_EQ(sane_get_parameters(h, &p), SANE_STATUS_GOOD);
  EXPECT_EQ(p.format, SANE_FRAME_RGB);
  EXPECT_EQ(p.bytes_per_line, 120);
  EXPECT_EQ(read_all(h), expected_page(kModeColorFast, rgb));
  EXPECT_EQ(sane_start(h), SANE_STATUS_NO_DOCS);
  h.close();
  EXPECT_EQ(fakecore::outstanding(), 0);
}

// During a scan the parameters describe the page being read, for every
// scan mode and page widths that are and are not multiples of 8: every
// sane_read into a buffer of bytes_per_line bytes returns exactly one line of
// that length, `lines` times, and the lines are the page's.
TEST_F(EntryPointsWithJob, ParametersDuringAScanDescribeEveryLineRead) {
  struct Mode {
    const char *name;
    int mode;
    SANE_Frame format;
    SANE_Int depth;
  };
  const Mode modes[] = {
      {"colour", kModeColorFast, SANE_FRAME_RGB, 8},
      {"grey", kModeGray, SANE_FRAME_GRAY, 8},
      {"black & white", kModeBW, SANE_FRAME_GRAY, 1},
      {"error diffusion", kModeDiffusion, SANE_FRAME_GRAY, 1},
  };
  struct Width {
    std::int32_t pixels, lines;
    SANE_Int onebit_bytes;  // of a one-bit line, whose last byte may be part-used
    std::int32_t pad;       // bytes the scan core adds after a one-bit row
  };
  const Width widths[] = {
      {1, 2, 1, 0},  {7, 3, 1, 0},  {8, 3, 1, 0},    {9, 3, 2, 0},    {13, 3, 2, 2},     {33, 3, 5, 0},
      {61, 4, 8, 0}, {64, 3, 8, 0}, {100, 3, 13, 0}, {101, 3, 13, 0}, {2551, 3, 319, 0}, {2551, 2, 319, 1},
  };
  for (const Mode &m : modes) {
    for (const Width &w : widths) {
      const bool onebit = m.depth == 1;
      if (w.pad != 0 && !onebit) continue;  // only one-bit rows come padded
      SCOPED_TRACE(std::string(m.name) + ", width " + std::to_string(w.pixels) + ", pad " + std::to_string(w.pad));
      const SANE_Int bytes_per_line = onebit ? w.onebit_bytes : w.pixels * (m.format == SANE_FRAME_RGB ? 3 : 1);
      fakecore::reset();
      const fakecore::Page page = page_for_mode(m.mode, 1, w.pixels, w.lines, w.pad);
      fakecore::script({page});
      Handle h(m.mode);
      ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
      SANE_Parameters p{};
      ASSERT_EQ(sane_get_parameters(h, &p), SANE_STATUS_GOOD);
      EXPECT_EQ(p.format, m.format);
      EXPECT_EQ(p.depth, m.depth);
      EXPECT_EQ(p.pixels_per_line, w.pixels);
      EXPECT_EQ(p.lines, w.lines);
      ASSERT_EQ(p.bytes_per_line, bytes_per_line);

      std::vector<std::uint8_t> got;
      std::vector<SANE_Byte> line(static_cast<std::size_t>(p.bytes_per_line));
      int reads = 0;
      SANE_Status st;
      SANE_Int len = 0;
      while ((st = sane_read(h, line.data(), p.bytes_per_line, &len)) == SANE_STATUS_GOOD) {
        EXPECT_EQ(len, p.bytes_per_line) << "read " << reads;
        got.insert(got.end(), line.begin(), line.begin() + len);
        ++reads;
      }
      EXPECT_EQ(st, SANE_STATUS_EOF);
      EXPECT_EQ(reads, p.lines);
      EXPECT_EQ(got, expected_page(m.mode, page));
      EXPECT_EQ(sane_start(h), SANE_STATUS_NO_DOCS);
    }
  }
}

// The scan core runs one job at a time: while one handle's job holds pages,
// another handle's sane_start is refused with DEVICE_BUSY; once that job
// ends (the batch's NO_DOCS, or sane_close), the other handle can start.
TEST_F(EntryPointsWithJob, OneJobOnTheScanCoreAtATime) {
  enum class End { BatchEnd, Close };
  for (End end : {End::BatchEnd, End::Close}) {
    SCOPED_TRACE(end == End::BatchEnd ? "A's batch ends" : "A is closed");
    fakecore::reset();
    const fakecore::Page page = page_for_mode(kModeGray, 1, 16, 2);
    fakecore::script({page});
    auto a = std::make_unique<Handle>(kModeGray);
    Handle b(kModeGray);
    ASSERT_EQ(sane_start(*a), SANE_STATUS_GOOD);
    EXPECT_EQ(sane_start(b), SANE_STATUS_DEVICE_BUSY);
    EXPECT_FALSE(scan_job_exists(b.s()));
    EXPECT_EQ(b.s()->job_state.load(), JobState::Idle);
    EXPECT_EQ(read_all(*a), expected_page(kModeGray, page));
    EXPECT_EQ(sane_start(b), SANE_STATUS_DEVICE_BUSY) << "A read its last page but its job is not over";
    EXPECT_EQ(fakecore::starts(), 1);

    if (end == End::BatchEnd) {
      EXPECT_EQ(sane_start(*a), SANE_STATUS_NO_DOCS);
    } else {
      a->close();
    }
    ASSERT_EQ(sane_start(b), SANE_STATUS_GOOD);
    EXPECT_EQ(fakecore::starts(), 2);
    EXPECT_EQ(read_all(b), expected_page(kModeGray, page)) << "B's job numbers its pages from 1";
    if (end == End::BatchEnd) {
      EXPECT_EQ(sane_start(*a), SANE_STATUS_DEVICE_BUSY) << "now A waits for B";
    }
    EXPECT_EQ(sane_start(b), SANE_STATUS_NO_DOCS);
    a.reset();
    b.close();
    EXPECT_EQ(fakecore::outstanding(), 0);
    EXPECT_EQ(fakecore::bad_frees(), 0);
  }
}

// A scan core that falls silent after page 1 (200 dpi: a 10 s limit per
// page): page 1's EOF comes once the job thread gives up, the next
// sane_start reports an I/O error and ends the job, the scan core's job was
// aborted, and the sane_start after that begins a fresh job that works.
TEST_F(EntryPointsWithJob, TimeLimitEndsASilentJobAndTheNextStartBeginsAfresh) {
  Handle h(kModeGray, 200);
  const fakecore::Page page = page_for_mode(kModeGray, 1, 16, 2);
  fakecore::script({page}, false);
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  EXPECT_EQ(fakecore::last_param().resolutionX, 200);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(h), expected_page(kModeGray, page));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << "generous: only a hang fails";
  EXPECT_EQ(sane_start(h), SANE_STATUS_IO_ERROR);
  EXPECT_FALSE(scan_job_exists(h.s()));
  EXPECT_EQ(h.s()->job_state.load(), JobState::Idle);
  EXPECT_EQ(fakecore::aborts(), 1);
  EXPECT_EQ(fakecore::aborts_that_ended_a_job(), 1);
  EXPECT_EQ(fakecore::outstanding(), 0);

  fakecore::script({page});
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  EXPECT_EQ(fakecore::starts(), 2);
  EXPECT_EQ(read_all(h), expected_page(kModeGray, page));
  EXPECT_EQ(sane_start(h), SANE_STATUS_NO_DOCS);
  h.close();
  EXPECT_EQ(fakecore::outstanding(), 0);
  EXPECT_EQ(fakecore::bad_frees(), 0);
}

// A five-page job, closed after the first line while the scan core still
// has pages to give: sane_close ends the job first (its log lines come
// between sane_close's own), and nothing of the record or the job is left.
TEST_F(EntryPointsWithJob, CloseEndsARunningJobFirst) {
  memchk = 2;
  malloc_tbl = static_cast<MallocTableEntry *>(std::calloc(kMallocTableSize, sizeof(MallocTableEntry)));
  std::vector<fakecore::Page> pages;
  for (int p = 1; p <= 5; ++p) pages.push_back(page_for_mode(kModeGray, p, 8, 4));
  fakecore::script(pages);
  fakecore::allow(2);

  SANE_Handle s = open_record(kModeGray, 300);
  nLogFile = 1;
  testing::internal::CaptureStderr();
  ASSERT_EQ(sane_start(s), SANE_STATUS_GOOD);
  SANE_Byte line[8];
  SANE_Int len = 0;
  ASSERT_EQ(sane_read(s, line, sizeof line, &len), SANE_STATUS_GOOD);
  testing::internal::GetCapturedStderr();

  testing::internal::CaptureStderr();
  sane_close(s);
  const std::string err = testing::internal::GetCapturedStderr();
  expect_in_order(
      err, {"):<<< sane_close start >>> ", "):sane_cancel start", "):sane_cancel end", "):<<< sane_close end >>> "});
  EXPECT_EQ(fakecore::aborts(), 1);
  EXPECT_EQ(fakecore::outstanding(), 0);
  EXPECT_EQ(fakecore::bad_frees(), 0);
  EXPECT_EQ(nMallocCnt, nFreeCnt) << "record, capability record, name, options, queue and parameters are gone";
  EXPECT_EQ(malloc_tbl_count, 0);
}

// The signals blocked on thread `tid` (bit n-1 for signal n), from the
// kernel's SigBlk line; the test fails when it cannot be read.
std::uint64_t blocked_signals(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  ADD_FAILURE() << "no SigBlk for thread " << tid;
  return 0;
}

// The names of the signals in `set` (bit n-1 for signal n).
std::string signal_names(std::uint64_t set) {
  std::string names;
  for (int sig = 1; sig <= 64; ++sig) {
    if (((set >> (sig - 1)) & 1) == 0) continue;
    const char *name = sigabbrev_np(sig);
    names += " " + (name != nullptr ? std::string(name) : std::to_string(sig));
  }
  return names;
}

// The job thread takes no signal sent to the process: a frontend's handler
// (scanimage's SIGINT handler calls sane_cancel) must run on the frontend's
// thread.  Run on the job thread, the cancel that follows would have that
// thread wait for its own end.  The frontend here blocks nothing, so a job
// thread that merely inherited its mask would block nothing either; every
// thread that came with the job must block every signal a thread can block
// (a sanitizer's helper thread, started at the process's first thread
// creation, blocks them too), and the frontend's own mask is as it was.
TEST_F(EntryPointsWithJob, JobThreadBlocksEverySignalAndTheFrontendKeepsItsMask) {
#ifdef KELMORA_TESTS_EMULATED
  // Under a user-mode emulator the kernel's SigBlk is the emulator's own
  // (it keeps SIGSEGV, SIGBUS and its host signals open for itself), not
  // the mask the program set.
  GTEST_SKIP() << "the emulator answers /proc with its own signal masks";
#endif
  std::uint64_t every = 0;
  for (int sig = 1; sig < 32; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) every |= std::uint64_t{1} << (sig - 1);
  }
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) every |= std::uint64_t{1} << (sig - 1);

  sigset_t none;
  sigset_t frontend_mask;
  sigemptyset(&none);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &none, &frontend_mask), 0);
  // Page 2 is held back: the job thread waits for it until the handle closes.
  fakecore::script({page_for_mode(kModeGray, 1, 8, 2), page_for_mode(kModeGray, 2, 8, 2)});
  fakecore::allow(1);
  Handle h(kModeGray);
  const std::set<pid_t> before = task_ids();
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  int added = 0;
  for (pid_t tid : task_ids()) {
    if (before.count(tid) != 0) continue;
    ++added;
    EXPECT_EQ(signal_names(every & ~blocked_signals(tid)), "") << "signals not blocked on thread " << tid;
  }
  EXPECT_GT(added, 0) << "no thread came with the job";
  EXPECT_EQ(signal_names(blocked_signals(gettid())), "") << "sane_start changed the frontend's own mask";
  h.close();
  EXPECT_EQ(fakecore::outstanding(), 0);
  pthread_sigmask(SIG_SETMASK, &frontend_mask, nullptr);
}

}  // namespace
