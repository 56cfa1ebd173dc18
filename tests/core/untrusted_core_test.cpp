// A scan core that misbehaves, through the entry points: page records
// whose rows do not fit their block, page numbers given twice, results
// without a page, and an abort that is ignored.  Whatever it does, the
// frontend gets a status, the log says what was wrong, every page the scan
// core delivered goes back to it exactly once and nothing is left over.
#include <gtest/gtest.h>
#include <sane/sane.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "backend/sane/kelmora1.h"
#include "backend/support/bugchk.h"
#include "fake_scancore.h"
#include "job_handle.h"
#include "scan_test_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// ReadImageData results as the scan core gives them (class 0x0C, cause in
// the low byte).
constexpr std::uint32_t kEndOfFeeder = 0x0C000090u;
constexpr std::uint32_t kJam = 0x0C000091u;
constexpr std::uint32_t kNoClass = 0x12u;
constexpr std::uint32_t kClassWithoutCause = 0x0C000000u;

fakecore::Page grey(std::int32_t pagenum, std::int32_t width, std::int32_t height) {
  return page_for_mode(kModeGray, pagenum, width, height);
}

// A page of the given size whose block holds `block` bytes.
fakecore::Page sized(std::int32_t pagenum, std::int32_t width, std::int32_t height, std::int32_t stride,
                     std::int64_t block, std::int32_t depth = 8) {
  fakecore::Page p;
  p.pagenum = pagenum;
  p.width = width;
  p.height = height;
  p.bytesPerLine = stride;
  p.depth = depth;
  p.blockSize = block;
  return p;
}

// A grey page that ReadImageData returns with `result`.
fakecore::Page grey_with_result(std::int32_t pagenum, std::uint32_t result) {
  fakecore::Page p = grey(pagenum, 16, 2);
  p.result = result;
  return p;
}

// ReadImageData returning `result` without a page number (and, unless
// `block`, without a block).
fakecore::Page no_page(std::uint32_t result, bool block = false) {
  fakecore::Page p = block ? grey(0, 16, 2) : fakecore::Page{};
  p.result = result;
  p.numbered = false;
  p.withData = block;
  return p;
}

std::string name_of(SANE_Status st) { return sane_strstatus(st); }

// The frontend of a feeder batch: sane_start, and after each GOOD the page
// read to its end, until a start fails.  The statuses in order, the last
// read's or start's included.
std::vector<std::string> run_batch(SANE_Handle h) {
  std::vector<std::string> seen;
  std::vector<SANE_Byte> buf(4096);
  for (int pages = 0; pages < 10; ++pages) {
    const SANE_Status started = sane_start(h);
    seen.push_back("start " + name_of(started));
    if (started != SANE_STATUS_GOOD) break;
    SANE_Status st;
    SANE_Int len = 0;
    while ((st = sane_read(h, buf.data(), static_cast<SANE_Int>(buf.size()), &len)) == SANE_STATUS_GOOD) {
    }
    seen.push_back("read " + name_of(st));
    if (st != SANE_STATUS_EOF) break;
  }
  return seen;
}

