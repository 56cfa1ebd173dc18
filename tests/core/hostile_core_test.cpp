// Records of a scan core with bugs that the fuzz target against a hostile
// scan core found unsafe, through the entry points on the scriptable scan
// core: a capability record with sizes or margins no scanner has, a page
// that only carries a status but whose record gives a width the frame
// cannot count, and a page number delivered again just as the frontend
// hands the first page of that number back.
#include <gtest/gtest.h>
#include <sane/sane.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend/device/scanner.h"
#include "backend/sane/kelmora1.h"
#include "backend/support/bugchk.h"
#include "fake_scancore.h"
#include "scan_test_support.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::kSimDevice;

// Waits up to two seconds for `done`; true when it came.
bool wait_for(const std::function<bool()> &done) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A feeder jam, as ReadImageData reports it.
constexpr std::uint32_t kJammed = 0x0C000091u;

class HostileCore : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_checker_and_log();
    if (!in_sandbox()) GTEST_SKIP() << "needs tests/tools/sandbox.sh";
    testsupport::register_simulator_scanner();
    fakecore::reset();
  }
  void TearDown() override {
    testsupport::unregister_simulator_scanner();
    reset_checker_and_log();
  }
};

// sane_open checks the sizes and margins of the capability record once, as
// they come in: one that is negative or longer than 10 m in its unit (an
// unwritten record reads as 0xFE bytes) fails the open cleanly, naming the
// field; the limit itself and inch units within it open.
TEST_F(HostileCore, CapabilityLengthsAreCheckedAtOpen) {
  struct Case {
    const char *name;
    std::function<void(scancore::DevCapV1 &)> change;
    SANE_Status expected;
    const char *log;  // the refusal's log line, for a refused record
  };
  const Case cases[] = {
      {"a plain flatbed", [](scancore::DevCapV1 &) {}, SANE_STATUS_GOOD, nullptr},
      {"10 m exactly", [](scancore::DevCapV1 &c) { c.maxSize.adfHeight = 1000000; }, SANE_STATUS_GOOD, nullptr},
      {"inches within 10 m",
       [](scancore::DevCapV1 &c) {
         c.maxSize.unit = 0;
         c.maxSize.fbWidth = 393700;
       },
       SANE_STATUS_GOOD, nullptr},
      {"negative width", [](scancore::DevCapV1 &c) { c.maxSize.fbWidth = -1; }, SANE_STATUS_INVAL,
       "QueryDeviceCapabilities ERROR maxSize.fbWidth -1: outside 0 to 1000000 (unit 1)"},
      {"beyond 10 m", [](scancore::DevCapV1 &c) { c.maxSize.adfHeight = 1000001; }, SANE_STATUS_INVAL,
       "QueryDeviceCapabilities ERROR maxSize.adfHeight 1000001: outside 0 to 1000000 (unit 1)"},
      {"inches beyond 10 m",
       [](scancore::DevCapV1 &c) {
         c.maxSize.unit = 0;
         c.maxSize.adfDuplexWidth = 400000;
       },
       SANE_STATUS_INVAL, "QueryDeviceCapabilities ERROR maxSize.adfDuplexWidth 400000: outside 0 to 393700 (unit 0)"},
      {"a width the fixed-point option overflowed on", [](scancore::DevCapV1 &c) { c.maxSize.fbWidth = 800000000; },
       SANE_STATUS_INVAL, "QueryDeviceCapabilities ERROR maxSize.fbWidth 800000000: outside 0 to 1000000 (unit 1)"},
      {"INT_MIN margin", [](scancore::DevCapV1 &c) { c.margin.marginBottom = INT_MIN; }, SANE_STATUS_INVAL,
       "QueryDeviceCapabilities ERROR margin.marginBottom -2147483648: outside 0 to 1000000 (unit 1)"},
      {"unwritten record", [](scancore::DevCapV1 &c) { std::memset(&c, 0xFE, sizeof c); }, SANE_STATUS_INVAL,
       "QueryDeviceCapabilities ERROR maxSize.fbWidth -16843010: not written by the library"},
  };
  ScopedEnv log("zuscan5_debuglog", "1");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    scancore::DevCapV1 caps = flatbed_caps();
    c.change(caps);
    fakecore::capabilities(caps);
    SANE_Int version = 0;
    ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
    SANE_Handle h = nullptr;
    testing::internal::CaptureStderr();
    const SANE_Status st = sane_open(kSimDevice, &h);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, c.expected);
    if (c.log != nullptr) {
      EXPECT_NE(err.find(c.log), std::string::npos) << err;
    }
    if (st == SANE_STATUS_GOOD) sane_close(h);
    testing::internal::CaptureStderr();
    sane_exit();
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.find("Memory leak"), std::string::npos) << report;
  }
}

