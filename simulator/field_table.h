// Field tables: a scan-core record described once, member by member, with
// the key a scenario or the trace names it by.  The scenario reader, the
// capability defaults and the trace loop over a table instead of naming each
// member again, and first_gap() checks at compile time that a table accounts
// for every byte of its record, so that a member added to the interface
// header cannot go unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace sim {

// The kinds of member a table reaches.
enum class Type : std::uint8_t {
  U8,
  U16,
  I32,
  U32,
  Char,   // text (an array of char)
  Other,  // a whole record, or anything else that is copied or left 0
};

template <typename T>
constexpr Type type_of() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return Type::U8;
  if constexpr (std::is_same_v<T, std::uint16_t>) return Type::U16;
  if constexpr (std::is_same_v<T, std::int32_t>) return Type::I32;
  if constexpr (std::is_same_v<T, std::uint32_t>) return Type::U32;
  if constexpr (std::is_same_v<T, char>) return Type::Char;
  return Type::Other;
}

// Where a member lies in its record: `count` elements of `size` bytes, the
// first at `offset`, each `stride` bytes after the one before (an array, or
// the same member of every record in an array of records).
struct Member {
  std::size_t offset = 0;
  std::size_t size = 0;
  std::size_t count = 0;  // 0: no member
  std::size_t stride = 0;
  Type type = Type::Other;
};

// A member of type M (an array counts its elements) at `offset`.
template <typename M>
constexpr Member member_at(std::size_t offset) {
  using E = std::remove_extent_t<M>;
  return {offset, sizeof(E), sizeof(M) / sizeof(E), sizeof(E), type_of<E>()};
}

// An element member F of each of `count` records `stride` bytes apart.
template <typename F>
constexpr Member each_at(std::size_t offset, std::size_t count, std::size_t stride) {
  return {offset, sizeof(F), count, stride, type_of<F>()};
}

}  // namespace sim

// `path` of Record: a member name, or a path into nested records.
#define SIM_MEMBER(Record, path) \
  ::sim::member_at<std::remove_cvref_t<decltype(std::declval<Record &>().path)>>(offsetof(Record, path))
// Member `field` of every record in the array `array` of Record.
#define SIM_EACH(Record, array, field)                                                    \
  ::sim::each_at<std::remove_cvref_t<decltype(std::declval<Record &>().array[0].field)>>( \
      offsetof(Record, array[0].field), std::extent_v<decltype(Record::array)>,           \
      sizeof(std::declval<Record &>().array[0]))

namespace sim {

// How a scenario gives a member's value.  A number is an integer (or a
// string such as "0x0C000091") in the range of the member's type.
enum class Read : std::uint8_t {
  None,    // not read: the member stays 0, or is a copy of `source`
  Number,  // one number
  Flag,    // true/false or a byte value
  List,    // up to `count` numbers, the rest 0; how many may go to `length`
  All,     // exactly `count` numbers
  Object,  // an object whose keys are the fields of `inner`
};

// One member of a record.  A table lists its fields in the order they are
// read and traced; the order of the record is the offsets'.
struct Field {
  const char *key = nullptr;  // scenario or trace key; null: neither read nor traced
  Member at{};
  Read read = Read::None;
  std::int64_t def = 0;                   // default of each element
  std::span<const std::uint32_t> defs{};  // a list's default entries
  Member length{};                        // List: receives the number of entries
  Member source{};                        // None: copied from here
  const Field *inner = nullptr;           // Object: its fields
  std::size_t innerCount = 0;

