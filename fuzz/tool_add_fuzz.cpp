// The add command's argument handling: the input, split at zero bytes, is
// the argument list of "kelmorascan1config -a ...".  Each run starts from
// the same registry file and catalogue; afterwards the file holds its old
// lines unchanged plus at most one new line, and no argument can add a line
// break, so a value can never smuggle in a second entry or a log line.  A
// new line reads back, with the readers' own line functions, to exactly the
// values written: formatting what was read gives the same line.
// Runs inside tests/tools/sandbox.sh, where the tool's folders are scratch.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "netconfig/netregister.h"
#include "netconfig/registryline.h"
#include "netconfig/toolpaths.h"

namespace {
const char kRegistry[] =
    "DEVICE=office , \"ABC-100\" , 0x3a5c:0x101 , IP-ADDRESS=127.0.0.20 \n"
    "log=/tmp/zu_sane.log , 1 , w\n";

std::string slurp(const char *path) {
  std::string s;
  if (FILE *f = std::fopen(path, "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

void put(const char *path, const char *text) {
  FILE *f = std::fopen(path, "w");
  if (f == nullptr) std::abort();
  std::fputs(text, f);
  std::fclose(f);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (std::getenv("KELMORA_IN_SANDBOX") == nullptr) {
    std::fprintf(stderr, "tool_add_fuzz writes the tool's fixed paths: run it in tests/tools/sandbox.sh\n");
    std::exit(2);
  }
  std::system("mkdir -p /etc/opt/kelmora/scanner/kelmora1/bin/models");
  put((std::string(tool::kCatalogueDir) + "/models.ini").c_str(),
      "[Support Model]\n0x3a5c:0x0101,1,0,\"ABC-100\",0,0\n0x0102,1,0,\"DEF 200\",0,0\n");
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  // The tool's refusals go to its stderr stream; the descriptor stays for
  // libFuzzer's and the sanitizers' reports.
  stderr = std::fopen("/dev/null", "w");
  if (stderr == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  put(tool::kRegistryPath, kRegistry);
  std::vector<std::string> args;
  std::string cur;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  args.push_back(cur);
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  tool::add_network_scanner(static_cast<int>(args.size()), argv.data());

  std::string after = slurp(tool::kRegistryPath);
  // The old lines stay, in order, after the (optional) new first line.
  std::size_t at = after.find(kRegistry);
  if (at == std::string::npos || at + sizeof kRegistry - 1 != after.size()) std::abort();
  std::string added = after.substr(0, at);
  if (!added.empty()) {
    if (added.rfind("DEVICE=", 0) != 0 || added.back() != '\n') std::abort();
    if (added.find('\n') != added.size() - 1 || added.find('\r') != std::string::npos) std::abort();
    if (added.size() > kRegistryLineLength) std::abort();
    char line[kRegistryBufferSize];
    std::memcpy(line, added.c_str(), added.size() + 1);
    registry_widen_commas(line);
    if (registry_line_kind(line) != RegistryLineKind::kDevice) std::abort();
    registry_fields f;
    registry_read_device(line, &f);
    if (f.form == RegistryAddressForm::kNone) std::abort();
    const bool node = f.form == RegistryAddressForm::kNode;
    if (node ? !registry_node_name_valid(f.address) : f.address[0] == '\0') std::abort();
    if (f.name[0] != '"' && !registry_name_characters_valid(f.name)) std::abort();
    char again[kRegistryBufferSize];
    if (registry_format_device(again, sizeof again, f.name, f.model, f.model_id, node ? "" : f.address,
                               node ? f.address : "") < 0 ||
        added != again)
      std::abort();
  }
  return 0;
}
