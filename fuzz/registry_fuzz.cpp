// The backend's network registry-file reader on arbitrary file contents.
// The first input byte picks the setting Other (0, 1 or 2); the catalogue
// admits ABC-100 and DEF and has the wildcard entry.  Every record added must
// be a terminated network record, and the table must stay within its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "backend/discovery/enumdev.h"
#include "backend/discovery/modelenum.h"
#include "backend/support/bugchk.h"
#include "fuzz_input.h"

namespace {
support_devices_list *catalogue() {
  static support_devices_list *list = [] {
    support_devices_list *l = init_support_devices_list();
    for (const char *line : {"0x0101,1,0,\"ABC-100\",0,0", "0x0102,1,0,\"DEF\",0,0", "0x0000,1,0,\"*\",0,0"})
      l = add_element(l, line);
    if (l == nullptr || l->count != 3) std::abort();
    return l;
  }();
  return list;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  std::int32_t other = data[0] % 3;
  std::string path = fuzzinput::write_file("zusanenetdevice.cfg", data + 1, size - 1);
  std::memset(&available_scanner_list, 0, sizeof available_scanner_list);
  int added = enum_my_net_scanner_from_ini_at(path.c_str(), catalogue(), other);
  if (added < 0 || added > kMaxAvailableScanners) std::abort();
  if (available_scanner_list.count != added) std::abort();
  for (std::int32_t i = 0; i < available_scanner_list.count; ++i) {
    const available_scanner &s = available_scanner_list.list[i];
    // The name may end up empty: a name of one double quote passes the
    // empty-name check and loses its quote afterwards, as the reader's
    // order of steps has it.
    if (s.type != kScannerTypeNet) std::abort();
    if (!fuzzinput::terminated(s.name, sizeof s.name) || !fuzzinput::terminated(s.model, sizeof s.model) ||
        !fuzzinput::terminated(s.vendor, sizeof s.vendor) || !fuzzinput::terminated(s.location, sizeof s.location))
      std::abort();
    if (std::strcmp(s.vendor, "kelmora") != 0) std::abort();
    // Only models an entry names (the wildcard entry's own name "*"
    // included, as name matching has it); others only with Other=1, marked
    // by a leading '*'.
    bool named =
        std::strcmp(s.model, "ABC-100") == 0 || std::strcmp(s.model, "DEF") == 0 || std::strcmp(s.model, "*") == 0;
    if (!named && !(other == 1 && s.model[0] == '*')) std::abort();
  }
  check_support_devices_list(catalogue());
  return 0;
}
