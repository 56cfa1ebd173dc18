// The pattern is chosen so that a test can compute every byte a frontend
// should receive from the page number and the pixel position alone.
#include "page_image.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

// The memory checkers are told which bytes of a block a page may use (the
// headers give no-ops outside an ASan build and outside valgrind).
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif
#ifndef VALGRIND_MAKE_MEM_UNDEFINED
#define VALGRIND_MAKE_MEM_UNDEFINED(addr, size) ((void)(addr), (void)(size))
#define VALGRIND_MAKE_MEM_NOACCESS(addr, size) ((void)(addr), (void)(size))
#endif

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

namespace {

// The usual huge page; blocks this large or larger are aligned to it.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A fresh block of `bytes` bytes or more, its contents undefined; null
// when the memory cannot be had.
PageBlock allocate(std::size_t bytes) noexcept {
  PageBlock block;
  if (bytes < kHugePage) {
    void *memory = ::operator new[](bytes, std::nothrow);
    if (memory == nullptr) return block;
    block.bytes = std::unique_ptr<std::uint8_t[], BlockDelete>(static_cast<std::uint8_t *>(memory), BlockDelete{});
    block.capacity = bytes;
    return block;
  }
  // Whole huge pages, on a huge page boundary: a huge page more is mapped
  // and what lies outside the boundaries is unmapped again.
  if (bytes > SIZE_MAX - 2 * kHugePage) return block;
  const std::size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void *raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return block;
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = (at + kHugePage - 1) / kHugePage * kHugePage;
  if (start > at) (void)munmap(raw, start - at);
  if (start - at < kHugePage) (void)munmap(reinterpret_cast<void *>(start + length), kHugePage - (start - at));
  auto *memory = reinterpret_cast<std::uint8_t *>(start);
  // Only a hint: without huge pages the block works the same.
  (void)madvise(memory, length, MADV_HUGEPAGE);
  block.bytes = std::unique_ptr<std::uint8_t[], BlockDelete>(memory, BlockDelete{length});
  block.capacity = length;
  return block;
}

// A page may use the first `bytes` of `block`, whose contents are undefined
// until drawn; the rest of a block larger than the page stays out of bounds,
// as it would be past the end of an allocation of the page's own size.
void expose(const PageBlock &block, std::size_t bytes) noexcept {
  std::uint8_t *start = block.bytes.get();
  ASAN_UNPOISON_MEMORY_REGION(start, bytes);
  ASAN_POISON_MEMORY_REGION(start + bytes, block.capacity - bytes);
  (void)VALGRIND_MAKE_MEM_UNDEFINED(start, bytes);
  (void)VALGRIND_MAKE_MEM_NOACCESS(start + bytes, block.capacity - bytes);
}

// A kept block is out of bounds, as freed memory would be.
void conceal(const PageBlock &block) noexcept {
  ASAN_POISON_MEMORY_REGION(block.bytes.get(), block.capacity);
  (void)VALGRIND_MAKE_MEM_NOACCESS(block.bytes.get(), block.capacity);
}

}  // namespace

void BlockDelete::operator()(std::uint8_t *bytes) const noexcept {
  if (mapped == 0) {
    ::operator delete[](bytes);
    return;
  }
  // The checker's marks go with the mapping: memory mapped here later is
  // not out of bounds.
  ASAN_UNPOISON_MEMORY_REGION(bytes, mapped);
  (void)munmap(bytes, mapped);
}

PageBlock PagePool::take(std::size_t bytes) noexcept {
  if (bytes == 0) bytes = 1;
  PageBlock block;
  if (bytes > block_size_) {
    clear();  // every kept block is too small
    block = allocate(bytes);
    if (block.bytes) block_size_ = block.capacity;
  } else if (kept_ > 0) {
    block = std::move(free_[--kept_]);
  } else {
    block = allocate(block_size_);
    // A block for the largest page may be more than there is now; one for
    // this page alone may not.  It is freed when given back.
    if (!block.bytes) block = allocate(bytes);
  }
  if (block.bytes) expose(block, bytes);
  return block;
}

void PagePool::give_back(PageBlock block) noexcept {
  if (!block.bytes || block.capacity != block_size_ || kept_ == kKeptBlocks) return;
  conceal(block);
  free_[kept_++] = std::move(block);
}

