// The page queue between the job thread and the frontend's thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "backend/binding/qksdkwrapper.h"
#include "scan_test_support.h"

namespace {

class PageQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    fakecore::reset();
    ASSERT_EQ(initialize_pagelink(q.s), 0);
  }
  void TearDown() override {
    remove_page_link(q.s);
    EXPECT_EQ(q.s->pagelink, nullptr);
    EXPECT_EQ(fakecore::outstanding(), 0);
    EXPECT_EQ(fakecore::bad_frees(), 0);
  }

  // Takes the next scripted page from the scan core and queues it.
  void produce() {
    scancore::ScannedBmpData bmp{};
    std::int32_t n = 0;
    std::uint32_t rc = qksdkwrapper_ReadImageData(&bmp, &n);
    ASSERT_EQ(add_page_to_pagelink(q.s, &bmp, n, rc), 0);
  }

  ScanPage *last_slot() {
    ScanPage *p = q.s->pagelink;
    while (p->next != nullptr) p = p->next;
    return p;
  }

  TestScanner q{kModeGray};
};

fakecore::Page gray(std::int32_t n) { return page_for_mode(kModeGray, n, 8, 2); }

TEST_F(PageQueue, ConsumerWaitsForTheSlotAndTrailingSlotCarriesProvisionalNumber) {
  fakecore::script({gray(1), gray(2), gray(3), gray(5)});
  std::atomic<ScanPage *> got{nullptr};
  std::thread consumer([&] { got = get_page_from_pagelink(q.s, 1, nullptr); });
  // The consumer cannot pass the closed gate of the first slot.
  EXPECT_FALSE(q.s->pagelink->gate.is_open());
  EXPECT_EQ(got.load(), nullptr);
  produce();
  consumer.join();
  ASSERT_NE(got.load(), nullptr);
  EXPECT_EQ(got.load()->pagenum, 1);

  produce();
  produce();
  EXPECT_EQ(last_slot()->pagenum, 4);
  EXPECT_FALSE(last_slot()->gate.is_open());

  // Page 5 after 3 is stored as the library numbered it; next provisional is 6.
  std::int32_t skip = 99;
  std::thread waiter([&] { got = get_page_from_pagelink(q.s, 4, &skip); });
  produce();
  waiter.join();
  EXPECT_EQ(got.load()->pagenum, 5);
  EXPECT_EQ(skip, 1);
  EXPECT_EQ(last_slot()->pagenum, 6);
}

TEST_F(PageQueue, PagesWithoutDataOrSkipFlagArePassedOverButErrorPagesAreNot) {
  fakecore::Page nodata = gray(1);
  nodata.withData = false;
  fakecore::Page skipped = gray(2);
  skipped.skip = 1;
  fakecore::Page jam = gray(4);
  jam.withData = false;
  jam.result = 0x01000091;
  fakecore::script({nodata, skipped, gray(3), jam});
  for (int i = 0; i < 4; ++i) produce();
  unlock_last_pagelink_mutex(q.s);

  std::int32_t skip = -5;
  ScanPage *p = get_page_from_pagelink(q.s, 1, &skip);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pagenum, 3);
  EXPECT_EQ(skip, 2);

  p = get_page_from_pagelink(q.s, 4, &skip);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pagenum, 4);
  EXPECT_EQ(skip, 0);
  EXPECT_EQ(p->status, 0x01000091u);

  // Beyond the last page of an ended job: nothing, skip -1.
  EXPECT_EQ(get_page_from_pagelink(q.s, 5, &skip), nullptr);
  EXPECT_EQ(skip, -1);

  // Removing page 3 leaves the passed-over pages 1 and 2 queued.
  EXPECT_EQ(remove_page_from_pagelink(q.s, 3), 0);
  EXPECT_EQ(fakecore::freed(), (std::vector<std::int32_t>{3}));
  EXPECT_EQ(q.s->pagelink->pagenum, 1);
  EXPECT_EQ(q.s->pagelink->next->pagenum, 2);
  EXPECT_EQ(q.s->pagelink->next->next->pagenum, 4);
  // A number no slot carries changes nothing.
  EXPECT_EQ(remove_page_from_pagelink(q.s, 3), 0);
  EXPECT_EQ(fakecore::freed().size(), 1u);
}

