// The simulated device: what a scenario file describes, with the default
// device's values for everything a file leaves out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Result codes the operations answer with (0 unless the scenario says otherwise).
struct Results {
  std::uint32_t Initialize = 0;
  std::uint32_t SelectDevice = 0;
  std::uint32_t GetSelectedDevInfo = 0;
  std::uint32_t QueryDeviceCapabilities = 0;
  std::uint32_t GetPushScanParameter = 0;
  std::uint32_t StartScanning = 0;
};

struct BlankLevel {
  std::int32_t cap = 2;
  std::int32_t min = 1;
  std::int32_t def = 5;
  std::int32_t max = 9;
};

// What QueryDeviceCapabilities reports.
struct Caps {
  std::int32_t category = 1;
  std::vector<std::uint32_t> resolutions{100, 150, 200, 300, 400, 600};  // at most 11
  std::uint8_t bw = 1, grayDiffusion = 1, trueGray = 1, color24 = 1;
  std::int32_t unit = 1;
  std::int32_t fbWidth = 21590, fbHeight = 29700;
  std::int32_t adfWidth = 21590, adfHeight = 35560;
  std::int32_t adfDuplexWidth = 21590, adfDuplexHeight = 35560;
  std::vector<std::uint32_t> paperSizes{0, 1, 2};  // at most 27
  std::uint8_t flatbed = 1, adf = 1, adfDuplex = 1, cardSlot = 0;
  std::int32_t adfAlignment = 1;
  std::int32_t marginUnit = 1;
  std::int32_t marginLeft = 0, marginTop = 0, marginRight = 0, marginBottom = 0;
  std::int32_t deskew = 2;
  std::int32_t autoCrop = 0;
  std::array<std::int32_t, 4> groundColor{0, 0, 0, 0};
  std::int32_t multifeedDetect = 2;
  std::int32_t blankRemoval = 2;
  BlankLevel blankLevel;
};

// One page of a job as the scenario lists it.  0 for width, height or
// bytesPerLine means "computed from the scan parameters".
struct PageSpec {
  bool hasPagenum = false;
  std::int32_t pagenum = 0;
  std::uint32_t status = 0;
  bool skip = false;
  bool noData = false;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t bytesPerLine = 0;
  std::int32_t delayMs = 0;
  std::int32_t receivingPolls = 0;
  // Milliseconds the device takes to scan this page, counted from the end
  // of the page before it (the first: from the job's start), whether or
  // not that page has been read; without one, the scenario's paceMs.
  bool hasPaceMs = false;
  std::int32_t paceMs = 0;
};

// What GetScanStatus reports once every page of a job has been read.
enum class JobEnd { AllEnd, Never, WaitInsertion };

struct Scenario {
  Results results;
  std::uint8_t checkConnection = 1;
  std::int32_t adfInserted = 2;
  bool pushPresent = false;
  std::int32_t pushDuplex = 0;
  Caps caps;
  std::int32_t sheets = 3;
  // The device's own pace: milliseconds each page takes to scan, for pages
  // that give none.  0: pages are ready at once.
  std::int32_t paceMs = 0;
  // How many StartScanning calls return results.StartScanning before the
  // rest succeed; -1: every call.
  std::int32_t startFailures = -1;
  bool hasPages = false;  // true: `pages` is the exact list every job delivers
  std::vector<PageSpec> pages;
  JobEnd end = JobEnd::AllEnd;
};

// Reads the scenario file at `path` over the defaults in `out`.  On failure
// returns false with a one-line description of the fault in `error`.
bool load_scenario(const std::string &path, Scenario &out, std::string &error);

// Parses scenario text (the file's content); `out` keeps defaults for
// missing keys.
bool parse_scenario(const std::string &text, Scenario &out, std::string &error);

}  // namespace sim
