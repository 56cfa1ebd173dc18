// The bounded text copy shared by the backend and the configuration tool
// (it needs nothing but the C library).
#pragma once

#include <cstddef>
#include <cstdint>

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
