// Read-only tables of the scan-core library's codes, exported for programs
// that want to interpret them.  No operation of the backend consults them.
#pragma once

#include <cstdint>

#include "sane/export.h"

// One paper size: width and height in hundredths of a millimetre (metric 1)
// or in thousandths of an inch (metric 0).
struct PaperListEntry {
  std::int32_t width;
  std::int32_t height;
  std::int32_t metric;
};
static_assert(sizeof(PaperListEntry) == 12);

inline constexpr int kResolutionListSize = 11;
inline constexpr int kColorTypeCount = 6;
inline constexpr int kPaperListSize = 25;

extern "C" {
// Resolutions in dpi, by resolution code.
KELMORA_EXPORT extern const std::int32_t tblResolutionList[kResolutionListSize];
// Bits per pixel, by scan-core colour type.
KELMORA_EXPORT extern const std::uint16_t tblColorTypeToBpp[kColorTypeCount];
// Paper sizes, by paper-size code.
KELMORA_EXPORT extern const PaperListEntry tblPaperList[kPaperListSize];
}
