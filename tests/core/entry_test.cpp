// The SANE entry points' own bookkeeping: bounds, the job state a cancel
// leaves, the read counter's log lines, sane_open's failure path, sane_init
// without the scan-core library, and sane_strstatus against the installed
// SANE library.  (The entry points around real scan jobs are in
// entry_scan_test.cpp.)
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sane/sane.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "backend/binding/codetables.h"
#include "backend/device/scanner.h"
#include "backend/sane/kelmora1.h"
#include "backend/support/bugchk.h"
#include "test_support.h"

namespace {

class EntryPoints : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_checker_and_log();
    s = std::make_unique<My_Scanner>();
  }
  void TearDown() override { reset_checker_and_log(); }
  SANE_Handle handle() { return s.get(); }
  std::unique_ptr<My_Scanner> s;
};

TEST_F(EntryPoints, OptionDescriptorBounds) {
  EXPECT_EQ(sane_kelmora1_get_option_descriptor(handle(), 0), &s->opt[0]);
  EXPECT_EQ(sane_kelmora1_get_option_descriptor(handle(), 16), &s->opt[16]);
  EXPECT_EQ(sane_get_option_descriptor(handle(), 16), &s->opt[16]) << "the plain name forwards";
  for (SANE_Int bad : {17, -1, INT_MAX, INT_MIN}) {
    EXPECT_EQ(sane_kelmora1_get_option_descriptor(handle(), bad), nullptr) << bad;
  }
}

// sane_control_option as a C frontend calls it: the action is a plain int,
// whatever its value.
SANE_Status control_option_as_c(SANE_Handle h, SANE_Int option, int action, void *value, SANE_Int *info) {
  using AsC = SANE_Status (*)(SANE_Handle, SANE_Int, int, void *, SANE_Int *);
  const auto call = reinterpret_cast<AsC>(reinterpret_cast<void *>(&sane_control_option));
  return call(h, option, action, value, info);
}

TEST_F(EntryPoints, ControlOptionBoundsAndActions) {
  struct Case {
    SANE_Int option;
    int action;
    SANE_Status status;
    bool detect;
  };
  const Case cases[] = {
      {17, SANE_ACTION_GET_VALUE, SANE_STATUS_INVAL, true},
      {-1, SANE_ACTION_SET_VALUE, SANE_STATUS_INVAL, true},
      {INT_MIN, 5, SANE_STATUS_INVAL, true},
      {3, SANE_ACTION_SET_AUTO, SANE_STATUS_UNSUPPORTED, true},
      {16, 5, SANE_STATUS_GOOD, false},
      {0, -3, SANE_STATUS_GOOD, false},
  };
  nLogFile = 1;
  for (const Case &c : cases) {
    SANE_Int info = 0x55;
    SANE_Word value = 1234;
    testing::internal::CaptureStderr();
    const SANE_Status status = control_option_as_c(handle(), c.option, c.action, &value, &info);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.option << "/" << c.action;
    EXPECT_EQ(info, 0) << "the info word is cleared first";
    EXPECT_EQ(value, 1234) << "the value is untouched";
    EXPECT_EQ(count_of(err, "DETECT ERROR @kelmora1("), c.detect ? 1 : 0) << err;
  }
  // The info pointer may be null.
  EXPECT_EQ(sane_kelmora1_control_option(handle(), 17, SANE_ACTION_GET_VALUE, nullptr, nullptr), SANE_STATUS_INVAL);
}

TEST_F(EntryPoints, IoModeAndSelectFd) {
  EXPECT_EQ(sane_set_io_mode(handle(), SANE_TRUE), SANE_STATUS_UNSUPPORTED);
  EXPECT_EQ(sane_set_io_mode(handle(), SANE_FALSE), SANE_STATUS_GOOD);
  EXPECT_EQ(sane_kelmora1_set_io_mode(handle(), 7), SANE_STATUS_GOOD);
  nLogFile = 1;
  SANE_Int fd = -7;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sane_get_select_fd(handle(), &fd), SANE_STATUS_UNSUPPORTED);
  EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), "DETECT ERROR @kelmora1("), 1);
  EXPECT_EQ(fd, -7) << "the fd output is left untouched";
}

