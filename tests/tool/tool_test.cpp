// kelmorascan1config as the administrator meets it: the built program run
// with its command line, its fixed files in scratch folders of the sandbox.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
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

std::string ip_line(const std::string &name, const std::string &model, const std::string &id, const std::string &ip) {
  return "DEVICE=" + name + " , \"" + model + "\" , " + id + " , IP-ADDRESS=" + ip + " \n";
}
std::string node_line(const std::string &name, const std::string &model, const std::string &id,
                      const std::string &node) {
  return "DEVICE=" + name + " , \"" + model + "\" , " + id + " , NODENAME=" + node + " \n";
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
      {}, {"-q"}, {"-h"}, {"-H"}, {"-?"}, {"-dx"}, {"-ax"}, {"-ab"}, {"-"}, {""}, {"x"}, {"-x"}, {"-pq"}, {"-rr"},
      {"-s"}, {"-l"}, {"-L"}, {"-D"}, {"-D4"}, {"-i2"}, {"--"}, {"-S:x"},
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
  const std::string office = ip_line("office", "ABC-100", "Unknown", "192.168.0.20");
  const std::vector<AddCase> cases = {
      {"ip form into no file", "-", {"name=office", "model=ABC-100", "ip=192.168.0.20"}, "", office},
      {"arguments in any order among others", "-", {"ip=192.168.0.20", "junk", "other=1", "model=ABC-100", "name=office"}, "",
       office},
      {"node form, model stands in for the name", "-", {"model=ABC-100", "nodename=ZUN_001122"}, "",
       node_line("\"ABC-100\"", "ABC-100", "Unknown", "ZUN_001122")},
      {"newest entry first", office, {"name=lab", "model=XY", "ip=10.0.0.1"}, "",
       ip_line("lab", "XY", "Unknown", "10.0.0.1") + office},
      {"both addresses: node form", "-", {"name=n", "model=M", "ip=1.2.3.4", "nodename=ZUN_1"}, "",
       node_line("n", "M", "Unknown", "ZUN_1")},
      {"both addresses, bad ip refused", "-", {"name=n", "nodename=ZUN_1", "ip=1.2.3"},
       "Invalid IP address (1.2.3)\n", "-"},
      {"duplicate name refused", office, {"name=office", "model=Other", "ip=10.0.0.9"},
       "\"office\" is already registered.\n", office},
      {"same unnamed entry collapses", node_line("\"M\"", "M", "Unknown", "Z"), {"model=M", "nodename=Z"}, "",
       node_line("\"M\"", "M", "Unknown", "Z")},
      {"name with a space", "-", {"name=my scanner", "ip=1.2.3.4"}, "Invalid name\n", "-"},
      {"name with a dot", office, {"name=a.b", "ip=1.2.3.4"}, "Invalid name\n", office},
      {"name with a quote", "-", {"name=a\"b", "ip=1.2.3.4"}, "Invalid name\n", "-"},
      {"no address", "-", {"name=office", "model=ABC-100"}, "Invalid IP address or NODENAME\n", "-"},
      {"empty address values", "-", {"name=office", "ip=", "nodename="}, "Invalid IP address or NODENAME\n", "-"},
      {"value ends at a tab", "-", {"name=office\tjunk", "model=ABC-100\tx", "ip=192.168.0.20\ty"}, "", office},
      {"model keeps spaces, loses line breaks", "-", {"name=s", "model=AB C\r", "ip=1.2.3.4"}, "",
       ip_line("s", "AB C", "Unknown", "1.2.3.4")},
      // Found by fuzzing: the model standing in for a missing name must not
      // carry its line breaks into the name and forge a second entry.
      {"unnamed model loses line breaks in the name too", "-",
       {"model=X\nDEVICE=evil , \"ABC-100\" , Unknown , IP-ADDRESS=6.6.6.6", "ip=1.2.3.4"}, "",
       ip_line("\"XDEVICE=evil , \"ABC-100\" , Unknown , IP-ADDRESS=6.6.6.6\"",
               "XDEVICE=evil , \"ABC-100\" , Unknown , IP-ADDRESS=6.6.6.6", "Unknown", "1.2.3.4")},
      {"long name cut to 63", "-", {"name=" + std::string(70, 'n'), "ip=1.2.3.4"}, "",
       ip_line(std::string(63, 'n'), "", "Unknown", "1.2.3.4")},
      {"node name beginning with '-'", "-", {"name=d", "nodename=-V"}, "", node_line("d", "", "Unknown", "-V")},
  };
  for (const auto &c : cases) {
    SetUp();
    if (c.before != "-") write_file(kRegistry, c.before);
    std::vector<std::string> args = {"-a"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = run_tool(args);
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    if (c.after == "-")
      EXPECT_FALSE(exists(kRegistry)) << c.what;
    else
      EXPECT_EQ(read_file(kRegistry), c.after) << c.what;
    TearDown();
  }
}

TEST_F(Tool, AddValidatesIpv4Addresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"192.168.0.20", true}, {"001.002.003.004", true}, {"0.0.0.0", true},       {"255.255.255.255", true},
      {"1.2.3", false},       {"256.1.1.1", false},      {"1..2.3", false},       {".1.2.3", false},
      {"1.2.3.", false},      {"1.2.3.4.5", false},      {"a.b.c.d", false},      {"1.2.3.-4", false},
      {"1.2.3.4:80", false},  {"1.2.3.1000", false},     {"1.2.3.0255", true},    {"1.2.3.00256", false},
  };
  for (const auto &[ip, valid] : cases) {
    SetUp();
    const Result r = run_tool({"-a", "name=x", "ip=" + ip});
    if (valid) {
      EXPECT_EQ(r.out, "") << ip;
      EXPECT_EQ(read_file(kRegistry), ip_line("x", "", "Unknown", ip)) << ip;
    } else {
      EXPECT_EQ(r.out, "Invalid IP address (" + ip + ")\n") << ip;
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
      {"ABC-100", "0xaa:0x123"}, {"Unquoted", "Unknown"},   {"SpacedName", "0x1d7c:0x789"},
      {"Spaced Name", "0x1d7c:0x789"}, {"AfterSection", "Unknown"}, {"TxtFile", "Unknown"},
      {"Hidden", "Unknown"},     {"Extra", "0xdef:0xabc"}, {"abc-100", "Unknown"},
  };
  int n = 0;
  std::string expected;
  for (const auto &c : cases) {
    const std::string name = "s" + std::to_string(n++);
    const Result r = run_tool({"-a", "name=" + name, "model=" + c.model, "ip=10.0.0.1"});
    EXPECT_EQ(r.out, "") << c.model;
    expected = ip_line(name, c.model, c.id, "10.0.0.1") + expected;
  }
  EXPECT_EQ(read_file(kRegistry), expected);
}

