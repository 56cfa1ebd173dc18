// The simulated scan-core library: the ScanCoreApi object and its factory.
// State lives in one object guarded by one mutex, because the backend calls
// the library from its frontend thread and its scan-job thread at once.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "errors.h"
#include "job.h"
#include "page_image.h"
#include "records.h"
#include "scancore/scancore_api.h"
#include "scenario.h"
#include "stats.h"
#include "trace.h"

namespace sim {
namespace {

using namespace scancore;

// A page handed out by ReadImageData and not yet given back.
struct HeldPage {
  // Serial of the StartScanning call whose job produced the page, copied from job_serial_ when the
  // page is read.
  std::uint64_t job = 0;
  std::int32_t pagenum = 0;
  // Owns its pool block until FreeImageData gives the block back to pool_ or release_pages drops
  // it.
  PageImage image;
};

// Every public method takes mutex_, opens a trace line, and closes it with the result it returns;
// Initialize, StartScanning and ReadImageData do their work in a private helper inside try/catch,
// so any exception there becomes kErrNoMemory.
class SimulatedScanCore final : public ScanCoreApi {
 public:
  // A frontend that never called UnInitialize still gets its figures.
  ~SimulatedScanCore() {
    // Dropping held pages and emptying the pool first means this teardown is counted in the
    // figures reported next.
    release_pages();
    // UnInitialize reports and resets work_, so only work done since then, if any, is reported
    // here.
    if (!work_.empty()) report_page_work(work_);
  }

  // A reserved slot does nothing but trace its own name with result 0.
  void reserved0() override { unused("reserved0"); }
  void reserved1() override { unused("reserved1"); }
  void reserved4() override { unused("reserved4"); }
  void reserved5() override { unused("reserved5"); }
  void reserved14() override { unused("reserved14"); }
  void reserved18() override { unused("reserved18"); }
  void reserved21() override { unused("reserved21"); }
  void reserved22() override { unused("reserved22"); }
  void reserved23() override { unused("reserved23"); }

  std::uint32_t Initialize(void *context, std::uint8_t flag) override {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine t = trace_begin("Initialize");
    // Only whether a context was given is traced, never the pointer itself.
    t["context"] = context == nullptr ? 0 : 1;
    t["flag"] = flag;
    std::uint32_t result = 0;
    try {
      // initialize clears initialized_ before anything that can throw and sets it only last, so a
      // throw leaves the library uninitialized.
      result = initialize(t);
    } catch (...) {
      result = kErrNoMemory;
    }
    trace_end(t, result);
    return result;
  }

  std::uint32_t UnInitialize() override {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine t = trace_begin("UnInitialize");
    std::uint32_t result = 0;
    try {
      // Listing the held pages can allocate; a failure only leaves them off the trace line, and
      // the teardown below goes on regardless.
      auto numbers = TraceLine::array();
      for (const auto &h : held_) numbers.push_back(h.pagenum);
      t["outstandingPages"] = held_.size();
      t["outstandingPageNumbers"] = numbers;
    } catch (...) {
    }
    // Even uninitialized, the teardown and reset below still run; only the returned code differs.
    if (!initialized_) result = kErrNotInitialized;
    release_pages();
    // The session's page work, for benchmarks; the next session counts anew.
    if (!work_.empty()) report_page_work(work_);
    // The next session's figures start from zero.
    work_ = PageWork{};
    has_job_ = false;
    start_failures_ = 0;
    selected_ = false;
    initialized_ = false;
    trace_end(t, result);
    return result;
  }

  std::uint32_t EnumerateDevice(std::intptr_t, std::intptr_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine t = trace_begin("EnumerateDevice");
    // There is no device list: the call only checks initialization.
    std::uint32_t result = initialized_ ? 0 : kErrNotInitialized;
    trace_end(t, result);
    return result;
  }

  std::uint32_t SelectDevice(const DeviceSelectInfo *info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine t = trace_begin("SelectDevice");
    std::uint32_t result = 0;
    // A null record is refused before the initialization check, so it gives kErrBadArgument even
    // before Initialize, and still deselects the device.
    if (info == nullptr) {
      result = kErrBadArgument;
    } else {
      // Traced before any check, so even a refused selection shows what was asked for.
      trace_fields(t, kDeviceSelectTrace, info);
      if (!initialized_) {
        result = kErrNotInitialized;
      } else if (scn_.results.SelectDevice != 0) {
        // A nonzero results.SelectDevice in the scenario makes every selection fail with that code
        // and leave no device selected.
        result = scn_.results.SelectDevice;
      }
    }
    // A failed selection leaves no device selected.
    selected_ = result == 0;
    trace_end(t, result);
    return result;
  }