// A page that only carries a status (a jam, no block) is queued without its
// sizes being checked; while it is the current page the frame parameters
// fall back to the job's frame when its width cannot be framed, instead of
// overflowing the line length.  The jam still reaches the frontend, and the
// page goes back once.
TEST_F(HostileCore, StatusOnlyPageWithAnUncountableWidthKeepsTheJobsFrame) {
  struct Case {
    std::int32_t width;
    std::int32_t height;
    bool job_frame;  // the parameters give the job's frame, not the page's size
  };
  const Case cases[] = {
      {INT_MIN + 1, 4, true}, {INT_MAX, 4, true}, {800000000, 4, true}, {16, -1, true}, {40, 5, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    fakecore::reset();
    SANE_Handle h = open_record(kModeColorFast, 100);
    fakecore::Page jam = page_for_mode(kModeColorFast, 1, 8, 1);
    jam.result = kJammed;
    jam.width = c.width;
    jam.height = c.height;
    jam.withData = false;
    jam.blockSize = 0;
    fakecore::script({jam});
    ASSERT_EQ(sane_start(h), SANE_STATUS_JAMMED);
    SANE_Parameters p{};
    ASSERT_EQ(sane_get_parameters(h, &p), SANE_STATUS_GOOD);
    const My_Scanner *s = static_cast<My_Scanner *>(h);
    EXPECT_EQ(p.format, SANE_FRAME_RGB);
    EXPECT_EQ(p.pixels_per_line, c.job_frame ? s->job_px_width : c.width);
    EXPECT_EQ(p.lines, c.job_frame ? s->job_px_height : c.height);
    EXPECT_EQ(p.bytes_per_line, 3 * p.pixels_per_line);
    sane_close(h);
    EXPECT_EQ(fakecore::outstanding(), 0);
    EXPECT_EQ(fakecore::bad_frees(), 0);
  }
}

// Pages 1 and 2 are queued and page 1 is read; the scan core delivers
// number 1 again (its bug) and, before the job thread has looked the number
// up, the frontend ends page 1 and hands it back.  The hand-back waits for
// that lookup, so the number is found still held: the job stops (IO_ERROR)
// and each number goes back once.  Were the hand-back to go first, the
// second page 1 would be queued as new and handed back a second time.
TEST_F(HostileCore, PageNumberDeliveredAgainWhileItsPageGoesBack) {
  SANE_Handle h = open_record(kModeGray, 300);
  const fakecore::Page first = page_for_mode(kModeGray, 1, 16, 2);
  fakecore::script({first, page_for_mode(kModeGray, 2, 16, 2), page_for_mode(kModeGray, 1, 16, 2)});
  fakecore::allow(2);
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  std::vector<SANE_Byte> buf(4096);
  SANE_Int len = 0;
  ASSERT_EQ(sane_read(h, buf.data(), 4096, &len), SANE_STATUS_GOOD);
  EXPECT_EQ(len, 32) << "page 1 in one read";
  ASSERT_TRUE(wait_for([] { return fakecore::pages_read() == 2; }));

  fakecore::hold_reads(true);
  fakecore::allow(3);
  ASSERT_TRUE(wait_for([] { return fakecore::held_read_calls() == 1; })) << "number 1 delivered again";
  SANE_Status end_of_page = SANE_STATUS_GOOD;
  std::thread frontend([&] {
    SANE_Int n = -1;
    end_of_page = sane_read(h, buf.data(), 4096, &n);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fakecore::freed().empty()) << "page 1 went back before the job thread looked its number up";
  fakecore::hold_reads(false);
  frontend.join();
  EXPECT_EQ(end_of_page, SANE_STATUS_EOF);
  EXPECT_EQ(sane_start(h), SANE_STATUS_IO_ERROR);
  sane_close(h);
  EXPECT_EQ(fakecore::freed(), (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(fakecore::bad_frees(), 0);
  EXPECT_EQ(fakecore::outstanding(), 0);
}

}  // namespace
