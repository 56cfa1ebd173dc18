// Inner loops that turn one row of a page into one SANE line, written
// straight into the frontend's buffer.  Plain counted loops over restrict
// pointers, so the compiler vectorises them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Grey and colour rows go out as they are.
inline void scanline_copy(std::uint8_t *__restrict dst, const std::uint8_t *__restrict src, std::size_t n) {
  std::memcpy(dst, src, n);
}

// One-bit rows: the scan core uses 1 for white, SANE uses 1 for black.
// Eight bytes a step (unaligned loads through memcpy compile to plain
// moves), which the vectoriser widens further where it runs.
inline void scanline_invert(std::uint8_t *__restrict dst, const std::uint8_t *__restrict src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, src + i, sizeof w);
    w = ~w;
    std::memcpy(dst + i, &w, sizeof w);
  }
  for (; i < n; ++i) dst[i] = static_cast<std::uint8_t>(~src[i]);
}

// Bytes of one one-bit SANE line of `width` pixels.
inline std::int32_t onebit_line_bytes(std::int32_t width) {
  return width <= 0 ? 0 : static_cast<std::int32_t>((static_cast<std::int64_t>(width) + 7) / 8);
}

// A one-bit line of exactly `out_len` bytes from a row that the scan core
// stored in `row_len` bytes: extra padding bytes of the row are left out, and
// a row shorter than the line is completed with white.
inline void scanline_onebit(std::uint8_t *__restrict dst, const std::uint8_t *__restrict src, std::size_t row_len,
                            std::size_t out_len) {
  const std::size_t n = row_len < out_len ? row_len : out_len;
  scanline_invert(dst, src, n);
  if (n < out_len) std::memset(dst + n, 0, out_len - n);
}

// Bytes [offset, offset + n) of the one-bit line that scanline_onebit makes
// from the same row, for a read that takes a line in parts.
inline void scanline_onebit_part(std::uint8_t *__restrict dst, const std::uint8_t *__restrict src, std::size_t row_len,
                                 std::size_t offset, std::size_t n) {
  const std::size_t from_row = offset >= row_len ? 0 : (row_len - offset < n ? row_len - offset : n);
  scanline_invert(dst, src + offset, from_row);
  if (from_row < n) std::memset(dst + from_row, 0, n - from_row);
}
