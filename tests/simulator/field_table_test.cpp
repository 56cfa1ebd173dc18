// The coverage check of the simulator's field tables (first_gap): a member
// a table lacks, a range listed twice or past the record, and padding the
// header does not spell out are each found at their offset, on a small
// record of its own and on every table the simulator uses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simulator/field_table.h"
#include "simulator/records.h"

namespace {

using sim::Field;
using sim::first_gap;
using sim::kNoGap;

struct Entry {
  std::int32_t cap;
  std::int32_t reserved;
};

// Every kind of member a table reaches: a number, a flag, reserved bytes,
// one member of each record of an array, a nested member, an array.
struct Fixture {
  std::int32_t number;  // 0
  std::uint8_t flag;    // 4
  std::uint8_t reserved[3];
  Entry entries[2];  // 8
  struct {
    std::uint16_t a;  // 24
    std::uint16_t b;  // 26
  } nested;
  std::uint32_t words[2];  // 28
};
static_assert(sizeof(Fixture) == 36);

constexpr std::uint32_t kTwoWords[] = {1, 2};
constexpr Field kNestedFields[] = {
    sim::number("a", SIM_MEMBER(Fixture, nested.a), 0),
    sim::number("b", SIM_MEMBER(Fixture, nested.b), 0),
};
constexpr Field kFixtureFields[] = {
    sim::number("number", SIM_MEMBER(Fixture, number), 0),
    sim::flag("flag", SIM_MEMBER(Fixture, flag), 0),
    sim::zero(SIM_MEMBER(Fixture, reserved)),
    sim::all("caps", SIM_EACH(Fixture, entries, cap), 0),
    sim::zero(SIM_EACH(Fixture, entries, reserved)),
    sim::object("nested", kNestedFields),
    sim::list("words", SIM_MEMBER(Fixture, words), kTwoWords),
};
static_assert(first_gap<Fixture>(kFixtureFields) == kNoGap);

std::vector<Field> without(std::span<const Field> table, std::size_t drop) {
  std::vector<Field> out;
  for (std::size_t i = 0; i < table.size(); ++i)
    if (i != drop) out.push_back(table[i]);
  return out;
}

std::vector<Field> with(std::span<const Field> table, const Field &extra) {
  std::vector<Field> out(table.begin(), table.end());
  out.push_back(extra);
  return out;
}

TEST(FieldTable, AMemberTheTableLacksIsFoundWhereItLies) {
  // Dropping entry i leaves its first byte uncovered.
  const std::size_t expected[] = {0, 4, 5, 8, 12, 24, 28};
  ASSERT_EQ(std::size(expected), std::size(kFixtureFields));
  for (std::size_t i = 0; i < std::size(kFixtureFields); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first_gap(without(kFixtureFields, i), sizeof(Fixture)), expected[i]);
  }
  // The second record of the array: only its cap, or only its reserved word.
  constexpr Field kFirstCapOnly[] = {
      sim::number("number", SIM_MEMBER(Fixture, number), 0),
      sim::flag("flag", SIM_MEMBER(Fixture, flag), 0),
      sim::zero(SIM_MEMBER(Fixture, reserved)),
      sim::number("cap", SIM_MEMBER(Fixture, entries[0].cap), 0),
      sim::zero(SIM_EACH(Fixture, entries, reserved)),
  };
  EXPECT_EQ(first_gap<Fixture>(kFirstCapOnly), 16u);
}

TEST(FieldTable, BytesDescribedTwiceOrPastTheRecordAreRefused) {
  struct Case {
    const char *what;
    std::vector<Field> fields;
    std::size_t record_size;
    std::size_t gap;
  };
  const Case cases[] = {
      {"an entry twice", with(kFixtureFields, sim::zero(SIM_MEMBER(Fixture, nested))), sizeof(Fixture), 24},
      {"an entry inside another", with(kFixtureFields, sim::zero(SIM_MEMBER(Fixture, reserved[1]))), sizeof(Fixture),
       5},
      {"a record shorter than its table", {std::begin(kFixtureFields), std::end(kFixtureFields)}, 32, 28},
      {"a record longer than its table", {std::begin(kFixtureFields), std::end(kFixtureFields)}, 40, 36},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(first_gap(c.fields, c.record_size), c.gap);
  }
}

// The interface header spells out every byte; padding the compiler adds is
// a place a new member could hide, so the check does not pass over it.
TEST(FieldTable, PaddingTheRecordDoesNotNameIsAGap) {
  struct Padded {
    std::uint8_t flag;
    std::int32_t number;  // 3 bytes of padding before it
    std::uint8_t last;    // 3 bytes of padding after it
  };
  constexpr Field kPaddedFields[] = {
      sim::flag("flag", SIM_MEMBER(Padded, flag), 0),
      sim::number("number", SIM_MEMBER(Padded, number), 0),
  };
  EXPECT_EQ(first_gap<Padded>(kPaddedFields), 1u);
  constexpr Field kUpToTheEnd[] = {
      sim::zero(SIM_MEMBER(Padded, flag)),
      sim::zero(sim::member_at<std::uint8_t[3]>(1)),
      sim::number("number", SIM_MEMBER(Padded, number), 0),
      sim::flag("last", SIM_MEMBER(Padded, last), 0),
  };
  EXPECT_EQ(first_gap<Padded>(kUpToTheEnd), 9u) << "the padding at the end too";
}

// The lowest offset an entry covers.
std::size_t first_offset(const Field &f) {
  std::size_t lowest = kNoGap;
  sim::for_each_span(std::span<const Field>(&f, 1), [&](sim::Span s) { lowest = std::min(lowest, s.offset); });
  return lowest;
}

// The simulator's own tables: each is whole (or the build fails), and each
// entry is needed: without it the check stops at that entry's first byte.
TEST(FieldTable, EveryEntryOfTheSimulatorsTablesIsNeeded) {
  struct Table {
    const char *record;
    std::span<const Field> fields;
    std::size_t size;
  };
  const Table tables[] = {
      {"DevCapV1", sim::kCapsFields, sizeof(scancore::DevCapV1)},
      {"ScanParam", sim::kScanParamTrace, sizeof(scancore::ScanParam)},
      {"DeviceSelectInfo", sim::kDeviceSelectTrace, sizeof(scancore::DeviceSelectInfo)},
  };
  for (const Table &t : tables) {
    ASSERT_EQ(first_gap(t.fields, t.size), kNoGap) << t.record;
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
      const Field &f = t.fields[i];
      SCOPED_TRACE(std::string(t.record) + " entry " + std::to_string(i) + " " + (f.key ? f.key : "(unread)"));
      EXPECT_EQ(first_gap(without(t.fields, i), t.size), first_offset(f));
    }
  }
}

}  // namespace
