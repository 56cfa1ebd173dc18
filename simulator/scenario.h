// The simulated device: what a scenario file describes, with the default
// device's values for everything a file leaves out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scancore/scancore_api.h"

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

// The default device's capabilities: the defaults of kCapsFields.
scancore::DevCapV1 default_caps();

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
  scancore::DevCapV1 caps = default_caps();  // what QueryDeviceCapabilities reports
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
