// The job thread, sane_start / sane_read / sane_cancel against the scripted
// scan core: page contents, line sizes, error pages, cancel, and the
// time limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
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

struct ModeCase {
  const char *name;
  int mode;
  std::int32_t width, height, pad;
};

class EveryMode : public ::testing::TestWithParam<ModeCase> {};

// A three-sheet batch: every page arrives whole and in order, the batch ends
// with EOF then NO_DOCS, and every page goes back to the scan core once.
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
  ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
  SANE_Byte buf[64];
  SANE_Int len = -1;
  EXPECT_EQ(my_sane_read(t.s, buf, sizeof buf, &len), SANE_STATUS_NO_DOCS);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(my_sane_read(t.s, buf, sizeof buf, &len), SANE_STATUS_NO_DOCS);
  t.cancel();
  EXPECT_EQ(my_sane_read(t.s, buf, sizeof buf, &len), SANE_STATUS_CANCELLED);
  expect_all_pages_back({1, 2, 3});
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
    ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
    SANE_Byte buf[4];
    SANE_Int len = -1;
    EXPECT_EQ(my_sane_read(t.s, buf, 1, &len), SANE_STATUS_NO_DOCS);
    t.cancel();
    expect_all_pages_back({1, 2});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EveryMode,
    ::testing::Values(ModeCase{"Color", kModeColor, 100, 7, 0}, ModeCase{"ColorFast", kModeColorFast, 33, 5, 0},
                      ModeCase{"Gray", kModeGray, 101, 9, 0}, ModeCase{"BlackWhite", kModeBW, 64, 6, 0},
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
  const Case cases[] = {{200, SANE_STATUS_GOOD, 100}, {233, SANE_STATUS_GOOD, 200}, {99, SANE_STATUS_GOOD, 99},
                        {100, SANE_STATUS_GOOD, 100}, {1000, SANE_STATUS_GOOD, 900}};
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
    t.cancel();
    EXPECT_EQ(fakecore::pages_read(), 2);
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

TEST(ErrorPages, StatusWithoutErrorClassIsDeliveredNormally) {
  fakecore::reset();
  fakecore::Page p = page_for_mode(kModeGray, 1, 16, 2);
  p.result = 0x00000091;
  fakecore::script({p});
  TestScanner t(kModeGray);
  t.start_job();
  ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
  EXPECT_EQ(read_page(t.s), expected_page(kModeGray, p));
  t.cancel();
  expect_all_pages_back({1});
}

TEST(JobEnd, AllEndBeforeAnyPageFailsTheStart) {
  fakecore::reset();
  TestScanner t(kModeGray);
  t.start_job();
  EXPECT_EQ(my_sane_start(t.s), SANE_STATUS_INVAL);
  EXPECT_EQ(t.s->total_pages.load(), 1);
  t.cancel();
  EXPECT_TRUE(fakecore::freed().empty());
  EXPECT_EQ(t.s->pagelink, nullptr);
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
  ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
  SANE_Byte b[16];
  SANE_Int len = 0;
  EXPECT_EQ(my_sane_read(t.s, b, sizeof b, &len), SANE_STATUS_NO_DOCS);
  t.cancel();
  expect_all_pages_back({1, 2});
}

// The end-of-page decision waits for the next page: a read that would say
// EOF blocks until the job thread queues page 2.
TEST(JobEnd, EndOfPageWaitsForTheNextPage) {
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
  std::atomic<int> status{-1};
  std::thread reader([&] {
    SANE_Int l = 0;
    status = my_sane_read(t.s, buf, sizeof buf, &l);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(status.load(), -1);  // still waiting for page 2
  fakecore::allow(-1);
  reader.join();
  EXPECT_EQ(status.load(), SANE_STATUS_EOF);
  EXPECT_EQ(t.s->read_pagenum, 2);
  EXPECT_EQ(fakecore::freed(), (std::vector<std::int32_t>{1}));
  t.cancel();
}

TEST(Cancel, MidBatchWaitsForTheScanCoreAndReturnsEveryPage) {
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
  t.cancel();
  EXPECT_EQ(fakecore::pages_read(), 6);
  expect_all_pages_back({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(my_sane_read(t.s, buf, sizeof buf, &len), SANE_STATUS_CANCELLED);
  // Cancel again, and on a handle that never started: nothing to do.
  t.cancel();
  TestScanner idle(kModeColor);
  idle.cancel();
  EXPECT_EQ(idle.s->pagelink, nullptr);
  // The next job starts from page 1.
  t.s->cancelled = 0;
  fakecore::script({pages[0]});
  t.start_job();
  ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
  EXPECT_EQ(t.s->cur_page->pagenum, 1);
  t.cancel();
}

TEST(TimeLimit, ByResolution) {
  const std::pair<std::int32_t, int> cases[] = {{75, 10}, {299, 10}, {300, 30}, {600, 30}, {601, 120}, {-1, 120}};
  for (const auto &[dpi, limit] : cases) EXPECT_EQ(scan_page_time_limit(dpi), limit) << dpi;
}

// A scan core that never finishes: the job thread gives up after the limit
// (10 s at 200 dpi) although it sleeps between polls, and releases the
// waiting frontend and every page already queued.
TEST(TimeLimit, SilentScanCoreEndsTheJob) {
  fakecore::reset();
  fakecore::script({page_for_mode(kModeGray, 1, 16, 2)}, false);
  TestScanner t(kModeGray);
  t.start_job(200);
  ASSERT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
  EXPECT_EQ(read_page(t.s).size(), 32u);  // EOF: no second page came in time
  EXPECT_EQ(my_sane_start(t.s), SANE_STATUS_GOOD);
  SANE_Byte b[64];
  SANE_Int len = 0;
  EXPECT_EQ(my_sane_read(t.s, b, sizeof b, &len), SANE_STATUS_NO_DOCS);
  EXPECT_EQ(t.s->total_pages.load(), -1);
  t.cancel();
  expect_all_pages_back({1});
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
      if (st != SANE_STATUS_GOOD) break;
      SANE_Byte buf[256];
      for (;;) {
        SANE_Int len = 0;
        st = my_sane_read(t->s, buf, 16 + static_cast<int>(rng() % 200), &len);
        if (st == SANE_STATUS_NO_DOCS) done = true;
        if (st != SANE_STATUS_GOOD) break;
        if (++steps >= stop_after && rng() % 2 == 0) break;
      }
    }
    if (rng() % 3 == 0) {
      delete t;  // closing the handle ends the job
    } else {
      t->cancel();
      delete t;
    }
    expect_all_pages_back(numbers);
  }
}

}  // namespace
