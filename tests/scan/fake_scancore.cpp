/*
 * Stands in for the scan core library behind the ScanCoreApi interface, driven by the tests. One
 * process-wide State, guarded by a single mutex, holds the page script, the settings and the call
 * counters. The fakecore:: functions set that state and read the counters, while the Core methods,
 * called by the backend, consume it. A job runs as StartScanning, then GetScanStatus until
 * XFERREADY, then ReadImageData, whose block stays allocated until FreeImageData erases it;
 * AbortScanning can end the job early. CreateInstance hands out one static Core.
 */
#include "fake_scancore.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>

namespace fakecore {
namespace {

struct State {
  std::mutex lock;
  std::condition_variable released;
  bool status_held = false;
  int held_calls = 0;
  bool read_held = false;
  int held_read_calls = 0;
  std::vector<Page> pages;
  std::size_t next = 0;
  // When the script is used up, true makes GetScanStatus report ALLEND and false keeps it
  // reporting RECEIVING.
  bool end = true;
  // -1 means no limit. Only GetScanStatus checks this; ReadImageData still hands over pages past
  // the limit.
  int allowed = -1;
  std::uint32_t start_rc = 0;
  int start_fail_times = 0;
  // Seeded with a fixed value so the jitter sequence repeats from run to run; jitter() reseeds it.
  std::mt19937 rng{1};
  int jitter_percent = 0;
  std::deque<std::int32_t> statuses_first;  // GetScanStatus answers these first
  bool push_present = false;
  std::int32_t push_duplex = 0;
  bool adf_inserted = false;
  // A page's pixel block, allocated at exactly its size (new[0] too gives
  // a block of its own), so that the sanitizers see a read past its end.
  struct Block {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
  };
  std::map<std::int32_t, Block> data;  // outstanding pages
  std::vector<Block> unnumbered;       // blocks given without a number
  bool abort_ignored = false;
  // Every FreeImageData argument in call order, including numbers that held no block.
  std::vector<std::int32_t> freed;
  int bad_frees = 0;
  int reads = 0;
  int starts = 0;
  int aborts = 0;
  int aborts_effective = 0;
  // A successful StartScanning began a job; AbortScanning ended it early.
  bool job = false;
  bool aborted = false;
  scancore::ScanParam param{};
  scancore::DevCapV1 caps = unset_caps();
  // QueryDeviceCapabilities leaves the record alone and returns caps_rc.
  bool caps_untouched = false;
  std::uint32_t caps_rc = 0;

