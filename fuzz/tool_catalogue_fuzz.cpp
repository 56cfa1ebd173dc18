// The configuration tool's catalogue reader: the input is the catalogue file
// in the tool's catalogue folder (and, split at the first form feed, the
// extra catalogue file), read as the tool reads it, then listed and searched.
// Runs inside tests/tools/sandbox.sh, where the tool's folders are scratch.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "netconfig/catalogue.h"
#include "netconfig/toolpaths.h"

namespace {
void put(const char *path, const char *data, std::size_t size) {
  FILE *f = std::fopen(path, "w");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (std::getenv("KELMORA_IN_SANDBOX") == nullptr) {
    std::fprintf(stderr, "tool_catalogue_fuzz writes the tool's fixed paths: run it in tests/tools/sandbox.sh\n");
    std::exit(2);
  }
  std::system("mkdir -p /etc/opt/kelmora/scanner/kelmora1/bin/models");
  // The listing goes to standard output; keep the fuzzer's output readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  const char *split = static_cast<const char *>(std::memchr(text, '\f', size));
  std::size_t first = split != nullptr ? static_cast<std::size_t>(split - text) : size;
  std::string models = std::string(tool::kCatalogueDir) + "/models.ini";
  put(models.c_str(), text, first);
  if (split != nullptr)
    put(tool::kExtraCatalogue, split + 1, size - first - 1);
  else
    unlink(tool::kExtraCatalogue);

  int n = 0;
  for (const tool::model_entry *e = tool::catalogue_list(); e != nullptr; e = e->next) {
    using fuzzinput::terminated;
    if (!terminated(e->model, sizeof e->model)) std::abort();
    for (const auto &cm : e->cm)
      if (!terminated(cm, sizeof cm)) std::abort();
    ++n;
  }
  tool::print_catalogue();
  char id[64];
  std::memset(id, 0x55, sizeof id);
  if (tool::find_model_id("ABC-100", id, 16) && !fuzzinput::terminated(id, 16)) std::abort();
  for (std::size_t i = 16; i < sizeof id; ++i)
    if (id[i] != 0x55) std::abort();
  tool::free_catalogue();
  (void)n;
  return 0;
}
