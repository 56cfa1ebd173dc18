// kelmorascan1config as the administrator meets it: the built program run
// with its command line, its fixed files in scratch folders of the sandbox.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scramble.h"
#include "tool_runner.h"

using namespace tooltest;

namespace {

const std::string kUsage =
    "USAGE: kelmorascan1config [-OPTION]   OPTION:\n"
    "       -a name=FRIENDLY-NAME model=MODEL-NAME ip=xx.xx.xx.xx    \n"
    "       -a name=FRIENDLY-NAME model=MODEL-NAME nodename=ZUN_xxxxx \n"
    "                   : Add network scanner\n"
    "       -r FRIENDLY-NAME [FRIENDLY-NAME ...]\n"
    "                   : Remove network scanner\n"
    "       -q          : Query network scanners\n"
    "       -d          : Diagnosis\n"
    "       -p          : Ping (for network scanners)  \n"
    "       -s:[LABEL]  : Save current configuration\n"
    "       -l:[LABEL]  : Load saved configuration\n";

const std::string kLogLine = "log=/tmp/zu_sane.log , 1 , w\n";

// The command that starts the catalogue scrambler, quoted for a shell.
std::string scrambler_command() {
  std::string command;
#ifdef TOOL_LAUNCHER
  static const char *const launcher[] = {TOOL_LAUNCHER};
  for (const char *word : launcher) command += std::string("'") + word + "' ";
#endif
  return command + "'" SCRAMBLE_TOOL_PATH "'";
}

std::string ip_line(const std::string &name, const std::string &model, const std::string &id, const std::string &ip) {
  return "DEVICE=" + name + " , \"" + model + "\" , " + id + " , IP-ADDRESS=" + ip + " \n";
}
std::string node_line(const std::string &name, const std::string &model, const std::string &id,
                      const std::string &node) {
  return "DEVICE=" + name + " , \"" + model + "\" , " + id + " , NODENAME=" + node + " \n";
}

// A failure is told in one line on standard error, naming the file or value
// and the reason.
::testing::AssertionResult one_message(const Result &r, const std::string &names, const std::string &reason = "") {
  const std::string &e = r.err;
  if (e.rfind("kelmorascan1config: ", 0) != 0 || e.empty() || e.back() != '\n' || e.find('\n') != e.size() - 1)
    return ::testing::AssertionFailure() << "not one message line on stderr: [" << e << "]";
  if (e.find(names) == std::string::npos) return ::testing::AssertionFailure() << "[" << e << "] lacks " << names;
  if (e.find(reason) == std::string::npos) return ::testing::AssertionFailure() << "[" << e << "] lacks " << reason;
  return ::testing::AssertionSuccess();
}

class Tool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixed paths are wiped here: only ever inside the sandbox.
    ASSERT_NE(std::getenv("KELMORA_IN_SANDBOX"), nullptr) << "run through tests/tools/sandbox.sh";
    remove_tree("/etc/opt/kelmora/scanner");
    remove_tree("/opt/kelmora/scanner");
    remove_tree(kScratch);
    // Only the tool's own temporary files: the sandbox's /tmp can hold the
    // project folder itself when it was cloned under /tmp.
    sh("rm -f /tmp/zusane_tempfile5_* 2>/dev/null; true");
    sh("mkdir -p " + kModels + " " + kNetConfigDir + " " + kScratch);
  }

  void TearDown() override {
    // Whatever the command did, it leaves no temporary file behind.
    for (const auto &name : list_dir("/tmp"))
      EXPECT_EQ(name.rfind("zusane_tempfile5_", 0), std::string::npos) << "left behind: /tmp/" << name;
    for (const auto &name : list_dir(kBin))
      EXPECT_EQ(name.rfind(".zusanenetdevice.cfg.", 0), std::string::npos) << "left behind: " << kBin << name;
  }

  static void catalogue(const std::string &file, const std::string &content) { write_file(kModels + file, content); }
};

// ---------------------------------------------------------------- dispatch

TEST_F(Tool, UsageTextForUnknownOrHelpArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {},     {"-q"},  {"-h"},  {"-H"}, {"-?"}, {"-dx"}, {"-ax"}, {"-ab"}, {"-"},   {""},   {"x"},
      {"-x"}, {"-pq"}, {"-rr"}, {"-s"}, {"-l"}, {"-L"},  {"-D"},  {"-D4"}, {"-i2"}, {"--"}, {"-S:x"},
  };
  for (const auto &args : cases) {
    const std::string shown = args.empty() ? "(none)" : args[0];
    const Result r = run_tool(args);
    EXPECT_EQ(r.out, kUsage) << shown;
    EXPECT_EQ(r.status, 0) << shown;
    EXPECT_FALSE(exists(kRegistry)) << shown;
  }
}

