// Logging: levels and destinations, the line format, the cut of long
// messages, the log file's safety, and how sane_init's loging_start and
// bugchk_start pick their levels.  Tests that use the fixed paths
// (/tmp/kelmora1.log, /usr/local/etc/sane.d/kelmora1.ini) run only inside
// tests/tools/sandbox.sh.
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "backend/support/bugchk.h"
#include "backend/support/ini.h"
#include "test_support.h"

namespace {

class Logging : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_checker_and_log();
    if (!in_sandbox()) GTEST_SKIP() << "needs tests/tools/sandbox.sh";
    std::remove(kLogFilePath);
    std::remove(kSettingsFilePath);
  }
  void TearDown() override {
    reset_checker_and_log();
    if (in_sandbox()) {
      std::remove(kLogFilePath);
      std::remove(kSettingsFilePath);
    }
  }
  static std::string log_file() { return read_file(kLogFilePath); }
};

// Seven levels are tried; the cases show levels 1 and 2 writing to stderr, 3 and 4 to the log
// file, and 0, 9 and -1 writing nowhere, with both lines always going to the same destination.
TEST_F(Logging, LevelsAndDestinations) {
  struct Case {
    int level;
    bool to_stderr;
    bool to_file;
  };
  for (Case c : {Case{0, false, false}, Case{1, true, false}, Case{2, true, false}, Case{3, false, true},
                 Case{4, false, true}, Case{9, false, false}, Case{-1, false, false}}) {
    // Removing the file before each case means the file holds only this case's lines, and a level
    // that writes no file is expected to read back as "".
    std::remove(kLogFilePath);
    nLogFile = c.level;
    testing::internal::CaptureStderr();
    writelog("scan", 42, 3, "value %d of %s", 7, "x");
    error_detect("scan", 43);
    const std::string err = testing::internal::GetCapturedStderr();
    // Indent 3 puts three spaces before the tag; error_detect's line has no indent and no message,
    // only the tag and the line number after "@".
    const std::string expected = "   scan(42):value 7 of x\nDETECT ERROR @scan(43)\n";
    EXPECT_EQ(err, c.to_stderr ? expected : "") << "level " << c.level;
    EXPECT_EQ(log_file(), c.to_file ? expected : "") << "level " << c.level;
  }
}

TEST_F(Logging, IndentAndFileOpenedPerLine) {
  nLogFile = 3;
  // Indent 0 adds no leading space; the first two lines go to the file that is removed below, so
  // only their formatting of the stderr copies is checked later.
  writelog("kelmora1", 1, 0, "<<< sane_init start >>> ");
  writelog("device", 2, 3, "compare  %s %s\n", "a", "b");
  // Writing "again" after the file is gone must create it once more, which only holds if each line
  // opens the log file itself rather than keeping it open.
  std::remove(kLogFilePath);  // each line opens the file anew
  writelog("kelmora1", 3, 0, "again");
  EXPECT_EQ(log_file(), "kelmora1(3):again\n");
  nLogFile = 1;
  testing::internal::CaptureStderr();
  writelog("bugchk", 4, 1, "stamp");
  // A message that already ends in "\n" keeps that newline and still gets one appended, which is
  // why the expected output ends in two newlines.
  writelog("device", 5, 3, "compare  %s %s\n", "a", "b");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), " bugchk(4):stamp\n   device(5):compare  a b\n\n");
}

