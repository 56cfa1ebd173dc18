// Geometry limits and defaults live as long as the backend: this test runs
// in its own program so that no other test has opened a scanner before.
#include <gtest/gtest.h>

#include "test_helpers.h"

using namespace testcaps;

namespace {

constexpr SANE_Word mm(double v) { return static_cast<SANE_Word>(v * 65536.0); }

SANE_Word get_word(const Scanner &sc, int n) {
  SANE_Word w = -12345;
  EXPECT_EQ(my_control_get_option(sc.s, n, &w), SANE_STATUS_GOOD);
  return w;
}

SANE_Status set_word(const Scanner &sc, int n, SANE_Word w) { return my_control_set_option(sc.s, n, &w, nullptr); }

// The geometry limits belong to the backend, not to a handle: the scanner
// opened last sets them, and a lowered default stays lowered.
TEST(GeometryDefaults, SharedAcrossHandles) {
  auto narrow = colour_flatbed();  // 215.9 x 297 mm
  Scanner a(narrow);
  EXPECT_EQ(a->opt[optBRX].constraint.range->max, 14149222);
  EXPECT_EQ(get_word(a, optBRX), 14149222);
  EXPECT_EQ(get_word(a, optBRY), mm(297));

  auto wide = colour_flatbed();
  wide.maxSize.fbWidth = 29700;
  wide.maxSize.adfHeight = 43200;  // the larger of flatbed and feeder
  Scanner b(wide);
  EXPECT_EQ(b->opt[optBRX].constraint.range->max, mm(297));
  EXPECT_EQ(b->opt[optBRY].constraint.range->max, static_cast<SANE_Word>(432.0 * 65536.0));
  EXPECT_EQ(get_word(b, optBRX), 14149222);  // never raised again
  EXPECT_EQ(get_word(b, optBRY), mm(297));
  EXPECT_EQ(a->opt[optBRX].constraint.range->max, mm(297));  // the first handle sees the new limits

  // Two handles own separate menus and values.
  EXPECT_NE(a->opt[optMode].constraint.string_list, b->opt[optMode].constraint.string_list);
  ASSERT_EQ(set_word(a, optResolution, 600), SANE_STATUS_GOOD);
  EXPECT_EQ(get_word(b, optResolution), 100);
  EXPECT_NE(a->val[optMode].s, b->val[optMode].s);
}

}  // namespace
