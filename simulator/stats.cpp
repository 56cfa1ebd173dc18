/*
 * Thread_cpu_ns reads the calling thread's processor clock, so callers can time page making and
 * releasing by differences, and report_page_work writes a PageWork tally as one JSON line appended
 * to the file KELMORA_SIM_STATS names, opening and closing it on each call.
 */
#include "stats.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

namespace sim {

std::int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // Whole seconds scaled to nanoseconds plus the nanosecond part: 2 s and 500 ns give 2000000500.
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void report_page_work(const PageWork &work) {
  const char *path = std::getenv("KELMORA_SIM_STATS");
  if (path == nullptr || *path == '\0') return;
  char line[320];
  // The nanosecond counters are divided by 1000 into microseconds: a makeNs of 2500000 is reported
  // as makeCpuUs 2500.
  const int n = std::snprintf(
      line, sizeof line,
      "{\"pagesMade\":%llu,\"bytesMade\":%llu,\"makeCpuUs\":%lld,\"pagesReleased\":%llu,\"releaseCpuUs\":%lld,"
      "\"heldPagesPeak\":%llu,\"heldBytesPeak\":%llu}\n",
      static_cast<unsigned long long>(work.pagesMade), static_cast<unsigned long long>(work.bytesMade),
      static_cast<long long>(work.makeNs / 1000), static_cast<unsigned long long>(work.pagesReleased),
      static_cast<long long>(work.releaseNs / 1000), static_cast<unsigned long long>(work.heldPagesPeak),
      static_cast<unsigned long long>(work.heldBytesPeak));
  // A formatting failure, or a line cut short at the buffer's size, writes nothing, so the file
  // never gets part of a JSON line.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof line) return;
  const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "kelmora scan-core simulator: cannot open stats file %s: %s\n", path, std::strerror(errno));
    return;
  }
  // One short line with O_APPEND: it reaches the file whole.
  const ssize_t written = ::write(fd, line, static_cast<std::size_t>(n));
  (void)written;
  ::close(fd);
}

}  // namespace sim
