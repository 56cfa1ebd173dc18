// The allocation checker: guarded blocks, counters, the allocation table and
// its 512-entry limit, the leak report, and the aborts on bad releases.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backend/support/bugchk.h"
#include "test_support.h"

namespace {

// Reads eight bytes through memcpy because the end mark sits right after the caller's bytes: at
// p+1 or p+10 it is not 8-byte aligned, and a direct uint64_t load there could be a misaligned
// access.
std::uint64_t word_at(const void *p, std::ptrdiff_t offset) {
  std::uint64_t w;
  std::memcpy(&w, static_cast<const unsigned char *>(p) + offset, sizeof w);
  return w;
}

bool all_zero(const void *p, std::size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

// Prints the address without a 0x prefix so that it can be spliced into the expected MALLOC, FREE
// and leak lines, which show pointers in that form.
std::string hex(const void *p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lx", static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)));
  return buf;
}

class Checker : public ::testing::Test {
 protected:
  // Both hooks reset the checker's globals, so counters, table and log level never carry over
  // between tests; the death tests' forked children start from the same state.
  void SetUp() override { reset_checker_and_log(); }
  void TearDown() override { reset_checker_and_log(); }
  // Level 2 with a fresh table, as bugchk_start leaves it.
  void start_level2() {
    memchk = 2;
    // calloc leaves every entry zeroed, which the table tests rely on when they check that a
    // vacated slot reads as pointer 0.
    malloc_tbl = static_cast<MallocTableEntry *>(std::calloc(kMallocTableSize, sizeof(MallocTableEntry)));
    ASSERT_NE(malloc_tbl, nullptr);
  }
};

// Each block has the mark at p-16, the requested size at p-8 and a second mark directly after the
// last usable byte; size 0 puts the end mark right at p.
TEST_F(Checker, GuardedBlockLayout) {
  memchk = 1;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{10}, std::size_t{4096}}) {
    auto *p = static_cast<unsigned char *>(bugchk_malloc(size, 12, "scan"));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(word_at(p, -16), kBugchkMark) << size;
    EXPECT_EQ(word_at(p, -8), size);
    EXPECT_EQ(word_at(p, static_cast<std::ptrdiff_t>(size)), kBugchkMark) << "end mark right behind the bytes";
    EXPECT_TRUE(all_zero(p, size));
    std::memset(p, 0xAB, size);  // the caller may use every byte
    bugchk_free(p, 13, "scan");
  }
  // Size 0 is counted like any other, so the four sizes give four allocations and four releases.
  EXPECT_EQ(nMallocCnt, 4);
  EXPECT_EQ(nFreeCnt, 4);
}

TEST_F(Checker, BeginMarkBytesOnLittleEndian) {
  memchk = 1;
  auto *p = static_cast<unsigned char *>(bugchk_malloc(3, 1, "t"));
  if constexpr (std::endian::native == std::endian::little) {
    // Only the byte order of the mark's first word is checked; on big-endian hosts the test merely
    // allocates and frees.
    EXPECT_EQ(std::memcmp(p - 16, "DRTS\0\0\0\0", 8), 0);
  }
  bugchk_free(p, 2, "t");
}

// memchk stays 0 from the reset, so the zero contents come from the C library and the counters
// stay at 0.
TEST_F(Checker, LevelZeroUsesTheCLibraryAndCountsNothing) {
  auto *p = static_cast<unsigned char *>(bugchk_malloc(100, 1, "t"));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(all_zero(p, 100));
  auto *q = static_cast<unsigned char *>(bugchk_calloc(7, 9, 1, "t"));
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(all_zero(q, 63));
  char *s = bugchk_strdup("hello", 1, "t");
  EXPECT_STREQ(s, "hello");
  bugchk_free(p, 2, "t");
  bugchk_free(q, 2, "t");
  bugchk_free(s, 2, "t");
  EXPECT_EQ(nMallocCnt, 0);
  EXPECT_EQ(nFreeCnt, 0);
}

TEST_F(Checker, CallocAndStrdupGoThroughTheGuardedPath) {
  memchk = 1;
  auto *q = static_cast<unsigned char *>(bugchk_calloc(5, 12, 3, "t"));
  ASSERT_NE(q, nullptr);
  // 5 x 12 = 60 is stored as the block size, and the end mark follows byte 60.
  EXPECT_EQ(word_at(q, -8), 60u);
  EXPECT_EQ(word_at(q, 60), kBugchkMark);
  EXPECT_TRUE(all_zero(q, 60));
  char *s = bugchk_strdup("abc", 4, "t");
  // "abc" needs three characters plus the terminator, so strdup stores 4.
  EXPECT_EQ(word_at(s, -8), 4u) << "length + 1";
  EXPECT_STREQ(s, "abc");
  bugchk_free(q, 5, "t");
  bugchk_free(s, 5, "t");
  EXPECT_EQ(nMallocCnt, 2);
  EXPECT_EQ(nFreeCnt, 2);
}

