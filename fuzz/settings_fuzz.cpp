// The backend's settings-file reader on arbitrary file contents: every key,
// with buffers from one byte to larger than a line, string and integer reads.
//
// The lookups read the input from a stream in memory: a lookup by path
// opens the file anew each time, and the dozens of file opens per input
// cost far more than the reading itself.  The path entries still run on
// the input written to a file, for one key picked by the input's size, and
// must agree with the stream's answers.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "backend/support/bugchk.h"
#include "backend/support/ini.h"
#include "fuzz_input.h"

namespace {
constexpr const char *kKeys[] = {"LOG", "MEMCHK", "name_type", "Other", "Browse", "SKEYAPP", "SKEYDSENABLE", "", "L"};
constexpr std::size_t kSizes[] = {1, 2, 8, 127, 128, 300};
constexpr std::size_t kLargest = kSizes[std::size(kSizes) - 1];
constexpr int kIntDefault = -7;

// A string lookup into a buffer of which the reader may use `n` bytes;
// aborts on a wrong result or a byte written past them.  The check's own
// byte loop is left out of the coverage the fuzzer steers by: it says
// nothing about the reader and cost more than the lookups.
__attribute__((no_sanitize("coverage"))) void check_string(std::FILE *mem, const char *key, std::size_t n,
                                                           char (&buf)[kLargest]) {
  std::memset(buf, 0x55, sizeof buf);
  char *r = get_inifile_string_in(mem, key, buf, n, "dflt");
  if (r != nullptr) {
    if (r != buf || !fuzzinput::terminated(buf, n)) std::abort();
  }
  for (std::size_t i = n; i < sizeof buf; ++i)
    if (buf[i] != 0x55) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Read-only: the stream never writes to the input.
  std::FILE *mem = fmemopen(const_cast<std::uint8_t *>(data), size, "r");
  if (mem == nullptr) std::abort();
  // The stream's buffer is the harness's, not a fresh allocation per input.
  static char stream_buffer[BUFSIZ];
  if (std::setvbuf(mem, stream_buffer, _IOFBF, sizeof stream_buffer) != 0) std::abort();
  char buf[kLargest];
  for (const char *key : kKeys) {
    for (std::size_t n : kSizes) check_string(mem, key, n, buf);
    (void)get_inifile_int_in(mem, key, kIntDefault);
  }

  const char *key = kKeys[size % std::size(kKeys)];
  std::string path = fuzzinput::write_file("kelmora1.ini", data, size);
  char from_file[kLargest];
  char *r = get_inifile_string_at(path.c_str(), key, from_file, sizeof from_file, "dflt");
  check_string(mem, key, kLargest, buf);
  if (r != from_file || std::strcmp(from_file, buf) != 0) std::abort();
  if (get_inifile_int_at(path.c_str(), key, kIntDefault) != get_inifile_int_in(mem, key, kIntDefault)) std::abort();
  std::fclose(mem);
  return 0;
}
