// Result codes of the simulated library.  They share the 0x7021xxxx family
// of the load failure code, so that a caller sees a nonzero top byte (an
// error class) and a nonzero low byte (the cause).
#pragma once

#include <cstdint>

namespace sim {

inline constexpr std::uint32_t kErrNotInitialized = 0x70210001u;  // call before Initialize / after UnInitialize
inline constexpr std::uint32_t kErrBadScenario = 0x70210003u;     // KELMORA_SIM names an unusable file
inline constexpr std::uint32_t kErrNoDevice = 0x70210004u;        // no device selected
inline constexpr std::uint32_t kErrBadArgument = 0x70210005u;     // null record, unknown record version
inline constexpr std::uint32_t kErrNotSupported = 0x70210006u;    // scan parameters the device cannot do
inline constexpr std::uint32_t kErrBusy = 0x70210007u;            // a job is still running
inline constexpr std::uint32_t kErrNoPage = 0x70210008u;          // no page is ready to be read
inline constexpr std::uint32_t kErrUnknownPage = 0x70210009u;     // FreeImageData of a page not held
inline constexpr std::uint32_t kErrNoMemory = 0x7021000Au;        // the page image cannot be allocated

}  // namespace sim
