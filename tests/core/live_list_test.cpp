// A live device list (setting Refresh) beside open handles, through the
// real device table and discovery on the scriptable scan core: a
// sane_get_devices that runs discovery again while another handle's feeder
// batch runs leaves that job alone (the TSan suite runs this with the job
// thread beside it), and a handle whose scanner left the list still scans,
// closes, and leaves nothing behind.
#include <gtest/gtest.h>
#include <sane/sane.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "backend/options/option.h"
#include "backend/sane/kelmora1.h"
#include "backend/support/bugchk.h"
#include "fake_scancore.h"
#include "scan_test_support.h"
#include "test_support.h"

namespace {

using testsupport::kSimDevice;
using testsupport::kSimRegistryFile;

constexpr const char *kSettings = "/usr/local/etc/sane.d/kelmora1.ini";
// The simulator's scanner is "office" at 127.0.0.1; "lab" comes later.
constexpr const char *kLab = "DEVICE=lab , \"KS-100\" , Unknown , IP-ADDRESS=127.0.0.2 \n";

class LiveDeviceList : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_checker_and_log();
    if (!in_sandbox()) GTEST_SKIP() << "needs tests/tools/sandbox.sh";
    testsupport::register_simulator_scanner();
    write_file(kSettings, "Refresh=1\n");
    fakecore::reset();
    fakecore::capabilities(flatbed_caps());
  }
  void TearDown() override {
    std::remove(kSettings);
    testsupport::unregister_simulator_scanner();
    reset_checker_and_log();
  }

  // The names sane_get_devices lists now.
  static std::set<std::string> listed() {
    const SANE_Device **list = nullptr;
    EXPECT_EQ(sane_get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
    std::set<std::string> names;
    for (int i = 0; list != nullptr && list[i] != nullptr; ++i) names.insert(list[i]->name);
    return names;
  }

  static SANE_Handle open_grey(const char *name) {
    SANE_Handle h = nullptr;
    EXPECT_EQ(sane_open(name, &h), SANE_STATUS_GOOD);
    if (h == nullptr) return nullptr;
    char grey[64] = "True Gray";
    EXPECT_EQ(sane_control_option(h, optMode, SANE_ACTION_SET_VALUE, grey, nullptr), SANE_STATUS_GOOD);
    return h;
  }

  static std::string exit_backend() {
    testing::internal::CaptureStderr();
    sane_exit();
    return testing::internal::GetCapturedStderr();
  }

  static void expect_nothing_left(const std::string &report) {
    EXPECT_EQ(report.find("Memory leak"), std::string::npos) << report;
    EXPECT_EQ(report.find("memory leak@"), std::string::npos) << report;
    EXPECT_GT(nMallocCnt, 0);
    EXPECT_EQ(nMallocCnt, nFreeCnt);
    EXPECT_EQ(malloc_tbl_count, 0);
    EXPECT_EQ(fakecore::outstanding(), 0);
    EXPECT_EQ(fakecore::bad_frees(), 0);
  }

  ScopedEnv checker_{"zuscan5_memchk", "2"};
  ScopedEnv log_{"zuscan5_debuglog", nullptr};
};

std::vector<std::uint8_t> read_page_of(SANE_Handle h) {
  std::vector<std::uint8_t> out;
  SANE_Byte buf[256];
  for (;;) {
    SANE_Int len = 0;
    const SANE_Status st = sane_read(h, buf, sizeof buf, &len);
    if (st != SANE_STATUS_GOOD) {
      EXPECT_EQ(st, SANE_STATUS_EOF);
      return out;
    }
    out.insert(out.end(), buf, buf + len);
  }
}

// The scanner scanning is unregistered and another registered while its
// feeder batch runs; the job thread delivers the rest of the batch while
// the frontend's thread runs discovery pass after pass.  The batch comes
// through whole, the list shows the change, and nothing is left at exit.
TEST_F(LiveDeviceList, RefreshDuringAFeederBatchLeavesTheJobAlone) {
  std::vector<fakecore::Page> pages;
  for (int n = 1; n <= 3; ++n) pages.push_back(page_for_mode(kModeGray, n, 16, 4));
  fakecore::script(pages);
  fakecore::allow(1);

  SANE_Int version = 0;
  ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
  ASSERT_EQ(listed(), std::set<std::string>{kSimDevice});
  SANE_Handle h = open_grey(kSimDevice);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  EXPECT_EQ(read_page_of(h), expected_page(kModeGray, pages[0]));

  write_file(kSimRegistryFile, kLab);
  fakecore::allow(-1);  // pages 2 and 3 arrive while the list is refreshed
  // Passes run until the job thread has taken both pages from the scan
  // core (it polls every 200 ms), so that the two overlap.
  int passes = 0;
  for (; passes < 20 || (fakecore::pages_read() < 3 && passes < 5000); ++passes)
    ASSERT_EQ(listed(), std::set<std::string>{"net1;dev1"}) << "pass " << passes;
  EXPECT_EQ(fakecore::pages_read(), 3) << "the job thread delivered the batch during " << passes << " passes";
  SANE_Handle gone = nullptr;
  EXPECT_EQ(sane_open(kSimDevice, &gone), SANE_STATUS_INVAL) << "a name no longer listed opens nothing";

  for (int n = 1; n < 3; ++n) {
    ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD) << "page " << n + 1;
    EXPECT_EQ(read_page_of(h), expected_page(kModeGray, pages[static_cast<std::size_t>(n)]));
  }
  EXPECT_EQ(sane_start(h), SANE_STATUS_NO_DOCS);
  EXPECT_EQ(fakecore::aborts_that_ended_a_job(), 0);
  sane_close(h);
  expect_nothing_left(exit_backend());
}

// A handle whose scanner left the list (and whose device then fails, as a
// scanner that is really gone does): the open handle still starts a new
// job, reports the device's failure as a status, closes cleanly; the
// scanner's name comes back when it is registered again.
TEST_F(LiveDeviceList, HandleOutlivesItsScannersListing) {
  const std::vector<fakecore::Page> pages = {page_for_mode(kModeGray, 1, 16, 4)};
  fakecore::script(pages);

  SANE_Int version = 0;
  ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
  SANE_Handle h = open_grey(kSimDevice);
  ASSERT_NE(h, nullptr);
  write_file(kSimRegistryFile, "");
  EXPECT_TRUE(listed().empty());

  ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
  EXPECT_EQ(read_page_of(h), expected_page(kModeGray, pages[0]));
  EXPECT_EQ(sane_start(h), SANE_STATUS_NO_DOCS);

  fakecore::fail_start(0x70210004, 1);  // the device has gone away
  EXPECT_EQ(sane_start(h), SANE_STATUS_INVAL) << "a failed start, as for any device that fails it";
  EXPECT_TRUE(listed().empty());
  sane_close(h);

  testsupport::register_simulator_scanner();
  EXPECT_EQ(listed(), std::set<std::string>{kSimDevice});
  expect_nothing_left(exit_backend());
}

}  // namespace