TEST_F(Logging, LongMessagesAreCutToTheBuffer) {
  // 5000 characters is far past the formatting buffer, so the cut is certain to apply.
  const std::string big(5000, 'm');
  for (int level : {1, 3}) {
    std::remove(kLogFilePath);
    nLogFile = level;
    testing::internal::CaptureStderr();
    writelog("scan", 9, 3, "%s", big.c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = level == 1 ? err : log_file();
    // The cut applies to the formatted message alone: 5000 characters become 1023, and the "
    // scan(9):" prefix and the final newline come on top, the same on stderr and in the file.
    EXPECT_EQ(line, "   scan(9):" + std::string(1023, 'm') + "\n") << "level " << level;
  }
}

TEST_F(Logging, LogFileIsCreatedPrivate) {
  // With a umask of 0 nothing is masked away, so a 0600 mode proves the writer itself asks for
  // owner-only permissions; the old umask is put back before any assertion can return early.
  const mode_t old = ::umask(0);
  nLogFile = 3;
  writelog("scan", 1, 3, "first");
  writelog("scan", 2, 3, "second");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(kLogFilePath, &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The second write appends to the file the first one created instead of truncating it.
  EXPECT_EQ(log_file(), "   scan(1):first\n   scan(2):second\n");
}

TEST_F(Logging, LogFileNeverFollowsALinkOrOpensAForeignFile) {
  TempDir dir;
  const std::string target = dir.file("victim");
  write_file(target, "precious\n");
  nLogFile = 3;

  // The symlink points at a file outside the sandboxed path; both writelog and error_detect must
  // leave that target untouched.
  ASSERT_EQ(::symlink(target.c_str(), kLogFilePath), 0);
  writelog("scan", 1, 3, "through a symlink");
  error_detect("scan", 2);
  EXPECT_EQ(read_file(target), "precious\n");
  std::remove(kLogFilePath);

  // A hard link shares the target's inode, so the target's unchanged content shows the link is
  // refused, not just symlinks.
  ASSERT_EQ(::link(target.c_str(), kLogFilePath), 0);
  writelog("scan", 3, 3, "through a hard link");
  EXPECT_EQ(read_file(target), "precious\n");
  std::remove(kLogFilePath);

  // A FIFO would block the writer until someone reads it.
  ASSERT_EQ(::mkfifo(kLogFilePath, 0666), 0);
  writelog("scan", 4, 3, "into a fifo");
  std::remove(kLogFilePath);

  // A file planted by another user.
  write_file(kLogFilePath, "");
  // The owner becomes uid/gid 65534 and the mode 0666, so plain permission bits would allow the
  // write; the empty result shows that a file owned by someone else is refused.
  ASSERT_EQ(::chown(kLogFilePath, 65534, 65534), 0);
  ASSERT_EQ(::chmod(kLogFilePath, 0666), 0);
  writelog("scan", 5, 3, "into a foreign file");
  EXPECT_EQ(log_file(), "");
}

// True when the first line of `out` is the build stamp, indent 1.
bool starts_with_stamp(const std::string &out) {
  regex_t re;
  const char *pattern =
      "^ bugchk\\([0-9]+\\):compiled at [0-9]{2}:[0-9]{2}:[0-9]{2} in [A-Z][a-z]{2} [ 123][0-9] [0-9]{4}$";
  // If the pattern fails to compile the function reports no stamp; REG_NOSUB is enough because
  // only match or no match is used.
  if (regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB) != 0) return false;
  // When there is no newline, find gives npos and substr takes the whole string, so a one-line
  // output is still checked.
  const std::string first = out.substr(0, out.find('\n'));
  const bool match = regexec(&re, first.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return match;
}

struct StartCase {
  const char *what;
  const char *settings;  // content of the settings file, or null for none
  const char *env;       // zuscan5_debuglog, or null for unset
  int level;
  bool stamp;
};

TEST_F(Logging, LevelFromSettingsOrEnvironment) {
  // Only the exact digits 1, 2 and 4 in the variable take effect; 0, 5, a word and "1 " with a
  // trailing space all leave level 0. A nonzero LOG setting wins over the variable, and LOG=0
  // passes the choice to it. In these cases the stamp appears exactly when the level came from the
  // variable.
  const StartCase cases[] = {
      {"nothing set", nullptr, nullptr, 0, false},
      {"variable 1", nullptr, "1", 1, true},
      {"variable 2", nullptr, "2", 2, true},
      {"variable 4: the file, with the stamp", nullptr, "4", 4, true},
      {"variable 0", nullptr, "0", 0, false},
      {"variable 5", nullptr, "5", 0, false},
      {"variable a word", nullptr, "debug", 0, false},
      {"variable with trailing text", nullptr, "1 ", 0, false},
      {"settings win over the variable", "LOG=3\n", "1", 3, false},
      {"settings level 9: nothing is written", "LOG=9\n", nullptr, 9, false},
      {"settings 0 lets the variable decide", "LOG=0\n", "2", 2, true},
  };
  for (const StartCase &c : cases) {
    // Each loging_start sets the globals, so they are reset per case rather than only in SetUp.
    reset_checker_and_log();
    std::remove(kLogFilePath);
    std::remove(kSettingsFilePath);
    if (c.settings != nullptr) write_file(kSettingsFilePath, c.settings);
    // A null value unsets the variable; the ScopedEnv lasts one iteration, so each case starts
    // from its own environment.
    ScopedEnv env("zuscan5_debuglog", c.env);
    testing::internal::CaptureStderr();
    loging_start();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nLogFile, c.level) << c.what;
    // Levels 3 and above are checked in the file, lower ones on stderr; for level 9 the file is
    // expected to stay empty.
    const std::string out = c.level >= 3 ? log_file() : err;
    EXPECT_EQ(starts_with_stamp(out), c.stamp) << c.what << ": " << out;
    if (!c.stamp) {
      EXPECT_EQ(out, "") << c.what;
    }
    if (c.level >= 3) {
      EXPECT_EQ(err, "") << c.what;
    }
  }
}

// MEMCHK from the settings wins over zuscan5_memchk, and of the variable values tried only "2"
// takes effect; "3" and "on" leave checking at 0.
TEST_F(Logging, CheckLevelFromSettingsOrEnvironment) {
  struct Case {
    const char *what;
    const char *settings;
    const char *env;
    int level;
  };
  const Case cases[] = {
      {"nothing set", nullptr, nullptr, 0},
      {"MEMCHK=1", "MEMCHK=1\n", nullptr, 1},
      {"settings win over the variable", "MEMCHK=1\n", "2", 1},
      {"variable 2", nullptr, "2", 2},
      {"variable 3 is not a level", nullptr, "3", 0},
      {"variable a word", nullptr, "on", 0},
  };
  for (const Case &c : cases) {
    reset_checker_and_log();
    std::remove(kSettingsFilePath);
    if (c.settings != nullptr) write_file(kSettingsFilePath, c.settings);
    ScopedEnv env("zuscan5_memchk", c.env);
    // Log level 1 sends bugchk_start's "MEMCHK=" report to stderr, where it is captured.
    nLogFile = 1;
    testing::internal::CaptureStderr();
    bugchk_start();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(memchk, c.level) << c.what;
    // The allocation table exists only from check level 2 upward.
    EXPECT_EQ(malloc_tbl != nullptr, c.level >= 2) << c.what;
    EXPECT_NE(err.find("bugchk_start MEMCHK=" + std::to_string(c.level) + "\n"), std::string::npos) << err;
  }
}

// The log levels 2 and 4 of the variable ask for checking, but bugchk_start,
// which runs next, decides the check level from its own sources alone.
TEST_F(Logging, CheckLevelIsDecidedByBugchkStart) {
  // The log variable is 2 and the check variable is unset, so loging_start alone raises memchk to
  // 2, and bugchk_start, finding no source of its own, brings it back to 0.
  ScopedEnv log("zuscan5_debuglog", "2");
  ScopedEnv check("zuscan5_memchk", nullptr);
  testing::internal::CaptureStderr();
  loging_start();
  EXPECT_EQ(memchk, 2);
  bugchk_start();
  // The captured output is read only to end the capture; it is not checked.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(memchk, 0);
}

}  // namespace
