/*
 * Builds scanner records and jobs for the scan tests on the fake scan core. TestScanner owns a
 * record whose capabilities point at its own cap; start_job fills the job fields and page queue,
 * then starts the core and the job thread; cancel or the destructor ends that job. open_record
 * instead builds a record the way sane_open does, with flatbed capabilities and options.
 * page_for_mode and expected_page describe a scripted page and the bytes a frontend should read
 * from it.
 */
#include "scan_test_support.h"

#include <cstring>
#include <new>

#include "backend/binding/qksdkwrapper.h"
#include "backend/device/device.h"
#include "backend/options/option.h"
#include "backend/support/bugchk.h"

// A failed ASSERT_EQ returns only from this function, so callers go on after a failed load.
void load_fake_core() { ASSERT_EQ(qksdkwrapper_Initialize(nullptr, 0), 0u); }

TestScanner::TestScanner(int mode) {
  load_fake_core();
  s = new My_Scanner();
  cap.curModeId = mode;
  s->pDevCap = &cap;
}

TestScanner::~TestScanner() {
  // Closing the handle ends a job that still holds pages or a thread.
  if (scan_job_exists(s)) scan_job_finish_cancel(s);
  delete s;
}

void TestScanner::start_job(std::int32_t dpi) {
  ASSERT_FALSE(scan_job_exists(s)) << "the previous job was not ended";
  // The frontend has seen a cancelled call return: a new job may begin.
  if (s->job_state.load() == JobState::Cancelled) s->job_state.store(JobState::Idle);
  s->job_aborted = 0;
  ASSERT_EQ(initialize_pagelink(s), 0);
  s->job_mode = cap.curModeId;
  // The job's frame is the pixel extent of the current area: px_left 10 and px_right 110 give a
  // width of 100.
  s->job_px_width = static_cast<std::int32_t>(s->px_right - s->px_left);
  s->job_px_height = static_cast<std::int32_t>(s->px_bottom - s->px_top);
  // Only the two resolutions are set below; every other member stays zero from the calloc.
  s->pScanParam = static_cast<scancore::ScanParam *>(BUGCHK_CALLOC(1, sizeof(scancore::ScanParam)));
  ASSERT_NE(s->pScanParam, nullptr);
  s->pScanParam->resolutionX = dpi;
  s->pScanParam->resolutionY = dpi;
  s->job_state.store(JobState::Running);
  ASSERT_EQ(qksdkwrapper_StartScanning(s->pScanParam), 0u);
  ASSERT_EQ(scan_job_start_thread(s), 0);
}

void TestScanner::cancel() {
  my_sane_cancel(s);
  // scan_job_finish_cancel stands in for the handle's next call, so the job is over when cancel
  // returns.
  scan_job_finish_cancel(s);
}

std::vector<std::uint8_t> read_page(My_Scanner *s, int chunk) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(chunk));
  for (;;) {
    // len starts at -1, so a read that never writes it fails the checks below.
    SANE_Int len = -1;
    SANE_Status st = my_sane_read(s, buf.data(), chunk, &len);
    if (st == SANE_STATUS_EOF) {
      EXPECT_EQ(len, 0);
      return out;
    }
    if (st != SANE_STATUS_GOOD) {
      ADD_FAILURE() << "sane_read returned " << st;
      return out;
    }
    EXPECT_GT(len, 0);
    out.insert(out.end(), buf.begin(), buf.begin() + len);
  }
}

fakecore::Page page_for_mode(int mode, std::int32_t pagenum, std::int32_t width, std::int32_t height,
                             std::int32_t pad) {
  fakecore::Page p;
  p.pagenum = pagenum;
  p.width = width;
  p.height = height;
  if (mode == kModeColor || mode == kModeColorFast) {
    p.bytesPerLine = width * 3;
    p.depth = 24;
  } else if (mode == kModeGray) {
    p.bytesPerLine = width;
    p.depth = 8;
  } else {
    // One-bit lines pack 8 pixels a byte, then the pad: width 10 with pad 3 gives 2 + 3 = 5 bytes
    // per line.
    p.bytesPerLine = (width + 7) / 8 + pad;
    p.depth = 1;
  }
  return p;
}

std::vector<std::uint8_t> expected_page(int mode, const fakecore::Page &p) {
  std::vector<std::uint8_t> out;
  const bool onebit = mode == kModeBW || mode == kModeDiffusion;
  // One-bit modes expect only the packed bytes of each line, without the pad. The pattern is still
  // indexed by bytesPerLine, so with 5-byte lines the bytes of row 1 are pattern bytes 5 and 6.
  const std::size_t line =
      onebit ? static_cast<std::size_t>((p.width + 7) / 8) : static_cast<std::size_t>(p.bytesPerLine);
  for (std::int32_t r = 0; r < p.height; ++r) {
    for (std::size_t i = 0; i < line; ++i) {
      const std::uint8_t b = fakecore::pattern(p.pagenum, static_cast<std::size_t>(r) * p.bytesPerLine + i);
      // The frontend must receive one-bit bytes inverted from the core's pattern.
      out.push_back(onebit ? static_cast<std::uint8_t>(~b) : b);
    }
  }
  return out;
}

const char *mode_label(int mode) {
  switch (mode) {
    case kModeBW:
      return "Black & White";
    case kModeDiffusion:
      return "Gray[Error Diffusion]";
    case kModeGray:
      return "True Gray";
    // Any other id, kModeColor included, gets the fast-color label.
    default:
      return "24bit Color[Fast]";
  }
}

SANE_Status set_mode(SANE_Handle h, int mode) {
  char value[64] = {};
  // Copying at most 63 bytes into the zeroed buffer keeps the value terminated.
  std::strncpy(value, mode_label(mode), sizeof value - 1);
  return sane_control_option(h, optMode, SANE_ACTION_SET_VALUE, value, nullptr);
}

// A record as sane_open leaves it for a flatbed with every scan mode at 100,
// 200 and 300 dpi, set to `mode` and `dpi`.  It is built through the
// allocation checker like sane_open's, so that sane_close releases it.
scancore::DevCapV1 flatbed_caps() {
  scancore::DevCapV1 c;
  // The memset also zeroes padding, so every capability not set below reads as 0.
  std::memset(&c, 0, sizeof c);
  c.resolutions[0] = 100;
  c.resolutions[1] = 200;
  c.resolutions[2] = 300;
  c.colorBlackWhite = 1;
  c.colorGrayDiffusion = 1;
  c.colorTrueGray = 1;
  c.color24 = 1;
  c.flatbed = 1;
  c.maxSize.unit = 1;
  c.maxSize.fbWidth = 21590;
  c.maxSize.fbHeight = 29700;
  c.margin.unit = 1;
  return c;
}

SANE_Handle open_record(int mode, SANE_Int dpi) {
  load_fake_core();
  auto *s = new (BUGCHK_MALLOC(sizeof(My_Scanner))) My_Scanner();
  s->pDevCap = static_cast<DevCapMenu *>(BUGCHK_CALLOC(1, sizeof(DevCapMenu)));
  s->devname = BUGCHK_STRDUP("net1;dev0");
  apply_device_capabilities(s->pDevCap, flatbed_caps());
  EXPECT_EQ(InitOptions(s), SANE_STATUS_GOOD);
  EXPECT_EQ(set_mode(s, mode), SANE_STATUS_GOOD);
  EXPECT_EQ(sane_control_option(s, optResolution, SANE_ACTION_SET_VALUE, &dpi, nullptr), SANE_STATUS_GOOD);
  return s;
}