  static scancore::DevCapV1 unset_caps() {
    scancore::DevCapV1 c;
    std::memset(&c, 0xFE, sizeof c);
    return c;
  }
  // The job has handed over its last page and reports ALLEND.
  bool finished() const { return aborted || (next >= pages.size() && end && !abort_ignored); }
  // The page ReadImageData hands over next; past the script, when aborts
  // are ignored, a copy of the last page numbered one higher.
  bool has_next_page() const { return next < pages.size() || (abort_ignored && !pages.empty()); }
  // Caller must check has_next_page first, because pages.back() on an empty script is undefined.
  // Example with numbers {1,2,3}: at next 3 the copy of page 3 gets 3+1+0=4, then 5. The sum is
  // done unsigned, so INT32_MAX is followed by INT32_MIN.
  Page next_page() {
    if (next < pages.size()) return pages[next++];
    Page p = pages.back();
    p.pagenum =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(pages.back().pagenum) + 1u + (next++ - pages.size()));
    return p;
  }
};

// Function-local static, built on first use and shared by Core and every setter.
State &st() {
  static State s;
  return s;
}

class Core final : public scancore::ScanCoreApi {
 public:
  void reserved0() override {}
  void reserved1() override {}
  std::uint32_t Initialize(void *, std::uint8_t) override { return 0; }
  std::uint32_t UnInitialize() override { return 0; }
  void reserved4() override {}
  void reserved5() override {}
  std::uint32_t EnumerateDevice(std::intptr_t, std::intptr_t) override { return 0; }
  std::uint32_t SelectDevice(const scancore::DeviceSelectInfo *) override { return 0; }
  std::uint32_t GetSelectedDevInfo(scancore::SelectedDevInfo *) override { return 0; }
  std::uint8_t CheckConnection() override { return 1; }
  std::uint32_t QueryDeviceCapabilities(std::int32_t, scancore::DevCapV1 *caps) override {
    std::lock_guard<std::mutex> hold(st().lock);
    // The caller's record is not written at all, so it keeps whatever bytes it had.
    if (st().caps_untouched) return st().caps_rc;
    *caps = st().caps;
    return 0;
  }
  std::uint32_t GetIccProfile(std::intptr_t, std::intptr_t) override { return 0; }
  std::uint32_t GetPushScanParameter(std::int32_t, scancore::PushScanParameter *push) override {
    std::lock_guard<std::mutex> hold(st().lock);
    push->present = st().push_present ? 1 : 0;
    push->duplexType = st().push_duplex;
    return 0;
  }
  std::int32_t IsAdfInserted() override { return st().adf_inserted ? scancore::kAdfInserted : 0; }
  void reserved14() override {}
  // The call is counted and the parameters are recorded even when a failure is scripted. A failed
  // start leaves the cursor and the job flags as they were. A successful start rewinds the cursor,
  // so the script replays.
  std::uint32_t StartScanning(const scancore::ScanParam *param) override {
    std::lock_guard<std::mutex> hold(st().lock);
    ++st().starts;
    st().param = *param;
    if (st().start_fail_times > 0) {
      --st().start_fail_times;
      return st().start_rc;
    }
    st().next = 0;
    st().job = true;
    st().aborted = false;
    return 0;
  }
  std::uint32_t ReadImageData(scancore::ScannedBmpData *bmp, std::int32_t *pagenum) override {
    std::unique_lock<std::mutex> hold(st().lock);
    ++st().reads;
    // The record is zeroed first, so the no-page result leaves an all-zero record and *pagenum
    // untouched.
    std::memset(bmp, 0, sizeof *bmp);
    if (st().aborted || !st().has_next_page()) return 0x7f000001u;
    const Page p = st().next_page();
    bmp->width = p.width;
    bmp->height = p.height;
    bmp->bytesPerLine = p.bytesPerLine;
    bmp->depth = p.depth;
    bmp->skip = p.skip;
    // For example, bytesPerLine 8 and height 2 with blockSize -1 give a 16-byte block.
    const std::size_t size = p.blockSize >= 0
                                 ? static_cast<std::size_t>(p.blockSize)
                                 : static_cast<std::size_t>(p.bytesPerLine) * static_cast<std::size_t>(p.height);
    if (p.numbered) *pagenum = p.pagenum;
    // A number given again replaces the block held under it, as a library
    // that reuses its slot would.
    State::Block &block = p.numbered ? st().data[p.pagenum] : st().unnumbered.emplace_back();
    block.bytes = std::make_unique<std::uint8_t[]>(size);
    block.size = size;
    // Filled from pattern() so tests can check every byte they receive.
    for (std::size_t i = 0; i < size; ++i) block.bytes[i] = pattern(p.pagenum, i);
    // A page without rows (the default block of 0 bytes) comes without a
    // pointer, as before; a block given a size of its own always has one.
    if (p.withData && (size > 0 || p.blockSize >= 0)) bmp->pDataPtr = block.bytes.get();
    bmp->dataSize = static_cast<std::uint32_t>(size);
    // The wait gives up the lock, so other Core calls and the setters can proceed while this call
    // is held.
    if (st().read_held) {
      ++st().held_read_calls;
      st().released.wait(hold, [] { return !st().read_held; });
      --st().held_read_calls;
    }
    // The page's scripted result is returned even when a page was delivered.
    return p.result;
  }
  std::uint8_t AbortScanning() override {
    std::lock_guard<std::mutex> hold(st().lock);
    ++st().aborts;
    // job is only cleared by reset, so after a job has run to its end this returns 0 through
    // finished().
    if (!st().job || st().finished()) return 0;
    // An ignored abort returns 1 without counting as effective and without stopping the pages.
    if (st().abort_ignored) return 1;
    st().aborted = true;
    ++st().aborts_effective;
    return 1;
  }
  void reserved18() override {}
  // Always returns 0. Blocks delivered without a number are never erased here, only by reset.
  std::uint32_t FreeImageData(std::int32_t pagenum) override {
    std::lock_guard<std::mutex> hold(st().lock);
    st().freed.push_back(pagenum);
    if (st().data.erase(pagenum) == 0) ++st().bad_frees;
    return 0;
  }
  // Checks run in order: the hold, then queued statuses, then abort, then page readiness, then the
  // script's end.
  std::int32_t GetScanStatus() override {
    std::unique_lock<std::mutex> hold(st().lock);
    if (st().status_held) {
      ++st().held_calls;
      st().released.wait(hold, [] { return !st().status_held; });
      --st().held_calls;
    }
    if (!st().statuses_first.empty()) {
      const std::int32_t status = st().statuses_first.front();
      st().statuses_first.pop_front();
      return status;
    }
    if (st().aborted) return scancore::ALLEND;
    if (st().has_next_page()) {
      // For example, with allowed 2, once two pages are read next is 2, and the status stays
      // RECEIVING.
      if (st().allowed >= 0 && st().next >= static_cast<std::size_t>(st().allowed)) return scancore::RECEIVING;
      // With percent 30, a draw of 0 to 29 out of 0 to 99 delays the page by one more poll.
      if (st().jitter_percent > 0 && static_cast<int>(st().rng() % 100) < st().jitter_percent)
        return scancore::RECEIVING;
      return scancore::XFERREADY;
    }
    return st().end ? scancore::ALLEND : scancore::RECEIVING;
  }
  void reserved21() override {}
  void reserved22() override {}
  void reserved23() override {}
  std::uint32_t GetCurrentReceivedLines(std::int32_t) override { return 0; }
  scancore::ScanBitmapImageInfo GetScanBitmapImageInfo() override { return {}; }
};

}  // namespace