// A count x size product that does not fit the 32-bit size is a failed
// allocation, never a smaller block.
TEST_F(Checker, CallocOverflowFails) {
  struct Case {
    std::size_t count, size;
  };
  for (int level : {1, 2}) {
    // Each level starts from zeroed counters and table, so the nMallocCnt and malloc_tbl_count
    // checks cover that level alone.
    reset_checker_and_log();
    if (level == 2)
      start_level2();
    else
      memchk = 1;
    // For example 0x10000 x 0x10000 is exactly 2^32, one past the largest unsigned 32-bit value.
    for (Case c : {Case{0x10000, 0x10000}, Case{0x40000000, 2}, Case{(std::size_t{1} << 32) + 1, 1}, Case{SIZE_MAX, 2},
                   Case{3, SIZE_MAX / 2}}) {
      EXPECT_EQ(bugchk_calloc(c.count, c.size, 1, "t"), nullptr) << c.count << " x " << c.size;
    }
    EXPECT_EQ(nMallocCnt, 0) << "a refused request allocates nothing";
    EXPECT_EQ(malloc_tbl_count, 0);
  }
}

TEST_F(Checker, TableRecordsAndForgetsInOrder) {
  start_level2();
  nLogFile = 1;
  testing::internal::CaptureStderr();
  void *a = bugchk_malloc(1, 10, "alpha");
  void *b = bugchk_malloc(1, 20, "a_module_name_longer_than_thirty_chars");
  void *c = bugchk_malloc(1, 30, "gamma");
  ASSERT_EQ(malloc_tbl_count, 3);
  // File names are cut to 30 characters, as the strlen check shows.
  EXPECT_STREQ(malloc_tbl[1].file, "a_module_name_longer_than_thir");
  EXPECT_EQ(std::strlen(malloc_tbl[1].file), 30u);
  bugchk_free(b, 21, "beta_free");
  const std::string err = testing::internal::GetCapturedStderr();
  // Freeing the middle entry shifts later entries down: c moves from index 2 to index 1 and keeps
  // its file and line.
  ASSERT_EQ(malloc_tbl_count, 2);
  EXPECT_EQ(malloc_tbl[0].pointer, reinterpret_cast<std::uintptr_t>(a));
  EXPECT_EQ(malloc_tbl[0].line, 10);
  EXPECT_EQ(malloc_tbl[1].pointer, reinterpret_cast<std::uintptr_t>(c));
  EXPECT_STREQ(malloc_tbl[1].file, "gamma");
  EXPECT_EQ(malloc_tbl[1].line, 30);
  EXPECT_EQ(malloc_tbl[2].pointer, 0u) << "the vacated entry is cleared";

  EXPECT_NE(err.find("MALLOC ptr=" + hex(a) + "   @alpha(10)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("FREE " + hex(b) + " @beta_free(21) \n"), std::string::npos) << err;
  // Only b's release falls inside the capture; a and c are freed after it ends.
  EXPECT_EQ(count_of(err, "FREE "), 1);
  bugchk_free(a, 1, "t");
  bugchk_free(c, 1, "t");
  EXPECT_EQ(malloc_tbl_count, 0);
}

TEST_F(Checker, LevelOneLogsAllocationsButNotReleases) {
  memchk = 1;
  nLogFile = 1;
  testing::internal::CaptureStderr();
  void *p = bugchk_malloc(8, 77, "scan");
  bugchk_free(p, 78, "scan");
  bugchk_end();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "MALLOC ptr="), 1) << err;
  EXPECT_EQ(count_of(err, "@scan(77)"), 1);
  EXPECT_EQ(count_of(err, "FREE"), 0);
  // One allocation and one release leave equal counts, so bugchk_end prints nothing.
  EXPECT_EQ(count_of(err, "Memory leak"), 0) << "counts are equal";
}

