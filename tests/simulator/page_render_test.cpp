// The simulator's page drawing against its pixel reference (pattern_pixel),
// built into this program from simulator/page_image.cpp: every byte of a page
// for each depth, width, row length and page number, drawn into blocks that
// earlier pages left dirty.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "simulator/page_image.h"

namespace {

using sim::PageBlock;
using sim::PageImage;
using sim::PagePool;

// The bytes of a page as the simulator documents them, from pattern_pixel.
std::vector<std::uint8_t> reference_page(std::int32_t page, std::int32_t depth, std::int32_t w, std::int32_t h,
                                         std::int32_t given_bpl) {
  std::uint8_t px[3];
  std::vector<std::uint8_t> out;
  if (depth != 1) {
    const int channels = depth / 8;
    for (std::int64_t y = 0; y < h; ++y)
      for (std::int64_t x = 0; x < w; ++x) {
        sim::pattern_pixel(page, depth, x, y, px);
        out.insert(out.end(), px, px + channels);
      }
    return out;
  }
  const std::int64_t stride = given_bpl > 0 ? given_bpl : (w + 7) / 8;
  out.assign(static_cast<std::size_t>(stride * h), 0);
  for (std::int64_t y = 0; y < h; ++y)
    for (std::int64_t x = 0; x < w && x < stride * 8; ++x) {
      sim::pattern_pixel(page, 1, x, y, px);
      if (px[0] != 0) out[static_cast<std::size_t>(y * stride + x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
  return out;
}

TEST(PageRender, EveryByteMatchesThePixelReference) {
  // Rows repeat every 256 (colour, grey) or 16 (one bit) rows: 530 rows take
  // a first period, a whole copy and a cut one; 17 and 1 stay inside one.
  // Colour and grey pixels repeat every 256 along a row as well: 300 takes
  // a cut copy of the first 256, 700 two copies (256 and 512) and a cut one.
  const std::int32_t depths[] = {24, 8, 1};
  const std::int32_t widths[] = {0, 1, 7, 9, 256, 300, 700};
  const std::int32_t heights[] = {530, 17, 1, 0};
  const std::int32_t pages[] = {1, 2, 0, -1, INT32_MAX, INT32_MAX - 1, INT32_MIN};
  // One pool throughout, and every page is scribbled over before its block
  // goes back: a byte the drawing leaves out shows as 0xA5.
  PagePool pool;
  for (std::int32_t depth : depths)
    for (std::int32_t w : widths) {
      const std::int32_t natural = sim::natural_bytes_per_line(depth, w);
      // 0: the natural row length.  One bit: rows with padding bytes, and
      // rows of one byte that cut the width.  Colour and grey: a given row
      // length is only reported.
      const std::int32_t bpls[] = {0, natural + 2, 1};
      for (std::int32_t bpl : bpls)
        for (std::int32_t h : heights)
          for (std::int32_t page : pages) {
            SCOPED_TRACE(testing::Message() << "depth " << depth << " width " << w << " bpl " << bpl << " height " << h
                                            << " page " << page);
            PageImage img;
            ASSERT_TRUE(sim::render_page(page, depth, w, h, bpl, true, pool, img));
            const std::vector<std::uint8_t> want = reference_page(page, depth, w, h, bpl);
            EXPECT_EQ(img.bytesPerLine, bpl > 0 ? bpl : natural);
            ASSERT_EQ(img.size, want.size());
            ASSERT_NE(img.data(), nullptr) << "even an empty page has a block";
            for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(img.data()[i], want[i]) << "byte " << i;
            std::memset(img.data(), 0xA5, img.size);
            pool.give_back(std::move(img.block));
          }
    }
}

TEST(PageRender, PoolKeepsAFewBlocksAsLargeAsTheLargestPage) {
  PagePool pool;
  // Five pages held at once, then given back: a few blocks are kept.
  std::vector<PageBlock> held;
  for (int i = 0; i < 5; ++i) held.push_back(pool.take(1000));
  std::vector<const std::uint8_t *> kept;
  for (PageBlock &b : held) {
    EXPECT_GE(b.capacity, 1000u);
    kept.push_back(b.bytes.get());
    pool.give_back(std::move(b));
  }
  EXPECT_EQ(pool.kept(), PagePool::kKeptBlocks);
  // A smaller page takes one of the kept blocks.
  PageBlock small = pool.take(10);
  EXPECT_NE(std::find(kept.begin(), kept.end(), small.bytes.get()), kept.end());
  EXPECT_EQ(pool.kept(), PagePool::kKeptBlocks - 1);
  // A larger page drops the kept blocks (too small now); the block the small
  // page still holds is freed, not kept, when it comes back.
  PageBlock large = pool.take(5000);
  EXPECT_GE(large.capacity, 5000u);
  EXPECT_EQ(pool.kept(), 0u);
  pool.give_back(std::move(small));
  EXPECT_EQ(pool.kept(), 0u);
  pool.give_back(std::move(large));
  EXPECT_EQ(pool.kept(), 1u);
  // Later pages, smaller or not, get that block.
  PageBlock again = pool.take(3000);
  EXPECT_GE(again.capacity, 5000u);
  pool.clear();
  EXPECT_EQ(pool.kept(), 0u);
}

// A page of a huge page or more lies in whole huge pages of its own,
// starting on a huge page boundary, and its block is kept for later pages
// like any other.
TEST(PageRender, LargeBlocksAreWholeHugePages) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  PagePool pool;
  const std::size_t sizes[] = {kHuge, kHuge + 1, 3 * kHuge - 4096};
  for (std::size_t bytes : sizes) {
    SCOPED_TRACE(testing::Message() << bytes << " bytes");
    PageBlock block = pool.take(bytes);
    ASSERT_NE(block.bytes, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.bytes.get()) % kHuge, 0u);
    EXPECT_EQ(block.capacity, (bytes + kHuge - 1) / kHuge * kHuge);
    // Every byte the page may use can be written.
    std::memset(block.bytes.get(), 0x5A, bytes);
    const std::uint8_t *at = block.bytes.get();
    pool.give_back(std::move(block));
    ASSERT_EQ(pool.kept(), 1u);
    PageBlock again = pool.take(bytes);
    EXPECT_EQ(again.bytes.get(), at);
    pool.give_back(std::move(again));
  }
  // A whole page drawn into such a block, checked at its ends.
  PageImage img;
  ASSERT_TRUE(sim::render_page(7, 8, 2362, 2362, 0, true, pool, img));
  ASSERT_EQ(img.size, 2362u * 2362u);
  EXPECT_EQ(img.data()[0], 7);
  EXPECT_EQ(img.data()[img.size - 1], static_cast<std::uint8_t>(2361 + 2361 + 7));
  pool.give_back(std::move(img.block));
  pool.clear();
}

}  // namespace
