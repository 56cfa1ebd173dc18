// Inner loops that turn rows of a page into SANE lines, written straight
// into the frontend's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Grey and colour rows go out as they are.
inline void scanline_copy(std::uint8_t *__restrict dst, const std::uint8_t *__restrict src, std::size_t n) {
  std::memcpy(dst, src, n);
}

// One-bit rows: the scan core uses 1 for white, SANE uses 1 for black.
// Every byte of `src` goes to `dst` inverted (scanline.cpp).
void scanline_invert(std::uint8_t *__restrict dst, const std::uint8_t *__restrict src, std::size_t n);

// A one-bit line of exactly `out_len` bytes (FrameFormat::bytes_per_line)
// from a row that the scan core stored in `row_len` bytes: extra padding
// bytes of the row are left out, and a row shorter than the line is
// completed with white.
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
