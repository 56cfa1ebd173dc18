// The bounded text copy, formatting and number reading shared by the
// backend and the configuration tool (they need nothing but the C library).
#pragma once

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Copies `src` into `dst` of `size` bytes: at most size - 1 characters, and
// no more than `src_max` bytes of `src`, which need not be terminated within
// them.  `dst` is always terminated (unless size is 0); a null `src` copies
// as "".
constexpr void copy_text(char *dst, std::size_t size, const char *src, std::size_t src_max = SIZE_MAX) {
  if (size == 0) return;
  std::size_t n = 0;
  if (src != nullptr)
    for (; n + 1 < size && n < src_max && src[n] != '\0'; ++n) dst[n] = src[n];
  dst[n] = '\0';
}

// snprintf into `out` of `size` bytes for a text that may be cut: an
// over-long text keeps its first size - 1 characters, and a format that
// fails (an encoding error) leaves "" instead of whatever it had written.
// For log texts and names that are cut to their limits anyway; where a cut
// matters, call snprintf and look at its result.
[[gnu::format(printf, 3, 4)]] inline void format_text(char *out, std::size_t size, const char *format, ...) {
  if (size == 0) return;
  va_list args;
  va_start(args, format);
  if (std::vsnprintf(out, size, format, args) < 0) out[0] = '\0';
  va_end(args);
}

// What scanf's %d reads at `text` (white space, a sign, digits), into
// `value`; the text after it, or null when there is no number or no int
// holds it (where %d would wrap).  errno is left as it was.
inline const char *read_int(const char *text, int *value) {
  const int saved = errno;
  char *end = nullptr;
  errno = 0;
  const long number = std::strtol(text, &end, 10);
  const bool fits = end != text && errno != ERANGE && number >= INT_MIN && number <= INT_MAX;
  errno = saved;
  if (!fits) return nullptr;
  *value = static_cast<int>(number);
  return end;
}