std::vector<std::int32_t> sorted(std::vector<std::int32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class UntrustedScanCore : public ScanJobTest {};

// Every page the scan core delivered went back once; none is left.
void expect_pages_back(const std::vector<std::int32_t> &pages) {
  EXPECT_EQ(fakecore::outstanding(), 0);
  EXPECT_EQ(fakecore::bad_frees(), 0);
  EXPECT_EQ(sorted(fakecore::freed()), pages);
}

// Records that do not describe their block, and results without a page:
// the batch a frontend sees, the log line that says why, and the pages that
// go back.
TEST_F(UntrustedScanCore, PageRecordsAndResultsThroughABatch) {
  struct Case {
    const char *name;
    int mode;
    std::vector<fakecore::Page> pages;
    std::vector<std::string> batch;
    std::string log;
    std::vector<std::int32_t> back;
  };
  const Case cases[] = {
      {"grey rows shorter than the width",
       kModeGray,
       {grey(1, 16, 2), sized(2, 100, 10, 50, 500)},
       {"start Success", "read End of file reached", "start Error during device I/O"},
       "page 2: 100 x 10, 100 bytes a row, needs 1000 bytes, the library gave 500",
       {1, 2}},
      {"grey page in a colour job",
       kModeColor,
       {sized(1, 40, 5, 40, 200)},
       {"start Error during device I/O"},
       "page 1: 40 x 5, 120 bytes a row, needs 600 bytes, the library gave 200",
       {1}},
      {"more rows than the block holds",
       kModeGray,
       {sized(1, 16, 100, 16, 160)},
       {"start Error during device I/O"},
       "page 1: 16 x 100, 16 bytes a row, needs 1600 bytes, the library gave 160",
       {1}},
      {"success with a zero-byte block",
       kModeGray,
       {sized(1, 16, 2, 16, 0)},
       {"start Error during device I/O"},
       "page 1: 16 x 2, 16 bytes a row, needs 32 bytes, the library gave 0",
       {1}},
      {"one-bit rows beyond the block",
       kModeBW,
       {sized(1, 64, 10, 8, 40, 1)},
       {"start Error during device I/O"},
       "page 1: 64 x 10, 8 bytes a row, needs 80 bytes, the library gave 40",
       {1}},
      {"one-bit row shorter than a line",
       kModeBW,
       {sized(1, 64, 10, 4, 40, 1)},
       {"start Error during device I/O"},
       "page 1: 64 x 10, 4 bytes a row, refused: a line needs 8",
       {1}},
      {"800 million pixels wide, grey",
       kModeGray,
       {sized(1, 800000000, 1, 0, 4096)},
       {"start Error during device I/O"},
       "page 1: 800000000 x 1, 800000000 bytes a row, needs 800000000 bytes, the library gave 4096",
       {1}},
      {"800 million pixels wide, colour",
       kModeColor,
       {sized(1, 800000000, 1, 0, 4096)},
       {"start Error during device I/O"},
       "page 1: 800000000 x 1, refused: more pixels than a page can count",
       {1}},
      {"a negative height",
       kModeGray,
       {grey(1, 16, 2), sized(2, 16, -2, 16, 64)},
       {"start Success", "read End of file reached", "start Error during device I/O"},
       "page 2: 16 x -2, refused: a negative size",
       {1, 2}},
      {"end of the feeder without a page, after page 1",
       kModeGray,
       {grey(1, 16, 2), no_page(kEndOfFeeder)},
       {"start Success", "read End of file reached", "start Document feeder out of documents"},
       "ReadImageData result c000090 without a page",
       {1}},
      {"end of the feeder without a page, at once",
       kModeGray,
       {no_page(kEndOfFeeder)},
       {"start Document feeder out of documents"},
       "ReadImageData result c000090 without a page",
       {}},
      {"a jam without a page",
       kModeGray,
       {grey(1, 16, 2), no_page(kJam)},
       {"start Success", "read End of file reached", "start Document feeder jammed"},
       "ReadImageData result c000091 without a page",
       {1}},
      {"a result without a class and without a page",
       kModeGray,
       {grey(1, 16, 2), no_page(kNoClass)},
       {"start Success", "read End of file reached", "start Error during device I/O"},
       "ReadImageData result 12 without a page",
       {1}},
      {"a page whose result has a class and no cause: delivered, then the job stops",
       kModeGray,
       {grey(1, 16, 2), grey_with_result(2, kClassWithoutCause)},
       {"start Success", "read End of file reached", "start Success", "read End of file reached",
        "start Error during device I/O"},
       "ReadImageData result c000000",
       {1, 2}},
      {"success without a page number",
       kModeGray,
       {grey(1, 16, 2), no_page(0, true)},
       {"start Success", "read End of file reached", "start Error during device I/O"},
       "ReadImageData succeeded without a page number",
       {1}},
      {"success with nothing written",
       kModeGray,
       {no_page(0)},
       {"start Error during device I/O"},
       "ReadImageData succeeded without a page number",
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakecore::reset();
    fakecore::script(c.pages);
    Handle h(c.mode);
    nLogFile = 1;
    testing::internal::CaptureStderr();
    const std::vector<std::string> batch = run_batch(h);
    h.close();
    const std::string log = testing::internal::GetCapturedStderr();
    nLogFile = 0;
    EXPECT_EQ(batch, c.batch);
    EXPECT_NE(log.find(c.log), std::string::npos) << "no \"" << c.log << "\" in:\n" << log;
    expect_pages_back(c.back);
    EXPECT_EQ(fakecore::aborts(), 1) << "the job stops as any job without its end";
  }
}

// Scan statuses other than XFERREADY and ALLEND, known or not, before the
// first page: the job thread polls on through them, and the batch is the same.
TEST_F(UntrustedScanCore, OtherScanStatusesAreWaitedThrough) {
  const std::vector<std::int32_t> statuses = {scancore::WAITINGNEXTPAGE, scancore::STANDBY,
                                              scancore::WAITINGDOCUMENTINSERTION, 77, -1};
  fakecore::script({grey(1, 16, 2), grey(2, 16, 2)});
  fakecore::statuses_first(statuses);
  Handle h(kModeGray);
  nLogFile = 1;
  testing::internal::CaptureStderr();
  const std::vector<std::string> batch = run_batch(h);
  h.close();
  const std::string log = testing::internal::GetCapturedStderr();
  nLogFile = 0;
  EXPECT_EQ(batch, (std::vector<std::string>{"start Success", "read End of file reached", "start Success",
                                             "read End of file reached", "start Document feeder out of documents"}));
  for (const char *name : {"STANDBY", "WAITINGNEXTPAGE", "WAITINGDOCUMENTINSERTION", "UNKNOWN"})
    EXPECT_NE(log.find(std::string("GetScanStatus() ") + name), std::string::npos) << name << " not logged";
  expect_pages_back({1, 2});
  EXPECT_EQ(fakecore::aborts(), 0);
}

// A page number given again while the job still holds the page: the scan
// core may have reused the first page's block, so nothing of either page is
// read again; the number goes back once.  The same for a negative number.
TEST_F(UntrustedScanCore, PageNumberGivenAgainWhileHeld) {
  const std::vector<std::int32_t> orders[] = {{1, 2, 1}, {-3, -3}};
  for (const auto &numbers : orders) {
    SCOPED_TRACE(numbers.size());
    fakecore::reset();
    std::vector<fakecore::Page> pages;
    for (std::int32_t n : numbers) pages.push_back(grey(n, 16, 2));
    fakecore::script(pages);
    Handle h(kModeGray);
    nLogFile = 1;
    testing::internal::CaptureStderr();
    ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
    // The job thread hands over every page before the frontend reads.
    EXPECT_TRUE(wait_for([&] { return h.s()->job_state.load() != JobState::Running; }, 5000ms));
    SANE_Byte buf[64];
    SANE_Int len = 7;
    EXPECT_EQ(sane_read(h, buf, sizeof buf, &len), SANE_STATUS_IO_ERROR);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(sane_start(h), SANE_STATUS_IO_ERROR);
    EXPECT_FALSE(scan_job_exists(h.s()));
    h.close();
    const std::string log = testing::internal::GetCapturedStderr();
    nLogFile = 0;
    expect_in_order(log, {"page number " + std::to_string(numbers.back()) + " given again while the job holds it",
                          "my_sane_read: the scan core broke the job's page numbering; SANE_STATUS_IO_ERROR",
                          "my_sane_start: the scan core broke the job's page numbering; SANE_STATUS_IO_ERROR"});
    std::vector<std::int32_t> once = sorted(numbers);
    once.erase(std::unique(once.begin(), once.end()), once.end());
    expect_pages_back(once);
  }
}

// A scan core that ignores AbortScanning and reports a page ready for ever:
// the cancel's wind-down ends after one page time limit (10 s at 100 dpi),
// every page that arrived meanwhile goes back, and sane_close returns.
TEST_F(UntrustedScanCore, IgnoredAbortEndsWithinThePageTimeLimit) {
  fakecore::script({grey(1, 16, 2), grey(2, 16, 2)});
  fakecore::ignore_abort(true);
  Handle h(kModeGray, 100);
  nLogFile = 1;
  testing::internal::CaptureStderr();
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  sane_cancel(h);
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    h.close();
    closed = true;
  });
  // Generous: only a close that never returns fails here.
  const bool returned = wait_for([&] { return closed.load(); }, 60000ms);
  if (!returned) fakecore::ignore_abort(false);  // let it go rather than hang
  closer.join();
  const std::string log = testing::internal::GetCapturedStderr();
  nLogFile = 0;
  EXPECT_TRUE(returned) << "sane_close still waiting a minute after the cancel";
  EXPECT_NE(log.find("scan job wind-down: no ALLEND within 10 s of AbortScanning; the job ends without it"),
            std::string::npos)
      << log;
  EXPECT_EQ(fakecore::outstanding(), 0);
  EXPECT_EQ(fakecore::bad_frees(), 0);
  EXPECT_GT(fakecore::pages_read(), 2) << "the scan core went on delivering after the abort";
}

}  // namespace
