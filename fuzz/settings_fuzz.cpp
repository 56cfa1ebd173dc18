// The backend's settings-file reader on arbitrary file contents: every key,
// with buffers from one byte to larger than a line, string and integer reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "backend/bugchk.h"
#include "backend/ini.h"
#include "fuzz_input.h"

namespace {
constexpr const char *kKeys[] = {"LOG", "MEMCHK", "name_type", "Other", "Browse", "SKEYAPP", "SKEYDSENABLE", "", "L"};
constexpr std::size_t kSizes[] = {1, 2, 8, 127, 128, 300};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string path = fuzzinput::write_file("kelmora1.ini", data, size);
  for (const char *key : kKeys) {
    for (std::size_t n : kSizes) {
      char buf[300];
      std::memset(buf, 0x55, sizeof buf);
      char *r = get_inifile_string_at(path.c_str(), key, buf, n, "dflt");
      if (r != nullptr) {
        if (r != buf || !fuzzinput::terminated(buf, n)) std::abort();
      }
      // Nothing may be written past the buffer the caller named.
      for (std::size_t i = n; i < sizeof buf; ++i)
        if (buf[i] != 0x55) std::abort();
    }
    (void)get_inifile_int_at(path.c_str(), key, -7);
  }
  return 0;
}
