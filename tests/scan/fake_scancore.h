// A scriptable scan core for the scan engine's tests.  It is linked into the
// test program under the scan core's soname, so the backend's dlopen finds
// this library; the tests steer it through the functions below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "scancore/scancore_api.h"

namespace fakecore {

struct Page {
  std::int32_t pagenum = 0;
  std::uint32_t result = 0;  // ReadImageData's result for this page
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bytesPerLine = 0;  // row stride of the pixel data
  std::int32_t depth = 8;
  std::uint8_t skip = 0;
  bool withData = true;
  // Size of the block (and its dataSize); -1: bytesPerLine x height.
  std::int64_t blockSize = -1;
  // false: ReadImageData delivers no page at all, leaving the page number
  // alone (a result without a page); the block, if any, is the library's.
  bool numbered = true;
};

// Forgets everything: no pages, ALLEND at once, every operation succeeds,
// the capability record unset (every byte 0xFE, as the library leaves it).
void reset();
// Pages delivered in this order; afterwards ALLEND, or (end == false)
// RECEIVING for ever.
void script(const std::vector<Page> &pages, bool end = true);
// The next `times` StartScanning calls return `rc`.
void fail_start(std::uint32_t rc, int times);
// Only the first `count` scripted pages are handed over (-1: all); while
// the next page is not allowed, GetScanStatus reports RECEIVING.
void allow(int count);
// Occasionally report RECEIVING before a page (seeded), to vary the timing.
void jitter(unsigned seed, int percent);
// The next GetScanStatus calls answer these values in turn (any value, as
// a scan core of another firmware might), before the script's own.
void statuses_first(const std::vector<std::int32_t> &statuses);
// A scan core that ignores AbortScanning (it still returns 1) and, once
// the script is used up, delivers copies of its last page for ever, each
// numbered one above the one before.
void ignore_abort(bool ignored);
// What GetPushScanParameter and IsAdfInserted report.
void push_settings(bool present, std::int32_t duplex, bool adf_inserted);
// What QueryDeviceCapabilities fills in.
void capabilities(const scancore::DevCapV1 &caps);
// Until the next reset: QueryDeviceCapabilities returns `rc` without
// touching the record (rc 0: a success that leaves the caller's buffer as
// it was).
void capabilities_untouched(std::uint32_t rc);
// While held, GetScanStatus does not return (a library waiting on a slow
// device); releasing lets the waiting calls go on.
void hold_status(bool held);
// GetScanStatus calls waiting in a hold now.
int held_status_calls();
// While held, ReadImageData hands its page over (the record filled, the
// page number written) and then does not return until released.
void hold_reads(bool held);
// ReadImageData calls waiting in a hold now.
int held_read_calls();

// Byte `i` of the pixel data of page `pagenum`.
std::uint8_t pattern(std::int32_t pagenum, std::size_t i);

int outstanding();                  // pages handed over and not yet freed
std::vector<std::int32_t> freed();  // FreeImageData calls, in order
int bad_frees();                    // frees of pages not outstanding
int pages_read();                   // ReadImageData calls
int starts();                       // StartScanning calls
// AbortScanning calls.  Like the real library, AbortScanning ends a job
// that runs (ALLEND from then on, pages not yet handed over are dropped) and
// returns 1; without a running job it returns 0.
int aborts();
int aborts_that_ended_a_job();  // those of them that returned 1
scancore::ScanParam last_param();

}  // namespace fakecore
