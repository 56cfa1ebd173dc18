// The configuration tool's registry-file reader on arbitrary file contents:
// every entry it returns has terminated fields, and the log line's fields
// are terminated too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.h"
#include "netconfig/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string path = fuzzinput::write_file("zusanenetdevice.cfg", data, size);
  tool::log_setting log{};
  tool::net_device *list = nullptr;
  // The scratch file exists and is readable: the reader must not fail.
  if (!tool::read_registry(path.c_str(), &list, &log)) std::abort();
  int count = 0;
  for (const tool::net_device *d = list; d != nullptr; d = d->next) {
    using fuzzinput::terminated;
    if (!terminated(d->name, sizeof d->name) || !terminated(d->model, sizeof d->model) ||
        !terminated(d->ip, sizeof d->ip) || !terminated(d->nodename, sizeof d->nodename) ||
        !terminated(d->model_id, sizeof d->model_id))
      std::abort();
    ++count;
  }
  // No more entries than lines; a line longer than the reader's piece of
  // 276 characters is read as several pieces.
  std::size_t lines = 1 + size / 275;
  for (std::size_t i = 0; i < size; ++i) lines += data[i] == '\n';
  if (static_cast<std::size_t>(count) > lines) std::abort();
  if (!fuzzinput::terminated(log.path, sizeof log.path)) std::abort();
  tool::free_registry(list);
  return 0;
}