TEST_F(Checker, LeakReport) {
  start_level2();
  void *kept = bugchk_malloc(16, 321, "device");
  void *gone = bugchk_malloc(16, 322, "device");
  bugchk_free(gone, 323, "device");
  testing::internal::CaptureStderr();
  bugchk_end();
  const std::string err = testing::internal::GetCapturedStderr();
  // The header gives both counters and the table's entry count, followed by one line per entry
  // that is still recorded.
  EXPECT_EQ(err,
            "!! Memory leak malloc=2 free=1 remain=1\n"
            "bugchk_malloc  memory leak@device(321) " +
                hex(kept) + "\n");
  EXPECT_EQ(nMallocCnt, 2) << "the report leaves the counters as they are";
  EXPECT_EQ(malloc_tbl_count, 1);
  bugchk_free(kept, 1, "t");

  // Level 1: only the counter line, and only when the counts differ.
  reset_checker_and_log();
  memchk = 1;
  void *p = bugchk_malloc(1, 5, "scan");
  testing::internal::CaptureStderr();
  bugchk_end();
  // At level 1 remain is 0 because no table exists, even though one block is still outstanding.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "!! Memory leak malloc=1 free=0 remain=0\n");
  bugchk_free(p, 6, "scan");
  testing::internal::CaptureStderr();
  bugchk_end();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // Level 0: no report at all.
  reset_checker_and_log();
  // With memchk 0, even unequal counters produce no output.
  nMallocCnt = 3;
  testing::internal::CaptureStderr();
  bugchk_end();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(Checker, TableLimitOf512Entries) {
  start_level2();
  nLogFile = 1;
  std::vector<void *> blocks;
  for (int i = 0; i < 600; ++i) blocks.push_back(bugchk_malloc(4, i, "scan"));
  EXPECT_EQ(malloc_tbl_count, 512) << "the 513th and later are counted but not recorded";
  EXPECT_EQ(nMallocCnt, 600);
  EXPECT_EQ(malloc_tbl[511].line, 511);

  testing::internal::CaptureStderr();
  bugchk_free(blocks[0], 1000, "scan");
  bugchk_end();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "FREE "), 0) << "a full table is neither searched nor changed";
  EXPECT_EQ(malloc_tbl_count, 512);
  // blocks[0], whose line is 0, is still in slot 0: its release only raised nFreeCnt.
  EXPECT_EQ(malloc_tbl[0].line, 0);
  EXPECT_NE(err.find("!! Memory leak malloc=600 free=1 remain=512\n"), std::string::npos) << err;
  EXPECT_EQ(count_of(err, "memory leak@"), 0) << "the listing is skipped";
  // Releases the other 599 blocks so that no guarded memory outlives the test.
  for (std::size_t i = 1; i < blocks.size(); ++i) bugchk_free(blocks[i], 1, "scan");
}

TEST_F(Checker, TwoThreadsKeepTheCountsAndTableConsistent) {
  start_level2();
  auto work = [] {
    for (int i = 0; i < 2000; ++i) {
      // Sizes cycle through 0 to 63, so zero-sized blocks are included.
      void *p = bugchk_malloc(static_cast<std::size_t>(i % 64), i, "scan");
      bugchk_free(p, i, "scan");
    }
  };
  std::thread t1(work), t2(work);
  t1.join();
  t2.join();
  EXPECT_EQ(nMallocCnt, 4000);
  EXPECT_EQ(nFreeCnt, 4000);
  // An empty table after 4000 interleaved insertions and removals shows each release found and
  // removed its own entry.
  EXPECT_EQ(malloc_tbl_count, 0);
}

using CheckerDeathTest = Checker;

TEST_F(CheckerDeathTest, OverwrittenEndMarkAborts) {
  memchk = 1;
  auto *p = static_cast<unsigned char *>(bugchk_malloc(10, 1, "scan"));
  p[10] = 'X';  // one byte past the block
  EXPECT_DEATH(bugchk_free(p, 55, "scan"),
               "bugchk_free\\(ptr=0x[0-9a-f]+\\), invalid end-mark=0x53545258,size=10@scan\\(55\\)");
  p[10] = 'D';
  bugchk_free(p, 2, "scan");
}

TEST_F(CheckerDeathTest, OverwrittenBeginMarkAborts) {
  memchk = 1;
  auto *p = static_cast<unsigned char *>(bugchk_malloc(10, 1, "scan"));
  p[-16] = 0;
  EXPECT_DEATH(bugchk_free(p, 56, "option"),
               "bugchk_free\\(ptr=0x[0-9a-f]+\\), invalid begin-mark=0x53545200@option\\(56\\)");
  p[-16] = 'D';
  bugchk_free(p, 2, "scan");
}

TEST_F(CheckerDeathTest, NullOrTinyPointerAborts) {
  memchk = 1;
  EXPECT_DEATH(bugchk_free(nullptr, 7, "kelmora1"), "bugchk_free\\(ptr=\\(nil\\)\\)@kelmora1\\(7\\)");
  // 99 is printed as 0x63.
  EXPECT_DEATH(bugchk_free(reinterpret_cast<void *>(99), 8, "scan"), "bugchk_free\\(ptr=0x63\\)@scan\\(8\\)");
}

TEST_F(CheckerDeathTest, AllocationFailureAborts) {
  memchk = 1;
  // The low 32 bits of SIZE_MAX - 8 are 0xFFFFFFF7, and read as signed they give -9.
  EXPECT_DEATH(bugchk_malloc(SIZE_MAX - 8, 9, "scan"), "bugchk_malloc\\(size=-9\\), can't allocate@scan\\(9\\)");
}

}  // namespace
