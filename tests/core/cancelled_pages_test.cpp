// A cancelled job lends nothing out: once its thread is done, every page
// it queued is back with the scan core, without another call of the handle
// (desktop programs keep the handle open, and may not call it for minutes).
// A page that a sane_read is copying stays valid until that read returns,
// and a page delivered late under a number the job still holds goes back
// once, with the queue.
#include <gtest/gtest.h>
#include <sane/sane.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_scancore.h"
#include "job_handle.h"
#include "scan_test_support.h"

namespace {

using namespace std::chrono_literals;

using CancelledPages = ScanJobTest;

std::vector<std::int32_t> sorted(std::vector<std::int32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Cancelled while the scan core's job still runs, and after it has ended
// with every page queued: either way the pages go back by themselves.
TEST_F(CancelledPages, GoBackWithoutAnotherCall) {
  struct Case {
    const char *name;
    int allowed;  // pages the scan core hands over before the cancel
    bool end;     // the scan core's job has ended (ALLEND) by then
  };
  const Case cases[] = {{"scan core still scanning", 2, false}, {"scan core done", 3, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakecore::reset();
    std::vector<fakecore::Page> pages;
    for (int n = 1; n <= 3; ++n) pages.push_back(page_for_mode(kModeGray, n, 16, 4));
    fakecore::script(pages);
    fakecore::allow(c.end ? -1 : c.allowed);
    Handle h(kModeGray);
    ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
    SANE_Byte line[16];
    SANE_Int len = 0;
    ASSERT_EQ(sane_read(h, line, sizeof line, &len), SANE_STATUS_GOOD);
    ASSERT_TRUE(wait_for([&] { return fakecore::outstanding() == c.allowed; }, 2000ms));
    if (c.end) {
      ASSERT_TRUE(wait_for([&] { return h.s()->job_state.load() == JobState::AllEnd; }, 2000ms));
    }
    std::vector<std::int32_t> expected;
    for (int n = 1; n <= c.allowed; ++n) expected.push_back(n);

    sane_cancel(h);
    EXPECT_TRUE(wait_for([] { return fakecore::outstanding() == 0; }, 3000ms))
        << fakecore::outstanding() << " pages still held after the cancel";
    EXPECT_EQ(sorted(fakecore::freed()), expected);
    EXPECT_EQ(fakecore::bad_frees(), 0);

    // The handle goes on: the next start ends the cancelled job (nothing is
    // handed back twice) and scans anew.
    fakecore::reset();
    fakecore::script({pages[0]});
    ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
    EXPECT_EQ(read_page(h.s(), 64), expected_page(kModeGray, pages[0]));
    EXPECT_EQ(sane_start(h), SANE_STATUS_NO_DOCS);
    h.close();
    EXPECT_EQ(fakecore::freed(), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(fakecore::outstanding(), 0);
    EXPECT_EQ(fakecore::bad_frees(), 0);
  }
}

// While a read copies from the page, the cancelled job's pages stay lent
// out; they go back once the read returns.
TEST_F(CancelledPages, WaitForTheReadThatCopiesThem) {
  fakecore::script({page_for_mode(kModeGray, 1, 16, 4), page_for_mode(kModeGray, 2, 16, 4)});
  Handle h(kModeGray);
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  ASSERT_TRUE(wait_for([&] { return h.s()->job_state.load() == JobState::AllEnd; }, 2000ms));
  {
    // What sane_read holds while it copies.
    std::lock_guard<std::mutex> copying(h.s()->reading);
    sane_cancel(h);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fakecore::outstanding(), 2) << "a page went back under a read";
  }
  EXPECT_TRUE(wait_for([] { return fakecore::outstanding() == 0; }, 3000ms));
  h.close();
  EXPECT_EQ(sorted(fakecore::freed()), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(fakecore::bad_frees(), 0);
}

// A frontend thread reads a large page with large buffers while another
// thread cancels: every read either hands out the page's own bytes or
// reports the cancel (the sanitizer builds see a read of a page already
// handed back, since the scan core frees its block then).
TEST_F(CancelledPages, ReadsRacingACancelSeeThePageOrTheCancel) {
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fakecore::reset();
    const fakecore::Page page = page_for_mode(kModeGray, 1, 2000, 1500);
    fakecore::script({page, page_for_mode(kModeGray, 2, 16, 4)});
    Handle h(kModeGray);
    ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
    const std::vector<std::uint8_t> want = expected_page(kModeGray, page);
    std::atomic<int> reads{0};
    SANE_Status last = SANE_STATUS_GOOD;
    std::size_t at = 0;
    bool same = true;
    std::thread reader([&] {
      std::vector<SANE_Byte> buf(1 << 20);
      for (;;) {
        SANE_Int len = 0;
        last = sane_read(h, buf.data(), static_cast<SANE_Int>(buf.size()), &len);
        if (last != SANE_STATUS_GOOD) return;
        same = same && at + static_cast<std::size_t>(len) <= want.size() &&
               std::equal(buf.begin(), buf.begin() + len, want.begin() + static_cast<std::ptrdiff_t>(at));
        at += static_cast<std::size_t>(len);
        ++reads;
      }
    });
    ASSERT_TRUE(wait_for([&] { return reads.load() > round % 4; }, 2000ms));
    sane_cancel(h);
    reader.join();
    EXPECT_TRUE(same) << "a read handed out other bytes than the page's";
    EXPECT_TRUE(last == SANE_STATUS_CANCELLED || last == SANE_STATUS_EOF) << sane_strstatus(last);
    EXPECT_TRUE(wait_for([] { return fakecore::outstanding() == 0; }, 3000ms));
    h.close();
    EXPECT_EQ(fakecore::bad_frees(), 0);
  }
}

// After a cancel, the scan core delivers a page under the number of a page
// the queue still holds: the number goes back exactly once, with the queue.
TEST_F(CancelledPages, ALatePageUnderAHeldNumberGoesBackOnceWithTheQueue) {
  fakecore::script({page_for_mode(kModeGray, 1, 16, 4), page_for_mode(kModeGray, 1, 16, 4)});
  fakecore::allow(1);
  Handle h(kModeGray);
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  fakecore::hold_reads(true);
  fakecore::allow(-1);
  ASSERT_TRUE(wait_for([] { return fakecore::held_read_calls() == 1; }, 2000ms));
  sane_cancel(h);
  std::this_thread::sleep_for(100ms);
  fakecore::hold_reads(false);
  EXPECT_TRUE(wait_for([] { return !fakecore::freed().empty(); }, 3000ms)) << "the page is not handed back";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fakecore::freed(), (std::vector<std::int32_t>{1}));
  h.close();
  EXPECT_EQ(fakecore::freed(), (std::vector<std::int32_t>{1}));
  EXPECT_EQ(fakecore::bad_frees(), 0);
  EXPECT_EQ(fakecore::outstanding(), 0);
}

}  // namespace
