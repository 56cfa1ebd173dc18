// The settings-file reader: the key=value rules, the 126-character pieces,
// the first-line-wins rule and the buffer limits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "backend/support/bugchk.h"
#include "backend/support/ini.h"
#include "test_support.h"

namespace {

// Each test gets its own fixture and TempDir, so a settings file written by one test is never seen
// by another. SetUp puts the checker and log levels back first.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override { reset_checker_and_log(); }
  std::string path() const { return dir.file("kelmora1.ini"); }
  // Overwrites the file on each call and looks the key up with a default of 0. A result of 0
  // therefore means either a stored 0 or a line that was rejected, and several cases rely on that.
  std::int32_t read_int(const std::string &content, const char *key) {
    write_file(path(), content);
    return get_inifile_int_at(path().c_str(), key, 0);
  }
  TempDir dir;
};

struct IntCase {
  const char *what;
  std::string content;
  const char *key;
  std::int32_t expected;
};

TEST_F(SettingsFile, IntegerValues) {
  const std::string zeros13(13, '0');
  // The 126 'x' fill the first piece exactly, so "MEMCHK=2\n" starts the next piece and is
  // examined as a line of its own.
  const std::string long_line = std::string(126, 'x') + "MEMCHK=2\n";
  // The value limit, worked through: after "LOG=", 13 zeros + "3" + newline is 15 characters and
  // reads 3. One more leading "0" makes 16, so the line is rejected and the lookup gives the
  // default 0.
  const IntCase cases[] = {
      {"last line without newline", "name_type=1\nLOG=3", "LOG", 3},
      {"first line naming the key wins", "LOG=1\nLOG=4\n", "LOG", 1},
      {"comment line", "#LOG=4\n", "LOG", 0},
      {"leading space", " LOG=4\n", "LOG", 0},
      {"space before =", "LOG =4\n", "LOG", 0},
      {"key followed by other text", "LOGX=4\n", "LOG", 0},
      {"keys are case-sensitive", "log=4\n", "LOG", 0},
      {"CR LF: the carriage return ends the number", "name_type=2\r\n", "name_type", 2},
      {"16 characters with the newline: too long", "LOG=0" + zeros13 + "3\n", "LOG", 0},
      {"15 characters with the newline", "LOG=" + zeros13 + "3\n", "LOG", 3},
      {"15 characters without a newline", "LOG=" + zeros13 + "03", "LOG", 3},
      {"continuation of a long line is a line", long_line, "MEMCHK", 2},
      {"leading white space and sign", "LOG= -7\n", "LOG", -7},
      {"digits up to the first other character", "Browse=12abc\n", "Browse", 12},
      {"text without digits", "Other=yes\n", "Other", 0},
      {"empty value", "LOG=\n", "LOG", 0},
      {"a too long first line decides: later lines are not read", "LOG=0" + zeros13 + "3\nLOG=2\n", "LOG", 0},
      {"key missing", "MEMCHK=2\n", "LOG", 0},
      {"other keys before", "# settings\nMEMCHK=2\nname_type=1\nLOG=4\n", "LOG", 4},
  };
  // Every case is checked twice, once through the file path and once through a stream.
  for (const IntCase &c : cases) {
    EXPECT_EQ(read_int(c.content, c.key), c.expected) << c.what;
    // The same content on a stream in memory, looked up twice: each lookup
    // reads it from the start.
    std::FILE *mem = fmemopen(const_cast<char *>(c.content.data()), c.content.size(), "r");
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(get_inifile_int_in(mem, c.key, 0), c.expected) << c.what << ", on a stream";
    EXPECT_EQ(get_inifile_int_in(mem, c.key, 0), c.expected) << c.what << ", on a stream, again";
    // fmemopen reads c.content's bytes in place, so the stream is closed while that string still
    // lives, before the next case.
    std::fclose(mem);
  }
}

TEST_F(SettingsFile, MissingKeyOrFileGivesTheCallersDefault) {
  write_file(path(), "LOG=1\n");
  EXPECT_EQ(get_inifile_int_at(path().c_str(), "MEMCHK", 42), 42);
  EXPECT_EQ(get_inifile_int_at(dir.file("absent.ini").c_str(), "LOG", 7), 7);
  char buf[32];
  ASSERT_EQ(get_inifile_string_at(dir.file("absent.ini").c_str(), "SKEYAPP", buf, sizeof buf, "dflt"), buf);
  EXPECT_STREQ(buf, "dflt");
  // With a null default, the buffer receives an empty string.
  ASSERT_EQ(get_inifile_string_at(dir.file("absent.ini").c_str(), "SKEYAPP", buf, sizeof buf, nullptr), buf);
  EXPECT_STREQ(buf, "");
  // No stream reads as no file.
  EXPECT_EQ(get_inifile_int_in(nullptr, "LOG", 7), 7);
  ASSERT_EQ(get_inifile_string_in(nullptr, "SKEYAPP", buf, sizeof buf, "dflt"), buf);
  EXPECT_STREQ(buf, "dflt");
}