  std::uint32_t GetSelectedDevInfo(SelectedDevInfo *info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine t = trace_begin("GetSelectedDevInfo");
    // Checks run in order: initialized, selected, non-null record, then the scenario's forced
    // result; the first nonzero code is returned.
    std::uint32_t result = device_check();
    if (result == 0 && info == nullptr) result = kErrBadArgument;
    if (result == 0) result = scn_.results.GetSelectedDevInfo;
    if (result == 0) {
      std::memset(info, 0, sizeof *info);
      static constexpr char kModel[] = "Kelmora scan-core simulator";
      // The record was zeroed, and sizeof kModel counts the terminating null, so raw holds a
      // terminated string and the rest of the record reads 0.
      std::memcpy(info->raw, kModel, sizeof kModel);
    }
    trace_end(t, result);
    return result;
  }

  std::uint8_t CheckConnection() override {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine t = trace_begin("CheckConnection");
    // Without an initialized library and a selected device this is 0, whatever the scenario's
    // checkConnection says.
    std::uint8_t result = device_check() == 0 ? scn_.checkConnection : 0;
    trace_end(t, result);
    return result;
  }

  std::uint32_t QueryDeviceCapabilities(std::int32_t version, DevCapV1 *caps) override {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine t = trace_begin("QueryDeviceCapabilities");
    t["version"] = version;
    std::uint32_t result = device_check();
    // Only version 1 of the capability record is served; any other version is kErrBadArgument.
    if (result == 0 && (caps == nullptr || version != 1)) result = kErrBadArgument;
    if (result == 0) result = scn_.results.QueryDeviceCapabilities;
    // scn_ is replaced only by Initialize, so editing the scenario file takes effect at the next
    // Initialize, not here.
    if (result == 0) *caps = scn_.caps;
    trace_end(t, result);
    return result;
  }

  std::uint32_t GetIccProfile(std::intptr_t, std::intptr_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine t = trace_begin("GetIccProfile");
    // Always refused, whatever the state or the scenario.
    std::uint32_t result = kErrNotSupported;
    trace_end(t, result);
    return result;
  }

  std::uint32_t GetPushScanParameter(std::int32_t version, PushScanParameter *push) override {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine t = trace_begin("GetPushScanParameter");
    t["version"] = version;
    std::uint32_t result = device_check();
    if (result == 0 && (push == nullptr || version != 1)) result = kErrBadArgument;
    if (result == 0) result = scn_.results.GetPushScanParameter;
    if (result == 0) {
      // Zeroed first, so every member besides the two set below reads 0.
      std::memset(push, 0, sizeof *push);
      push->present = scn_.pushPresent ? 1 : 0;
      push->duplexType = scn_.pushDuplex;
      t["present"] = push->present;
      t["duplex"] = push->duplexType;
    }
    trace_end(t, result);
    return result;
  }

  std::int32_t IsAdfInserted() override {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine t = trace_begin("IsAdfInserted");
    // Without a selected device this is 0, whatever the scenario's adfInserted says.
    std::int32_t result = device_check() == 0 ? scn_.adfInserted : 0;
    trace_end(t, result);
    return result;
  }

  std::uint32_t StartScanning(const ScanParam *param) override {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine t = trace_begin("StartScanning");
    std::uint32_t result = 0;
    try {
      result = start(param, t);
    } catch (...) {
      result = kErrNoMemory;
    }
    trace_end(t, result);
    return result;
  }

  std::uint32_t ReadImageData(ScannedBmpData *page, std::int32_t *pagenum) override {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine t = trace_begin("ReadImageData");
    std::uint32_t result = 0;
    try {
      result = read_page(page, pagenum, t);
    } catch (...) {
      result = kErrNoMemory;
    }
    trace_end(t, result);
    return result;
  }

  std::uint8_t AbortScanning() override {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine t = trace_begin("AbortScanning");
    // Ends the job: pages not yet read are dropped, the status goes to ALLEND.
    t["monoUs"] = monotonic_us(Clock::now());
    std::uint8_t result = 0;
    // Only a running job can be aborted; the call returns 1 then, and 0 with no job, a finished
    // job or before Initialize.
    if (initialized_ && has_job_ && !job_.finished()) {
      job_.aborted = true;
      result = 1;
    }
    trace_end(t, result);
    return result;
  }

  std::uint32_t FreeImageData(std::int32_t pagenum) override {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine t = trace_begin("FreeImageData");
    t["pagenum"] = pagenum;
    // Stays kErrUnknownPage when no held page has this number.
    std::uint32_t result = initialized_ ? kErrUnknownPage : kErrNotInitialized;
    // The newest page of that number: a job numbers its pages from 1, so an
    // earlier job's page that was never given back keeps its place.
    for (auto it = held_.rbegin(); initialized_ && it != held_.rend(); ++it) {
      if (it->pagenum == pagenum) {
        const std::int64_t begun = thread_cpu_ns();
        // Subtracts the block's capacity, matching what read_page added, so held_bytes_ keeps the
        // sum over held_.
        held_bytes_ -= it->image.block.capacity;
        pool_.give_back(std::move(it->image.block));
        // std::next(it).base() is the forward iterator of the element it points at; erasing keeps
        // the order of the other held pages.
        held_.erase(std::next(it).base());
        ++work_.pagesReleased;
        // The time includes give_back, which may free the block when kKeptBlocks are already kept.
        work_.releaseNs += thread_cpu_ns() - begun;
        result = 0;
        break;
      }
    }
    trace_end(t, result);
    return result;
  }

