// A cancelled job lends nothing out: once its thread is done, every page
// it queued is back with the scan core, without another call of the handle
// (desktop programs keep the handle open, and may not call it for minutes).
// A page that a sane_read is copying stays valid until that read returns,
// and a page delivered late under a number the job still holds goes back
// once, with the queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sane/sane.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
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

// A frontend's buffer that stops a copy into it halfway: the buffer runs
// into a page of memory that no one may touch, and the first write there
// waits, on the writing thread, in the fault's handler, until the test
// lets it go on (the page is then opened and the write done again).  So the
// test knows for certain that the copy has begun and has not ended.
class StoppingBuffer {
 public:
  StoppingBuffer() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void *region = mmap(nullptr, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) {
      ADD_FAILURE() << "mmap failed";
      return;
    }
    region_ = static_cast<SANE_Byte *>(region);
    closed_ = region_ + page_;
    if (mprotect(closed_, page_, PROT_NONE) != 0 || pipe2(stopped_, O_CLOEXEC) != 0 || pipe2(go_on_, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot set up the stopping buffer";
      return;
    }
    current_ = this;
    struct sigaction act {};
    act.sa_sigaction = on_fault;
    act.sa_flags = SA_SIGINFO;
    sigemptyset(&act.sa_mask);
    sigaction(SIGSEGV, &act, &previous_);
  }
  ~StoppingBuffer() {
    sigaction(SIGSEGV, &previous_, nullptr);
    current_ = nullptr;
    for (int fd : {stopped_[0], stopped_[1], go_on_[0], go_on_[1]})
      if (fd >= 0) close(fd);
    if (region_ != nullptr) munmap(region_, 3 * page_);
  }
  StoppingBuffer(const StoppingBuffer &) = delete;
  StoppingBuffer &operator=(const StoppingBuffer &) = delete;

  // A buffer of `room` bytes whose byte `at` is the first one a copy into
  // it stops at.
  SANE_Byte *buffer(std::size_t at, std::size_t room) {
    EXPECT_TRUE(at < page_ && room - at <= 2 * page_) << "the buffer does not fit the pages set aside";
    return closed_ - at;
  }
  // Waits until a copy into the buffer has stopped (false: none came).
  bool wait_until_stopped() {
    pollfd p{stopped_[0], POLLIN, 0};
    char c = 0;
    return poll(&p, 1, 10000) == 1 && read(stopped_[0], &c, 1) == 1;
  }
  // Lets the stopped copy go on (a copy that stops later goes on at once).
  void go_on() {
    const char c = 1;
    EXPECT_EQ(write(go_on_[1], &c, 1), 1);
  }

 private:
  static void on_fault(int sig, siginfo_t *info, void *) {
    StoppingBuffer *b = current_;
    auto *at = static_cast<SANE_Byte *>(info->si_addr);
    if (b == nullptr) {
      signal(sig, SIG_DFL);
      return;
    }
    if (at < b->closed_ || at >= b->closed_ + b->page_) {
      // Not ours: the handler before this one (or the default) takes it
      // when the access is made again.
      sigaction(sig, &b->previous_, nullptr);
      return;
    }
    char c = 1;
    if (write(b->stopped_[1], &c, 1) != 1 || read(b->go_on_[0], &c, 1) != 1) _exit(3);
    mprotect(b->closed_, b->page_, PROT_READ | PROT_WRITE);
  }

  static inline StoppingBuffer *current_ = nullptr;
  std::size_t page_ = 0;
  SANE_Byte *region_ = nullptr;
  SANE_Byte *closed_ = nullptr;  // the page no one may touch
  int stopped_[2] = {-1, -1};
  int go_on_[2] = {-1, -1};
  struct sigaction previous_ {};
};

