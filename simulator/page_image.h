// Page images: sizes from the scan parameters, the fixed pixel pattern, and
// the blocks pages are drawn into.
#pragma once

#include <array>
#include <cstddef>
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

// Frees a block the way it was allocated.
struct BlockDelete {
  std::size_t mapped = 0;  // bytes mapped for it on their own (whole huge pages), 0 from the heap
  void operator()(std::uint8_t *bytes) const noexcept;
};

// Memory a page is drawn into.
struct PageBlock {
  std::unique_ptr<std::uint8_t[], BlockDelete> bytes;
  std::size_t capacity = 0;
};

// Blocks for page images, kept from page to page and from job to job: for a
// page of tens of megabytes, fresh memory (page faults, zeroing) costs more
// than drawing the page.  Every block is as large as the largest page asked
// for since the pool was last emptied, so any kept block fits the next page.
// At most kKeptBlocks wait for reuse; a block given back beyond that is
// freed.  A block of a huge page or more is mapped on its own in whole huge
// pages (its last one too, so up to a huge page larger than asked for),
// starting on a huge page boundary, and asks the kernel for huge pages: a
// fresh one costs a few page faults, not thousands.  That matters when a
// reader holds many pages at once, each in fresh memory.  Not locked: the
// library calls it under its own lock.
//
// In an ASan build and under valgrind, a kept block is out of bounds until
// taken again, and a block larger than its page is out of bounds past the
// page: touching a page after giving it back, or reading past its end, is
// reported as with a block of the page's own size.
class PagePool {
 public:
  static constexpr std::size_t kKeptBlocks = 3;

  // A block of at least `bytes` bytes (at least one), its contents
  // undefined; only the first `bytes` may be touched.  Null `bytes` when the
  // memory cannot be had.  Never throws.
  PageBlock take(std::size_t bytes) noexcept;
  // Keeps `block` for a later page, or frees it.  Never throws.
  void give_back(PageBlock block) noexcept;
  // Frees every kept block.
  void clear() noexcept;
  std::size_t kept() const { return kept_; }

 private:
  std::array<PageBlock, kKeptBlocks> free_;
  std::size_t kept_ = 0;
  std::size_t block_size_ = 0;
};

struct PageImage {
  PageBlock block;         // no bytes for a page without pixel data
  std::uint32_t size = 0;  // bytes of the page in `block`
  std::int32_t depth = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bytesPerLine = 0;

  std::uint8_t *data() const { return block.bytes.get(); }
};

// Pixel value of the pattern for page `page` at (x, y): an RGB triple for
// depth 24 (b[0..2]), a grey byte for depth 8 (b[0]), a bit for depth 1 (b[0]).
// The reference for every byte render_page writes.
void pattern_pixel(std::int32_t page, std::int32_t depth, std::int64_t x, std::int64_t y, std::uint8_t b[3]);

// Fills `out` with page `page`'s pattern, in a block from `pool`.
// `bytes_per_line` 0 means the natural length.  Colour and grey rows are
// never padded (the record still reports the given bytesPerLine); one-bit
// rows are `bytes_per_line` long, most significant bit first, padding bits
// and bytes 0.  Every byte of the page is written.  Returns false when the
// memory cannot be had.
bool render_page(std::int32_t page, std::int32_t depth, std::int32_t width, std::int32_t height,
                 std::int32_t bytes_per_line, bool with_data, PagePool &pool, PageImage &out);

}  // namespace sim