  std::int32_t GetScanStatus() override {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine t = trace_begin("GetScanStatus");
    std::int32_t status = STANDBY;
    // STANDBY before Initialize or before the first job; otherwise poll_status derives the status
    // from job_, which also covers a finished or aborted job.
    if (initialized_ && has_job_) status = poll_status(job_);
    t["status"] = status;
    trace_end(t, status);
    return status;
  }

  std::uint32_t GetCurrentReceivedLines(std::int32_t lines) override {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine t = trace_begin("GetCurrentReceivedLines");
    t["lines"] = lines;
    // Always 0; the line count is only traced.
    std::uint32_t result = 0;
    trace_end(t, result);
    return result;
  }

  ScanBitmapImageInfo GetScanBitmapImageInfo() override {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine t = trace_begin("GetScanBitmapImageInfo");
    // Value-initialized: every member of the returned record is 0.
    ScanBitmapImageInfo info{};
    trace_end(t, 0);
    return info;
  }

 private:
  // Takes mutex_ itself, and std::mutex is not recursive, so it must only be called from a
  // reserved slot that does not already hold the lock.
  void unused(const char *name) {
    std::lock_guard<std::mutex> lock(mutex_);
    TraceLine t = trace_begin(name);
    trace_end(t, 0);
  }

  // 0 only when initialized and a device is selected; an unselected device gives kErrNoDevice.
  std::uint32_t device_check() const {
    if (!initialized_) return kErrNotInitialized;
    if (!selected_) return kErrNoDevice;
    return 0;
  }

  // Every held page and every kept block goes.
  void release_pages() {
    // pool_.clear frees the kept blocks too, so the first pages after this get fresh memory.
    const std::int64_t begun = thread_cpu_ns();
    work_.pagesReleased += held_.size();
    held_.clear();
    held_bytes_ = 0;
    pool_.clear();
    work_.releaseNs += thread_cpu_ns() - begun;
  }

  std::uint32_t initialize(TraceLine &t) {
    // Initialize starts afresh: pages and jobs of an earlier session are gone.
    release_pages();
    // Reset before the scenario is loaded, so a bad file or a forced Initialize result leaves no
    // session and no selected device.
    has_job_ = false;
    start_failures_ = 0;
    selected_ = false;
    initialized_ = false;
    Scenario scn;
    // An unset or empty variable leaves a default Scenario, with no file read.
    const char *path = std::getenv("KELMORA_SIM");
    if (path != nullptr && *path != '\0') {
      t["scenario"] = path;
      std::string error;
      // On a bad file scn_ is not touched and the call returns before initialized_ is set.
      if (!load_scenario(path, scn, error)) {
        std::fprintf(stderr, "kelmora scan-core simulator: bad scenario file %s: %s\n", path, error.c_str());
        t["error"] = error;
        return kErrBadScenario;
      }
    }
    scn_ = std::move(scn);
    // A forced Initialize result keeps the loaded scenario but leaves the library uninitialized,
    // so later calls get kErrNotInitialized.
    if (scn_.results.Initialize != 0) return scn_.results.Initialize;
    initialized_ = true;
    return 0;
  }

  std::uint32_t start(const ScanParam *param, TraceLine &t) {
    if (param == nullptr) return kErrBadArgument;
    // Traced before the checks, so even a refused start shows its parameters.
    trace_fields(t, kScanParamTrace, param);
    if (std::uint32_t r = device_check(); r != 0) return r;
    if (scn_.results.StartScanning != 0) {
      // A negative startFailures fails every call with results.StartScanning; otherwise only the
      // first startFailures calls fail, e.g. 2 makes calls one and two fail and call three
      // proceed; start_failures_ is reset only by Initialize and UnInitialize, and with
      // results.StartScanning 0 nothing is refused here.
      if (scn_.startFailures < 0) return scn_.results.StartScanning;
      if (start_failures_ < scn_.startFailures) {
        ++start_failures_;
        return scn_.results.StartScanning;
      }
    }
    // Checked after the forced failures, so a forced failure is returned even while a job runs.
    if (has_job_ && !job_.finished()) return kErrBusy;
    Job job;
    // A planning failure returns before job_ is replaced, so the earlier, finished job stays.
    if (std::uint32_t r = plan_job(scn_, *param, job); r != 0) return r;
    t["source"] = job.source;
    t["pages"] = job.pages.size();
    // The start of the job, from which a paced device's pages count.
    t["monoUs"] = monotonic_us(job.started);
    job_ = std::move(job);
    has_job_ = true;
    // Counts successful starts only; each held page records the value current when it was read.
    ++job_serial_;
    return 0;
  }

