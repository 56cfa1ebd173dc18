/*
 * Test helpers that drive the scan-core library the way the backend does: load_library opens the
 * shared library and calls its factory, init_and_select brings it to a selected network device,
 * make_param builds a job's parameters, and run_job polls a started job to its end while
 * collecting pages. read_trace and trace_ops turn the library's trace file, one JSON object per
 * line, into values a test can filter by operation. Tests call them in that order: load,
 * initialise and select, start with a ScanParam, run the job, then read the trace after
 * UnInitialize.
 */
#include "sim_driver.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace simtest {

using scancore::ScanCoreApi;

ScanCoreApi *load_library() {
  // RTLD_NOW resolves every symbol at load time, so a library with an unresolved symbol fails here
  // with a dlerror message instead of at the first call.
  void *handle = dlopen(scancore::kLibraryName, RTLD_NOW);
  if (handle == nullptr) {
    ADD_FAILURE() << "dlopen: " << dlerror();
    // Returns null after recording a non-fatal failure; the caller's ASSERT_NE on the result is
    // what stops the test.
    return nullptr;
  }
  using Factory = ScanCoreApi *(*)();
  auto factory = reinterpret_cast<Factory>(dlsym(handle, scancore::kFactoryName));
  if (factory == nullptr) {
    ADD_FAILURE() << "dlsym: " << dlerror();
    return nullptr;
  }
  return factory();
}

// A missing or unreadable file gives an empty vector, since the first getline already fails.
std::vector<nlohmann::json> read_trace(const std::string &path) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    try {
      lines.push_back(nlohmann::json::parse(line));
    } catch (const std::exception &e) {
      // A bad line is reported and skipped, so the lines after it are still returned and counted.
      ADD_FAILURE() << "trace line is not JSON: " << line << " (" << e.what() << ")";
    }
  }
  return lines;
}

std::vector<nlohmann::json> trace_ops(const std::vector<nlohmann::json> &lines, const std::string &op) {
  std::vector<nlohmann::json> out;
  for (const auto &l : lines)
    if (l.value("op", "") == op) out.push_back(l);
  return out;
}

scancore::ScanParam make_param(std::int32_t dpi, std::int32_t colortype, std::int32_t source, std::int32_t duplex,
                               std::int32_t width, std::int32_t height, bool area_selected) {
  scancore::ScanParam p;
  // Zeroing first leaves every field not set below at 0, padding included.
  std::memset(&p, 0, sizeof p);
  p.resolutionX = dpi;
  p.resolutionY = dpi;
  p.colortype = colortype;
  p.scanAreaInfo.papertype = 26;
  // The same width and height go into both the custom paper size and the selected area, each with
  // unit 1, so a test sees the same size whichever of the two the library reads.
  p.scanAreaInfo.customPaperSize.size.x = width;
  p.scanAreaInfo.customPaperSize.size.y = height;
  p.scanAreaInfo.customPaperSize.unit = 1;
  p.scanAreaInfo.areaSelected = area_selected ? 1 : 0;
  p.scanAreaInfo.selectArea.width = width;
  p.scanAreaInfo.selectArea.height = height;
  p.scanAreaInfo.selectArea.unit = 1;
  p.duplextype = duplex;
  p.paperSource = source;
  return p;
}

bool run_job(ScanCoreApi *api, std::vector<Page> &pages, int max_polls, bool keep_pages) {
  // Every loop pass is one poll, including the ones that read a page, so max_polls bounds reads
  // and waits together; with the 1 ms sleep, 100000 polls wait at most about 100 seconds.
  for (int poll = 0; poll < max_polls; ++poll) {
    const std::int32_t status = api->GetScanStatus();
    if (status == scancore::ALLEND) return true;
    if (status != scancore::XFERREADY) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    Page page;
    page.result = api->ReadImageData(&page.record, &page.pagenum);
    // A page whose record has no data pointer (a noData page) is still kept, with an empty byte
    // copy.
    page.hadData = page.record.pDataPtr != nullptr;
    if (page.hadData) page.bytes.assign(page.record.pDataPtr, page.record.pDataPtr + page.record.dataSize);
    if (!keep_pages) {
      // Frees by the page number ReadImageData reported, after the bytes were copied, so the copy
      // stays valid.
      EXPECT_EQ(api->FreeImageData(page.pagenum), 0u) << "page " << page.pagenum;
    }
    pages.push_back(std::move(page));
  }
  return false;
}

void init_and_select(ScanCoreApi *api) {
  // An ASSERT failure here returns only from this helper; the calling test goes on after it unless
  // it checks for a fatal failure.
  ASSERT_EQ(api->Initialize(nullptr, 0), 0u);
  scancore::DeviceSelectInfo info;
  std::memset(&info, 0, sizeof info);
  info.kind = scancore::kConnectNet;
  info.code = scancore::kSecondCodeNet;
  // Both strings are short literals copied into the zeroed fixed-size fields, so each stays
  // terminated.
  std::strcpy(info.name, "net1;dev0");
  std::strcpy(info.address, "192.168.0.20");
  ASSERT_EQ(api->SelectDevice(&info), 0u);
  ASSERT_EQ(api->CheckConnection(), 1);
}

}  // namespace simtest