// Ending the queue releases every filled slot in queue order, each once,
// whatever numbers the pages carry and whether the job's end was reported.
TEST_F(PageQueue, RemovingTheQueueReleasesEveryPageOnceInQueueOrder) {
  fakecore::script({gray(1), gray(2), gray(7), gray(3)});
  for (int i = 0; i < 4; ++i) produce();
  EXPECT_EQ(remove_page_from_pagelink(q.s, 1), 0);
  EXPECT_EQ(remove_page_link(q.s), 0);
  EXPECT_EQ(fakecore::freed(), (std::vector<std::int32_t>{1, 2, 7, 3}));
  EXPECT_EQ(q.s->pagelink, nullptr);
}

// The frontend's walk goes slot by slot: the scan core's numbers may be
// the largest there is, go down, or jump, and the provisional number of the
// trailing slot wraps instead of overflowing.
TEST_F(PageQueue, FrontendWalkIsBySlotWhateverTheNumbers) {
  struct Case {
    const char *name;
    std::vector<std::int32_t> numbers;
    std::int32_t trailing;
  };
  const Case cases[] = {{"largest", {INT32_MAX}, INT32_MIN},
                        {"up to the largest", {INT32_MAX - 1, INT32_MAX}, INT32_MIN},
                        {"going down", {5, 3}, 4},
                        {"largest then small", {INT32_MAX, 1}, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    remove_page_link(q.s);
    ASSERT_EQ(initialize_pagelink(q.s), 0);
    fakecore::reset();
    std::vector<fakecore::Page> pages;
    for (std::int32_t n : c.numbers) pages.push_back(gray(n));
    fakecore::script(pages);
    for (std::size_t i = 0; i < pages.size(); ++i) produce();
    EXPECT_EQ(last_slot()->pagenum, c.trailing);
    unlock_last_pagelink_mutex(q.s);

    std::vector<std::int32_t> seen;
    for (ScanPage *p = first_page_of_pagelink(q.s); p != nullptr;) {
      seen.push_back(p->pagenum);
      ScanPage *next = page_after_in_pagelink(q.s, p);
      remove_slot_from_pagelink(q.s, p);
      p = next;
    }
    EXPECT_EQ(seen, c.numbers);
    EXPECT_EQ(fakecore::freed(), c.numbers);
    EXPECT_EQ(q.s->pagelink->next, nullptr) << "only the trailing slot is left";
  }
}

// A frontend call waiting for a slot gives up once the job is cancelled,
// also when the cancel comes from another thread and no slot is ever filled.
TEST_F(PageQueue, WaitForASlotEndsWithTheCancel) {
  std::atomic<bool> returned{false};
  ScanPage *got = q.s->pagelink;
  std::thread consumer([&] {
    got = first_page_of_pagelink(q.s);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(returned.load());
  my_sane_cancel(q.s);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!returned.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(returned.load()) << "still waiting 2 s after the cancel";
  if (!returned.load()) unlock_last_pagelink_mutex(q.s);  // let it go rather than hang
  consumer.join();
  EXPECT_EQ(got, nullptr);
  EXPECT_FALSE(q.s->pagelink->gate.is_open()) << "the slot itself stays unfilled";
}

TEST(PageQueueWithoutJob, EveryOperationRefuses) {
  fakecore::reset();
  TestScanner q(kModeGray);
  scancore::ScannedBmpData bmp{};
  std::int32_t skip = 7;
  EXPECT_EQ(add_page_to_pagelink(q.s, &bmp, 1, 0), -1);
  EXPECT_EQ(get_page_from_pagelink(q.s, 1, &skip), nullptr);
  EXPECT_EQ(skip, 0);
  EXPECT_EQ(unlock_last_pagelink_mutex(q.s), -1);
  EXPECT_EQ(remove_page_from_pagelink(q.s, 1), -1);
  EXPECT_EQ(remove_page_link(q.s), -1);
  EXPECT_EQ(debug_print_all_pagelink(q.s), -1);
  EXPECT_TRUE(fakecore::freed().empty());
}

}  // namespace
