// Latency and throughput of a feeder batch from a device that scans at its
// own pace (the scan-core simulator's paceMs), as a frontend meets it
// through SANE's dll loader: sane_start, sane_read until SANE_STATUS_EOF,
// page after page, until sane_start reports the empty feeder.
//
// For every page: the time from the moment the library had it ready (the
// simulator's trace, "readyUs") to the moment sane_read returned
// SANE_STATUS_EOF for it, and the page's copy (from the sane_start that
// selected it to the read that handed out its last bytes).  For every batch: the wall time from the first
// sane_start to the sane_start that reports the empty feeder, against the
// device's own time (the last page's readiness after StartScanning).
// Both clocks are the monotonic clock.
//
// usage: paced_batch_bench DEVICE BATCHES   (KELMORA_SIM: a paced scenario;
//        KELMORA_SIM_TRACE: a trace file this program empties per batch)
#include <sane/sane.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

constexpr int kBufferBytes = 32 * 1024;  // scanimage's read buffer
constexpr double kPollMs = 200.0;        // the backend's status poll

std::int64_t now_us() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Sets an option by name from text (string, integer or fixed).
bool set_option(SANE_Handle h, const char *name, const char *text) {
  SANE_Int count = 0;
  if (sane_control_option(h, 0, SANE_ACTION_GET_VALUE, &count, nullptr) != SANE_STATUS_GOOD) return false;
  for (SANE_Int i = 1; i < count; ++i) {
    const SANE_Option_Descriptor *d = sane_get_option_descriptor(h, i);
    if (d == nullptr || d->name == nullptr || std::strcmp(d->name, name) != 0) continue;
    SANE_Int info = 0;
    if (d->type == SANE_TYPE_STRING) {
      std::vector<char> value(static_cast<std::size_t>(d->size) + 1, '\0');
      std::strncpy(value.data(), text, static_cast<std::size_t>(d->size) - 1);
      return sane_control_option(h, i, SANE_ACTION_SET_VALUE, value.data(), &info) == SANE_STATUS_GOOD;
    }
    SANE_Word w = d->type == SANE_TYPE_FIXED ? SANE_FIX(std::atof(text)) : std::atoi(text);
    return sane_control_option(h, i, SANE_ACTION_SET_VALUE, &w, &info) == SANE_STATUS_GOOD;
  }
  std::fprintf(stderr, "no option %s\n", name);
  return false;
}

struct PageTimes {
  std::int64_t selected = 0;  // sane_start returned with the page
  std::int64_t lastData = 0;  // the read that handed out its last bytes returned
  std::int64_t eof = 0;       // sane_read returned SANE_STATUS_EOF
};

struct Batch {
  std::int64_t begin = 0;  // first sane_start called
  std::int64_t end = 0;    // sane_start returned SANE_STATUS_NO_DOCS
  std::int64_t bytes = 0;  // of a page
  std::vector<PageTimes> pages;
  std::int64_t jobStart = 0;                   // StartScanning
  std::map<std::int32_t, std::int64_t> ready;  // page -> readyUs
};

bool run_batch(SANE_Handle h, Batch &b) {
  static SANE_Byte buf[kBufferBytes];
  b.begin = now_us();
  for (;;) {
    SANE_Status st = sane_start(h);
    const std::int64_t t = now_us();
    if (st == SANE_STATUS_NO_DOCS) {
      b.end = t;
      break;
    }
    if (st != SANE_STATUS_GOOD) {
      std::fprintf(stderr, "sane_start: %s\n", sane_strstatus(st));
      return false;
    }
    PageTimes p;
    p.selected = t;
    p.lastData = t;
    SANE_Parameters frame{};
    if (sane_get_parameters(h, &frame) != SANE_STATUS_GOOD) return false;
    std::int64_t bytes = 0;
    do {
      SANE_Int len = 0;
      st = sane_read(h, buf, kBufferBytes, &len);
      if (len > 0) p.lastData = now_us();
      bytes += len;
    } while (st == SANE_STATUS_GOOD);
    p.eof = now_us();
    if (st != SANE_STATUS_EOF) {
      std::fprintf(stderr, "sane_read: %s\n", sane_strstatus(st));
      return false;
    }
    if (bytes != static_cast<std::int64_t>(frame.bytes_per_line) * frame.lines) {
      std::fprintf(stderr, "page %zu: %lld bytes read, the frame has %d lines of %d\n", b.pages.size() + 1,
                   static_cast<long long>(bytes), frame.lines, frame.bytes_per_line);
      return false;
    }
    b.bytes = bytes;
    b.pages.push_back(p);
  }
  sane_cancel(h);
  return true;
}