void PagePool::clear() noexcept {
  for (std::size_t i = 0; i < kept_; ++i) free_[i] = PageBlock{};
  kept_ = 0;
  block_size_ = 0;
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

// The pattern's rows repeat down the page: colour and grey rows depend on y
// only through y mod 256, one-bit rows through (y div 8) mod 2.  The first
// period is drawn (the draw_* functions below, `rows` rows each), the rest
// of the page is copied from it.  Along a row, colour and grey pixels repeat
// every 256 as well: the first 256 of a row are drawn, the rest copied.
constexpr std::int64_t kBytePeriod = 256;
constexpr std::int64_t kBitPeriod = 16;

// Copies the first `period` bytes over the rest of `total`, in copies that
// double in size (what is copied already repeats the period).
void repeat_doubling(std::uint8_t *d, std::size_t period, std::size_t total) {
  for (std::size_t at = period; at < total; at *= 2) std::memcpy(d + at, d, std::min(at, total - at));
}

// Colour: R = x + p, G = y + 2p is constant along a row, B = R + G.
void draw_colour(std::uint8_t *d, std::int32_t page, std::int32_t w, std::int64_t rows) {
  const std::int64_t p = page;
  const std::int32_t drawn = std::min<std::int32_t>(w, kBytePeriod);
  const std::size_t row_bytes = static_cast<std::size_t>(w) * 3;
  for (std::int64_t y = 0; y < rows; ++y, d += row_bytes) {
    const auto g = static_cast<std::uint8_t>(y + 2 * p);
    auto r = static_cast<std::uint8_t>(p);
    std::uint8_t *px = d;
    for (std::int32_t x = 0; x < drawn; ++x, ++r, px += 3) {
      px[0] = r;
      px[1] = g;
      px[2] = static_cast<std::uint8_t>(r + g);
    }
    repeat_doubling(d, static_cast<std::size_t>(drawn) * 3, row_bytes);
  }
}

// Grey: row y counts up from y + p.
void draw_grey(std::uint8_t *d, std::int32_t page, std::int32_t w, std::int64_t rows) {
  const std::int32_t drawn = std::min<std::int32_t>(w, kBytePeriod);
  for (std::int64_t y = 0; y < rows; ++y, d += w) {
    auto v = static_cast<std::uint8_t>(y + page);
    for (std::int32_t x = 0; x < drawn; ++x) d[x] = v++;
    repeat_doubling(d, static_cast<std::size_t>(drawn), static_cast<std::size_t>(w));
  }
}

// One bit: the 8 x 8 blocks line up with bytes, so a byte is all white or
// all black.  A row holds as many pixels as its bytes can (a scenario that
// gives a row shorter than the width gets its rows cut); padding bits and
// bytes are 0.
void draw_bits(std::uint8_t *d, std::int32_t page, std::int32_t w, std::int32_t stride, std::int64_t rows) {
  const std::int64_t cols = std::min<std::int64_t>(w, static_cast<std::int64_t>(stride) * 8);
  const std::int64_t whole = cols / 8;
  const int tail_bits = static_cast<int>(cols % 8);
  for (std::int64_t y = 0; y < rows; ++y, d += stride) {
    // Byte i is white when i + y div 8 + p is even.
    const std::int64_t phase = (y / 8 + page) & 1;
    std::int64_t i = 0;
    for (; i < whole; ++i) d[i] = (i & 1) == phase ? 0xFF : 0x00;
    if (tail_bits != 0) {
      d[i] = (i & 1) == phase ? static_cast<std::uint8_t>(0xFF00u >> tail_bits) : 0x00;
      ++i;
    }
    std::memset(d + i, 0, static_cast<std::size_t>(stride - i));
  }
}

// Copies the first `period` bytes over the rest of `total`.
void repeat(std::uint8_t *d, std::size_t period, std::size_t total) {
  for (std::size_t at = period; at < total; at += period) std::memcpy(d + at, d, std::min(period, total - at));
}

}  // namespace

bool render_page(std::int32_t page, std::int32_t depth, std::int32_t width, std::int32_t height,
                 std::int32_t bytes_per_line, bool with_data, PagePool &pool, PageImage &out) {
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
  out.block = pool.take(static_cast<std::size_t>(bytes));
  if (!out.block.bytes) return false;
  out.size = static_cast<std::uint32_t>(bytes);
  std::uint8_t *d = out.data();
  if (bytes == 0) {
    d[0] = 0;
    return true;
  }
  const std::int64_t period = depth == 1 ? kBitPeriod : kBytePeriod;
  const std::int64_t rows = std::min<std::int64_t>(out.height, period);
  if (depth == 24) {
    draw_colour(d, page, out.width, rows);
  } else if (depth == 8) {
    draw_grey(d, page, out.width, rows);
  } else {
    draw_bits(d, page, out.width, stride, rows);
  }
  repeat(d, static_cast<std::size_t>(stride) * static_cast<std::size_t>(rows), static_cast<std::size_t>(bytes));
  return true;
}

}  // namespace sim
