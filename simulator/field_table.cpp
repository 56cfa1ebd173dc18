#include "field_table.h"

#include <cstring>
#include <limits>

namespace sim {
namespace {

template <typename T>
std::int64_t load_as(const unsigned char *at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

template <typename T>
void store_as(unsigned char *at, std::int64_t value) {
  const T v = static_cast<T>(value);
  std::memcpy(at, &v, sizeof v);
}

}  // namespace

std::int64_t load(const void *record, const Member &m, std::size_t i) {
  const auto *at = static_cast<const unsigned char *>(record) + m.offset + i * m.stride;
  switch (m.type) {
    case Type::U8:
      return load_as<std::uint8_t>(at);
    case Type::U16:
      return load_as<std::uint16_t>(at);
    case Type::I32:
      return load_as<std::int32_t>(at);
    case Type::U32:
      return load_as<std::uint32_t>(at);
    case Type::Char:
    case Type::Other:
      break;
  }
  return 0;
}

void store(void *record, const Member &m, std::size_t i, std::int64_t value) {
  auto *at = static_cast<unsigned char *>(record) + m.offset + i * m.stride;
  switch (m.type) {
    case Type::U8:
      return store_as<std::uint8_t>(at, value);
    case Type::U16:
      return store_as<std::uint16_t>(at, value);
    case Type::I32:
      return store_as<std::int32_t>(at, value);
    case Type::U32:
      return store_as<std::uint32_t>(at, value);
    case Type::Char:
    case Type::Other:
      break;
  }
}

std::int64_t lowest(const Member &m) {
  return m.type == Type::I32 ? std::numeric_limits<std::int32_t>::min() : 0;
}

std::int64_t highest(const Member &m) {
  switch (m.type) {
    case Type::U8:
      return std::numeric_limits<std::uint8_t>::max();
    case Type::U16:
      return std::numeric_limits<std::uint16_t>::max();
    case Type::I32:
      return std::numeric_limits<std::int32_t>::max();
    case Type::U32:
      return std::numeric_limits<std::uint32_t>::max();
    case Type::Char:
    case Type::Other:
      break;
  }
  return 0;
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
    if (f.source.count != 0) std::memmove(bytes + f.at.offset, bytes + f.source.offset, f.at.size * f.at.count);
    if (f.read == Read::Object) make_copies(f.fields(), record);
  }
}

}  // namespace sim