// The holds are released before taking the lock, because both setters lock the same non-recursive
// mutex themselves and this wakes any waiting calls. The rng is not reseeded.
void reset() {
  hold_status(false);
  hold_reads(false);
  std::lock_guard<std::mutex> hold(st().lock);
  State &s = st();
  s.pages.clear();
  s.next = 0;
  s.end = true;
  s.allowed = -1;
  s.start_rc = 0;
  s.start_fail_times = 0;
  s.jitter_percent = 0;
  s.statuses_first.clear();
  s.push_present = false;
  s.push_duplex = 0;
  s.adf_inserted = false;
  s.data.clear();
  s.unnumbered.clear();
  s.abort_ignored = false;
  s.freed.clear();
  s.bad_frees = 0;
  s.reads = 0;
  s.starts = 0;
  s.aborts = 0;
  s.aborts_effective = 0;
  s.job = false;
  s.aborted = false;
  s.param = {};
  s.caps = State::unset_caps();
  s.caps_untouched = false;
  s.caps_rc = 0;
}

// Blocks from earlier reads stay outstanding; only the cursor and the end mode change.
void script(const std::vector<Page> &pages, bool end) {
  std::lock_guard<std::mutex> hold(st().lock);
  st().pages = pages;
  st().next = 0;
  st().end = end;
}

void ignore_abort(bool ignored) {
  std::lock_guard<std::mutex> hold(st().lock);
  st().abort_ignored = ignored;
}

void hold_status(bool held) {
  {
    std::lock_guard<std::mutex> hold(st().lock);
    st().status_held = held;
  }
  // notify_all is needed because both kinds of hold wait on one condition variable, and each
  // waiter rechecks only its own flag.
  st().released.notify_all();
}

void hold_reads(bool held) {
  {
    std::lock_guard<std::mutex> hold(st().lock);
    st().read_held = held;
  }
  st().released.notify_all();
}

int held_read_calls() {
  std::lock_guard<std::mutex> hold(st().lock);
  return st().held_read_calls;
}

int held_status_calls() {
  std::lock_guard<std::mutex> hold(st().lock);
  return st().held_calls;
}

void capabilities(const scancore::DevCapV1 &caps) {
  std::lock_guard<std::mutex> hold(st().lock);
  st().caps = caps;
}

void capabilities_untouched(std::uint32_t rc) {
  std::lock_guard<std::mutex> hold(st().lock);
  st().caps_untouched = true;
  st().caps_rc = rc;
}

// Each failed start uses up one of the times, and the same rc is returned each time.
void fail_start(std::uint32_t rc, int times) {
  std::lock_guard<std::mutex> hold(st().lock);
  st().start_rc = rc;
  st().start_fail_times = times;
}

void allow(int count) {
  std::lock_guard<std::mutex> hold(st().lock);
  st().allowed = count;
}

void jitter(unsigned seed, int percent) {
  std::lock_guard<std::mutex> hold(st().lock);
  st().rng.seed(seed);
  st().jitter_percent = percent;
}

// Replaces any queued values not yet answered.
void statuses_first(const std::vector<std::int32_t> &statuses) {
  std::lock_guard<std::mutex> hold(st().lock);
  st().statuses_first.assign(statuses.begin(), statuses.end());
}

void push_settings(bool present, std::int32_t duplex, bool adf_inserted) {
  std::lock_guard<std::mutex> hold(st().lock);
  st().push_present = present;
  st().push_duplex = duplex;
  st().adf_inserted = adf_inserted;
}

std::uint8_t pattern(std::int32_t pagenum, std::size_t i) {
  // Example: page 1 gives byte 31 at i 0 and byte 32 at i 256. The i>>8 term keeps the sequence
  // from repeating every 256 bytes.
  return static_cast<std::uint8_t>(i * 7u + static_cast<std::size_t>(pagenum) * 31u + (i >> 8));
}

int outstanding() {
  std::lock_guard<std::mutex> hold(st().lock);
  // Counts numbered blocks only; blocks delivered without a number are not included.
  return static_cast<int>(st().data.size());
}
std::vector<std::int32_t> freed() {
  std::lock_guard<std::mutex> hold(st().lock);
  return st().freed;
}
int bad_frees() {
  std::lock_guard<std::mutex> hold(st().lock);
  return st().bad_frees;
}
int pages_read() {
  std::lock_guard<std::mutex> hold(st().lock);
  return st().reads;
}
int starts() {
  std::lock_guard<std::mutex> hold(st().lock);
  return st().starts;
}
int aborts() {
  std::lock_guard<std::mutex> hold(st().lock);
  return st().aborts;
}
int aborts_that_ended_a_job() {
  std::lock_guard<std::mutex> hold(st().lock);
  return st().aborts_effective;
}
scancore::ScanParam last_param() {
  std::lock_guard<std::mutex> hold(st().lock);
  return st().param;
}

}  // namespace fakecore

// Exported with C linkage and default visibility so a dlsym lookup by this plain name finds it.
// Each call returns the same static object, which is never deleted.
extern "C" __attribute__((visibility("default"))) scancore::ScanCoreApi *CreateInstance(void) {
  static fakecore::Core core;
  return &core;
}