  constexpr std::span<const Field> fields() const { return {inner, innerCount}; }
};

namespace detail {
// Refuses at compile time a number read into a member that holds none.
consteval Member number_member(Member m) {
  if (m.type == Type::Char || m.type == Type::Other) throw "a number needs an integer member";
  return m;
}
}  // namespace detail

// Table entries.
consteval Field number(const char *key, Member at, std::int64_t def) {
  return {.key = key, .at = detail::number_member(at), .read = Read::Number, .def = def};
}
consteval Field flag(const char *key, Member at, std::int64_t def) {
  if (at.type != Type::U8) throw "a flag is a byte";
  return {.key = key, .at = at, .read = Read::Flag, .def = def};
}
consteval Field list(const char *key, Member at, std::span<const std::uint32_t> defs, Member length = {}) {
  if (defs.size() > at.count) throw "more defaults than entries";
  return {.key = key, .at = detail::number_member(at), .read = Read::List, .defs = defs, .length = length};
}
consteval Field all(const char *key, Member at, std::int64_t def) {
  return {.key = key, .at = detail::number_member(at), .read = Read::All, .def = def};
}
template <std::size_t N>
consteval Field object(const char *key, const Field (&inner)[N]) {
  return {.key = key, .read = Read::Object, .inner = inner, .innerCount = N};
}
// A member the simulator leaves 0: reserved bytes, or words it has no use for.
consteval Field zero(Member at) { return {.at = at}; }
// A member that repeats another (after the scenario is read).
consteval Field copy(Member at, Member source) {
  if (at.size * at.count != source.size * source.count) throw "a copy has its source's size";
  return {.at = at, .source = source};
}
// A member the trace shows under `key`: a number, or text.
consteval Field traced(const char *key, Member at) {
  if (at.type == Type::Other || (at.type != Type::Char && at.count != 1)) throw "the trace shows one number or a text";
  return {.key = key, .at = at};
}

// A byte range a field covers.
struct Span {
  std::size_t offset;
  std::size_t size;
};

// Calls fn(Span) for every byte range the fields write: each element of a
// member (an array in one piece), a list's length word, and the fields of
// an object.
template <typename Fn>
constexpr void for_each_span(std::span<const Field> fields, Fn &&fn) {
  for (const Field &f : fields) {
    for (const Member *m : {&f.at, &f.length}) {
      if (m->count == 0) continue;
      if (m->stride == m->size) {
        fn(Span{m->offset, m->size * m->count});
      } else {
        for (std::size_t i = 0; i < m->count; ++i) fn(Span{m->offset + i * m->stride, m->size});
      }
    }
    if (f.read == Read::Object) for_each_span(f.fields(), fn);
  }
}

inline constexpr std::size_t kNoGap = static_cast<std::size_t>(-1);

// The first offset at which `fields` stop describing a record of
// `record_size` bytes, or kNoGap when they cover every byte exactly once.
// The interface header spells out every byte (reserved ones included), so
// no padding is taken for granted: a member the table lacks leaves a hole
// here.  A byte range listed twice, or reaching past the record, is given
// by its own offset.
constexpr std::size_t first_gap(std::span<const Field> fields, std::size_t record_size) {
  // Walk the record from byte 0, each step to the end of the range that
  // starts where the last one ended.
  std::size_t pos = 0;
  while (pos < record_size) {
    std::size_t next = pos;
    for_each_span(fields, [&](Span s) {
      if (s.offset == pos && next == pos) next = pos + s.size;
    });
    if (next == pos) return pos;  // nothing starts here: a member the table lacks
    pos = next;
  }
  // A range off that walk overlaps one on it, or lies past the end.
  std::size_t stray = kNoGap;
  for_each_span(fields, [&](Span a) {
    std::size_t overlapping = 0;
    for_each_span(fields, [&](Span b) {
      if (a.offset < b.offset + b.size && b.offset < a.offset + a.size) ++overlapping;
    });
    if ((overlapping > 1 || a.offset + a.size > record_size) && a.offset < stray) stray = a.offset;
  });
  return stray;
}

template <typename Record>
constexpr std::size_t first_gap(std::span<const Field> fields) {
  return first_gap(fields, sizeof(Record));
}

// Reading and writing one element of a numeric member of `record`.
std::int64_t load(const void *record, const Member &m, std::size_t i);
void store(void *record, const Member &m, std::size_t i, std::int64_t value);
// The range of values the member's type holds.
std::int64_t lowest(const Member &m);
std::int64_t highest(const Member &m);

// Fills `record` (already zeroed) with the defaults of `fields`, then the copies.
void set_defaults(std::span<const Field> fields, void *record);
// Copies every member that repeats another; run after the record changed.
void make_copies(std::span<const Field> fields, void *record);

}  // namespace sim
