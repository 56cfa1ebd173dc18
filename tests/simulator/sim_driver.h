// A small driver for the scan-core simulator: loads it as the backend does
// and runs whole jobs through the interface header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scancore/scancore_api.h"
#include "support/files.h"

namespace simtest {

// dlopen("libLxQkScanCoreApi.so.3") by bare name and CreateInstance();
// fails the calling test when either is missing.
scancore::ScanCoreApi *load_library();

// Scenario and trace files go in a private folder (testsupport::TempDir).
using testsupport::TempDir;
using testsupport::write_file;

// Every line of the trace file, parsed; an unparsable line fails the test.
std::vector<nlohmann::json> read_trace(const std::string &path);
// The trace lines of one operation.
std::vector<nlohmann::json> trace_ops(const std::vector<nlohmann::json> &lines, const std::string &op);

// Scan parameters as the backend fills them: lengths in hundredths of a mm.
scancore::ScanParam make_param(std::int32_t dpi, std::int32_t colortype, std::int32_t source, std::int32_t duplex,
                               std::int32_t width, std::int32_t height, bool area_selected = true);

// One page as the driver received it, with a copy of its pixel bytes.
struct Page {
  std::int32_t pagenum = 0;
  std::uint32_t result = 0;
  scancore::ScannedBmpData record{};
  bool hadData = false;
  std::vector<std::uint8_t> bytes;  // record.dataSize bytes from pDataPtr
};

// Polls GetScanStatus (RECEIVING and the like are polled again, up to
// `max_polls` in all) and reads every XFERREADY page until ALLEND.  Pages
// are freed after copying unless keep_pages.  Returns false when ALLEND
// never came within the polls.
bool run_job(scancore::ScanCoreApi *api, std::vector<Page> &pages, int max_polls = 100000, bool keep_pages = false);

// Initialize and select a network device, the way sane_open would.
void init_and_select(scancore::ScanCoreApi *api);

}  // namespace simtest