TEST_F(Tool, CatalogueLinesMayBeScrambled) {
  char scrambled[600];
  ASSERT_EQ(encode_line("0x00AA:0x0321, 105, 2, \"Secret-9\", 3, 4, a, b, c\n", 'K', 'q', scrambled,
                        sizeof scrambled), 0);
  catalogue("s.ini", std::string("[Support Model]\n") + scrambled);
  run_tool({"-a", "name=s", "model=Secret-9", "ip=10.0.0.1"});
  EXPECT_EQ(read_file(kRegistry), ip_line("s", "Secret-9", "0xaa:0x321", "10.0.0.1"));
}

// ------------------------------------------------------------------ remove

TEST_F(Tool, RemoveCommand) {
  const std::string office = ip_line("office", "A", "Unknown", "10.0.0.1");
  const std::string office2 = ip_line("office2", "A", "Unknown", "10.0.0.2");
  const std::string star = ip_line("off.*", "A", "Unknown", "10.0.0.3");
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
  };
  for (const auto &c : cases) {
    SetUp();
    write_file(kRegistry, c.before);
    std::vector<std::string> args = {"-r"};
    args.insert(args.end(), c.names.begin(), c.names.end());
    const Result r = run_tool(args);
    EXPECT_EQ(r.out, "") << c.what;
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
  const std::string office = ip_line("office", "A", "Unknown", "10.0.0.1");
  write_file(kRegistry, office);
  run_tool({"-LI"});
  run_tool({"-LI"});
  EXPECT_EQ(read_file(kRegistry), kLogLine + office);
  run_tool({"-LO"});
  EXPECT_EQ(read_file(kRegistry), "\n" + office);
  run_tool({"-LO"});
  EXPECT_EQ(read_file(kRegistry), "\n" + office);
}

