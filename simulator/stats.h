// What the library's page memory costs the process: the processor time its
// callers' threads spend making pages and releasing them, and how many pages
// it holds at once.  The library stands in for the maker's, so a benchmark
// of the backend tells these apart from the backend's own work.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

struct PageWork {
  std::uint64_t pagesMade = 0;
  std::uint64_t bytesMade = 0;      // the pages' own bytes
  std::int64_t makeNs = 0;          // thread processor time in render_page
  std::uint64_t pagesReleased = 0;  // given back or dropped with the session
  std::int64_t releaseNs = 0;       // thread processor time freeing or keeping their blocks
  std::uint64_t heldPagesPeak = 0;  // pages held at once, at most
  std::uint64_t heldBytesPeak = 0;  // the blocks under them, at most

  bool empty() const { return pagesMade == 0 && pagesReleased == 0; }
};

// Processor time of the calling thread (user and system), in nanoseconds.
std::int64_t thread_cpu_ns();

// Appends `work` as one JSON line to the file KELMORA_SIM_STATS names; does
// nothing when it is unset or empty.  Never throws.
void report_page_work(const PageWork &work);

}  // namespace sim
