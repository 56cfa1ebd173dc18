// Shared set-up of the scan engine tests: an open-scanner record without
// options, and a job started on it the way scan_job_start leaves it.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "backend/device/scanner.h"
#include "backend/job/scan.h"
#include "fake_scancore.h"
#include "support/scan_codes.h"

struct TestScanner {
  explicit TestScanner(int mode);
  ~TestScanner();
  TestScanner(const TestScanner &) = delete;
  TestScanner &operator=(const TestScanner &) = delete;

  // Starts a job on the scripted pages: queue, the job's frame (the mode
  // in cap.curModeId), parameters, state Running, StartScanning and the job
  // thread with every signal blocked, as a successful scan_job_start leaves
  // them.
  void start_job(std::int32_t dpi = 300);
  // A cancel as the frontend meets it: sane_cancel marks the job, and the
  // handle's next call ends it (thread joined, every page handed back).
  void cancel();

  My_Scanner *s = nullptr;
  DevCapMenu cap{};
};

// Reads one whole page with buffers of `chunk` bytes until SANE_STATUS_EOF;
// returns the bytes, fails the test on any other status.
std::vector<std::uint8_t> read_page(My_Scanner *s, int chunk = 32768);

// Scripted page with pixel data laid out as the scan core does for `mode`.
fakecore::Page page_for_mode(int mode, std::int32_t pagenum, std::int32_t width, std::int32_t height,
                             std::int32_t pad = 0);
// The bytes the frontend must receive for such a page.
std::vector<std::uint8_t> expected_page(int mode, const fakecore::Page &p);

// The label of a scan mode id in the mode option's menu.
const char *mode_label(int mode);
// Sets the handle's scan mode through sane_control_option.
SANE_Status set_mode(SANE_Handle h, int mode);
// A flatbed with every scan mode at 100, 200 and 300 dpi, as the scan core
// reports it.
scancore::DevCapV1 flatbed_caps();
// A record as sane_open leaves it for a flatbed with every scan mode at
// 100, 200 and 300 dpi, set to `mode` and `dpi`.  It is built through the
// allocation checker like sane_open's, so that sane_close releases it.
SANE_Handle open_record(int mode, SANE_Int dpi);

// Makes sure the scan core is loaded (the fake one linked into the test),
// also after a sane_exit unloaded it.
void load_fake_core();
