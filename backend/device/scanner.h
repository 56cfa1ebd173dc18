// The open-scanner record behind every SANE_Handle, with the capability
// record and the page-queue slot it owns.  Each subsystem keeps its share of
// a handle's state here (options, capabilities, the scan job); the record
// includes only headers that include nothing of the backend's (the scan
// core's codes and the job state), so that every module may include it.
#pragma once

#include <sane/sane.h>

#include <pthread.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "binding/scancodes.h"
#include "job/jobstate.h"
#include "scancore/scancore_api.h"

// Option numbers: the index of an option in My_Scanner::opt and ::val.
enum OptionNumber : SANE_Int {
  optCount = 0,
  optGroupMode,
  optMode,
  optResolution,
  optScanSrc,
  optBrightness,
  optContrast,
  optMultiFeedDetect,
  optSizeDetect,
  optSkewAdjust,
  optBlankRemoval,
  optBlankRemovalLvl,
  optGroupGeometry,
  optTLX,
  optTLY,
  optBRX,
  optBRY,
};
inline constexpr int kNumOptions = optBRY + 1;

// One menu line of the capability record.
struct MenuEntry {
  char label[64];
  std::int32_t enabled;
  std::int32_t id;
};

struct ResoEntry {
  std::int32_t dpi;
  std::int32_t enabled;
  std::int32_t id;
};

inline constexpr int kResoEntries = 11;
inline constexpr int kFeatureEntries = 5;

// The device's capabilities turned into option menus; a copy of
// TEMPLATE_DEVCAP adjusted to the device.  Sizes and margins in hundredths
// of a millimetre.
struct DevCapMenu {
  ResoEntry reso[kResoEntries];
  std::int32_t curResoId;
  MenuEntry src[kSrcEntries];  // ids: SourceId codes
  std::int32_t curSrcId;
  MenuEntry mode[kModeEntries];  // ids: ScanMode codes
  std::int32_t curModeId;
  std::int32_t fbMaxWidth, fbMaxHeight;
  std::int32_t adfDuplexMaxWidth, adfDuplexMaxHeight;
  std::int32_t adfMaxWidth, adfMaxHeight;
  MenuEntry feature[kFeatureEntries];
  std::int32_t blankLevelDef, blankLevelMin, blankLevelMax;
  std::int32_t sizeDetectCoupled;
  std::int64_t marginLeft, marginTop, marginRight, marginBottom;
  std::uint8_t adfDuplex;
  std::uint8_t adf;
  std::int32_t DeviceCategory;
};
static_assert(sizeof(ScanMode) == sizeof(MenuEntry::id) && sizeof(ScanMode) == sizeof(DevCapMenu::curModeId));
static_assert(sizeof(SourceId) == sizeof(MenuEntry::id) && sizeof(SourceId) == sizeof(DevCapMenu::curSrcId));

// A gate that one thread may close and another open.  Waiting passes an
// open gate and leaves it open, so any number of waiters get through.
class PageGate {
 public:
  void close() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Waits until the gate opens or `give_up()` holds, looking at it every
  // `period`; true when the gate is open.  A cancel from a signal handler
  // cannot wake a condition variable, so the waiter looks for itself.
  template <class Rep, class Period, class GiveUp>
  bool wait_unless(std::chrono::duration<Rep, Period> period, GiveUp give_up) {
    std::unique_lock<std::mutex> hold(lock_);
    while (!open_) {
      if (give_up()) return false;
      cv_.wait_for(hold, period);
    }
    return true;
  }
  bool is_open() {
    std::lock_guard<std::mutex> hold(lock_);
    return open_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  bool open_ = false;
};

// One slot of the page queue.
struct ScanPage {
  std::int32_t pagenum;
  scancore::ScannedBmpData ScannedBmpData;
  ScanPage *next;
  std::int32_t done;
  std::int32_t num_of_pixel;
  std::uint32_t status;
  std::int32_t width, height, depth;
  // Bytes of the current line already handed out by a read that had room
  // for only part of it (0: the line starts afresh).
  std::int32_t line_offset;
  // 1 when the scan core delivered a page under `pagenum`: it goes back
  // with FreeImageData when the slot is removed.  0 for an unfilled slot and
  // for a status that came without a page.
  std::int32_t held;
  PageGate gate;
};

union Option_Value {
  SANE_Word w;
  SANE_String s;
};

struct My_Scanner {
  SANE_Option_Descriptor opt[kNumOptions];
  Option_Value val[kNumOptions];
  char *devname;
  DevCapMenu *pDevCap;
  std::int64_t tl_x, tl_y, br_x, br_y;
  std::int64_t px_left, px_top, px_right, px_bottom, px_width, px_height;

  // The scan job (see jobstate.h for who moves the state).
  AtomicJobState job_state;
  pthread_t thread;
  // 1 while `thread` holds a started job thread that has not been joined.
  std::int32_t thread_started;
  scancore::ScanParam *pScanParam;
  // The frame the job was started with: the mode its pages are laid out in
  // and the estimated size, whatever options the frontend sets meanwhile.
  std::int32_t job_mode;  // a ScanMode code
  std::int32_t job_px_width, job_px_height;
  // Job thread only: 1 once it asked the scan core to end the job, and
  // when (jobtiming::monotonic_ms) it did.
  std::int32_t job_aborted;
  std::int64_t job_aborted_ms;

  // Page queue (frontend's thread: read_pagenum, pages_ended, job_done,
  // cur_page; job thread: last_pagenum).
  std::int32_t last_pagenum;
  std::int32_t read_pagenum;
  // Pages of this job whose EOF the frontend has had (each went back to the
  // scan core then).
  std::int32_t pages_ended;
  // 1 once a read after the job's last page found that no page follows.
  std::int32_t job_done;
  // The size of the page whose EOF the frontend had last (width 0: none).
  // sane_get_parameters answers with it until the next sane_start or a
  // cancel: saned reads a page to its EOF before it answers its client's
  // request for the frame, and the client writes the image header from it.
  std::int32_t ended_width, ended_height;
  ScanPage *pagelink;
  ScanPage *cur_page;
  std::mutex mutex;
  // Orders the hand-backs of pages (FreeImageData) against the job thread's
  // ReadImageData and its decision on the page number it got: the scan core
  // knows pages only by number, so whether a number is one the job still
  // holds must not change between the delivery and that decision.  Taken
  // before `mutex`, never while waiting for a page.
  std::mutex handback;
  // Held by sane_read while it copies from a page, and by the job thread of
  // a cancelled job while it hands the job's pages back: a page stays valid
  // until the read that copies it returns.  Taken before `handback`.
  std::mutex reading;
  // Opened when the frontend's thread ends the job: a job thread whose scan
  // core job is over stays until then, unless its queued pages are all read
  // or a cancel sends them back first.
  PageGate job_released;

  std::int32_t read_count;
  // Option menus of this scanner (built by InitOptions, freed by
  // clearOptions); the string lists point into *pDevCap.
  SANE_String_Const *scanModeList;
  SANE_String_Const *scanSrcList;
  SANE_Word *scanResoList;
  // The next handle of the list of open handles (sane_exit closes them all).
  My_Scanner *next_open;
};
