#include "scan_test_support.h"

#include <pthread.h>
#include <signal.h>

#include "backend/bugchk.h"
#include "backend/qksdkwrapper.h"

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
  s->job_px_width = static_cast<std::int32_t>(s->px_right - s->px_left);
  s->job_px_height = static_cast<std::int32_t>(s->px_bottom - s->px_top);
  s->pScanParam = static_cast<scancore::ScanParam *>(BUGCHK_CALLOC(1, sizeof(scancore::ScanParam)));
  ASSERT_NE(s->pScanParam, nullptr);
  s->pScanParam->resolutionX = dpi;
  s->pScanParam->resolutionY = dpi;
  s->job_state.store(JobState::Running);
  ASSERT_EQ(qksdkwrapper_StartScanning(s->pScanParam), 0u);
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const int created = pthread_create(&s->thread, nullptr, scan_all_page, s);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_EQ(created, 0);
  s->thread_started = 1;
}

void TestScanner::cancel() {
  my_sane_cancel(s);
  scan_job_finish_cancel(s);
}

std::vector<std::uint8_t> read_page(My_Scanner *s, int chunk) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(chunk));
  for (;;) {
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
    p.bytesPerLine = (width + 7) / 8 + pad;
    p.depth = 1;
  }
  return p;
}

std::vector<std::uint8_t> expected_page(int mode, const fakecore::Page &p) {
  std::vector<std::uint8_t> out;
  const bool onebit = mode == kModeBW || mode == kModeDiffusion;
  const std::size_t line = onebit ? static_cast<std::size_t>((p.width + 7) / 8) : static_cast<std::size_t>(p.bytesPerLine);
  for (std::int32_t r = 0; r < p.height; ++r) {
    for (std::size_t i = 0; i < line; ++i) {
      const std::uint8_t b = fakecore::pattern(p.pagenum, static_cast<std::size_t>(r) * p.bytesPerLine + i);
      out.push_back(onebit ? static_cast<std::uint8_t>(~b) : b);
    }
  }
  return out;
}
