// The constraint routine on its own: ranges, word lists, string lists, none.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "backend/options/constrain.h"

namespace {

// Only the pointer to r is stored, so the range must outlive the descriptor. A size of one word
// means one value is constrained.
SANE_Option_Descriptor range_option(const SANE_Range *r) {
  SANE_Option_Descriptor d{};
  d.type = SANE_TYPE_FIXED;
  d.size = sizeof(SANE_Word);
  d.constraint_type = SANE_CONSTRAINT_RANGE;
  d.constraint.range = r;
  return d;
}

struct RangeCase {
  const char *what;
  SANE_Range range;
  SANE_Word in;
  SANE_Word out;
  bool inexact;
};

// The expected values follow clamping to [min, max] and then rounding to the nearest min + k *
// quant, half up. For example, 45 is 4.5 steps and becomes 50. With min 3, 15 is 1.2 steps and
// becomes 13. 14149222 is 2159.2 steps of 6553 and becomes 14147927. A quant of 0 skips rounding.
TEST(ConstrainRange, ClampsAndQuantises) {
  const RangeCase cases[] = {
      {"inside, on the grid", {0, 100, 10}, 40, 40, false},
      {"below min clamps", {0, 100, 10}, -5, 0, true},
      {"above max clamps", {0, 100, 10}, 250, 100, true},
      {"rounds down to nearest step", {0, 100, 10}, 44, 40, true},
      {"rounds half up", {0, 100, 10}, 45, 50, true},
      {"steps count from min", {3, 100, 10}, 15, 13, true},
      {"quant 0 keeps any value", {0, 100, 0}, 37, 37, false},
      {"negative range", {-50 << 16, 50 << 16, 1 << 16}, -(12 << 16) - 100, -(12 << 16), true},
      // 215.9 mm against a 215.9 mm wide range with 0x1999 steps: 215.88 mm.
      {"br-x 215.9 mm", {0, 14149222, 6553}, 14149222, 14147927, true},
      // Rounding up near a maximum off the grid must stay inside the range.
      {"max off the grid", {0, 25, 10}, 24, 20, true},
      {"whole word span", {-2147483647, 2147483647, 0}, -2147483647, -2147483647, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    SANE_Option_Descriptor d = range_option(&c.range);
    SANE_Word v = c.in;
    SANE_Word info = 0;
    // GOOD comes back even when the value moved. In every case INEXACT is set exactly when out
    // differs from in.
    EXPECT_EQ(sanei_constrain_value(&d, &v, &info), SANE_STATUS_GOOD);
    EXPECT_EQ(v, c.out);
    EXPECT_EQ((info & SANE_INFO_INEXACT) != 0, c.inexact);
    // These bounds are checked for every case, so rounding may never step past max; for example,
    // 24 in the 0..25 range ends on 20.
    EXPECT_LE(v, c.range.max);
    EXPECT_GE(v, c.range.min);
  }
}

// Each of the three words is clamped on its own (-1 -> 0, 11 -> 10), and a null info pointer is
// accepted.
TEST(ConstrainRange, NullInfoIsAllowedAndArraysAreConstrainedWordByWord) {
  const SANE_Range r{0, 10, 0};
  SANE_Option_Descriptor d = range_option(&r);
  d.size = 3 * sizeof(SANE_Word);
  SANE_Word v[3] = {-1, 5, 11};
  EXPECT_EQ(sanei_constrain_value(&d, v, nullptr), SANE_STATUS_GOOD);
  EXPECT_EQ(v[0], 0);
  EXPECT_EQ(v[1], 5);
  EXPECT_EQ(v[2], 10);
}

// A word list starts with its count: list[0] = 3 counts the values, so 3 itself is refused. A miss
// is never moved to a nearby entry; the word stays as it was and info stays 0.
TEST(ConstrainWordList, AcceptsOnlyListedValues) {
  const SANE_Word list[] = {3, 100, 300, 600};
  SANE_Option_Descriptor d{};
  d.type = SANE_TYPE_INT;
  d.size = sizeof(SANE_Word);
  d.constraint_type = SANE_CONSTRAINT_WORD_LIST;
  d.constraint.word_list = list;
  const struct {
    SANE_Word in;
    SANE_Status status;
  } cases[] = {{100, SANE_STATUS_GOOD},
               {600, SANE_STATUS_GOOD},
               {250, SANE_STATUS_INVAL},
               {3, SANE_STATUS_INVAL} /* the count is not a value */,
               {0, SANE_STATUS_INVAL}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    SANE_Word v = c.in;
    SANE_Word info = 0;
    EXPECT_EQ(sanei_constrain_value(&d, &v, &info), c.status);
    EXPECT_EQ(v, c.in);  // never changed
    EXPECT_EQ(info, 0);
  }
  // {0} is a list with no entries, so every value is refused.
  const SANE_Word empty[] = {0};
  d.constraint.word_list = empty;
  SANE_Word v = 100;
  EXPECT_EQ(sanei_constrain_value(&d, &v, nullptr), SANE_STATUS_INVAL);
}

// Matching ignores case. An exact match wins even when the text also prefixes a longer entry;
// otherwise the text must prefix exactly one entry. A match rewrites the buffer with the list's
// spelling without setting INEXACT. An empty text prefixes every entry and is refused.
TEST(ConstrainStringList, MatchesCaseInsensitivelyByFullTextOrUniquePrefix) {
  const SANE_String_Const list[] = {"FlatBed",
                                    "FlatBed(left aligned)",
                                    "Automatic Document Feeder(left aligned)",
                                    "Automatic Document Feeder(center aligned)",
                                    "Card Slot",
                                    nullptr};
  SANE_Option_Descriptor d{};
  d.type = SANE_TYPE_STRING;
  d.size = 64;
  d.constraint_type = SANE_CONSTRAINT_STRING_LIST;
  d.constraint.string_list = list;
  const struct {
    const char *in;
    SANE_Status status;
    const char *out;
  } cases[] = {
      {"FlatBed", SANE_STATUS_GOOD, "FlatBed"},
      {"flatbed", SANE_STATUS_GOOD, "FlatBed"},  // full match wins over being a prefix
      {"FLATBED(LEFT", SANE_STATUS_GOOD, "FlatBed(left aligned)"},
      {"card", SANE_STATUS_GOOD, "Card Slot"},
      {"Automatic Document Feeder(c", SANE_STATUS_GOOD, "Automatic Document Feeder(center aligned)"},
      {"Automatic", SANE_STATUS_INVAL, "Automatic"},  // ambiguous prefix
      {"Flat", SANE_STATUS_INVAL, "Flat"},            // prefix of two entries
      {"Card Slot(Duplex)", SANE_STATUS_INVAL, "Card Slot(Duplex)"},
      {"", SANE_STATUS_INVAL, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    // The buffer is as large as d.size and starts zeroed, so the copied text is always terminated.
    char v[64] = {};
    std::strncpy(v, c.in, sizeof(v) - 1);
    SANE_Word info = 0;
    EXPECT_EQ(sanei_constrain_value(&d, v, &info), c.status);
    EXPECT_STREQ(v, c.out);
    EXPECT_EQ(info, 0);
  }
}

// d.size bounds both the reading of the value and the writing of any replacement.
TEST(ConstrainStringList, NeverReadsOrWritesPastTheBuffer) {
  const SANE_String_Const list[] = {"Black & White", "Gray[Error Diffusion]", nullptr};
  SANE_Option_Descriptor d{};
  d.type = SANE_TYPE_STRING;
  d.size = 8;
  d.constraint_type = SANE_CONSTRAINT_STRING_LIST;
  d.constraint.string_list = list;
  // Unterminated within its size: refused.
  char full[8];
  std::memset(full, 'B', sizeof(full));
  EXPECT_EQ(sanei_constrain_value(&d, full, nullptr), SANE_STATUS_INVAL);
  // A unique prefix whose list text does not fit the buffer: refused, untouched.
  char v[8] = "Gray";
  // The replacement would need 21 characters plus a terminator, against a d.size of 8.
  EXPECT_EQ(sanei_constrain_value(&d, v, nullptr), SANE_STATUS_INVAL);
  EXPECT_STREQ(v, "Gray");
  // An empty list refuses everything.
  const SANE_String_Const none[] = {nullptr};
  d.constraint.string_list = none;
  char w[8] = "x";
  EXPECT_EQ(sanei_constrain_value(&d, w, nullptr), SANE_STATUS_INVAL);
}

// Without a constraint a BOOL takes SANE_FALSE and SANE_TRUE only; any
// other word is refused and left as it was.  An INT takes any word.
TEST(ConstrainNone, BooleansTakeFalseOrTrueOnlyAndWordsAnything) {
  struct Case {
    SANE_Value_Type type;
    SANE_Word in;
    SANE_Status status;
  };
  const Case cases[] = {{SANE_TYPE_BOOL, SANE_FALSE, SANE_STATUS_GOOD}, {SANE_TYPE_BOOL, SANE_TRUE, SANE_STATUS_GOOD},
                        {SANE_TYPE_BOOL, 2, SANE_STATUS_INVAL},         {SANE_TYPE_BOOL, -1, SANE_STATUS_INVAL},
                        {SANE_TYPE_BOOL, INT32_MIN, SANE_STATUS_INVAL}, {SANE_TYPE_INT, 2, SANE_STATUS_GOOD},
                        {SANE_TYPE_INT, -1, SANE_STATUS_GOOD}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " / " + std::to_string(c.in));
    SANE_Option_Descriptor d{};
    d.type = c.type;
    d.size = sizeof(SANE_Word);
    d.constraint_type = SANE_CONSTRAINT_NONE;
    SANE_Word v = c.in;
    SANE_Word info = 0;
    // INT32_MIN and -1 are refused for BOOL although INT takes -1, so the check depends on the
    // type, not on a range.
    EXPECT_EQ(sanei_constrain_value(&d, &v, &info), c.status);
    EXPECT_EQ(v, c.in);
    EXPECT_EQ(info, 0);
  }
}

}  // namespace