TEST_F(Tool, IgnoreCommandPrintsNothing) {
  const Result r = run_tool({"-i"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(Tool, ThreeCharacterCommandsMatchAnyLongerArgument) {
  Result r = run_tool({"-LIfoo"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(kRegistry), kLogLine);
  r = run_tool({"-LOx"});
  EXPECT_EQ(read_file(kRegistry), "\n");
  r = run_tool({"-D3x"}, {"PATH=/nonexistent"});
  EXPECT_NE(r.out.find("Devices on network"), std::string::npos);
}

// --------------------------------------------------------------------- add

struct AddCase {
  const char *what;
  std::string before;  // registry content; "-" means no file
  std::vector<std::string> args;
  std::string out;
  std::string after;  // "-" means no file
};

TEST_F(Tool, AddCommand) {
  const std::string office = ip_line("office", "ABC-100", "Unknown", "127.0.0.20");
  const std::string n63(63, 'n'), m61(61, 'm'), z31 = "ZUN." + std::string(27, 'z');
  const std::vector<AddCase> cases = {
      {"ip form into no file", "-", {"name=office", "model=ABC-100", "ip=127.0.0.20"}, "", office},
      {"arguments in any order among others",
       "-",
       {"ip=127.0.0.20", "junk", "other=1", "model=ABC-100", "name=office"},
       "",
       office},
      {"node form, model stands in for the name",
       "-",
       {"model=ABC-100", "nodename=ZUN_001122"},
       "",
       node_line("\"ABC-100\"", "ABC-100", "Unknown", "ZUN_001122")},
      {"newest entry first",
       office,
       {"name=lab", "model=XY", "ip=127.0.0.1"},
       "",
       ip_line("lab", "XY", "Unknown", "127.0.0.1") + office},
      {"both addresses: node form",
       "-",
       {"name=n", "model=M", "ip=127.2.3.4", "nodename=ZUN_1"},
       "",
       node_line("n", "M", "Unknown", "ZUN_1")},
      {"both addresses, bad ip refused",
       "-",
       {"name=n", "nodename=ZUN_1", "ip=1.2.3"},
       "Invalid IP address (1.2.3)\n",
       "-"},
      {"duplicate name refused",
       office,
       {"name=office", "model=Other", "ip=127.0.0.9"},
       "\"office\" is already registered.\n",
       office},
      {"same unnamed entry collapses",
       node_line("\"M\"", "M", "Unknown", "Z"),
       {"model=M", "nodename=Z"},
       "",
       node_line("\"M\"", "M", "Unknown", "Z")},
      {"name with a space", "-", {"name=my scanner", "ip=127.2.3.4"}, "Invalid name\n", "-"},
      {"name with a dot", office, {"name=a.b", "ip=127.2.3.4"}, "Invalid name\n", office},
      {"name with a quote", "-", {"name=a\"b", "ip=127.2.3.4"}, "Invalid name\n", "-"},
      {"no address", "-", {"name=office", "model=ABC-100"}, "Invalid IP address or NODENAME\n", "-"},
      {"empty address values", "-", {"name=office", "ip=", "nodename="}, "Invalid IP address or NODENAME\n", "-"},
      // Found by fuzzing: an address of white space only was written as an
      // entry without an address.
      {"white space only addresses",
       "-",
       {"name=office", "ip= ", "nodename=\f"},
       "Invalid IP address or NODENAME\n",
       "-"},
      {"value ends at a tab", "-", {"name=office\tjunk", "model=ABC-100\tx", "ip=127.0.0.20\ty"}, "", office},
      {"model loses line breaks",
       "-",
       {"name=s", "model=AB\rC\n", "ip=127.2.3.4"},
       "",
       ip_line("s", "ABC", "Unknown", "127.2.3.4")},
      {"node name loses white space", "-", {"name=s", "nodename=ZUN 01"}, "", node_line("s", "", "Unknown", "ZUN01")},
      // The longest values that both readers give back unchanged.
      {"name of 63 characters", "-", {"name=" + n63, "ip=127.2.3.4"}, "", ip_line(n63, "", "Unknown", "127.2.3.4")},
      {"model of 61 characters",
       "-",
       {"model=" + m61, "nodename=" + z31},
       "",
       node_line("\"" + m61 + "\"", m61, "Unknown", z31)},
      {"model with log= stays a device line",
       "-",
       {"name=l", "model=log=x", "ip=127.0.0.1"},
       "",
       ip_line("l", "log=x", "Unknown", "127.0.0.1")},
      {"node name beginning with '-'", "-", {"name=d", "nodename=-V"}, "", node_line("d", "", "Unknown", "-V")},
      // Cut to the 29 characters kept, this would have been the valid
      // address 127.0.0.0.
      {"over-long address is not cut into a valid one",
       office,
       {"name=x", "ip=127.0.0.0000000000000000000000001"},
       "Invalid IP address (127.0.0.0000000000000000000000001)\n",
       office},
  };
  for (const auto &c : cases) {
    SetUp();
    if (c.before != "-") write_file(kRegistry, c.before);
    std::vector<std::string> args = {"-a"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run_tool(args);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    // A refusal is a failure of the command.
    EXPECT_EQ(r.status, c.out.empty() ? 0 : 1) << c.what;
    if (c.after == "-")
      EXPECT_FALSE(exists(kRegistry)) << c.what;
    else
      EXPECT_EQ(read_file(kRegistry), c.after) << c.what;
    TearDown();
  }
}

// Values that a reader would not give back as the administrator typed them
// are refused with one message on standard error; nothing is written.
TEST_F(Tool, AddRefusesValuesThatCannotBeReadBack) {
  const std::string before = ip_line("office", "ABC-100", "Unknown", "127.0.0.20") + kLogLine;
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::string shown;  // the value as the message shows it
  };
  const std::vector<Case> cases = {
      {"model with a space", {"name=a", "model=ABC 100", "ip=127.0.0.1"}, "model \"ABC 100\""},
      {"model with a comma", {"name=a", "model=ABC,100", "ip=127.0.0.1"}, "model \"ABC,100\""},
      {"model with a quote", {"name=a", "model=ABC\"100", "ip=127.0.0.1"}, "model \"ABC\\\"100\""},
      {"model with a vertical tab", {"name=a", "model=ABC\v100", "ip=127.0.0.1"}, "model \"ABC\\x0b100\""},
      {"model of 62 characters", {"name=a", "model=" + std::string(62, 'm'), "ip=127.0.0.1"}, std::string(62, 'm')},
      {"model that reads as an address",
       {"name=a", "model=IP-ADDRESS=127.0.0.66", "nodename=lab"},
       "model \"IP-ADDRESS=127.0.0.66\""},
      // Found by fuzzing: the model standing in for a missing name must not
      // forge a second entry, with or without its line break.
      {"model forging an entry",
       {"model=X\nDEVICE=evil , \"ABC-100\" , Unknown , IP-ADDRESS=127.0.0.66", "ip=127.0.0.1"},
       "XDEVICE=evil"},
      {"name of 64 characters", {"name=" + std::string(64, 'n'), "ip=127.0.0.1"}, "name \"" + std::string(64, 'n')},
      {"node name of 32 characters",
       {"name=a", "nodename=" + std::string(32, 'z')},
       "node name \"" + std::string(32, 'z')},
      {"node name with a slash", {"name=a", "nodename=lab/x"}, "node name \"lab/x\""},
      {"node name with a comma", {"name=a", "nodename=lab,x"}, "node name \"lab,x\""},
      {"node name holding another entry's key", {"name=a", "nodename=DEVICE=office"}, "node name \"DEVICE=office\""},
  };
  for (const auto &c : cases) {
    SetUp();
    write_file(kRegistry, before);
    std::vector<std::string> args = {"-a"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run_tool(args);
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_TRUE(one_message(r, c.shown)) << c.what;
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(read_file(kRegistry), before) << c.what;
    TearDown();
  }
}

TEST_F(Tool, AddValidatesIpv4Addresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.168.0.20", true}, {"127.000.003.004", true}, {"127.0.0.0", true},    {"127.255.255.255", true},
      {"1.2.3", false},       {"256.1.1.1", false},      {"1..2.3", false},      {".1.2.3", false},
      {"1.2.3.", false},      {"1.2.3.4.5", false},      {"a.b.c.d", false},     {"1.2.3.-4", false},
      {"1.2.3.4:80", false},  {"1.2.3.1000", false},     {"127.2.3.0255", true}, {"1.2.3.00256", false},
  };
  for (const auto &[ip, valid] : cases) {
    SetUp();
    const Result r = run_tool({"-a", "name=x", "ip=" + ip});
    if (valid) {
      EXPECT_EQ(r.out, "") << ip;
      EXPECT_EQ(r.status, 0) << ip;
      EXPECT_EQ(read_file(kRegistry), ip_line("x", "", "Unknown", ip)) << ip;
    } else {
      EXPECT_EQ(r.out, "Invalid IP address (" + ip + ")\n") << ip;
      EXPECT_EQ(r.status, 1) << ip;
      EXPECT_FALSE(exists(kRegistry)) << ip;
    }
  }
}

TEST_F(Tool, AddTakesModelIdFromTheCatalogue) {
  catalogue("a.ini",
            "[Support Model]\n"
            "# comment\n"
            "\n"
            "0x00AA:0x0123, 105, 2, \"ABC-100\", 3, 4, x, y, z\n"
            "0x0456,1,1,Unquoted,0,0\n"
            "  0x0789, 1, 1, \"Spaced Name\"\n"
            "[Other]\n"
            "0x0999,1,1,\"AfterSection\"\n");
  catalogue("skipped.txt", "[Support Model]\n0x0111,1,1,\"TxtFile\"\n");
  catalogue(".hidden.ini", "[Support Model]\n0x0112,1,1,\"Hidden\"\n");
  write_file(kBin + "Zusane.ini", "[Support Model]\n0x0DEF:0x0ABC,1,1,\"Extra\"\n");
  struct Case {
    std::string model, id;
  };
  const std::vector<Case> cases = {
      {"ABC-100", "0xaa:0x123"}, {"Unquoted", "Unknown"}, {"SpacedName", "0x1d7c:0x789"}, {"AfterSection", "Unknown"},
      {"TxtFile", "Unknown"},    {"Hidden", "Unknown"},   {"Extra", "0xdef:0xabc"},       {"abc-100", "Unknown"},
  };
  int n = 0;
  std::string expected;
  for (const auto &c : cases) {
    const std::string name = "s" + std::to_string(n++);
    const Result r = run_tool({"-a", "name=" + name, "model=" + c.model, "ip=127.0.0.1"});
    EXPECT_EQ(r.out, "") << c.model;
    expected = ip_line(name, c.model, c.id, "127.0.0.1") + expected;
  }
  EXPECT_EQ(read_file(kRegistry), expected);
}

TEST_F(Tool, CatalogueLinesMayBeScrambled) {
  char scrambled[600];
  ASSERT_EQ(encode_line("0x00AA:0x0321, 105, 2, \"Secret-9\", 3, 4, a, b, c\n", 'K', 'q', scrambled, sizeof scrambled),
            0);
  catalogue("s.ini", std::string("[Support Model]\n") + scrambled);
  run_tool({"-a", "name=s", "model=Secret-9", "ip=127.0.0.1"});
  EXPECT_EQ(read_file(kRegistry), ip_line("s", "Secret-9", "0xaa:0x321", "127.0.0.1"));
}

// ------------------------------------------------------------------ remove

TEST_F(Tool, RemoveCommand) {
  const std::string office = ip_line("office", "A", "Unknown", "127.0.0.1");
  const std::string office2 = ip_line("office2", "A", "Unknown", "127.0.0.2");
  const std::string star = ip_line("off.*", "A", "Unknown", "127.0.0.3");
  // Lines that hold the text "DEVICE=office " without being office's entry.
  const std::string in_node = node_line("lab", "A", "Unknown", "xDEVICE=office");
  const std::string in_model = "DEVICE=lab2 , \"DEVICE=office\" , Unknown , IP-ADDRESS=127.0.0.4 \n";
  const std::string comment = "# DEVICE=office , \"A\" , Unknown , IP-ADDRESS=127.0.0.1 \n";
  const std::string indented = " DEVICE=office , \"A\" , Unknown , IP-ADDRESS=127.0.0.1 \n";
  struct Case {
    const char *what;
    std::string before;
    std::vector<std::string> names;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"line becomes empty", office2 + office, {"office"}, office2 + "\n"},
      {"prefix of another name", office + office2, {"office"}, "\n" + office2},
      {"several names", office + office2 + star, {"office2", "office"}, "\n" + star},
      {"pattern characters are plain", office + office2 + star, {"off.*"}, office + office2 + "\n"},
      {"dot does not match any character", office + office2, {"offic."}, office + office2},
      {"unknown name squeezes repeats", office + "\n\n\n" + office2 + office2, {"nobody"}, office + "\n" + office2},
      {"empty lines merge after removal", office + "\n" + office2, {"office", "office2"}, "\n"},
      {"log line untouched", kLogLine + office, {"log"}, kLogLine + office},
      {"name inside another entry's node name", in_node + office + in_model, {"office"}, in_node + "\n" + in_model},
      {"comments and indented lines are no entries",
       comment + indented + office,
       {"office"},
       comment + indented + "\n"},
      {"entry written with bare commas",
       "DEVICE=office,\"A\",Unknown,IP-ADDRESS=127.0.0.1\n" + office2,
       {"office"},
       "\n" + office2},
      {"last line without a line end", office2 + "DEVICE=office , \"A\" , Unknown , NODENAME=n", {"office"}, office2},
  };
  for (const auto &c : cases) {
    SetUp();
    write_file(kRegistry, c.before);
    std::vector<std::string> args = {"-r"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    const Result r = run_tool(args);
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(read_file(kRegistry), c.after) << c.what;
    TearDown();
  }
}

TEST_F(Tool, RemoveWithoutNamesChangesNothing) {
  const std::string content = "x\nx\n";
  write_file(kRegistry, content);
  EXPECT_EQ(run_tool({"-r"}).out, "");
  EXPECT_EQ(read_file(kRegistry), content);
}

// ---------------------------------------------------------------- log line

TEST_F(Tool, LogLineOnAndOff) {
  const std::string office = ip_line("office", "A", "Unknown", "127.0.0.1");
  // Entries that hold "log=" stay whole when the log line goes.
  const std::string logmodel = ip_line("lab", "log=/tmp/x", "Unknown", "127.0.0.2");
  const std::string lognode = node_line("lab2", "A", "Unknown", "log=x");
  write_file(kRegistry, office + logmodel + lognode);
  run_tool({"-LI"});
  const Result r = run_tool({"-LI"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(kRegistry), kLogLine + office + logmodel + lognode);
  EXPECT_EQ(run_tool({"-LO"}).status, 0);
  EXPECT_EQ(read_file(kRegistry), "\n" + office + logmodel + lognode);
  run_tool({"-LO"});
  EXPECT_EQ(read_file(kRegistry), "\n" + office + logmodel + lognode);
}

// ------------------------------------------------------- saved configurations

TEST_F(Tool, SaveAndRestore) {
  const std::string first = ip_line("a", "A", "Unknown", "127.0.0.1");
  const std::string second = ip_line("b", "B", "Unknown", "127.0.0.2");
  write_file(kRegistry, first);
  for (const std::string label : {"lab", "", "x y", ".."}) {
    const std::string saved = kBin + label + ".zusaneconfig5";
    write_file(kRegistry, first);
    EXPECT_EQ(run_tool({"-s:" + label}).out, "") << label;
    EXPECT_EQ(read_file(saved), first) << label;
    write_file(kRegistry, second);
    const Result r = run_tool({"-l:" + label});
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.status, 0) << label;
    EXPECT_EQ(read_file(kRegistry), first) << label;
  }
  EXPECT_TRUE(exists(kBin + ".zusaneconfig5"));
}

TEST_F(Tool, SaveAndRestoreRefusals) {
  const std::string content = ip_line("a", "A", "Unknown", "127.0.0.1");
  write_file(kRegistry, content);
  sh("mkdir -p " + kBin + "sub");
  struct Case {
    std::string arg;
    std::string made;  // file that must not appear
    std::string file;  // the file the message names; "" when the label is refused
  };
  const std::vector<Case> cases = {
      {"-s:sub/x", kBin + "sub/x.zusaneconfig5", ""},
      {"-s:../x", kBin + "../x.zusaneconfig5", ""},
      {"-s:" + std::string(480, 'l'), kBin + std::string(480, 'l') + ".zusaneconfig5", ""},
      {"-l:never", "", "never.zusaneconfig5"},
      {"-l:sub/x", "", ""},
      {"-l:", "", "bin/.zusaneconfig5"},
  };
  for (const auto &c : cases) {
    const Result r = run_tool({c.arg});
    EXPECT_EQ(r.out, "Invalid parameter\n") << c.arg;
    EXPECT_EQ(r.status, 1) << c.arg;
    if (c.file.empty())
      EXPECT_EQ(r.err, "") << c.arg;
    else
      EXPECT_TRUE(one_message(r, c.file, "No such file or directory")) << c.arg;
    if (!c.made.empty()) {
      EXPECT_FALSE(exists(c.made)) << c.arg;
    }
    EXPECT_EQ(read_file(kRegistry), content) << c.arg;
  }
  // Without a registry file there is nothing to save.
  unlink(kRegistry.c_str());
  const Result r = run_tool({"-s:none"});
  EXPECT_EQ(r.out, "Invalid parameter\n");
  EXPECT_TRUE(one_message(r, "bin/zusanenetdevice.cfg", "No such file or directory"));
  EXPECT_FALSE(exists(kBin + "none.zusaneconfig5"));
}

TEST_F(Tool, RestoreKeepsEveryByte) {
  std::string content("DEVICE=a , \"A\" , Unknown , IP-ADDRESS=127.0.0.1 \n\n\nsame\nsame\nbin\0ary\nno end", 73);
  write_file(kBin + "raw.zusaneconfig5", content);
  EXPECT_EQ(run_tool({"-l:raw"}).out, "");
  EXPECT_EQ(read_file(kRegistry), content);
}

// ----------------------------------- failures: told, and the file unchanged

namespace {

// What the registry file's name holds: nothing, a link, a folder or a file
// with its mode and bytes.
std::string registry_state() {
  struct stat st;
  if (lstat(kRegistry.c_str(), &st) != 0) return "missing";
  if (S_ISLNK(st.st_mode)) {
    char target[256] = {};
    return "link " + std::string(target, static_cast<std::size_t>(readlink(kRegistry.c_str(), target, 255)));
  }
  if (S_ISDIR(st.st_mode)) return "folder";
  return "file " + std::to_string(st.st_mode & 07777) + " " + read_file(kRegistry);
}

}  // namespace

// Each way the registry file can't be read or written, with each command
// that reads or rewrites it: status 1, one line on standard error naming the
// file and the reason, and the registry file exactly as it was.
TEST_F(Tool, FailuresAreToldAndLeaveTheRegistryFileAsItWas) {
  // Just below one 4 KiB block, so that any new content needs a block of
  // its own: on the full disk below no rewrite can succeed, and a writer that
  // truncated the file first would lose it.
  std::string content;
  for (int i = 0; i < 20; ++i)
    content += ip_line("s" + std::to_string(i), "M", "Unknown", "127.0.0." + std::to_string(i));
  content += "#" + std::string(4080 - content.size() - 2, 'x') + "\n";
  ASSERT_EQ(content.size(), 4080u);

  const std::vector<std::string> add = {"-a", "name=new", "model=M", "ip=127.1.1.1"}, remove = {"-r", "s3"},
                                 log_on = {"-LI"}, log_off = {"-LO"}, restore = {"-l:saved"}, save = {"-s:copy"},
                                 ping = {"-p"};
  struct Case {
    const char *what;
    std::function<void()> make;  // the registry file holds `content` before
    std::vector<std::string> prefix;
    std::vector<std::vector<std::string>> commands;
    std::string names;   // text of the path the message names
    std::string reason;  // strerror text
  };
  const std::string bin = kBin.substr(0, kBin.size() - 1);
  const std::vector<Case> cases = {
      {"unreadable registry, not root",
       [&] {
         chmod(kRegistry.c_str(), 0);
         chmod(bin.c_str(), 0777);
       },
       as_nobody(),
       {add, remove, log_on, log_off, save, ping},
       "bin/zusanenetdevice.cfg",
       "Permission denied"},
      {"unreadable saved configuration, not root",
       [&] {
         chmod((kBin + "saved.zusaneconfig5").c_str(), 0);
         chmod(bin.c_str(), 0777);
       },
       as_nobody(),
       {restore},
       "bin/saved.zusaneconfig5",
       "Permission denied"},
      {"full disk",
       [&] {
         sh("mount -t tmpfs -o size=12k tmpfs " + bin);
         write_file(kRegistry, content);
         write_file(kBin + "saved.zusaneconfig5", content + content);
         sh("dd if=/dev/zero of=" + kBin + "filler bs=1k count=64 2>/dev/null; true");
       },
       {},
       {add, remove, log_on, log_off, restore, save},
       "bin/",
       "No space left on device"},
      {"read-only folder",
       [&] { sh("mount --bind " + bin + " " + bin + " && mount -o remount,ro,bind " + bin); },
       {},
       {add, remove, log_on, log_off, restore, save},
       "bin/",
       "Read-only file system"},
      {"missing folder",
       [&] { remove_tree(bin); },
       {},
       {add, remove, log_on, log_off, restore, save},
       "bin/",
       "No such file or directory"},
      {"link loop",
       [&] {
         unlink(kRegistry.c_str());
         EXPECT_EQ(symlink("loop.cfg", kRegistry.c_str()), 0);
         EXPECT_EQ(symlink("zusanenetdevice.cfg", (kBin + "loop.cfg").c_str()), 0);
       },
       {},
       {add, remove, log_on, log_off, restore, save, ping},
       "bin/zusanenetdevice.cfg",
       "Too many levels of symbolic links"},
      {"registry is a folder",
       [&] {
         unlink(kRegistry.c_str());
         sh("mkdir " + kRegistry);
       },
       {},
       {add, remove, log_on, log_off, restore, save, ping},
       "bin/zusanenetdevice.cfg",
       "Is a directory"},
      // The sandbox's own /tmp made small and filled (a new mount over it
      // would hide the project folder when that lies under /tmp), with a
      // registry file larger than a stream's buffer, so that its copy into
      // the temporary file fails as it writes.  (Saving and restoring copy
      // beside the target, without a temporary file.)
      {"full /tmp",
       [&] {
         write_file(kRegistry, content + content + content);
         sh("mount -o remount,size=64k /tmp && dd if=/dev/zero of=/tmp/filler bs=1k count=128 2>/dev/null; true");
       },
       {},
       {add, remove, log_on, log_off},
       "/tmp/zusane_tempfile5_",
       "No space left on device"},
      // The same with a registry file that fits in the buffer: the failure
      // shows when the temporary file is flushed.
      {"full /tmp, small registry file",
       [&] {
         sh("mount -o remount,size=64k /tmp && dd if=/dev/zero of=/tmp/filler bs=1k count=128 2>/dev/null; true");
       },
       {},
       {add, remove, log_on, log_off},
       "/tmp/zusane_tempfile5_",
       "No space left on device"},
  };
  for (const auto &c : cases) {
    for (const auto &args : c.commands) {
      SetUp();
      write_file(kRegistry, content);
      write_file(kBin + "saved.zusaneconfig5", ip_line("saved", "M", "Unknown", "127.0.0.99"));
      c.make();
      const std::string before = registry_state();
      const Result r = run_tool(args, {}, c.prefix);
      const std::string shown = std::string(c.what) + ", " + args[0];
      EXPECT_EQ(r.status, 1) << shown;
      EXPECT_TRUE(one_message(r, c.names, c.reason)) << shown;
      const bool invalid_parameter = args[0] == "-l:saved" || args[0] == "-s:copy";
      EXPECT_EQ(r.out, invalid_parameter ? "Invalid parameter\n" : "") << shown;
      EXPECT_EQ(registry_state(), before) << shown;
      EXPECT_FALSE(exists(kBin + "copy.zusaneconfig5")) << shown;
      TearDown();
      sh("umount " + bin + " 2>/dev/null; rm -f /tmp/filler; true");
    }
  }
}

TEST_F(Tool, NoTemporaryFileMeansNoChange) {
  const std::string content = ip_line("office", "A", "Unknown", "127.0.0.1") + kLogLine;
  write_file(kRegistry, content);
  // Make the sandbox's own /tmp read-only in place (a new mount over it
  // would hide the project folder when that lies under /tmp).
  ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  for (const auto &args :
       std::vector<std::vector<std::string>>{{"-a", "name=new", "ip=127.1.1.1"}, {"-r", "office"}, {"-LI"}, {"-LO"}}) {
    const Result r = run_tool(args);
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_TRUE(one_message(r, "/tmp/zusane_tempfile5_XXXXXX", "Read-only file system")) << args[0];
    EXPECT_EQ(read_file(kRegistry), content) << args[0];
  }
  mount(nullptr, "/tmp", nullptr, MS_REMOUNT, nullptr);
}

// ------------------------------------------------- two administrators at once

TEST_F(Tool, ConcurrentWritersKeepEveryEntry) {
  // Twenty entries to remove while two other runs add twenty each.
  std::string before;
  for (int i = 0; i < 20; ++i)
    before += ip_line("old" + std::to_string(i), "M", "Unknown", "127.0.2." + std::to_string(i));
  write_file(kRegistry, before);
  const std::string tool = tool_command();
  sh("(for i in $(seq 1 20); do " + tool + " -a name=a$i model=M ip=127.0.0.$i || echo fail; done) >" + kScratch +
     "a.log 2>&1 & "
     "(for i in $(seq 1 20); do " +
     tool + " -a name=b$i model=M ip=127.0.1.$i || echo fail; done) >" + kScratch +
     "b.log 2>&1 & "
     "(for i in $(seq 0 19); do " +
     tool + " -r old$i || echo fail; done) >" + kScratch + "r.log 2>&1 & wait");
  EXPECT_EQ(read_file(kScratch + "a.log") + read_file(kScratch + "b.log") + read_file(kScratch + "r.log"), "");
  std::set<std::string> names;
  const std::string after = read_file(kRegistry);
  std::string::size_type at = 0;
  int lines = 0;
  while ((at = after.find("DEVICE=", at)) != std::string::npos) {
    at += 7;
    names.insert(after.substr(at, after.find(' ', at) - at));
    ++lines;
  }
  std::set<std::string> want;
  for (int i = 1; i <= 20; ++i) want.insert({"a" + std::to_string(i), "b" + std::to_string(i)});
  EXPECT_EQ(lines, 40) << after;
  EXPECT_EQ(names, want) << after;
}

TEST_F(Tool, RewritesWaitForTheLockBesideTheRegistryFile) {
  write_file(kRegistry, kLogLine);
  const int fd = open((kBin + "zusanenetdevice.cfg.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  // The run starts while the lock is held and finishes once it is free.
  // (A hang would end with timeout's status 124.)
  std::thread run([] { EXPECT_EQ(run_tool({"-a", "name=late", "ip=127.0.0.5"}, {}, {"timeout", "20"}).status, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(read_file(kRegistry), kLogLine);
  close(fd);
  run.join();
  EXPECT_EQ(read_file(kRegistry), ip_line("late", "", "Unknown", "127.0.0.5") + kLogLine);
}

TEST_F(Tool, SymlinkedRegistryFileStaysALink) {
  // The tool's name is a link (through a relative link) to the real file.
  sh("mkdir -p /etc/opt/kelmora/shared");
  write_file("/etc/opt/kelmora/shared/net.cfg", ip_line("old", "A", "Unknown", "127.0.0.1"), 0640);
  ASSERT_EQ(symlink("/etc/opt/kelmora/shared/net.cfg", "/etc/opt/kelmora/shared/link.cfg"), 0);
  ASSERT_EQ(symlink("../../../shared/link.cfg", kRegistry.c_str()), 0);
  run_tool({"-a", "name=new", "model=B", "ip=127.0.0.2"});
  run_tool({"-LI"});
  struct stat st;
  ASSERT_EQ(lstat(kRegistry.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat("/etc/opt/kelmora/shared/link.cfg", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat("/etc/opt/kelmora/shared/net.cfg", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // permissions kept
  EXPECT_EQ(read_file("/etc/opt/kelmora/shared/net.cfg"),
            kLogLine + ip_line("new", "B", "Unknown", "127.0.0.2") + ip_line("old", "A", "Unknown", "127.0.0.1"));
  EXPECT_TRUE(list_dir("/etc/opt/kelmora/shared").size() == 2);
}

TEST_F(Tool, NewRegistryFileIsReadableByAll) {
  run_tool({"-a", "name=new", "ip=127.0.0.2"});
  struct stat st;
  ASSERT_EQ(stat(kRegistry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// -------------------------------------------- network configuration programs

class NetConfig : public Tool {
 protected:
  // A stand-in that records its arguments, one per line after their count,
  // and ends with `status`.
  static void stand_in(const std::string &which, int status) {
    write_file(kNetConfigDir + which,
               "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > " + kScratch + which +
                   ".args\nexit " + std::to_string(status) + "\n",
               0755);
  }
  static std::string recorded(const std::string &which) { return read_file(kScratch + which + ".args"); }
};

TEST_F(NetConfig, StartedWithOneArgumentAsItIs) {
  stand_in("zuscan_gnetconfig", 0);
  stand_in("zuscan_cnetconfig", 0);
  const std::string word = "a b; touch /tmp/pwned $(touch /tmp/pwned2) `touch /tmp/pwned3` | & > '\"*";
  const Result r = run_tool({"-a", word, "ignored"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(recorded("zuscan_gnetconfig"), "1\n" + word + "\n");
  EXPECT_EQ(recorded("zuscan_cnetconfig"), "");  // not needed
  EXPECT_FALSE(exists("/tmp/pwned") || exists("/tmp/pwned2") || exists("/tmp/pwned3"));
  EXPECT_FALSE(exists(kRegistry));
}

TEST_F(NetConfig, StartedWithoutArgument) {
  stand_in("zuscan_gnetconfig", 0);
  run_tool({"-a"});
  EXPECT_EQ(recorded("zuscan_gnetconfig"), "0\n");
}

TEST_F(NetConfig, ArgumentCutTo511Characters) {
  stand_in("zuscan_gnetconfig", 0);
  run_tool({"-a", std::string(600, 'w')});
  EXPECT_EQ(recorded("zuscan_gnetconfig"), "1\n" + std::string(511, 'w') + "\n");
}

TEST_F(NetConfig, FallbackOnFailureOrAbsence) {
  struct Case {
    const char *what;
    int first;  // -1: absent
    int second;
    bool second_runs;
  };
  const std::vector<Case> cases = {
      {"first fails", 1, 0, true},
      {"first fails with 2", 2, 5, true},
      {"first succeeds", 0, 0, false},
      {"first absent", -1, 3, true},
  };
  for (const auto &c : cases) {
    SetUp();
    if (c.first >= 0) stand_in("zuscan_gnetconfig", c.first);
    stand_in("zuscan_cnetconfig", c.second);
    const Result r = run_tool({"-a", "x y"});
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    if (c.first >= 0) {
      EXPECT_EQ(recorded("zuscan_gnetconfig"), "1\nx y\n") << c.what;
    }
    EXPECT_EQ(recorded("zuscan_cnetconfig"), c.second_runs ? "1\nx y\n" : "") << c.what;
  }
}

TEST_F(NetConfig, NeitherProgramIsSilent) {
  const Result r = run_tool({"-a", "x"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// ------------------------------------------------------- diagnosis and ping

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0, end;
  while ((end = text.find('\n', start)) != std::string::npos) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Positions of the tool's own lines in the output, in order; -1 when missing.
std::vector<int> find_in_order(const std::vector<std::string> &lines, const std::vector<std::string> &wanted) {
  std::vector<int> at;
  std::size_t i = 0;
  for (const auto &w : wanted) {
    while (i < lines.size() && lines[i] != w) ++i;
    at.push_back(i < lines.size() ? static_cast<int>(i) : -1);
    if (i < lines.size()) ++i;
  }
  return at;
}

const std::string kSep = "-----------------------------";

TEST_F(Tool, DiagnosisRunsTheFixedCommandsInOrder) {
  // cat, ls and ping are found; sane-find-scanner and scanimage are not.
  sh("mkdir -p " + kScratch + "bin && ln -sf /bin/cat /bin/ls /bin/ping " + kScratch + "bin/");
  const Result r = run_tool({"-d"}, {"PATH=" + kScratch + "bin"});
  const auto lines = lines_of(r.out);
  const std::vector<std::string> wanted = {kSep,  "cat /etc/fstab",
                                           kSep,  "sane-find-scanner",
                                           kSep,  "ls -R -all /proc/bus/usb",
                                           kSep,  "cat /proc/bus/usb/devices",
                                           kSep,  "scanimage -L",
                                           kSep,  kSep,
                                           "ping"};
  for (int pos : find_in_order(lines, wanted)) EXPECT_GE(pos, 0) << r.out;
  EXPECT_EQ(lines.back(), "ping");  // no registered scanner: nothing after it
  EXPECT_EQ(r.out.find("Devices on network"), std::string::npos);
  EXPECT_NE(r.err.find("sane-find-scanner: not found"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("scanimage: not found"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 0);
}

TEST_F(Tool, DetailedDiagnosisShowsCatalogueAndScanners) {
  catalogue("a.ini", "[Support Model]\n0x00AA:0x0123, 105, 2, \"ABC-100\", 3, 4, x, y, z\n0x0456,,,Bare,q,\n");
  write_file(kRegistry, node_line("short", "ABC-100", "0xaa:0x123", "ZUN_0001") +
                            ip_line("exactly18charsname", "M", "Unknown", "127.0.0.7") +
                            ip_line("name19characterslon", "M", "Unknown", "127.0.0.8") +
                            "DEVICE=noaddr , \"M\" , Unknown , NODENAME= \n");
  const Result r = run_tool({"-D3"}, {"PATH=/nonexistent"});
  const auto lines = lines_of(r.out);
  const std::vector<std::string> wanted = {
      kSep,
      kSep,
      kSep,
      kSep,
      kSep,
      kSep,
      "MODEL:\"ABC-100\",ID:0xaa:0x123,TYPE:5,2,RE:0x3,WE:0x4 CM:x,y,z",
      "MODEL:Bare,ID:0x1d7c:0x456,TYPE:0,0,RE:0xffffffff,WE:0xffffffff CM:,,",
      kSep,
      "",
      "Devices on network",
      "  0 short               \"ABC-100\"           N:ZUN_0001",
      "  1 exactly18charsname  \"M\"                 I:127.0.0.7",
      "  2 name19characterslon \"M\"                 I:127.0.0.8",
      "  3 noaddr              \"M\"                 ",
      "ping",
      "test noaddr",
      "test name19characterslon",
  };
  const auto at = find_in_order(lines, wanted);
  for (std::size_t i = 0; i < at.size(); ++i) EXPECT_GE(at[i], 0) << wanted[i] << "\n" << r.out;
  // The catalogue lines follow the sixth separator directly.
  EXPECT_EQ(at[6], at[5] + 1);
  EXPECT_EQ(at[8], at[7] + 1);
  EXPECT_EQ(at[17], at[16] + 1);  // no address: only its "test" line
}

// The catalogue's numbers as the detailed diagnosis lists them: read as
// "0x%x:0x%x", "0x%x" and "%d" read them, up to the first character that is
// not part of the number; a field without a number, or with one its value
// can't hold (more than 32 bits, a negative id), keeps the default (ids) or
// gives 0 (TYPE) and -1 (RE, WE).
TEST_F(Tool, CatalogueNumbersOutOfRangeAreNoNumbers) {
  struct Row {
    const char *line;
    const char *listed;
  };
  const Row rows[] = {
      {"0x00AA:0x0123,105,2,A,3,4", "MODEL:A,ID:0xaa:0x123,TYPE:5,2,RE:0x3,WE:0x4 CM:,,"},
      {"0x12z,7x,+8,B,-1,2147483647", "MODEL:B,ID:0x1d7c:0x12,TYPE:7,8,RE:0xffffffff,WE:0x7fffffff CM:,,"},
      {"0xffffffff:0x0,-2147483648,0,C,0,0", "MODEL:C,ID:0xffffffff:0x0,TYPE:-48,0,RE:0x0,WE:0x0 CM:,,"},
      {"0x100000000,2147483648,-2147483649,D,99999999999,x",
       "MODEL:D,ID:0x1d7c:0xffff,TYPE:0,0,RE:0xffffffff,WE:0xffffffff CM:,,"},
      {"0x123456789:0x1,1,1,E,1,1", "MODEL:E,ID:0x1d7c:0xffff,TYPE:1,1,RE:0x1,WE:0x1 CM:,,"},
      {"0x1:0x123456789,1,1,F,1,1", "MODEL:F,ID:0x1:0xffff,TYPE:1,1,RE:0x1,WE:0x1 CM:,,"},
      {"0x-1,1,1,G,1,1", "MODEL:G,ID:0x1d7c:0xffff,TYPE:1,1,RE:0x1,WE:0x1 CM:,,"},
      {"0x+1f:0x0x2,1,1,I,1,1", "MODEL:I,ID:0x1f:0x2,TYPE:1,1,RE:0x1,WE:0x1 CM:,,"},
      {"1234,,,H,,", "MODEL:H,ID:0x1d7c:0xffff,TYPE:0,0,RE:0xffffffff,WE:0xffffffff CM:,,"},
  };
  std::string content = "[Support Model]\n";
  for (const Row &r : rows) content += std::string(r.line) + "\n";
  catalogue("a.ini", content);
  const Result r = run_tool({"-D3"}, {"PATH=/nonexistent"});
  const auto lines = lines_of(r.out);
  std::vector<std::string> listed;
  for (const auto &line : lines)
    if (line.rfind("MODEL:", 0) == 0) listed.push_back(line);
  ASSERT_EQ(listed.size(), std::size(rows)) << r.out;
  for (std::size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(listed[i], rows[i].listed) << rows[i].line;
}

TEST_F(Tool, PingGoesLastToFirstAndKeepsAddressesAsAddresses) {
  // Two entries: the older one on loopback, the newer one a node name that
  // would be an option of ping if it were not kept as an address.
  run_tool({"-a", "name=loop", "ip=127.0.0.1"});
  run_tool({"-a", "name=dash", "nodename=-V"});
  const Result r = run_tool({"-p"});
  const auto lines = lines_of(r.out);
  const auto at = find_in_order(lines, {"test loop", "ping 127.0.0.1 -w 10", "", "test dash", "ping -V -w 10", ""});
  for (int pos : at) EXPECT_GE(pos, 0) << r.out;
  EXPECT_EQ(at[1], at[0] + 1);
  EXPECT_EQ(at[2], at[1] + 1);
  EXPECT_NE(r.out.find("127.0.0.1 ping statistics"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 0% packet loss"), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find("iputils"), std::string::npos) << "-V reached ping as an option";
  EXPECT_NE(r.err.find("-V"), std::string::npos) << r.err;  // ping's complaint about the name
}

// Standard output on a full disk: what the tool printed is lost, and the
// run says so and fails, also when the lost text went out at a flush in
// the middle of the run (-p flushes before each ping, and then has nothing
// left to print).
TEST_F(Tool, LostStandardOutputIsAFailure) {
  run_tool({"-a", "name=dash", "nodename=-V"});  // ping gives up on it at once
  for (const std::string args : {"", "-p", "-i"}) {
    const int rc = std::system((tool_command() + " " + args + " >/dev/full 2>" + kScratch + "err").c_str());
    const std::string err = read_file(kScratch + "err");
    if (args == "-i") {  // prints nothing: nothing lost
      EXPECT_EQ(rc, 0) << err;
      EXPECT_EQ(err, "");
      continue;
    }
    ASSERT_TRUE(WIFEXITED(rc)) << args;
    EXPECT_EQ(WEXITSTATUS(rc), 1) << args << ": " << err;
    EXPECT_NE(err.find("kelmorascan1config: cannot write standard output: No space left on device\n"),
              std::string::npos)
        << args << ": " << err;
  }
}

// The developer's catalogue scrambler ends with status 0 only when its
// whole output was written: a full disk, for a file or for its standard
// output, is told and fails.
TEST_F(Tool, ScramblerFailsWhenItsOutputIsLost) {
  write_file(kScratch + "plain.ini", "[Support Model]\n\n0x1234,1,0,\"ABC\",0,0\n");
  struct Case {
    std::string output;  // scramble_tool's second argument
    std::string redirect;
    int status;
    std::string told;
  };
  const Case cases[] = {
      {kScratch + "coded.ini", "", 0, ""},
      {"-", " >" + kScratch + "coded.ini", 0, ""},
      {"/dev/full", "", 1, "/dev/full: No space left on device\n"},
      {"-", " >/dev/full", 1, "standard output: No space left on device\n"},
      {kScratch, "", 1, ": Is a directory\n"},
  };
  for (const Case &c : cases) {
    unlink((kScratch + "coded.ini").c_str());
    const int rc = std::system(
        (scrambler_command() + " " + kScratch + "plain.ini '" + c.output + "'" + c.redirect + " 2>" + kScratch + "err")
            .c_str());
    const std::string err = read_file(kScratch + "err");
    ASSERT_TRUE(WIFEXITED(rc)) << c.output << c.redirect;
    EXPECT_EQ(WEXITSTATUS(rc), c.status) << c.output << c.redirect << ": " << err;
    if (c.status == 0) {
      EXPECT_EQ(err, "");
      const std::string coded = read_file(kScratch + "coded.ini");
      EXPECT_EQ(std::count(coded.begin(), coded.end(), '\n'), 3) << coded;
    } else {
      EXPECT_TRUE(err.size() >= c.told.size() && err.compare(err.size() - c.told.size(), c.told.size(), c.told) == 0)
          << c.output << c.redirect << ": " << err;
    }
  }
}

TEST_F(Tool, PingWithoutRegistryPrintsNothing) {
  const Result r = run_tool({"-p"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
}

// ----------------------------------------------------------------- linking

TEST_F(Tool, NeedsOnlyTheCLibrary) {
  if (std::string(SANITIZE_BUILD) != "") GTEST_SKIP() << "sanitizer runtimes are linked in this build";
#ifdef TOOL_LAUNCHER
  // The build machine's ldd cannot load a foreign program; its dynamic
  // section lists the same direct needs.
  sh("readelf -d " TOOL_PATH " | grep '(NEEDED)' > " + kScratch + "ldd.txt");
#else
  sh("ldd " TOOL_PATH " > " + kScratch + "ldd.txt");
#endif
  for (const auto &line : lines_of(read_file(kScratch + "ldd.txt"))) {
    const bool allowed = line.find("linux-vdso") != std::string::npos || line.find("libc.so.6") != std::string::npos ||
                         line.find("ld-linux") != std::string::npos;
    EXPECT_TRUE(allowed) << line;
  }
}

}  // namespace
