// sane_read throughput against memcpy of the same bytes, and the peak
// resident memory of a long feeder batch read at the scanner's pace.
//
// Pages come from the scriptable scan core used by the scan engine's tests;
// the scan engine runs for real (job thread, page queue, delivery).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "backend/binding/qksdkwrapper.h"
#include "backend/job/scan.h"
#include "backend/support/bugchk.h"
#include "fake_scancore.h"

namespace {

using Clock = std::chrono::steady_clock;

// A scan job as scan_job_start leaves it: queue, the job's frame (its
// mode), parameters, state Running, StartScanning and the job thread.
struct Job {
  My_Scanner *s;
  DevCapMenu cap{};
  explicit Job(int mode) : s(new My_Scanner()) {
    cap.curModeId = mode;
    s->pDevCap = &cap;
    initialize_pagelink(s);
    s->job_mode = mode;
    s->pScanParam = static_cast<scancore::ScanParam *>(BUGCHK_CALLOC(1, sizeof(scancore::ScanParam)));
    s->pScanParam->resolutionX = 600;
    s->job_state.store(JobState::Running);
    qksdkwrapper_StartScanning(s->pScanParam);
    pthread_create(&s->thread, nullptr, scan_all_page, s);
    s->thread_started = 1;
  }
  // Ends the job as sane_close does: the thread is joined and every page
  // goes back before the record goes.
  ~Job() {
    my_sane_cancel(s);
    scan_job_finish_cancel(s);
    delete s;
  }
};

fakecore::Page make_page(int mode, std::int32_t n, std::int32_t width, std::int32_t height) {
  fakecore::Page p;
  p.pagenum = n;
  p.width = width;
  p.height = height;
  p.bytesPerLine = mode == 5 ? width * 3 : mode == 3 ? width : (width + 7) / 8;
  return p;
}

// Bytes of the page as SANE lines.
std::size_t page_bytes(int mode, const fakecore::Page &page) {
  const std::size_t line = mode == 5   ? static_cast<std::size_t>(page.width) * 3
                           : mode == 3 ? static_cast<std::size_t>(page.width)
                                       : static_cast<std::size_t>((page.width + 7) / 8);
  return line * static_cast<std::size_t>(page.height);
}

// Seconds to read one page through sane_read with `chunk`-byte buffers
// (best of `rounds`), and the bytes one read hands out (whole lines: a
// buffer that is not a multiple of the line gets fewer bytes than its size).
double time_read(int mode, const fakecore::Page &page, int chunk, int rounds, std::size_t *piece) {
  double best = 1e30;
  const std::size_t bytes = page_bytes(mode, page);
  std::vector<SANE_Byte> buf(static_cast<std::size_t>(chunk));
  for (int r = 0; r < rounds; ++r) {
    fakecore::reset();
    fakecore::script({page});
    Job job(mode);
    if (my_sane_start(job.s) != SANE_STATUS_GOOD) return 0;
    std::size_t total = 0;
    SANE_Int len = 0;
    // Up to the last line; the end-of-page read that follows hands the
    // page back to the scan core, whose release is not ours to time.
    const auto t0 = Clock::now();
    while (total < bytes && my_sane_read(job.s, buf.data(), chunk, &len) == SANE_STATUS_GOOD) {
      if (total == 0) *piece = static_cast<std::size_t>(len);
      total += static_cast<std::size_t>(len);
    }
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    if (total != bytes) return 0;
    if (dt < best) best = dt;
  }
  return best;
}

// memcpy of the same page's bytes in `piece`-byte parts into one buffer
// (best of `rounds`): the page is made the same way, by the scan core on
// the job thread, and started; the copy then reads the library's page data
// straight, where sane_read would convert it.
double time_page_memcpy(int mode, const fakecore::Page &page, std::size_t piece, int rounds) {
  const std::size_t bytes = page_bytes(mode, page);
  std::vector<std::uint8_t> dst(piece);
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    fakecore::reset();
    fakecore::script({page});
    Job job(mode);
    if (my_sane_start(job.s) != SANE_STATUS_GOOD || job.s->cur_page == nullptr) return 0;
    const std::uint8_t *src = job.s->cur_page->ScannedBmpData.pDataPtr;
    const auto t0 = Clock::now();
    for (std::size_t off = 0; off < bytes; off += piece) {
      const std::size_t n = std::min(bytes - off, piece);
      std::memcpy(dst.data(), src + off, n);
      asm volatile("" : : "r"(dst.data()) : "memory");
    }
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    if (dt < best) best = dt;
  }
  return best;
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A feeder batch read page by page; the scan core hands over page k + 1 only
// once the frontend has started reading page k (a frontend keeping pace).
long batch_peak(int pages) {
  fakecore::reset();
  std::vector<fakecore::Page> script;
  for (int n = 1; n <= pages; ++n) script.push_back(make_page(5, n, 2480, 3508));  // A4 300 dpi colour
  fakecore::script(script);
  fakecore::allow(1);
  Job job(5);
  std::vector<SANE_Byte> buf(32768);
  for (int n = 1; n <= pages; ++n) {
    if (my_sane_start(job.s) != SANE_STATUS_GOOD) break;
    fakecore::allow(n + 1);
    SANE_Int len = 0;
    while (my_sane_read(job.s, buf.data(), 32768, &len) == SANE_STATUS_GOOD) {
    }
  }
  return peak_rss_kib();
}

}  // namespace

int main() {
  qksdkwrapper_Initialize(nullptr, 0);
  struct Case {
    const char *name;
    int mode;
    std::int32_t width, height;
  };
  // A4 at 600 dpi.
  const Case cases[] = {
      {"colour 600dpi", 5, 4960, 7016}, {"grey 600dpi", 3, 4960, 7016}, {"one-bit 600dpi", 0, 4960, 7016}};
  // The batches first, while the process is still small.
  const long base = peak_rss_kib();
  const long after5 = batch_peak(5);
  const long after50 = batch_peak(50);
  std::printf("peak RSS: before batches %ld KiB, after 5-page batch %ld KiB, after 50-page batch %ld KiB\n", base,
              after5, after50);
  // The reference copies the same bytes in the same parts as the reads
  // hand out; the copy in buffer-sized parts is shown beside it.
  std::printf("%-16s %8s %10s %12s %12s %7s\n", "page", "buffer", "MiB", "read MiB/s", "memcpy MiB/s", "ratio");
  for (const Case &c : cases) {
    for (int chunk : {32768, 1 << 20}) {
      const fakecore::Page page = make_page(c.mode, 1, c.width, c.height);
      std::size_t piece = static_cast<std::size_t>(chunk);
      const double tr = time_read(c.mode, page, chunk, 5, &piece);
      const std::size_t bytes = page_bytes(c.mode, page);
      const double tm = time_page_memcpy(c.mode, page, piece, 5);
      const double tb = time_page_memcpy(c.mode, page, static_cast<std::size_t>(chunk), 5);
      const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
      if (tr <= 0 || tm <= 0 || tb <= 0) {
        std::printf("%-16s %8d: the page did not read\n", c.name, chunk);
        return 1;
      }
      std::printf("%-16s %8d %10.1f %12.0f %12.0f %7.2f\n", c.name, chunk, mib, mib / tr, mib / tm, tm / tr);
      std::printf("  (reads hand out %zu-byte parts; memcpy in %d-byte parts: %.0f MiB/s, ratio %.2f to it)\n", piece,
                  chunk, mib / tb, tb / tr);
    }
  }
  qksdkwrapper_UnInitialize();
  return 0;
}