// True while a thread of this process sleeps in the kernel until `m` is
// unlocked: the C library waits for a mutex in a futex on a word of the
// mutex itself, and /proc tells the system call a sleeping thread is in
// and its first argument.  A lock taken without a wait never shows here.
bool a_thread_waits_for(std::mutex &m) {
  const auto from = reinterpret_cast<std::uintptr_t>(m.native_handle());
  const std::uintptr_t to = from + sizeof(*m.native_handle());
  for (pid_t tid : task_ids()) {
    std::ifstream syscall_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    std::string word;
    if (!(syscall_file >> nr >> word) || nr != SYS_futex) continue;
    const auto address = static_cast<std::uintptr_t>(std::stoull(word, nullptr, 16));
    if (address >= from && address < to) return true;
  }
  return false;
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

// sane_read stopped in the middle of its copy from page 1 (its buffer runs
// into memory the test keeps closed), the job cancelled meanwhile: the job
// thread must wait for the read before any page goes back, and the read
// must finish with the page's own bytes.  Either the job thread hands pages
// back (FreeImageData) or it sleeps on the read's lock; the test waits for
// whichever comes, so a read that copies without the lock fails every time.
TEST_F(CancelledPages, NoneGoesBackWhileSaneReadCopies) {
#ifdef KELMORA_TESTS_EMULATED
  GTEST_SKIP() << "the emulator answers /proc with its own threads' system calls";
#endif
  std::ifstream own("/proc/self/task/" + std::to_string(gettid()) + "/syscall");
  long own_call = -1;
  ASSERT_TRUE(own >> own_call) << "no /proc/self/task/N/syscall: cannot tell a thread waiting for a lock";
  const fakecore::Page page = page_for_mode(kModeGray, 1, 64, 64);
  fakecore::script({page, page_for_mode(kModeGray, 2, 16, 4)});
  Handle h(kModeGray);
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  ASSERT_TRUE(wait_for([&] { return h.s()->job_state.load() == JobState::AllEnd; }, 2000ms));

  // Room for the whole page; the copy stops in its third line.
  const std::vector<std::uint8_t> want = expected_page(kModeGray, page);
  const std::size_t room = want.size() + 64;
  StoppingBuffer stopping;
  SANE_Byte *buf = stopping.buffer(2 * 64 + 10, room);
  SANE_Status status = SANE_STATUS_INVAL;
  SANE_Int len = 0;
  std::thread reader([&] { status = sane_read(h, buf, static_cast<SANE_Int>(room), &len); });

  const bool stopped = stopping.wait_until_stopped();
  EXPECT_TRUE(stopped) << "sane_read did not copy into its buffer";
  if (stopped) {
    sane_cancel(h);
    const bool came =
        wait_for([&] { return !fakecore::freed().empty() || a_thread_waits_for(h.s()->reading); }, 10000ms);
    EXPECT_TRUE(came) << "the cancelled job's thread neither handed its pages back nor waited for the read";
    EXPECT_EQ(fakecore::freed(), std::vector<std::int32_t>{}) << "pages went back while sane_read copied from page 1";
    EXPECT_EQ(fakecore::outstanding(), 2);
  }
  stopping.go_on();
  reader.join();
  EXPECT_EQ(status, SANE_STATUS_GOOD) << sane_strstatus(status);
  ASSERT_EQ(len, static_cast<SANE_Int>(want.size()));
  EXPECT_TRUE(std::equal(want.begin(), want.end(), buf)) << "the read handed out other bytes than the page's";

  // The read has returned: now the pages go back, once each.
  EXPECT_TRUE(wait_for([] { return fakecore::outstanding() == 0; }, 3000ms));
  SANE_Byte line[64];
  EXPECT_EQ(sane_read(h, line, sizeof line, &len), SANE_STATUS_CANCELLED);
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

// After a cancel, a ReadImageData call that was under way still returns:
// with a page under a new number, with a page and an error result, or with
// a failure and no page.  A late page goes straight back (whatever its
// result), the job thread stops the scan core once and ends by itself, and
// the handle scans again.
TEST_F(CancelledPages, ALateReadGoesBackWhateverItsResult) {
  constexpr std::uint32_t kJam = 0x0C000091u;
  fakecore::Page jammed = page_for_mode(kModeGray, 2, 16, 4);
  jammed.result = kJam;
  fakecore::Page failure;
  failure.result = kJam;
  failure.numbered = false;
  failure.withData = false;
  struct Case {
    const char *name;
    fakecore::Page late;
    std::vector<std::int32_t> back;
  };
  const Case cases[] = {
      {"a page", page_for_mode(kModeGray, 2, 16, 4), {1, 2}},
      {"a page with a jam", jammed, {1, 2}},
      {"a jam without a page", failure, {1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakecore::reset();
    const fakecore::Page first = page_for_mode(kModeGray, 1, 16, 4);
    fakecore::script({first, c.late});
    fakecore::allow(1);
    Handle h(kModeGray);
    ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
    fakecore::hold_reads(true);
    fakecore::allow(-1);
    ASSERT_TRUE(wait_for([] { return fakecore::held_read_calls() == 1; }, 2000ms));
    sane_cancel(h);
    fakecore::hold_reads(false);
    EXPECT_TRUE(wait_for([] { return fakecore::outstanding() == 0; }, 3000ms))
        << fakecore::outstanding() << " pages still held after the cancel";
    EXPECT_EQ(sorted(fakecore::freed()), c.back);
    EXPECT_EQ(fakecore::bad_frees(), 0);
    EXPECT_EQ(fakecore::aborts(), 1);

    fakecore::reset();
    fakecore::script({first});
    ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
    EXPECT_EQ(read_page(h.s(), 64), expected_page(kModeGray, first));
    EXPECT_EQ(sane_start(h), SANE_STATUS_NO_DOCS);
    h.close();
    EXPECT_EQ(fakecore::freed(), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(fakecore::outstanding(), 0);
    EXPECT_EQ(fakecore::bad_frees(), 0);
  }
}

}  // namespace