// A run of successful reads is logged once, as a count, when it ends.
TEST_F(EntryPoints, ReadCountIsLoggedWhenTheRunEnds) {
  nLogFile = 1;
  s->read_count = 500;  // as after 500 successful reads
  s->job_state = JobState::Cancelled;
  SANE_Byte buf[16];
  SANE_Int len = -1;
  testing::internal::CaptureStderr();
  const SANE_Status status = sane_read(handle(), buf, sizeof buf, &len);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(status, SANE_STATUS_CANCELLED);
  char end_line[64];
  std::snprintf(end_line, sizeof end_line, "):<<< sane_read  >>>  return %x\n", status);
  EXPECT_EQ(count_of(err, "):sane_read(1)  x 500 \n\n"), 1) << err;
  EXPECT_EQ(count_of(err, end_line), 1) << err;
  EXPECT_LT(err.find("sane_read(1)"), err.find(end_line));
  EXPECT_EQ(s->read_count, 0);

  // A failing read with no run before it logs only its status.
  testing::internal::CaptureStderr();
  sane_read(handle(), buf, sizeof buf, &len);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "sane_read(1)"), 0);
  EXPECT_EQ(count_of(err, end_line), 1);
}

// sane_cancel may run in a signal handler: whatever the job state, it only
// marks the job Cancelling; it writes no log line and leaves the read
// counter to the handle's next call (entry_scan_test.cpp shows those lines
// at the next sane_start and sane_close).  The reads that follow report the
// cancel and log the run.
TEST_F(EntryPoints, CancelOnlyMarksTheJob) {
  const JobState states[] = {JobState::Idle,    JobState::Running,    JobState::AllEnd,
                             JobState::Stopped, JobState::Cancelling, JobState::Cancelled};
  nLogFile = 1;
  for (JobState before : states) {
    SCOPED_TRACE(static_cast<int>(before));
    s->job_state = before;
    s->read_count = 3;
    testing::internal::CaptureStderr();
    sane_kelmora1_cancel(handle());
    sane_cancel(handle());  // the plain name forwards; a second cancel changes nothing
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s->job_state.load(), JobState::Cancelling);
    EXPECT_EQ(s->read_count, 3);
  }
  SANE_Byte buf[16];
  SANE_Int len = -1;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sane_read(handle(), buf, sizeof buf, &len), SANE_STATUS_CANCELLED);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(len, 0);
  EXPECT_EQ(count_of(err, "):sane_read(1)  x 3 \n\n"), 1) << err;
  EXPECT_EQ(s->read_count, 0);
  EXPECT_EQ(s->job_state.load(), JobState::Cancelling) << "only the next sane_start or sane_close ends it";
}

TEST_F(EntryPoints, LoggingOffWritesNothing) {
  s->read_count = 2;
  s->job_state = JobState::Cancelled;
  testing::internal::CaptureStderr();
  sane_kelmora1_cancel(handle());
  SANE_Int fd = 0;
  sane_kelmora1_get_select_fd(handle(), &fd);
  sane_kelmora1_control_option(handle(), 17, SANE_ACTION_GET_VALUE, nullptr, nullptr);
  SANE_Byte buf[4];
  SANE_Int len = 0;
  EXPECT_EQ(sane_kelmora1_read(handle(), buf, sizeof buf, &len), SANE_STATUS_CANCELLED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s->read_count, 0);
}

