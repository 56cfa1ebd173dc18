// A scan job: which pages StartScanning's parameters produce, and how
// GetScanStatus walks through them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "scancore/scancore_api.h"
#include "scenario.h"

namespace sim {

using Clock = std::chrono::steady_clock;

// A moment as the trace gives it: microseconds on the system's monotonic
// clock (CLOCK_MONOTONIC, which steady_clock reads on Linux), so that a
// frontend can set its own clock readings beside the library's.
std::int64_t monotonic_us(Clock::time_point t);

struct Job {
  std::int32_t source = 0;  // 1 flatbed, 2 feeder, 3 card slot (after a push scan's choice)
  std::int32_t duplex = 0;
  std::int32_t depth = 0;
  std::int32_t width = 0;  // computed page size in pixels
  std::int32_t height = 0;
  std::vector<PageSpec> pages;
  JobEnd end = JobEnd::AllEnd;

  Clock::time_point started{};  // StartScanning
  // When the device has scanned each page at its own pace (job start plus
  // the paces of the pages up to it), read or not.
  std::vector<Clock::time_point> scannedAt;

  std::size_t next = 0;  // index of the page being received
  std::int32_t pollsLeft = 0;
  Clock::time_point readyAt{};      // the current page's delay and pace have passed
  Clock::time_point pollsDoneAt{};  // its last RECEIVING poll was answered
  Clock::time_point readySince{};   // it became ready (set once announced)
  bool announced = false;           // GetScanStatus has reported XFERREADY for the current page
  bool aborted = false;

  // Every page has been read and the job ends with ALLEND (or was aborted):
  // a new job may start.
  bool finished() const;
  // The current page may be read now: GetScanStatus has reported it ready.
  bool page_ready() const;
  // Makes page `next` the one being received, starting its polls and delay.
  void begin_page();
};

// Builds the job that `param` asks of the device `scn`, starting at `now`;
// returns 0 or an error code.
std::uint32_t plan_job(const Scenario &scn, const scancore::ScanParam &param, Job &job,
                       Clock::time_point now = Clock::now());

// One GetScanStatus poll: the status, counting the poll against the page.
std::int32_t poll_status(Job &job);

}  // namespace sim