  std::uint32_t read_page(ScannedBmpData *page, std::int32_t *pagenum, TraceLine &t) {
    if (page == nullptr || pagenum == nullptr) return kErrBadArgument;
    if (!initialized_) return kErrNotInitialized;
    // kErrNoPage both with no job and while the next page is not ready yet.
    if (!has_job_ || !job_.page_ready()) return kErrNoPage;
    const PageSpec &planned = job_.pages[job_.next];
    HeldPage held;
    held.job = job_serial_;
    held.pagenum = planned.pagenum;
    // A page width or height of 0 in the scenario means the job's own size.
    const std::int32_t width = planned.width > 0 ? planned.width : job_.width;
    const std::int32_t height = planned.height > 0 ? planned.height : job_.height;
    const std::int64_t begun = thread_cpu_ns();
    const bool made = render_page(planned.pagenum, job_.depth, width, height, planned.bytesPerLine, !planned.noData,
                                  pool_, held.image);
    work_.makeNs += thread_cpu_ns() - begun;
    // On failure nothing is held and job_.next does not move, so the next call tries the same page
    // again.
    if (!made) return kErrNoMemory;
    ++work_.pagesMade;
    work_.bytesMade += held.image.size;
    // Counts capacity, not the page's size, since a pool block can be larger than its page.
    held_bytes_ += held.image.block.capacity;
    held_.push_back(std::move(held));
    work_.heldPagesPeak = std::max<std::uint64_t>(work_.heldPagesPeak, held_.size());
    work_.heldBytesPeak = std::max<std::uint64_t>(work_.heldBytesPeak, held_bytes_);
    const PageImage &img = held_.back().image;

    // Zeroed first, so members not set below read 0.
    std::memset(page, 0, sizeof *page);
    // Points into the held block; it stays valid until FreeImageData for this number, UnInitialize
    // or the next Initialize.
    page->pDataPtr = img.data();
    page->dataSize = img.size;
    page->depth = img.depth;
    page->width = img.width;
    page->height = img.height;
    page->bytesPerLine = img.bytesPerLine;
    page->skip = planned.skip ? 1 : 0;
    *pagenum = planned.pagenum;

    t["pagenum"] = planned.pagenum;
    t["width"] = img.width;
    t["height"] = img.height;
    t["depth"] = img.depth;
    t["bytesPerLine"] = img.bytesPerLine;
    t["skip"] = planned.skip;
    t["noData"] = planned.noData;
    // When the call came, and when the page had become ready (scanned at
    // the device's pace, its delay and receiving polls past).
    t["monoUs"] = monotonic_us(Clock::now());
    t["readyUs"] = monotonic_us(job_.readySince);

    // Advances only once the page is held and traced, then begin_page starts on the page now at
    // job_.next.
    ++job_.next;
    job_.begin_page();
    // The page's planned status, which may be nonzero even though the page was handed out and is
    // held until FreeImageData.
    return planned.status;
  }

  std::mutex mutex_;
  bool initialized_ = false;
  bool selected_ = false;
  Scenario scn_;
  bool has_job_ = false;
  Job job_;
  // Counts successful StartScanning calls.
  std::uint64_t job_serial_ = 0;
  std::int32_t start_failures_ = 0;  // StartScanning calls refused so far
  // In the order the pages were read; FreeImageData searches from the back.
  std::vector<HeldPage> held_;
  std::uint64_t held_bytes_ = 0;  // capacity of the blocks under held_
  PagePool pool_;                 // blocks of pages given back, for the next pages
  PageWork work_;                 // since Initialize's session began (or the last report)
};

}  // namespace
}  // namespace sim

namespace {

// One library, one device session, as with the maker's library.  Not a
// static object: a frontend may call sane_exit (and so UnInitialize) from
// its own exit handler, and static objects created after that handler was
// registered are destroyed before it runs.  The library's destructor
// function runs after every exit handler, and at dlclose.
sim::SimulatedScanCore *the_instance = nullptr;

// Deleting runs the destructor, which drops held pages, empties the pool and reports any page work
// left.
__attribute__((destructor)) void release_instance() {
  delete the_instance;
  the_instance = nullptr;
}

}  // namespace

// The first call creates the one instance; later calls return that same object until
// release_instance deletes it.
extern "C" __attribute__((visibility("default"))) scancore::ScanCoreApi *CreateInstance(void) {
  if (the_instance == nullptr) the_instance = new sim::SimulatedScanCore();
  return the_instance;
}
