// sane_init + sane_exit: one discovery pass and the device table, with a
// 5,000-line catalogue and a 500-line registry file against empty ones;
// and sane_get_devices of a live device list (setting Refresh), which runs
// a discovery pass at every call, with the same files (no mDNS).
// Runs inside tests/tools/sandbox.sh, which gives it private, empty copies
// of the fixed paths it writes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/sane/kelmora1.h"

namespace {

const char *kCatalogue = "/opt/kelmora/scanner/kelmora1/models/models.ini";
const char *kRegistry = "/etc/opt/kelmora/scanner/kelmora1/zusanenetdevice.cfg";
const char *kSettings = "/usr/local/etc/sane.d/kelmora1.ini";

void write_file(const char *path, const std::string &text) {
  std::FILE *fp = std::fopen(path, "w");
  if (fp == nullptr) {
    std::perror(path);
    std::exit(1);
  }
  std::fwrite(text.data(), 1, text.size(), fp);
  std::fclose(fp);
}

// Catalogue entries M0000..M4999; the registry names models near the end of
// the catalogue, so every lookup walks most of it.
void write_files(int catalogue_lines, int registry_lines) {
  std::string cat = "[Support Model]\n";
  char line[160];
  for (int i = 0; i < catalogue_lines; ++i) {
    std::snprintf(line, sizeof line, "0x%x,1,0,\"M%04d\",0,0,\"a\",\"b\",\"c\"\n", 0x1000 + i, i);
    cat += line;
  }
  write_file(kCatalogue, cat);
  std::string reg;
  for (int i = 0; i < registry_lines; ++i) {
    std::snprintf(line, sizeof line, "DEVICE=scanner%03d , \"M%04d\" , Unknown , IP-ADDRESS=10.1.%d.%d \n", i,
                  catalogue_lines - 1 - i % 50, i / 250, i % 250);
    reg += line;
  }
  write_file(kRegistry, reg);
}

void BM_InitExit(benchmark::State &state) {
  std::remove(kSettings);
  write_files(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    SANE_Int version = 0;
    SANE_Status status = sane_kelmora1_init(&version, nullptr);
    benchmark::DoNotOptimize(status);
    sane_kelmora1_exit();
  }
}
BENCHMARK(BM_InitExit)->Args({0, 0})->Args({5000, 500})->Unit(benchmark::kMillisecond);

void BM_GetDevicesRefresh(benchmark::State &state) {
  write_file(kSettings, "Refresh=1\n");
  write_files(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  SANE_Int version = 0;
  if (sane_kelmora1_init(&version, nullptr) != SANE_STATUS_GOOD) {
    state.SkipWithError("sane_init failed");
    return;
  }
  for (auto _ : state) {
    const SANE_Device **list = nullptr;
    SANE_Status status = sane_kelmora1_get_devices(&list, SANE_FALSE);
    if (status != SANE_STATUS_GOOD || list == nullptr) state.SkipWithError("sane_get_devices failed");
    benchmark::DoNotOptimize(list);
  }
  sane_kelmora1_exit();
  std::remove(kSettings);
}
BENCHMARK(BM_GetDevicesRefresh)->Args({0, 0})->Args({5000, 500})->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  if (std::getenv("KELMORA_IN_SANDBOX") == nullptr) {
    std::fprintf(stderr, "run this inside tests/tools/sandbox.sh: it writes the backend's fixed paths\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