bool read_trace(const char *path, Batch &b) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    const std::string op = j.value("op", "");
    if (op == "StartScanning" && j.contains("monoUs")) b.jobStart = j["monoUs"];
    if (op == "ReadImageData" && j.contains("readyUs") && j.contains("pagenum"))
      b.ready.emplace(j["pagenum"].get<std::int32_t>(), j["readyUs"].get<std::int64_t>());
  }
  if (b.jobStart == 0 || b.ready.size() != b.pages.size()) {
    std::fprintf(stderr, "trace %s: job start %lld, %zu pages ready for %zu read (a simulator without paceMs?)\n", path,
                 static_cast<long long>(b.jobStart), b.ready.size(), b.pages.size());
    return false;
  }
  return true;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double worst(const std::vector<double> &v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DEVICE BATCHES\n", argv[0]);
    return 2;
  }
  const char *trace = std::getenv("KELMORA_SIM_TRACE");
  if (trace == nullptr || *trace == '\0' || std::getenv("KELMORA_SIM") == nullptr) {
    std::fprintf(stderr, "set KELMORA_SIM (a paced scenario) and KELMORA_SIM_TRACE\n");
    return 2;
  }
  const int batches = std::atoi(argv[2]);
  SANE_Int version = 0;
  SANE_Handle h = nullptr;
  if (sane_init(&version, nullptr) != SANE_STATUS_GOOD || sane_open(argv[1], &h) != SANE_STATUS_GOOD) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 1;
  }
  bool ok = set_option(h, "source", "Automatic Document Feeder(left aligned)") && set_option(h, "mode", "True Gray") &&
            set_option(h, "resolution", "300") && set_option(h, "br-x", "200") && set_option(h, "br-y", "200");

  std::vector<double> latency, beyond_copy, copy, over;
  for (int i = 0; ok && i < batches; ++i) {
    std::fclose(std::fopen(trace, "w"));  // this batch's calls only
    Batch b;
    ok = run_batch(h, b) && read_trace(trace, b);
    if (!ok) break;
    std::vector<double> lat, cp;
    for (std::size_t k = 0; k < b.pages.size(); ++k) {
      const PageTimes &p = b.pages[k];
      const std::int64_t ready = b.ready.at(static_cast<std::int32_t>(k + 1));
      const double ready_to_eof = static_cast<double>(p.eof - ready) / 1000;
      const double page_copy = static_cast<double>(p.lastData - p.selected) / 1000;
      lat.push_back(ready_to_eof);
      cp.push_back(page_copy);
      latency.push_back(ready_to_eof);
      copy.push_back(page_copy);
      beyond_copy.push_back(ready_to_eof - page_copy);
    }
    const double wall = static_cast<double>(b.end - b.begin) / 1e6;
    const double device = static_cast<double>(b.ready.rbegin()->second - b.jobStart) / 1e6;
    over.push_back(wall - device);
    std::printf(
        "batch %d: %zu pages of %.1f MB; ready->EOF median %.1f ms, worst %.1f ms; "
        "copy median %.1f ms, worst %.1f ms; wall %.3f s, device %.3f s (%+.3f s)\n",
        i + 1, b.pages.size(), static_cast<double>(b.bytes) / 1e6, median(lat), worst(lat), median(cp), worst(cp), wall,
        device, wall - device);
    std::fflush(stdout);
  }
  sane_close(h);
  sane_exit();
  if (!ok) return 1;
  std::printf(
      "all %zu pages: ready->EOF median %.1f ms, worst %.1f ms; less the page's copy: worst %.1f ms "
      "(goal <= %.0f ms)\n",
      latency.size(), median(latency), worst(latency), worst(beyond_copy), kPollMs);
  std::printf("batch wall beyond the device's time: median %+.3f s, worst %+.3f s (goal <= %+.3f s)\n", median(over),
              worst(over), kPollMs / 1000);
  return 0;
}
