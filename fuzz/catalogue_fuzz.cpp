// The model catalogue reader with its line decoder on arbitrary file
// contents: the file is read from a catalogue folder as at a discovery pass,
// the resulting list is checked (guard word, terminated names) and asked
// the questions the discovery paths ask.  The decoder is also run on its own
// over the input's lines with small output buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

#include "backend/discovery/modelenum.h"
#include "backend/support/bugchk.h"
#include "fuzz_input.h"
#include "netconfig/scramble.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  fuzzinput::write_file("models.ini", data, size);
  support_devices_list *list = init_support_devices_list();
  if (list == nullptr) std::abort();
  if (scan_model_directory_at(fuzzinput::scratch_dir().c_str(), &list) != 0) std::abort();
  check_support_devices_list(list);
  if (list->count < 0 || list->count > list->capacity) std::abort();
  const support_device *entries = support_entries(list);
  for (std::int32_t i = 0; i < list->count; ++i) {
    if (!fuzzinput::terminated(entries[i].name, sizeof entries[i].name) || entries[i].name[0] == '\0') std::abort();
    // Every entry read must be found again by its own name and id (a name
    // that itself starts with the maker's name is looked up without it).
    int r = is_supported_scanner(entries[i].name, list, entries[i].pid);
    if (r == kNotSupported && strncasecmp(entries[i].name, "kelmora ", 8) != 0) std::abort();
    char name[kModelNameSize];
    (void)get_name_by_pid(list, entries[i].pid, name, sizeof name);
  }
  (void)is_supported_scanner("ABC-100", list, -1);
  (void)is_supported_scanner("", list, 0x0101);
  delete_support_devices_list(list);

  // The decoder alone: each line of the input, into buffers of many sizes.
  std::string text(reinterpret_cast<const char *>(data), size);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    line = line.c_str();  // up to the first zero byte, as a C string
    for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{5}, std::size_t{64}, std::size_t{600}}) {
      char out[600];
      std::memset(out, 0x55, sizeof out);
      decode_sub(out, n, line.c_str());
      if (!fuzzinput::terminated(out, n) || std::strlen(out) > line.size()) std::abort();
      for (std::size_t i = n; i < sizeof out; ++i)
        if (out[i] != 0x55) std::abort();
    }
    char inplace[kScrambleMaxLine + 64];
    if (line.size() < sizeof inplace) {
      std::memcpy(inplace, line.c_str(), line.size() + 1);
      int r = decode(inplace);
      if (r != 0 && (r != -1 || line != inplace)) std::abort();
      if (std::strlen(inplace) > line.size()) std::abort();
    }
    start = end + 1;
  }
  return 0;
}