// No scanner is listed, so every name fails; with the checker at level 2
// nothing of the attempt remains and the handle output is not written.
TEST_F(EntryPoints, OpenOfAnUnknownNameLeavesNothingBehind) {
  memchk = 2;
  malloc_tbl = static_cast<MallocTableEntry *>(std::calloc(kMallocTableSize, sizeof(MallocTableEntry)));
  nLogFile = 1;
  for (const char *name : {"", "net1;dev0", "NET1;DEV0"}) {
    SANE_Handle h = reinterpret_cast<SANE_Handle>(0x1234);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sane_open(name, &h), SANE_STATUS_INVAL) << name;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(h, reinterpret_cast<SANE_Handle>(0x1234));
    EXPECT_EQ(err.rfind("kelmora1(", 0), 0u) << err;
    EXPECT_NE(err.find("):<<< sane_open start\n"), std::string::npos);
    EXPECT_NE(err.find("DETECT ERROR @kelmora1("), std::string::npos);
  }
  EXPECT_GE(nMallocCnt, 9) << "record, capability record and name for each attempt";
  EXPECT_EQ(nMallocCnt, nFreeCnt);
  EXPECT_EQ(malloc_tbl_count, 0);

  SANE_Handle h = nullptr;
  EXPECT_EQ(sane_kelmora1_open(nullptr, &h), SANE_STATUS_INVAL);
  EXPECT_EQ(sane_kelmora1_open("x", nullptr), SANE_STATUS_INVAL);
}

// Without the scan-core library on the library path, sane_init fails with
// the loader's text on standard error; the version code is still set.
TEST_F(EntryPoints, InitWithoutTheScanCoreLibrary) {
  if (!in_sandbox()) GTEST_SKIP() << "needs tests/tools/sandbox.sh";
  ScopedEnv log("zuscan5_debuglog", nullptr);
  ScopedEnv check("zuscan5_memchk", "2");
  SANE_Int version = 0;
  testing::internal::CaptureStderr();
  EXPECT_EQ(sane_init(&version, nullptr), SANE_STATUS_INVAL);
  sane_exit();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(version, 0x1000001);
  EXPECT_NE(err.find("libLxQkScanCoreApi.so.3: cannot open shared object file: No such file or directory\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Memory leak"), std::string::npos) << err;

  testing::internal::CaptureStderr();
  EXPECT_EQ(sane_kelmora1_init(nullptr, nullptr), SANE_STATUS_INVAL) << "a null version pointer is fine";
  sane_kelmora1_exit();
  testing::internal::GetCapturedStderr();
}

TEST(StatusTexts, MatchTheInstalledSaneLibrary) {
  void *libsane = dlopen("libsane.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(libsane, nullptr) << dlerror();
  using StrStatus = SANE_String_Const (*)(SANE_Status);
  auto theirs = reinterpret_cast<StrStatus>(dlsym(libsane, "sane_strstatus"));
  ASSERT_NE(theirs, nullptr);
  ASSERT_NE(reinterpret_cast<void *>(theirs), reinterpret_cast<void *>(&sane_strstatus));
  for (int code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 99, -1}) {
    const std::string expected = theirs(static_cast<SANE_Status>(code));
    EXPECT_EQ(std::string(sane_strstatus(static_cast<SANE_Status>(code))), expected) << code;
  }
  dlclose(libsane);
}

TEST(CodeTables, ShapeAndKeyValues) {
  EXPECT_EQ(tblResolutionList[0], 100);
  EXPECT_EQ(tblResolutionList[kResolutionListSize - 1], 19200);
  for (int i = 1; i < kResolutionListSize; ++i) EXPECT_GT(tblResolutionList[i], tblResolutionList[i - 1]);
  const std::uint16_t bpp[kColorTypeCount] = {24, 1, 1, 8, 8, 24};
  for (int i = 0; i < kColorTypeCount; ++i) EXPECT_EQ(tblColorTypeToBpp[i], bpp[i]) << i;
  EXPECT_EQ(tblPaperList[0].width, 0);
  EXPECT_EQ(tblPaperList[1].width, 21000);  // A4 in hundredths of a millimetre
  EXPECT_EQ(tblPaperList[1].metric, 1);
  EXPECT_EQ(tblPaperList[2].width, 8500);  // Letter in thousandths of an inch
  EXPECT_EQ(tblPaperList[2].metric, 0);
  EXPECT_EQ(tblPaperList[23].height, 0);
  EXPECT_EQ(tblPaperList[24].height, 0);
  for (int i = 1; i < 23; ++i) EXPECT_GT(tblPaperList[i].height, 0) << i;
}

}  // namespace
