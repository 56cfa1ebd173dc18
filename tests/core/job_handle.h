// What the tests of the entry points around real scan jobs share: a handle
// on the scriptable scan core, closed when it goes out of scope, a wait
// with a generous bound, the process's threads and a check of log lines in
// order.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sane/sane.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/device/scanner.h"
#include "fake_scancore.h"
#include "scan_test_support.h"
#include "test_support.h"

// An open handle, closed with sane_close when it goes out of scope.
class Handle {
 public:
  explicit Handle(int mode, SANE_Int dpi = 300) : h_(open_record(mode, dpi)) {}
  ~Handle() { close(); }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  void close() {
    if (h_ != nullptr) sane_close(h_);
    h_ = nullptr;
  }
  operator SANE_Handle() const { return h_; }
  My_Scanner *s() const { return static_cast<My_Scanner *>(h_); }

 private:
  SANE_Handle h_;
};

// Waits up to `limit` for `done`; true when it came.
inline bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The threads of this process, as the kernel lists them.
inline std::set<pid_t> task_ids() {
  std::set<pid_t> ids;
  DIR *dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    ADD_FAILURE() << "no /proc/self/task";
    return ids;
  }
  while (const dirent *e = readdir(dir)) {
    if (e->d_name[0] != '.') ids.insert(static_cast<pid_t>(std::stol(e->d_name)));
  }
  closedir(dir);
  return ids;
}

// The log lines `lines` appear in `text` in this order.
inline void expect_in_order(const std::string &text, const std::vector<std::string> &lines) {
  std::size_t at = 0;
  for (const std::string &line : lines) {
    const std::size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing (in this order): " << line << "\nin:\n" << text;
    at = found + line.size();
  }
}

// A test of jobs on the scriptable scan core.  Log and checker levels are
// set before a job thread runs and put back after every handle is closed,
// as sane_init and sane_exit do.
class ScanJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_checker_and_log();
    if (!in_sandbox()) GTEST_SKIP() << "needs tests/tools/sandbox.sh";
    fakecore::reset();
  }
  void TearDown() override { reset_checker_and_log(); }
};
