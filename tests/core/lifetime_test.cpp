// sane_init and sane_exit around open handles, through the real device
// table and sane_open on the scriptable scan core: sane_exit closes every
// handle still open (ending its job) before it frees the device table and
// unloads the scan core, and a second sane_init without sane_exit first
// frees what the first one built.  The allocation checker at level 2 tells
// what is left.  With a live device list (setting Refresh), the same
// around discovery passes that run while handles scan.
#include <gtest/gtest.h>
#include <sane/sane.h>

#include <cstdio>
#include <cstring>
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

std::vector<fakecore::Page> grey_pages(int count) {
  std::vector<fakecore::Page> pages;
  for (int n = 1; n <= count; ++n) pages.push_back(page_for_mode(kModeGray, n, 16, 4));
  return pages;
}

class BackendLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_checker_and_log();
    if (!in_sandbox()) GTEST_SKIP() << "needs tests/tools/sandbox.sh";
    // One registered network scanner: the one the simulator plays end to end.
    testsupport::register_simulator_scanner();
    fresh_core();
  }
  void TearDown() override {
    testsupport::unregister_simulator_scanner();
    reset_checker_and_log();
  }

  static void fresh_core() {
    fakecore::reset();
    fakecore::capabilities(flatbed_caps());
  }

  // sane_init with the checker at level 2 and logging off.
  static void init() {
    SANE_Int version = 0;
    ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
    ASSERT_EQ(memchk, 2);
    ASSERT_EQ(nLogFile, 0);
  }

  // The registered scanner, listed and opened as a frontend does, in grey.
  static SANE_Handle open_device() {
    const SANE_Device **list = nullptr;
    EXPECT_EQ(sane_get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
    EXPECT_NE(list, nullptr);
    if (list == nullptr) return nullptr;
    EXPECT_NE(list[0], nullptr);
    if (list[0] != nullptr) {
      EXPECT_STREQ(list[0]->name, kSimDevice);
    }
    SANE_Handle h = nullptr;
    EXPECT_EQ(sane_open(kSimDevice, &h), SANE_STATUS_GOOD);
    if (h == nullptr) return nullptr;
    char grey[64] = "True Gray";
    EXPECT_EQ(sane_control_option(h, optMode, SANE_ACTION_SET_VALUE, grey, nullptr), SANE_STATUS_GOOD);
    return h;
  }

  // sane_exit; returns what it wrote to standard error (the checker's report).
  static std::string exit_backend() {
    testing::internal::CaptureStderr();
    sane_exit();
    return testing::internal::GetCapturedStderr();
  }

  static void expect_nothing_left(const std::string &report) {
    EXPECT_EQ(report.find("Memory leak"), std::string::npos) << report;
    EXPECT_EQ(report.find("memory leak@"), std::string::npos) << report;
    EXPECT_GT(nMallocCnt, 0) << "the checker saw the backend's allocations";
    EXPECT_EQ(nMallocCnt, nFreeCnt);
    EXPECT_EQ(malloc_tbl_count, 0);
    EXPECT_EQ(fakecore::outstanding(), 0) << "every page went back to the scan core";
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

// sane_exit with a handle left open in each state its job can be in, and
// a second handle that never scanned: no crash, no job thread left behind,
// every page handed back, nothing of the backend's memory left.
TEST_F(BackendLifetime, ExitClosesEveryHandleStillOpen) {
  enum class Left { Idle, JobRunning, CancelNotEnded, LastPageRead, BatchEnded };
  struct Case {
    const char *name;
    Left left;
    int aborts;  // AbortScanning calls that ended a job the scan core still ran
  };
  const Case cases[] = {{"idle", Left::Idle, 0},
                        {"job running", Left::JobRunning, 1},
                        {"cancel not yet ended", Left::CancelNotEnded, 1},
                        {"last page read to its EOF", Left::LastPageRead, 0},
                        {"batch ended", Left::BatchEnded, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    reset_checker_and_log();
    fresh_core();
    const bool batch = c.left == Left::JobRunning || c.left == Left::CancelNotEnded;
    const std::vector<fakecore::Page> pages = grey_pages(batch ? 3 : 1);
    fakecore::script(pages);
    if (batch) fakecore::allow(1);  // pages 2 and 3 are still to come

    init();
    SANE_Handle h = open_device();
    SANE_Handle never_scanned = open_device();
    ASSERT_NE(h, nullptr);
    ASSERT_NE(never_scanned, nullptr);
    if (c.left != Left::Idle) {
      ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
    }
    switch (c.left) {
      case Left::JobRunning: {
        SANE_Byte line[16];
        SANE_Int len = 0;
        EXPECT_EQ(sane_read(h, line, sizeof line, &len), SANE_STATUS_GOOD);
        break;
      }
      case Left::CancelNotEnded:
        sane_cancel(h);
        break;
      case Left::LastPageRead:
        EXPECT_EQ(read_page_of(h), expected_page(kModeGray, pages[0]));
        break;
      case Left::BatchEnded:
        EXPECT_EQ(read_page_of(h), expected_page(kModeGray, pages[0]));
        EXPECT_EQ(sane_start(h), SANE_STATUS_NO_DOCS);
        break;
      case Left::Idle:
        break;
    }
    expect_nothing_left(exit_backend());
    EXPECT_EQ(fakecore::aborts_that_ended_a_job(), c.aborts);
    // The last page's EOF comes at once: the job thread may not have seen
    // the scan core's end yet, and is then stopped with an abort that ends
    // nothing.  Otherwise no call beyond those that ended a job.
    EXPECT_LE(fakecore::aborts() - fakecore::aborts_that_ended_a_job(), c.left == Left::LastPageRead ? 1 : 0);
  }
}

// SANE's loader may call sane_init again without sane_exit: the second call
// closes the first one's handles (ending a running job) and frees its
// device table; the backend then works as before, and the final sane_exit
// finds nothing of either left.
TEST_F(BackendLifetime, SecondInitWithoutExitFreesTheFirst) {
  fakecore::script(grey_pages(3));
  fakecore::allow(1);
  init();
  SANE_Handle first = open_device();
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(sane_start(first), SANE_STATUS_GOOD);

  init();
  EXPECT_EQ(fakecore::aborts(), 1) << "the first init's job was ended";
  EXPECT_EQ(fakecore::outstanding(), 0);

  // A scan on the second init's table (the first handle is gone).
  fresh_core();
  const std::vector<fakecore::Page> pages = grey_pages(1);
  fakecore::script(pages);
  SANE_Handle second = open_device();
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(sane_start(second), SANE_STATUS_GOOD);
  EXPECT_EQ(read_page_of(second), expected_page(kModeGray, pages[0]));
  EXPECT_EQ(sane_start(second), SANE_STATUS_NO_DOCS);
  sane_close(second);
  expect_nothing_left(exit_backend());
}

// A live device list (setting Refresh) beside open handles: a
// sane_get_devices that runs discovery again while another handle's feeder
// batch runs leaves that job alone (the TSan suite runs this with the job
// thread beside it), and a handle whose scanner left the list still scans,
// closes, and leaves nothing behind.
class LiveDeviceList : public BackendLifetime {
 protected:
  void SetUp() override {
    BackendLifetime::SetUp();
    write_file(kSettings, "Refresh=1\n");
  }
  void TearDown() override {
    std::remove(kSettings);
    BackendLifetime::TearDown();
  }

  // The names sane_get_devices lists now.
  static std::set<std::string> listed() {
    const SANE_Device **list = nullptr;
    EXPECT_EQ(sane_get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
    std::set<std::string> names;
    for (int i = 0; list != nullptr && list[i] != nullptr; ++i) names.insert(list[i]->name);
    return names;
  }

  static constexpr const char *kSettings = "/usr/local/etc/sane.d/kelmora1.ini";
  // The simulator's scanner is "office" at 127.0.0.1; "lab" comes later.
  static constexpr const char *kLab = "DEVICE=lab , \"KS-100\" , Unknown , IP-ADDRESS=127.0.0.2 \n";
};

// The scanner scanning is unregistered and another registered while its
// feeder batch runs; the job thread delivers the rest of the batch while
// the frontend's thread runs discovery pass after pass.  The batch comes
// through whole, the list shows the change, and nothing is left at exit.
TEST_F(LiveDeviceList, RefreshDuringAFeederBatchLeavesTheJobAlone) {
  std::vector<fakecore::Page> pages;
  for (int n = 1; n <= 3; ++n) pages.push_back(page_for_mode(kModeGray, n, 16, 4));
  fakecore::script(pages);
  fakecore::allow(1);

  init();
  ASSERT_EQ(listed(), std::set<std::string>{kSimDevice});
  SANE_Handle h = open_device();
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

  init();
  SANE_Handle h = open_device();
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