TEST_F(SettingsFile, StringValues) {
  char buf[256];
  write_file(path(), "SKEYAPP=/usr/bin/scanapp\r\n");
  ASSERT_EQ(get_inifile_string_at(path().c_str(), "SKEYAPP", buf, sizeof buf, nullptr), buf);
  // Unlike the integer lookup, where '\r' just ends the digits, a string value keeps a '\r' that
  // comes before the newline.
  EXPECT_STREQ(buf, "/usr/bin/scanapp\r") << "only the final newline is removed";

  write_file(path(), "SKEYAPP=/usr/bin/scanapp\r");
  get_inifile_string_at(path().c_str(), "SKEYAPP", buf, sizeof buf, nullptr);
  EXPECT_STREQ(buf, "/usr/bin/scanapp") << "a final carriage return alone is removed";

  // A 200-character value is cut at the end of the first 126-character
  // piece; its continuation is examined as a line of its own.
  const std::string value(200, 'a');
  write_file(path(), "SKEYAPP=" + value + "\n");
  get_inifile_string_at(path().c_str(), "SKEYAPP", buf, sizeof buf, nullptr);
  // "SKEYAPP=" takes 8 of the first 126 characters, which leaves 126 - 8 = 118 for the value.
  EXPECT_EQ(std::string(buf), std::string(118, 'a'));
}

TEST_F(SettingsFile, ValueTooLongForTheBufferGivesTheDefault) {
  char buf[8];
  // The 'Z' fill lets the check below show that bytes past the terminator were written.
  std::memset(buf, 'Z', sizeof buf);
  // Counting its newline, a value must be shorter than the buffer size: with size 8, a length of 8
  // is refused.
  write_file(path(), "SKEYAPP=1234567\n");  // 8 characters with the newline
  ASSERT_EQ(get_inifile_string_at(path().c_str(), "SKEYAPP", buf, sizeof buf, "d"), buf);
  EXPECT_STREQ(buf, "d");
  write_file(path(), "SKEYAPP=123456\n");  // 7 with the newline: fits
  get_inifile_string_at(path().c_str(), "SKEYAPP", buf, sizeof buf, "d");
  EXPECT_STREQ(buf, "123456");
  // "123456" and its terminator fill buf[0..6], so buf[7] would still be 'Z' without the zero
  // fill.
  EXPECT_EQ(buf[7], '\0') << "the rest of the buffer is zero-filled";
}

TEST_F(SettingsFile, UnusableArgumentsAreRefusedAndReported) {
  // With logging on, each refused call writes a "DETECT ERROR @ini(" line to standard error, which
  // is captured below.
  nLogFile = 1;
  char buf[4] = {'k', 'e', 'e', 'p'};
  write_file(path(), "SKEYAPP=x\n");
  testing::internal::CaptureStderr();
  // A size of 0 leaves no room even for the terminator, so the call returns nullptr.
  EXPECT_EQ(get_inifile_string_at(path().c_str(), "SKEYAPP", buf, 0, nullptr), nullptr);
  // The default "four" needs 5 bytes with its terminator, but buf has 4. The call is refused, and
  // buf keeps its bytes.
  EXPECT_EQ(get_inifile_string_at(path().c_str(), "SKEYAPP", buf, sizeof buf, "four"), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "DETECT ERROR @ini("), 2) << err;
  EXPECT_EQ(std::string(buf, 4), "keep");
  // A default of exactly size - 1 characters fits.
  EXPECT_EQ(get_inifile_string_at(path().c_str(), "OTHER", buf, sizeof buf, "abc"), buf);
  EXPECT_STREQ(buf, "abc");
}

// The real path, inside the sandbox's private /usr/local/etc/sane.d.
TEST_F(SettingsFile, FixedPathIsReadAnewForEachLookup) {
  // This test writes and removes the fixed settings path, so it runs only inside the sandbox.
  if (!in_sandbox()) GTEST_SKIP() << "needs tests/tools/sandbox.sh";
  // The file is removed first so that the first lookup really has no file to read.
  std::remove(kSettingsFilePath);
  EXPECT_EQ(get_inifile_int("name_type", 0), 0) << "no file: default";
  write_file(kSettingsFilePath, "# backend settings\nLOG=3\nname_type=2\n");
  EXPECT_EQ(get_inifile_int("LOG", 0), 3);
  EXPECT_EQ(get_inifile_int("name_type", 0), 2);
  write_file(kSettingsFilePath, "name_type=1\n");
  EXPECT_EQ(get_inifile_int("name_type", 0), 1) << "nothing is cached";
  // Removed again so that later tests start without a settings file.
  std::remove(kSettingsFilePath);
}

}  // namespace
