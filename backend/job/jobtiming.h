// How the scan engine paces itself against the scan core: the status poll,
// how often a waiting frontend call looks for a cancel, and the clock the
// time limits run on.
//
// A fuzz build defines KELMORA_JOB_TIME_DIVISOR to run every period and
// limit that many times faster, so that a fuzzer gets through many jobs a
// second; a product build never defines it and uses the real periods.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

#ifndef KELMORA_JOB_TIME_DIVISOR
#define KELMORA_JOB_TIME_DIVISOR 1
#endif

namespace jobtiming {

inline constexpr std::int64_t kDivisor = KELMORA_JOB_TIME_DIVISOR;
static_assert(kDivisor >= 1 && kDivisor <= 1000);

// The job thread asks the scan core for its status this often.
inline constexpr std::chrono::microseconds kStatusPoll{200000 / kDivisor};
// A frontend call waiting for a page looks whether its job was cancelled
// this often: well inside one status poll.
inline constexpr std::chrono::microseconds kCancelLook{50000 / kDivisor};

// A limit given in whole seconds, in the milliseconds the clock below counts.
inline constexpr std::int64_t limit_ms(std::int64_t seconds) { return seconds * 1000 / kDivisor; }

// Milliseconds since an arbitrary fixed point, on a clock that runs while
// the thread sleeps and never jumps with the wall clock.
inline std::int64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace jobtiming
