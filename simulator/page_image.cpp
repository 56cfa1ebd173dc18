// The pattern is chosen so that a test can compute every byte a frontend
// should receive from the page number and the pixel position alone.
#include "page_image.h"

#include <cstring>
#include <new>

namespace sim {

namespace {
constexpr std::int64_t kMaxPixels = 1 << 20;
}  // namespace

std::int32_t depth_for_colortype(std::int32_t colortype) {
  switch (colortype) {
    case 0:
    case 5:
      return 24;
    case 3:
    case 4:
      return 8;
    case 1:
    case 2:
      return 1;
    default:
      return 0;
  }
}

std::int32_t length_to_pixels(std::int32_t length, std::int32_t unit, std::int32_t dpi) {
  if (length <= 0 || dpi <= 0) return 0;
  const std::int64_t per = unit == 0 ? 1000 : 2540;  // thousandths of an inch / hundredths of a mm per inch
  const std::int64_t px = static_cast<std::int64_t>(length) * dpi / per;
  // Far beyond any page; keeps every later size computation within range.
  return static_cast<std::int32_t>(px < kMaxPixels ? px : kMaxPixels);
}

std::int32_t natural_bytes_per_line(std::int32_t depth, std::int32_t width) {
  if (depth == 24) return width * 3;
  if (depth == 8) return width;
  return (width + 7) / 8;
}

void pattern_pixel(std::int32_t page, std::int32_t depth, std::int64_t x, std::int64_t y, std::uint8_t b[3]) {
  const std::int64_t p = page;
  if (depth == 24) {
    b[0] = static_cast<std::uint8_t>(x + p);
    b[1] = static_cast<std::uint8_t>(y + 2 * p);
    b[2] = static_cast<std::uint8_t>(x + y + 3 * p);
  } else if (depth == 8) {
    b[0] = static_cast<std::uint8_t>(x + y + p);
  } else {
    // 1 is white in the library's one-bit convention.
    b[0] = ((x / 8 + y / 8 + p) % 2 == 0) ? 1 : 0;
  }
}

namespace {

// Pages larger than this are refused as a real library would run out of
// buffer; it also keeps dataSize within its 32-bit field.
constexpr std::uint64_t kMaxPageBytes = 1ull << 30;

void fill_colour(std::uint8_t *d, std::int32_t page, std::int32_t w, std::int32_t h) {
  std::uint8_t px[3];
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x) {
      pattern_pixel(page, 24, x, y, px);
      std::memcpy(d, px, 3);
      d += 3;
    }
}

void fill_grey(std::uint8_t *d, std::int32_t page, std::int32_t w, std::int32_t h) {
  std::uint8_t px[3];
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w; ++x) {
      pattern_pixel(page, 8, x, y, px);
      *d++ = px[0];
    }
}

void fill_bits(std::uint8_t *d, std::int32_t page, std::int32_t w, std::int32_t h, std::int32_t stride) {
  std::uint8_t px[3];
  // A row holds as many pixels as its bytes can; a scenario that gives a
  // row shorter than the width gets its rows cut.
  const std::int64_t fit = static_cast<std::int64_t>(stride) * 8;
  const std::int64_t cols = w < fit ? w : fit;
  for (std::int64_t y = 0; y < h; ++y) {
    std::uint8_t *row = d + y * stride;
    for (std::int64_t x = 0; x < cols; ++x) {
      pattern_pixel(page, 1, x, y, px);
      if (px[0]) row[x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
    }
  }
}

}  // namespace

bool render_page(std::int32_t page, std::int32_t depth, std::int32_t width, std::int32_t height,
                 std::int32_t bytes_per_line, bool with_data, PageImage &out) {
  out = PageImage{};
  out.depth = depth;
  out.width = width < 0 ? 0 : width;
  out.height = height < 0 ? 0 : height;
  const std::int32_t natural = natural_bytes_per_line(depth, out.width);
  out.bytesPerLine = bytes_per_line > 0 ? bytes_per_line : natural;
  if (!with_data) return true;

  // Colour and grey rows follow each other unpadded; one-bit rows use the
  // reported row length.
  const std::int32_t stride = depth == 1 ? out.bytesPerLine : natural;
  const std::uint64_t bytes = static_cast<std::uint64_t>(stride) * static_cast<std::uint64_t>(out.height);
  if (bytes > kMaxPageBytes) return false;
  // Even an empty page gets a block, so that its data pointer is set.
  const std::size_t alloc = bytes == 0 ? 1 : static_cast<std::size_t>(bytes);
  out.data.reset(new (std::nothrow) std::uint8_t[alloc]());
  if (!out.data) return false;
  out.size = static_cast<std::uint32_t>(bytes);
  if (depth == 24) {
    fill_colour(out.data.get(), page, out.width, out.height);
  } else if (depth == 8) {
    fill_grey(out.data.get(), page, out.width, out.height);
  } else {
    fill_bits(out.data.get(), page, out.width, out.height, stride);
  }
  return true;
}

}  // namespace sim
