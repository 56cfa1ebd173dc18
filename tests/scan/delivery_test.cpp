// The job thread, sane_start / sane_read / sane_cancel against the scripted
// scan core: page contents, line sizes, error pages, the end of a batch,
// cancel, page numbers, and the time limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "scan_test_support.h"

namespace {

void expect_all_pages_back(const std::vector<std::int32_t> &pages) {
  EXPECT_EQ(fakecore::outstanding(), 0);
  EXPECT_EQ(fakecore::bad_frees(), 0);
  auto freed = fakecore::freed();
  std::sort(freed.begin(), freed.end());
  EXPECT_EQ(freed, pages);
}

// After a cancel or close: every page the scan core handed over (the first
// pages_read() of `script_order`) went back once; those it had not handed
// over when its job was aborted it dropped itself.
void expect_handed_over_pages_back(const std::vector<std::int32_t> &script_order) {
  const std::size_t n = std::min(static_cast<std::size_t>(fakecore::pages_read()), script_order.size());
  std::vector<std::int32_t> handed(script_order.begin(), script_order.begin() + static_cast<std::ptrdiff_t>(n));
  std::sort(handed.begin(), handed.end());
  expect_all_pages_back(handed);
}

struct ModeCase {
  const char *name;
  int mode;
  std::int32_t width, height, pad;
};

class EveryMode : public ::testing::TestWithParam<ModeCase> {};

// A three-sheet batch: every page arrives whole and in order, the last
// page's EOF is followed by NO_DOCS from sane_start, which ends the job, and
// every page goes back to the scan core once.
TEST_P(EveryMode, ThreePageBatchDeliversTheScanCorePattern) {
  const ModeCase c = GetParam();
  fakecore::reset();
  std::vector<fakecore::Page> pages;
  for (int n = 1; n <= 3; ++n) pages.push_back(page_for_mode(c.mode, n, c.width, c.height, c.pad));
  fakecore::script(pages);
  TestScanner t(c.mode);
  t.start_job();
  for (const auto &p : pages) {
    ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
    ASSERT_NE(t.s->cur_page, nullptr);
    EXPECT_EQ(t.s->cur_page->pagenum, p.pagenum);
    const auto got = read_page(t.s, 4096);
    EXPECT_EQ(got, expected_page(c.mode, p)) << "page " << p.pagenum;
  }
  EXPECT_EQ(my_sane_start(t.s), SANE_STATUS_NO_DOCS);
  // The job is over: thread joined, queue and parameters gone, state Idle.
  EXPECT_FALSE(scan_job_exists(t.s));
  EXPECT_EQ(t.s->pScanParam, nullptr);
  EXPECT_EQ(t.s->job_state.load(), JobState::Idle);
  EXPECT_EQ(fakecore::aborts(), 0) << "the scan core ended the job itself";
  expect_all_pages_back({1, 2, 3});
  // A cancel now finds no job; reads report the cancel.
  t.cancel();
  SANE_Byte buf[64];
  SANE_Int len = -1;
  EXPECT_EQ(my_sane_read(t.s, buf, sizeof buf, &len), SANE_STATUS_CANCELLED);
  EXPECT_EQ(len, 0);
}

// Buffers smaller than a line (saned reads into whatever is left of its
// ring buffer): the line comes in parts and the page is the same.
TEST_P(EveryMode, BuffersSmallerThanALineDeliverTheSamePage) {
  const ModeCase c = GetParam();
  for (int max_len : {1, 2, 7, 13, 31}) {
    SCOPED_TRACE(max_len);
    fakecore::reset();
    std::vector<fakecore::Page> pages;
    for (int n = 1; n <= 2; ++n) pages.push_back(page_for_mode(c.mode, n, c.width, c.height, c.pad));
    fakecore::script(pages);
    TestScanner t(c.mode);
    t.start_job();
    for (const auto &p : pages) {
      ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
      EXPECT_EQ(read_page(t.s, max_len), expected_page(c.mode, p)) << "page " << p.pagenum;
    }
    EXPECT_EQ(my_sane_start(t.s), SANE_STATUS_NO_DOCS);
    expect_all_pages_back({1, 2});
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, EveryMode,
                         ::testing::Values(ModeCase{"Color", kModeColor, 100, 7, 0},
                                           ModeCase{"ColorFast", kModeColorFast, 33, 5, 0},
                                           ModeCase{"Gray", kModeGray, 101, 9, 0},
                                           ModeCase{"BlackWhite", kModeBW, 64, 6, 0},
                                           ModeCase{"BlackWhiteOddWidth", kModeBW, 61, 4, 0},
                                           // Rows padded by the scan core: the frontend still gets
                                           // exactly (width + 7) / 8 bytes per line.
                                           ModeCase{"DiffusionPaddedRows", kModeDiffusion, 61, 5, 3},
                                           ModeCase{"BlackWhitePaddedRows", kModeBW, 64, 3, 4}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(OneBit, ByteIsInvertedOnTheWayOut) {
  fakecore::reset();
  fakecore::Page p = page_for_mode(kModeBW, 1, 8, 1);
  fakecore::script({p});
  TestScanner t(kModeBW);
  t.start_job();
  ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
  t.s->cur_page->ScannedBmpData.pDataPtr[0] = 0x0F;
  SANE_Byte b = 0;
  SANE_Int len = 0;
  ASSERT_EQ(my_sane_read(t.s, &b, 1, &len), SANE_STATUS_GOOD);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(b, 0xF0);
}

// Whole lines while they fit, no more than the room allows, at most 32 bytes
// left idle; a buffer smaller than a line gets the part that fits.
TEST(LinesPerRead, WholeLinesThatFitTheBuffer) {
  struct Case {
    int max_len;
    SANE_Status status;
    int len;
  };
  const Case cases[] = {{200, SANE_STATUS_GOOD, 100},
                        {233, SANE_STATUS_GOOD, 200},
                        {99, SANE_STATUS_GOOD, 99},
                        {100, SANE_STATUS_GOOD, 100},
                        {1000, SANE_STATUS_GOOD, 900},
                        // three lines leave 33 bytes idle, a fourth would not fit: 3; one byte less: 2
                        {333, SANE_STATUS_GOOD, 300},
                        {332, SANE_STATUS_GOOD, 200}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.max_len);
    fakecore::reset();
    fakecore::Page p = page_for_mode(kModeGray, 1, 100, 20);
    fakecore::script({p});
    TestScanner t(kModeGray);
    t.start_job();
    ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
    std::vector<SANE_Byte> buf(static_cast<std::size_t>(c.max_len));
    SANE_Int len = -1;
    EXPECT_EQ(my_sane_read(t.s, buf.data(), c.max_len, &len), c.status);
    EXPECT_EQ(len, c.len);
    // The next read with ample room goes on from the first line not yet given.
    std::vector<SANE_Byte> big(4000);
    ASSERT_EQ(my_sane_read(t.s, big.data(), 4000, &len), SANE_STATUS_GOOD);
    const auto want = expected_page(kModeGray, p);
    ASSERT_GE(len, 100);
    EXPECT_TRUE(std::equal(big.begin(), big.begin() + len, want.begin() + c.len));
  }
}

// No read hands out more than 257 lines, whatever its room; the next read
// goes on from line 258.
TEST(LinesPerRead, AtMost257LinesARead) {
  for (int mode : {kModeGray, kModeBW}) {
    SCOPED_TRACE(mode_label(mode));
    fakecore::reset();
    fakecore::Page p = page_for_mode(mode, 1, 64, 300);
    fakecore::script({p});
    TestScanner t(mode);
    t.start_job();
    ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
    const std::int32_t line = mode == kModeGray ? 64 : 8;
    std::vector<SANE_Byte> buf(100000);
    SANE_Int len = 0;
    ASSERT_EQ(my_sane_read(t.s, buf.data(), 100000, &len), SANE_STATUS_GOOD);
    EXPECT_EQ(len, 257 * line);
    SANE_Int rest = 0;
    ASSERT_EQ(my_sane_read(t.s, buf.data() + len, 100000 - len, &rest), SANE_STATUS_GOOD);
    EXPECT_EQ(rest, 43 * line);
    const auto want = expected_page(mode, p);
    ASSERT_EQ(want.size(), static_cast<std::size_t>(len + rest));
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
    EXPECT_EQ(my_sane_read(t.s, buf.data(), 100000, &len), SANE_STATUS_EOF);
  }
}

TEST(LinesPerRead, AShortPageComesInOneReadThenEof) {
  fakecore::reset();
  fakecore::script({page_for_mode(kModeColor, 1, 10, 3)});
  TestScanner t(kModeColor);
  t.start_job();
  ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
  SANE_Byte buf[1000];
  SANE_Int len = 0;
  EXPECT_EQ(my_sane_read(t.s, buf, sizeof buf, &len), SANE_STATUS_GOOD);
  EXPECT_EQ(len, 90);
  EXPECT_EQ(my_sane_read(t.s, buf, sizeof buf, &len), SANE_STATUS_EOF);
  EXPECT_EQ(len, 0);
}

// Error pages turn into SANE statuses at sane_start and at every read.
TEST(ErrorPages, StatusesAtStartAndRead) {
  struct Case {
    const char *name;
    std::uint32_t status;
    SANE_Status sane;
  };
  const Case cases[] = {{"no docs", 0x02000090, SANE_STATUS_NO_DOCS},
                        {"jam", 0x01000091, SANE_STATUS_JAMMED},
                        {"cover open", 0x810000A0, SANE_STATUS_COVER_OPEN},
                        {"unknown cause", 0x01000055, SANE_STATUS_INVAL}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakecore::reset();
    fakecore::Page bad = page_for_mode(kModeGray, 2, 16, 2);
    bad.result = c.status;
    bad.withData = false;
    // Page 3 never comes: the scan core stops the job at the error.
    fakecore::script({page_for_mode(kModeGray, 1, 16, 2), bad, page_for_mode(kModeGray, 3, 16, 2)});
    TestScanner t(kModeGray);
    t.start_job();
    ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
    EXPECT_EQ(read_page(t.s).size(), 32u);
    EXPECT_EQ(my_sane_start(t.s), c.sane);
    SANE_Byte buf[64];
    SANE_Int len = -1;
    EXPECT_EQ(my_sane_read(t.s, buf, sizeof buf, &len), c.sane);
    EXPECT_EQ(len, 0);
    // The error page stays the current page until the frontend gives up.
    EXPECT_EQ(my_sane_start(t.s), c.sane);
    t.cancel();
    EXPECT_EQ(fakecore::pages_read(), 2);
    EXPECT_EQ(fakecore::aborts(), 1) << "the job thread ends the scan core's job at the error";
    expect_all_pages_back({1, 2});
  }
}

TEST(ErrorPages, EmptyFeederOnTheFirstPage) {
  fakecore::reset();
  fakecore::Page empty = page_for_mode(kModeColor, 1, 16, 2);
  empty.result = 0x01000090;
  empty.withData = false;
  fakecore::script({empty});
  TestScanner t(kModeColor);
  t.start_job();
  EXPECT_EQ(my_sane_start(t.s), SANE_STATUS_NO_DOCS);
  t.cancel();
  expect_all_pages_back({1});
}

// A result without an error class still carries pixels: the page is
// delivered as it is, but the job ends there without the scan core's end.
TEST(ErrorPages, StatusWithoutErrorClassIsDeliveredThenTheJobStops) {
  fakecore::reset();
  fakecore::Page p = page_for_mode(kModeGray, 1, 16, 2);
  p.result = 0x00000091;
  fakecore::script({p, page_for_mode(kModeGray, 2, 16, 2)});
  TestScanner t(kModeGray);
  t.start_job();
  ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
  EXPECT_EQ(read_page(t.s), expected_page(kModeGray, p));
  EXPECT_EQ(my_sane_start(t.s), SANE_STATUS_IO_ERROR);
  EXPECT_FALSE(scan_job_exists(t.s));
  EXPECT_EQ(fakecore::pages_read(), 1);
  expect_all_pages_back({1});
}

// ReadImageData fails in the middle of a batch (no page with a status of
// its own): the page before it ends normally, the next sane_start reports
// the I/O error and ends the job, the scan core's job is aborted, and the
// following sane_start would begin afresh.
TEST(ErrorPages, ReadImageDataFailureMidBatchIsAnIoErrorAtTheNextStart) {
  struct Case {
    const char *name;
    std::uint32_t result;
  };
  const Case cases[] = {{"plain failure code", 0x00000102}, {"error class without a cause", 0x7f000000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakecore::reset();
    fakecore::Page failed = page_for_mode(kModeGray, 3, 16, 2);
    failed.result = c.result;
    failed.withData = false;
    fakecore::script({page_for_mode(kModeGray, 1, 16, 2), page_for_mode(kModeGray, 2, 16, 2), failed,
                      page_for_mode(kModeGray, 4, 16, 2)});
    TestScanner t(kModeGray);
    t.start_job();
    for (std::int32_t n = 1; n <= 2; ++n) {
      ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
      EXPECT_EQ(t.s->read_pagenum, n);
      EXPECT_EQ(read_page(t.s).size(), 32u);
    }
    EXPECT_EQ(my_sane_start(t.s), SANE_STATUS_IO_ERROR);
    EXPECT_FALSE(scan_job_exists(t.s));
    EXPECT_EQ(t.s->job_state.load(), JobState::Idle);
    EXPECT_EQ(fakecore::aborts(), 1);
    EXPECT_EQ(fakecore::aborts_that_ended_a_job(), 1) << "page 4 was still to come";
    EXPECT_EQ(fakecore::pages_read(), 3);
    expect_all_pages_back({1, 2, 3});
  }
}

TEST(JobEnd, AllEndBeforeAnyPageFailsTheStartAndEndsTheJob) {
  fakecore::reset();
  TestScanner t(kModeGray);
  t.start_job();
  EXPECT_EQ(my_sane_start(t.s), SANE_STATUS_INVAL);
  EXPECT_FALSE(scan_job_exists(t.s));
  EXPECT_EQ(t.s->job_state.load(), JobState::Idle);
  EXPECT_EQ(fakecore::aborts(), 0);
  EXPECT_TRUE(fakecore::freed().empty());
}

TEST(JobEnd, PassedOverFirstPageSelectsTheSecond) {
  fakecore::reset();
  fakecore::Page blank = page_for_mode(kModeGray, 1, 16, 2);
  blank.withData = false;
  fakecore::Page second = page_for_mode(kModeGray, 2, 16, 2);
  fakecore::script({blank, second});
  TestScanner t(kModeGray);
  t.start_job();
  ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
  EXPECT_EQ(t.s->read_pagenum, 2);
  EXPECT_EQ(read_page(t.s), expected_page(kModeGray, second));
  EXPECT_EQ(my_sane_start(t.s), SANE_STATUS_NO_DOCS);
  expect_all_pages_back({1, 2});
}

// A page is complete when its last line is read: its EOF comes at once and
// the page goes back then, while the scan core has not delivered the next
// one.  The next sane_start waits for it.
TEST(JobEnd, EndOfPageComesAtOnceAndTheNextStartWaits) {
  fakecore::reset();
  fakecore::script({page_for_mode(kModeGray, 1, 16, 2), page_for_mode(kModeGray, 2, 16, 2)});
  fakecore::allow(1);
  TestScanner t(kModeGray);
  t.start_job();
  ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
  SANE_Byte buf[256];
  SANE_Int len = 0;
  ASSERT_EQ(my_sane_read(t.s, buf, sizeof buf, &len), SANE_STATUS_GOOD);
  ASSERT_EQ(len, 32);
  ASSERT_EQ(my_sane_read(t.s, buf, sizeof buf, &len), SANE_STATUS_EOF);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(fakecore::freed(), (std::vector<std::int32_t>{1})) << "page 1 goes back at its EOF";
  EXPECT_EQ(fakecore::pages_read(), 1) << "page 2 was not there yet";
  std::atomic<int> status{-1};
  std::thread starter([&] { status = my_sane_start(t.s); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(status.load(), -1);  // still waiting for page 2
  fakecore::allow(-1);
  starter.join();
  EXPECT_EQ(status.load(), SANE_STATUS_GOOD);
  EXPECT_EQ(t.s->read_pagenum, 2);
  EXPECT_EQ(read_page(t.s).size(), 32u);
  EXPECT_EQ(my_sane_start(t.s), SANE_STATUS_NO_DOCS);
  expect_all_pages_back({1, 2});
}

// A read after EOF answers as before the page went back at once: out of
// order while a page follows, NO_DOCS after the job's last page (and the
// next sane_start ends the batch).
TEST(JobEnd, ReadAfterEndOfPage) {
  for (const bool last : {false, true}) {
    SCOPED_TRACE(last ? "after the last page" : "a page follows");
    fakecore::reset();
    std::vector<fakecore::Page> pages{page_for_mode(kModeGray, 1, 16, 2)};
    if (!last) pages.push_back(page_for_mode(kModeGray, 2, 16, 2));
    fakecore::script(pages);
    TestScanner t(kModeGray);
    t.start_job();
    ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
    EXPECT_EQ(read_page(t.s).size(), 32u);
    SANE_Byte buf[64];
    SANE_Int len = 0;
    const SANE_Status expected = last ? SANE_STATUS_NO_DOCS : SANE_STATUS_INVAL;
    EXPECT_EQ(my_sane_read(t.s, buf, sizeof buf, &len), expected);
    EXPECT_EQ(my_sane_read(t.s, buf, sizeof buf, &len), expected);
    EXPECT_EQ(len, 0);
    if (last) {
      EXPECT_EQ(my_sane_start(t.s), SANE_STATUS_NO_DOCS);
      expect_all_pages_back({1});
    } else {
      ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
      EXPECT_EQ(t.s->read_pagenum, 2);
      t.cancel();
      expect_all_pages_back({1, 2});
    }
  }
}

// A cancel only marks the job; the calls that follow report it, and ending
// the cancel hands back every page, including those that arrive meanwhile.
TEST(Cancel, MidBatchHandsEveryPageBackWhenTheCancelIsEnded) {
  fakecore::reset();
  std::vector<fakecore::Page> pages;
  for (int n = 1; n <= 6; ++n) pages.push_back(page_for_mode(kModeColor, n, 200, 50));
  fakecore::script(pages);
  TestScanner t(kModeColor);
  t.start_job();
  ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
  SANE_Byte buf[2000];
  SANE_Int len = 0;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(my_sane_read(t.s, buf, sizeof buf, &len), SANE_STATUS_GOOD);
  my_sane_cancel(t.s);
  EXPECT_EQ(t.s->job_state.load(), JobState::Cancelling);
  EXPECT_TRUE(scan_job_exists(t.s)) << "sane_cancel itself ends nothing";
  EXPECT_EQ(my_sane_read(t.s, buf, sizeof buf, &len), SANE_STATUS_CANCELLED);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(my_sane_start(t.s), SANE_STATUS_CANCELLED);
  scan_job_finish_cancel(t.s);
  EXPECT_EQ(t.s->job_state.load(), JobState::Cancelled);
  EXPECT_FALSE(scan_job_exists(t.s));
  EXPECT_EQ(t.s->pScanParam, nullptr);
  EXPECT_GE(fakecore::pages_read(), 1);
  expect_handed_over_pages_back({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(my_sane_read(t.s, buf, sizeof buf, &len), SANE_STATUS_CANCELLED);
  // Cancel again, and on a handle that never started: nothing to do.
  t.cancel();
  TestScanner idle(kModeColor);
  idle.cancel();
  EXPECT_EQ(idle.s->pagelink, nullptr);
  EXPECT_EQ(fakecore::bad_frees(), 0);
  // The next job starts from page 1.
  fakecore::script({pages[0]});
  t.start_job();
  ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
  EXPECT_EQ(t.s->cur_page->pagenum, 1);
  t.cancel();
}

// A cancel while the scan core still has pages to come: the job thread
// aborts the scan core's job once, the pages it has not handed over are
// dropped, and every page it did hand over goes back.
TEST(Cancel, RunningJobIsAbortedOnceAndPagesComeBack) {
  fakecore::reset();
  std::vector<fakecore::Page> pages;
  for (int n = 1; n <= 5; ++n) pages.push_back(page_for_mode(kModeGray, n, 16, 4));
  fakecore::script(pages);
  fakecore::allow(2);
  TestScanner t(kModeGray);
  t.start_job();
  ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
  EXPECT_EQ(read_page(t.s).size(), 64u);
  // The cancel comes once the scan core has handed over page 2 as well.
  const auto queued = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (fakecore::pages_read() < 2 && std::chrono::steady_clock::now() < queued)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  my_sane_cancel(t.s);
  // The job thread notices within one poll, without any further call.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (fakecore::aborts() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(fakecore::aborts(), 1);
  scan_job_finish_cancel(t.s);
  EXPECT_EQ(fakecore::aborts(), 1) << "ending the cancel does not abort again";
  EXPECT_EQ(fakecore::aborts_that_ended_a_job(), 1);
  EXPECT_EQ(fakecore::pages_read(), 2);
  expect_all_pages_back({1, 2});
}

// Page numbers are the scan core's: the queue is walked by slot, so the
// largest number and numbers that go down work like any others, whether
// the batch ends, is cancelled in the middle, or the handle is closed.
TEST(PageNumbers, AnyNumbersTheScanCoreGives) {
  struct Case {
    const char *name;
    std::vector<std::int32_t> numbers;
  };
  const Case cases[] = {{"largest", {INT32_MAX}},
                        {"up to the largest", {INT32_MAX - 1, INT32_MAX}},
                        {"going down", {5, 3}},
                        {"largest then small", {INT32_MAX, 1}}};
  enum class End { BatchEnd, CancelAfterFirstPage, CloseInFirstPage };
  for (const Case &c : cases) {
    for (End end : {End::BatchEnd, End::CancelAfterFirstPage, End::CloseInFirstPage}) {
      SCOPED_TRACE(std::string(c.name) + " / end " + std::to_string(static_cast<int>(end)));
      fakecore::reset();
      std::vector<fakecore::Page> pages;
      for (std::int32_t n : c.numbers) pages.push_back(page_for_mode(kModeGray, n, 24, 3));
      fakecore::script(pages);
      auto t = std::make_unique<TestScanner>(kModeGray);
      t->start_job();
      for (std::size_t i = 0; i < pages.size(); ++i) {
        ASSERT_EQ(my_sane_start(t->s), SANE_STATUS_GOOD);
        EXPECT_EQ(t->s->read_pagenum, pages[i].pagenum);
        if (end == End::CloseInFirstPage) {
          SANE_Byte line[24];
          SANE_Int len = 0;
          ASSERT_EQ(my_sane_read(t->s, line, sizeof line, &len), SANE_STATUS_GOOD);
          break;
        }
        EXPECT_EQ(read_page(t->s), expected_page(kModeGray, pages[i]));
        if (end == End::CancelAfterFirstPage) {
          my_sane_cancel(t->s);
          SANE_Byte b[8];
          SANE_Int len = 0;
          EXPECT_EQ(my_sane_read(t->s, b, sizeof b, &len), SANE_STATUS_CANCELLED);
          break;
        }
      }
      if (end == End::BatchEnd) {
        EXPECT_EQ(my_sane_start(t->s), SANE_STATUS_NO_DOCS);
      }
      t.reset();  // closing the handle ends what is left of the job
      // After a cancel or close, pages the scan core had not handed over
      // yet are its own to drop.
      if (end != End::BatchEnd) {
        expect_handed_over_pages_back(c.numbers);
      } else {
        auto sorted = c.numbers;
        std::sort(sorted.begin(), sorted.end());
        expect_all_pages_back(sorted);
      }
    }
  }
}

TEST(TimeLimit, ByResolution) {
  const std::pair<std::int32_t, int> cases[] = {{75, 10}, {299, 10}, {300, 30}, {600, 30}, {601, 120}, {-1, 120}};
  for (const auto &[dpi, limit] : cases) EXPECT_EQ(scan_page_time_limit(dpi), limit) << dpi;
}

// A scan core that never delivers: the job thread gives up after the limit
// (10 s below 300 dpi) although it sleeps between polls, aborts the scan
// core's job, and the sane_start waiting for page 1 reports an I/O error
// and ends the job.  (The entry point tests cover a silence after page 1.)
TEST(TimeLimit, SilentScanCoreFailsTheWaitingStart) {
  fakecore::reset();
  fakecore::script({page_for_mode(kModeGray, 1, 16, 2)}, false);
  fakecore::allow(0);
  TestScanner t(kModeGray);
  t.start_job(200);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(my_sane_start(t.s), SANE_STATUS_IO_ERROR);
  // Generous: only a hang fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_FALSE(scan_job_exists(t.s));
  EXPECT_EQ(t.s->job_state.load(), JobState::Idle);
  EXPECT_EQ(fakecore::aborts(), 1);
  EXPECT_EQ(fakecore::aborts_that_ended_a_job(), 1);
  EXPECT_EQ(fakecore::pages_read(), 0);
  EXPECT_EQ(fakecore::outstanding(), 0);
}

// Many random start / read / cancel sequences against jittered page
// timing; run it in the thread-sanitizer build as well.
TEST(Stress, RandomSequences) {
  std::mt19937 rng(20240521);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    fakecore::reset();
    fakecore::jitter(static_cast<unsigned>(round), 5);
    const int n = 1 + static_cast<int>(rng() % 5);
    std::vector<fakecore::Page> pages;
    std::vector<std::int32_t> numbers;
    for (int i = 1; i <= n; ++i) {
      pages.push_back(page_for_mode(kModeGray, i, 8 + static_cast<int>(rng() % 40), 1 + static_cast<int>(rng() % 30)));
      numbers.push_back(i);
    }
    fakecore::script(pages);
    auto *t = new TestScanner(kModeGray);
    t->start_job();
    const int stop_after = static_cast<int>(rng() % (2 * n + 2));
    int steps = 0;
    bool done = false;
    while (!done && steps < stop_after) {
      SANE_Status st = my_sane_start(t->s);
      if (st == SANE_STATUS_NO_DOCS) done = true;
      if (st != SANE_STATUS_GOOD) break;
      SANE_Byte buf[256];
      for (;;) {
        SANE_Int len = 0;
        st = my_sane_read(t->s, buf, 16 + static_cast<int>(rng() % 200), &len);
        if (st != SANE_STATUS_GOOD) break;
        if (++steps >= stop_after && rng() % 2 == 0) break;
      }
    }
    if (done) {
      EXPECT_FALSE(scan_job_exists(t->s)) << "NO_DOCS ends the job";
    }
    if (rng() % 3 == 0) {
      delete t;  // closing the handle ends the job
    } else {
      t->cancel();
      delete t;
    }
    expect_handed_over_pages_back(numbers);
  }
}

}  // namespace
