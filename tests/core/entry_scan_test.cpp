// The entry points around a real scan job on the scriptable scan core:
// the read counter and its log lines, the flags after a failed start, and
// sane_close ending a job that is still running.
#include <gtest/gtest.h>
#include <sane/sane.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bugchk.h"
#include "device.h"
#include "kelmora1.h"
#include "option.h"
#include "fake_scancore.h"
#include "scan_test_support.h"
#include "test_support.h"

namespace {

// Sets up a record as sane_open leaves it for a colour flatbed (grey and
// colour modes, 300 dpi): capabilities, option table and the wanted scan
// mode, so that sane_start runs the real option and parameter code.  The
// record's capability record must come from the checker.
void set_up_as_opened(My_Scanner *s, int mode) {
  scancore::DevCapV1 c;
  std::memset(&c, 0, sizeof c);
  c.resolutions[0] = 300;
  c.colorTrueGray = 1;
  c.color24 = 1;
  c.flatbed = 1;
  c.maxSize.unit = 1;
  c.maxSize.fbWidth = 21590;
  c.maxSize.fbHeight = 29700;
  c.margin.unit = 1;
  apply_device_capabilities(s->pDevCap, c);
  ASSERT_EQ(InitOptions(s), SANE_STATUS_GOOD);
  char value[64] = {};
  std::strncpy(value, mode == kModeGray ? "True Gray" : "24bit Color[Fast]", sizeof value - 1);
  ASSERT_EQ(sane_control_option(s, optMode, SANE_ACTION_SET_VALUE, value, nullptr), SANE_STATUS_GOOD);
}

struct OpenedScanner : TestScanner {
  explicit OpenedScanner(int mode) : TestScanner(mode) {
    s->pDevCap = static_cast<DevCapMenu *>(BUGCHK_CALLOC(1, sizeof(DevCapMenu)));
    set_up_as_opened(s, mode);
  }
  ~OpenedScanner() {
    if (s->pagelink != nullptr || s->thread_started != 0) my_sane_cancel(s);
    clearOptions(s);  // frees the capability record too
    s->pDevCap = nullptr;
  }
};

class EntryPointsWithJob : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_checker_and_log();
    if (!in_sandbox()) GTEST_SKIP() << "needs tests/tools/sandbox.sh";
    fakecore::reset();
  }
  void TearDown() override { reset_checker_and_log(); }

  // Reads with one-line buffers until a status other than GOOD; returns it
  // and counts the successful reads.
  static SANE_Status read_lines(SANE_Handle h, int line_bytes, int *good) {
    std::vector<SANE_Byte> buf(static_cast<std::size_t>(line_bytes));
    for (;;) {
      SANE_Int len = 0;
      const SANE_Status st = sane_read(h, buf.data(), line_bytes, &len);
      if (st != SANE_STATUS_GOOD) return st;
      ++*good;
    }
  }
};

TEST_F(EntryPointsWithJob, ARunOfReadsIsLoggedOnceAsACount) {
  OpenedScanner t(kModeGray);
  fakecore::script({page_for_mode(kModeGray, 1, 8, 500)});
  nLogFile = 1;
  ASSERT_EQ(sane_start(t.s), SANE_STATUS_GOOD);
  EXPECT_EQ(t.s->scanning, 1);
  EXPECT_EQ(t.s->read_count, 0);

  int good = 0;
  testing::internal::CaptureStderr();
  const SANE_Status end = read_lines(t.s, 8, &good);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(end, SANE_STATUS_EOF);
  EXPECT_EQ(good, 500);
  EXPECT_EQ(count_of(err, "kelmora1("), 2) << "no line per successful read:\n" << err;
  EXPECT_EQ(count_of(err, "):sane_read(1)  x 500 \n\n"), 1) << err;
  EXPECT_LT(err.find("sane_read(1)"), err.find("<<< sane_read  >>>"));
  EXPECT_NE(err.find("):<<< sane_read  >>>  return 5\n"), std::string::npos) << err;
  EXPECT_EQ(t.s->read_count, 0);

  testing::internal::CaptureStderr();
  sane_cancel(t.s);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("):sane_read  x 0 SUCCESS\n"), std::string::npos) << err;
  EXPECT_EQ(count_of(err, "sane_read(2)"), 0);
  EXPECT_EQ(t.s->scanning, 0);
  EXPECT_EQ(t.s->cancelled.load(), 1);
  EXPECT_EQ(fakecore::outstanding(), 0) << "cancel hands every page back";
}

