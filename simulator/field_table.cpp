/*
 * Reads, writes and fills scan-core records through field tables, by raw byte address. load and
 * store reach element i of a member at offset plus i times stride and convert between int64 and
 * the member's integer type. set_defaults writes each field's defaults, recursing into objects,
 * then calls make_copies so that repeated members take the final values.
 */
#include "field_table.h"

#include <cstring>
#include <limits>

namespace sim {
namespace {

// Calls fn with a value of the member type `t`; fn returns a number.
template <typename Fn>
std::int64_t with_type(Type t, Fn fn) {
  // Char and Other never call fn and give 0, so load, lowest and highest return 0 for them and
  // store writes nothing.
  switch (t) {
    case Type::U8:
      return fn(std::uint8_t{});
    case Type::U16:
      return fn(std::uint16_t{});
    case Type::I32:
      return fn(std::int32_t{});
    case Type::U32:
      return fn(std::uint32_t{});
    case Type::Char:
    case Type::Other:
      break;  // the table entries put numbers in integer members only
  }
  return 0;
}

}  // namespace

std::int64_t load(const void *record, const Member &m, std::size_t i) {
  // With offset 8, stride 4 and i = 2, element 2 starts at byte 16.
  const auto *at = static_cast<const unsigned char *>(record) + m.offset + i * m.stride;
  return with_type(m.type, [&](auto v) -> std::int64_t {
    // memcpy reads a member at any alignment. The value is then widened to int64.
    std::memcpy(&v, at, sizeof v);
    return v;
  });
}

void store(void *record, const Member &m, std::size_t i, std::int64_t value) {
  auto *at = static_cast<unsigned char *>(record) + m.offset + i * m.stride;
  with_type(m.type, [&](auto v) -> std::int64_t {
    // The cast wraps out-of-range values: 300 stored into a U8 member becomes 44.
    v = static_cast<decltype(v)>(value);
    std::memcpy(at, &v, sizeof v);
    return 0;
  });
}

std::int64_t lowest(const Member &m) {
  return with_type(m.type, [](auto v) -> std::int64_t { return std::numeric_limits<decltype(v)>::min(); });
}

std::int64_t highest(const Member &m) {
  return with_type(m.type, [](auto v) -> std::int64_t { return std::numeric_limits<decltype(v)>::max(); });
}

void set_defaults(std::span<const Field> fields, void *record) {
  for (const Field &f : fields) {
    switch (f.read) {
      case Read::Number:
      case Read::Flag:
      case Read::All:
        for (std::size_t i = 0; i < f.at.count; ++i) store(record, f.at, i, f.def);
        break;
      case Read::List:
        for (std::size_t i = 0; i < f.defs.size(); ++i) store(record, f.at, i, f.defs[i]);
        // With three default entries, the length member receives 3. Entries past the defaults stay
        // 0 from the zeroed record.
        if (f.length.count != 0) store(record, f.length, 0, static_cast<std::int64_t>(f.defs.size()));
        break;
      case Read::Object:
        set_defaults(f.fields(), record);
        break;
      case Read::None:
        break;
    }
  }
  make_copies(fields, record);
}

void make_copies(std::span<const Field> fields, void *record) {
  auto *bytes = static_cast<unsigned char *>(record);
  for (const Field &f : fields) {
    // memmove is used because source and target lie in the same buffer. The copy moves size times
    // count contiguous bytes.
    if (f.source.count != 0) std::memmove(bytes + f.at.offset, bytes + f.source.offset, f.at.size * f.at.count);
    if (f.read == Read::Object) make_copies(f.fields(), record);
  }
}

}  // namespace sim