// ------------------------------------------------------- saved configurations

TEST_F(Tool, SaveAndRestore) {
  const std::string first = ip_line("a", "A", "Unknown", "10.0.0.1");
  const std::string second = ip_line("b", "B", "Unknown", "10.0.0.2");
  write_file(kRegistry, first);
  for (const std::string label : {"lab", "", "x y", ".."}) {
    const std::string saved = kBin + label + ".zusaneconfig5";
    write_file(kRegistry, first);
    EXPECT_EQ(run_tool({"-s:" + label}).out, "") << label;
    EXPECT_EQ(read_file(saved), first) << label;
    write_file(kRegistry, second);
    EXPECT_EQ(run_tool({"-l:" + label}).out, "") << label;
    EXPECT_EQ(read_file(kRegistry), first) << label;
  }
  EXPECT_TRUE(exists(kBin + ".zusaneconfig5"));
}

TEST_F(Tool, SaveAndRestoreRefusals) {
  const std::string content = ip_line("a", "A", "Unknown", "10.0.0.1");
  write_file(kRegistry, content);
  sh("mkdir -p " + kBin + "sub");
  struct Case {
    std::string arg;
    std::string made;  // file that must not appear
  };
  const std::vector<Case> cases = {
      {"-s:sub/x", kBin + "sub/x.zusaneconfig5"},
      {"-s:../x", kBin + "../x.zusaneconfig5"},
      {"-s:" + std::string(480, 'l'), kBin + std::string(480, 'l') + ".zusaneconfig5"},
      {"-l:never", ""},
      {"-l:sub/x", ""},
      {"-l:", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(run_tool({c.arg}).out, "Invalid parameter\n") << c.arg;
    if (!c.made.empty()) {
      EXPECT_FALSE(exists(c.made)) << c.arg;
    }
    EXPECT_EQ(read_file(kRegistry), content) << c.arg;
  }
  // Without a registry file there is nothing to save.
  unlink(kRegistry.c_str());
  EXPECT_EQ(run_tool({"-s:none"}).out, "Invalid parameter\n");
  EXPECT_FALSE(exists(kBin + "none.zusaneconfig5"));
}

TEST_F(Tool, RestoreKeepsEveryByte) {
  std::string content("DEVICE=a , \"A\" , Unknown , IP-ADDRESS=10.0.0.1 \n\n\nsame\nsame\nbin\0ary\nno end", 72);
  write_file(kBin + "raw.zusaneconfig5", content);
  EXPECT_EQ(run_tool({"-l:raw"}).out, "");
  EXPECT_EQ(read_file(kRegistry), content);
}

// ------------------------------------------------- safe rewrites of the file

TEST_F(Tool, FullDiskLeavesTheRegistryFileIntact) {
  // Just below one 4 KiB block, so that any longer content needs a second
  // one: a writer that truncated the file first would fail half-way.
  std::string content;
  for (int i = 0; i < 20; ++i) content += ip_line("s" + std::to_string(i), "M", "Unknown", "10.0.0." + std::to_string(i));
  content += "#" + std::string(4080 - content.size() - 2, 'x') + "\n";
  ASSERT_EQ(content.size(), 4080u);
  // A tiny file system over the registry's folder, filled to the last block.
  ASSERT_EQ(mount("tmpfs", kBin.c_str(), "tmpfs", 0, "size=12k"), 0);
  write_file(kRegistry, content);
  write_file(kBin + "saved.zusaneconfig5", content + content);
  sh("dd if=/dev/zero of=" + kBin + "filler bs=1k count=64 2>/dev/null; true");
  const std::vector<std::vector<std::string>> commands = {
      {"-a", "name=new", "model=M", "ip=10.1.1.1"}, {"-r", "s3"}, {"-LI"}, {"-l:saved"},
  };
  for (const auto &args : commands) {
    const Result r = run_tool(args);
    EXPECT_EQ(r.out, args[0] == "-l:saved" ? "Invalid parameter\n" : "") << args[0];
    EXPECT_TRUE(read_file(kRegistry) == content) << args[0] << ": registry file changed";
    TearDown();
  }
  umount(kBin.c_str());
}

TEST_F(Tool, NoTemporaryFileMeansNoChange) {
  const std::string content = ip_line("office", "A", "Unknown", "10.0.0.1") + kLogLine;
  write_file(kRegistry, content);
  // Make the sandbox's own /tmp read-only in place (a new mount over it
  // would hide the project folder when that lies under /tmp).
  ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"-a", "name=new", "ip=10.1.1.1"}, {"-r", "office"}, {"-LI"}, {"-LO"}}) {
    const Result r = run_tool(args);
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(read_file(kRegistry), content) << args[0];
  }
  mount(nullptr, "/tmp", nullptr, MS_REMOUNT, nullptr);
}