TEST_F(EntryPointsWithJob, CancelAfterThreeReadsLogsTheRun) {
  OpenedScanner t(kModeGray);
  fakecore::script({page_for_mode(kModeGray, 1, 8, 10)});
  nLogFile = 1;  // levels are set before any job thread runs, as sane_init does
  ASSERT_EQ(sane_start(t.s), SANE_STATUS_GOOD);
  SANE_Byte line[8];
  for (int i = 0; i < 3; ++i) {
    SANE_Int len = 0;
    ASSERT_EQ(sane_read(t.s, line, sizeof line, &len), SANE_STATUS_GOOD);
  }
  EXPECT_EQ(t.s->read_count, 3);
  testing::internal::CaptureStderr();
  sane_cancel(t.s);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("):sane_read  x 3 SUCCESS\n"), std::string::npos) << err;
  EXPECT_NE(err.find("):sane_read(2)  x 3 \n"), std::string::npos) << err;
  EXPECT_EQ(t.s->read_count, 0);
}

TEST_F(EntryPointsWithJob, FailedStartStillCountsAsScanningUntilCancel) {
  OpenedScanner t(kModeColor);
  fakecore::script({page_for_mode(kModeColor, 1, 4, 4)});
  fakecore::fail_start(0x1234, 1);
  t.s->read_count = 9;
  t.s->cancelled = 1;
  EXPECT_NE(sane_start(t.s), SANE_STATUS_GOOD);
  EXPECT_EQ(t.s->scanning, 1);
  EXPECT_EQ(t.s->cancelled.load(), 0);
  EXPECT_EQ(t.s->read_count, 0);
  sane_cancel(t.s);
  EXPECT_EQ(t.s->scanning, 0);
  EXPECT_EQ(t.s->cancelled.load(), 1);
  EXPECT_EQ(t.s->pagelink, nullptr);
}

// A five-page job, closed after the first line: the scan thread is still
// collecting pages when the frontend closes the handle.
TEST_F(EntryPointsWithJob, CloseEndsARunningJobFirst) {
  load_fake_core();
  memchk = 2;
  malloc_tbl = static_cast<MallocTableEntry *>(std::calloc(kMallocTableSize, sizeof(MallocTableEntry)));
  std::vector<fakecore::Page> pages;
  for (int p = 1; p <= 5; ++p) pages.push_back(page_for_mode(kModeGray, p, 8, 4));
  fakecore::script(pages);

  // A record as sane_open leaves it, through the checker.
  auto *s = new (BUGCHK_MALLOC(sizeof(My_Scanner))) My_Scanner();
  s->pDevCap = static_cast<DevCapMenu *>(BUGCHK_CALLOC(1, sizeof(DevCapMenu)));
  set_up_as_opened(s, kModeGray);
  s->devname = BUGCHK_STRDUP("net1;dev0");
  nLogFile = 1;

  ASSERT_EQ(sane_start(s), SANE_STATUS_GOOD);
  SANE_Byte line[8];
  SANE_Int len = 0;
  ASSERT_EQ(sane_read(s, line, sizeof line, &len), SANE_STATUS_GOOD);
  ASSERT_NE(s->pagelink, nullptr);

  testing::internal::CaptureStderr();
  sane_close(s);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_LT(err.find("):<<< sane_close start >>> "), err.find("):sane_cancel start"));
  EXPECT_LT(err.find("):sane_cancel end"), err.find("):<<< sane_close end >>> ")) << err;
  EXPECT_EQ(fakecore::outstanding(), 0);
  EXPECT_EQ(nMallocCnt, nFreeCnt) << "record, capability record, name, queue and parameters are gone";
  EXPECT_EQ(malloc_tbl_count, 0);
}

}  // namespace
