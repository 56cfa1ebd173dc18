// Page images: sizes from the scan parameters and the fixed pixel pattern.
#pragma once

#include <cstdint>
#include <memory>

namespace sim {

// Bits per pixel for a scan-core colour type: 5 and 0 colour, 3 and 4 grey,
// 1 and 2 one bit.  0 for a colour type the library does not know.
std::int32_t depth_for_colortype(std::int32_t colortype);

// A length in the scan core's unit (0: thousandths of an inch, anything
// else: hundredths of a millimetre) at `dpi`, in whole pixels (truncated).
// Negative lengths give 0.
std::int32_t length_to_pixels(std::int32_t length, std::int32_t unit, std::int32_t dpi);

// Row length the library uses when the scenario does not give one.
std::int32_t natural_bytes_per_line(std::int32_t depth, std::int32_t width);

struct PageImage {
  std::unique_ptr<std::uint8_t[]> data;  // null for a page without pixel data
  std::uint32_t size = 0;                // bytes in `data`
  std::int32_t depth = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bytesPerLine = 0;
};

// Pixel value of the pattern for page `page` at (x, y): an RGB triple for
// depth 24 (b[0..2]), a grey byte for depth 8 (b[0]), a bit for depth 1 (b[0]).
void pattern_pixel(std::int32_t page, std::int32_t depth, std::int64_t x, std::int64_t y, std::uint8_t b[3]);

// Fills `out` with page `page`'s pattern.  `bytes_per_line` 0 means the
// natural length.  Colour and grey rows are never padded (the record still
// reports the given bytesPerLine); one-bit rows are `bytes_per_line` long,
// most significant bit first, padding bits and bytes 0.  Returns false when
// the memory cannot be had.
bool render_page(std::int32_t page, std::int32_t depth, std::int32_t width, std::int32_t height,
                 std::int32_t bytes_per_line, bool with_data, PageImage &out);

}  // namespace sim