TEST_F(Tool, SymlinkedRegistryFileStaysALink) {
  // The tool's name is a link (through a relative link) to the real file.
  sh("mkdir -p /etc/opt/kelmora/shared");
  write_file("/etc/opt/kelmora/shared/net.cfg", ip_line("old", "A", "Unknown", "10.0.0.1"), 0640);
  ASSERT_EQ(symlink("/etc/opt/kelmora/shared/net.cfg", "/etc/opt/kelmora/shared/link.cfg"), 0);
  ASSERT_EQ(symlink("../../../shared/link.cfg", kRegistry.c_str()), 0);
  run_tool({"-a", "name=new", "model=B", "ip=10.0.0.2"});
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
            kLogLine + ip_line("new", "B", "Unknown", "10.0.0.2") + ip_line("old", "A", "Unknown", "10.0.0.1"));
  EXPECT_TRUE(list_dir("/etc/opt/kelmora/shared").size() == 2);
}

TEST_F(Tool, NewRegistryFileIsReadableByAll) {
  run_tool({"-a", "name=new", "ip=10.0.0.2"});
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
  const std::vector<std::string> wanted = {kSep, "cat /etc/fstab", kSep, "sane-find-scanner", kSep,
                                           "ls -R -all /proc/bus/usb", kSep, "cat /proc/bus/usb/devices",
                                           kSep, "scanimage -L", kSep, kSep, "ping"};
  for (int pos : find_in_order(lines, wanted)) EXPECT_GE(pos, 0) << r.out;
  EXPECT_EQ(lines.back(), "ping");                      // no registered scanner: nothing after it
  EXPECT_EQ(r.out.find("Devices on network"), std::string::npos);
  EXPECT_NE(r.err.find("sane-find-scanner: not found"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("scanimage: not found"), std::string::npos) << r.err;
  EXPECT_EQ(r.status, 0);
}

TEST_F(Tool, DetailedDiagnosisShowsCatalogueAndScanners) {
  catalogue("a.ini", "[Support Model]\n0x00AA:0x0123, 105, 2, \"ABC-100\", 3, 4, x, y, z\n0x0456,,,Bare,q,\n");
  write_file(kRegistry, node_line("short", "ABC-100", "0xaa:0x123", "ZUN_0001") +
                            ip_line("exactly18charsname", "M", "Unknown", "10.0.0.7") +
                            ip_line("name19characterslon", "M", "Unknown", "10.0.0.8") +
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
      "  1 exactly18charsname  \"M\"                 I:10.0.0.7",
      "  2 name19characterslon \"M\"                 I:10.0.0.8",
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
    const bool allowed = line.find("linux-vdso") != std::string::npos ||
                         line.find("libc.so.6") != std::string::npos ||
                         line.find("ld-linux") != std::string::npos;
    EXPECT_TRUE(allowed) << line;
  }
}

}  // namespace
