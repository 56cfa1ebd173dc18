// One registry-file format for both deliverables: lines made by the tool's
// writer and lines written by hand, each read from a file by the tool's
// reader and by the backend's reader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backend/discovery/enumdev.h"
#include "backend/discovery/modelenum.h"
#include "netconfig/registry.h"
#include "netconfig/registryline.h"
#include "support/files.h"

namespace {

struct Written {
  std::string name, quoted_model, model_id, ip, node;
};
struct ToolEntry {
  std::string name, model, model_id, ip, node;
  bool operator==(const ToolEntry &) const = default;
};
struct BackendRecord {
  std::string name, model, location;
  bool operator==(const BackendRecord &) const = default;
};
void PrintTo(const ToolEntry &e, std::ostream *os) {
  *os << "{" << e.name << "|" << e.model << "|" << e.model_id << "|" << e.ip << "|" << e.node << "}";
}
void PrintTo(const BackendRecord &r, std::ostream *os) {
  *os << "{" << r.name << "|" << r.model << "|" << r.location << "}";
}

struct Row {
  const char *what;
  Written write;     // given to the writer when `line` is empty
  std::string line;  // a line written by hand, or the writer's exact line
  bool refused;      // the writer refuses the values
  std::vector<ToolEntry> tool;
  // With a catalogue that names the model; a model marked with '*' is
  // admitted by the catalogue's wildcard entry with the setting Other at 1
  // (catalogue names have at most 31 characters).
  std::vector<BackendRecord> backend;
};

const std::string n63(63, 'n'), m61(61, 'm'), a31 = "node." + std::string(26, 'a'), a40(40, 'a');

const std::vector<Row> kRows = {
    // The writer's lines.
    {"ip form",
     {"office", "\"ABC-100\"", "Unknown", "127.0.0.20", ""},
     "DEVICE=office , \"ABC-100\" , Unknown , IP-ADDRESS=127.0.0.20 \n",
     false,
     {{"office", "\"ABC-100\"", "Unknown", "127.0.0.20", ""}},
     {{"office", "ABC-100", "127.0.0.20"}}},
    {"node form",
     {"lab", "\"ABC-100\"", "0x3a5c:0x101", "", "ZUN_001122"},
     "DEVICE=lab , \"ABC-100\" , 0x3a5c:0x101 , NODENAME=ZUN_001122 \n",
     false,
     {{"lab", "\"ABC-100\"", "0x3a5c:0x101", "", "ZUN_001122"}},
     {{"lab", "ABC-100", "ZUN_001122"}}},
    {"both addresses: the node form",
     {"n", "\"M\"", "Unknown", "127.0.0.1", "ZUN_1"},
     "",
     false,
     {{"n", "\"M\"", "Unknown", "", "ZUN_1"}},
     {{"n", "M", "ZUN_1"}}},
    {"model standing in for the name",
     {"\"ABC-100\"", "\"ABC-100\"", "Unknown", "", "lab.example"},
     "",
     false,
     {{"\"ABC-100\"", "\"ABC-100\"", "Unknown", "", "lab.example"}},
     {{"ABC-100", "ABC-100", "lab.example"}}},
    {"longest values",
     {n63, "\"" + m61 + "\"", "0xffff:0xffff", "", a31},
     "",
     false,
     {{n63, "\"" + m61 + "\"", "0xffff:0xffff", "", a31}},
     {{n63, "*" + m61, a31}}},
    {"model holding log=",
     {"l", "\"log=x\"", "Unknown", "127.0.0.2", ""},
     "",
     false,
     {{"l", "\"log=x\"", "Unknown", "127.0.0.2", ""}},
     {{"l", "log=x", "127.0.0.2"}}},
    // Values the writer refuses: a reader would give back something else.
    {"name of 64 characters", {n63 + "n", "\"M\"", "Unknown", "127.0.0.1", ""}, "", true, {}, {}},
    {"address of 32 characters", {"n", "\"M\"", "Unknown", "", a31 + "a"}, "", true, {}, {}},
    {"model with a space", {"n", "\"AB C\"", "Unknown", "127.0.0.1", ""}, "", true, {}, {}},
    {"model with a comma", {"n", "\"AB,C\"", "Unknown", "127.0.0.1", ""}, "", true, {}, {}},
    {"model holding the other form's key", {"n", "\"IP-ADDRESS=127.0.0.6\"", "Unknown", "", "lab"}, "", true, {}, {}},
    // Lines written by hand.
    {"bare commas",
     {},
     "DEVICE=lab,\"ABC-100\",0x3a5c:0x101,NODENAME=scanner.lab\n",
     false,
     {{"lab", "\"ABC-100\"", "0x3a5c:0x101", "", "scanner.lab"}},
     {{"lab", "ABC-100", "scanner.lab"}}},
    {"model with a space",
     {},
     "DEVICE=a , \"ABC 100\" , Unknown , IP-ADDRESS=127.0.0.1\n",
     false,
     {{"a", "\"ABC", "", "", ""}},
     {{"a", "ABC", ""}}},
    {"both keys: the IP form's pattern",
     {},
     "DEVICE=both , \"ABC\" , x , NODENAME=node IP-ADDRESS=127.0.0.4\n",
     false,
     {{"both", "\"ABC\"", "x", "", ""}},
     {{"both", "ABC", ""}}},
    {"quoted name and address",
     {},
     "DEVICE=\"q\" , \"ABC\" , x , IP-ADDRESS=\"127.0.0.5\"\n",
     false,
     {{"\"q\"", "\"ABC\"", "x", "\"127.0.0.5\"", ""}},
     {{"q", "ABC", "127.0.0.5"}}},
    {"long address",
     {},
     "DEVICE=n , \"ABC\" , x , NODENAME=" + a40 + "\n",
     false,
     {{"n", "\"ABC\"", "x", "", a40}},
     {{"n", "ABC", a40.substr(0, 31)}}},
    {"log line", {}, kRegistryLogLine, false, {}, {}},
    {"comment", {}, "# DEVICE=c , \"ABC\" , x , IP-ADDRESS=127.0.0.1\n", false, {}, {}},
    {"section", {}, "[DEVICE=c]\n", false, {}, {}},
    {"other key: an empty entry for the tool only",
     {},
     "OTHER=x , \"ABC\" , x , IP-ADDRESS=127.0.0.3\n",
     false,
     {{"", "", "", "", ""}},
     {}},
    {"indented: an empty entry for the tool only",
     {},
     " DEVICE=i , \"ABC\" , x , IP-ADDRESS=127.0.0.2\n",
     false,
     {{"", "", "", "", ""}},
     {}},
};

TEST(RegistryLine, WriterToolReaderAndBackendReaderAgree) {
  const testsupport::TempDir dir;
  const std::string path = dir.file("zusanenetdevice.cfg");
  for (const Row &row : kRows) {
    std::string line = row.line;
    if (!row.write.name.empty()) {
      char out[kRegistryBufferSize];
      const Written &w = row.write;
      const int n = registry_format_device(out, sizeof out, w.name.c_str(), w.quoted_model.c_str(), w.model_id.c_str(),
                                           w.ip.c_str(), w.node.c_str());
      EXPECT_EQ(n < 0, row.refused) << row.what;
      if (n < 0) continue;
      EXPECT_EQ(static_cast<std::size_t>(n), std::strlen(out)) << row.what;
      if (!line.empty()) {
        EXPECT_EQ(out, line) << row.what;
      }
      line = out;
    }
    testsupport::write_file(path, line);

    // The tool's reader.
    tool::net_device *list = nullptr;
    tool::log_setting log{};
    ASSERT_TRUE(tool::read_registry(path.c_str(), &list, &log)) << row.what;
    std::vector<ToolEntry> entries;
    for (const tool::net_device *d = list; d != nullptr; d = d->next)
      entries.push_back({d->name, d->model, d->model_id, d->ip, d->nodename});
    tool::free_registry(list);
    EXPECT_EQ(entries, row.tool) << row.what;

    // The backend's reader, with a catalogue that names the model it reads.
    std::memset(&available_scanner_list, 0, sizeof available_scanner_list);
    support_devices_list *catalogue = init_support_devices_list();
    std::int32_t other = 0;
    for (const BackendRecord &r : row.backend) {
      if (r.model[0] == '*') other = 1;
      catalogue = add_element(catalogue, ("0x0101,1,0,\"" + (other ? "*" : r.model) + "\",0,0").c_str());
    }
    const int added = enum_my_net_scanner_from_ini_at(path.c_str(), catalogue, other);
    delete_support_devices_list(catalogue);
    std::vector<BackendRecord> records;
    for (std::int32_t i = 0; i < get_available_scanner_num(); ++i) {
      const available_scanner *s = select_available_scanner(i);
      EXPECT_EQ(s->type, kScannerTypeNet) << row.what;
      EXPECT_STREQ(s->vendor, "kelmora") << row.what;
      records.push_back({s->name, s->model, s->location});
    }
    EXPECT_EQ(added, static_cast<int>(row.backend.size())) << row.what;
    EXPECT_EQ(records, row.backend) << row.what;

    if (line == kRegistryLogLine) {
      EXPECT_STREQ(log.path, "/tmp/zu_sane.log");
      EXPECT_EQ(log.level, 1);
      EXPECT_EQ(log.mode, 'w');
    }
  }
}

// The tool's reader tells a file that exists but can't be read from a
// missing one (which is an empty list).
TEST(RegistryLine, ToolReaderTellsUnreadableFromMissing) {
  const testsupport::TempDir dir;
  tool::net_device *list = nullptr;
  EXPECT_TRUE(tool::read_registry(dir.file("none.cfg").c_str(), &list, nullptr));
  EXPECT_EQ(list, nullptr);
  errno = 0;
  EXPECT_FALSE(tool::read_registry(dir.path().c_str(), &list, nullptr));  // a folder
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(list, nullptr);
}

// The log line's three values as "log=%s , %d , %c" reads them: each value
// after the first that does not fit keeps what it had; a level that no int
// holds does not fit (it used to come back as some other number).
TEST(RegistryLine, LogLineValues) {
  struct Row {
    const char *line;
    const char *path;
    int level;
    char mode;
  };
  const Row rows[] = {
      {"log=/tmp/zu_sane.log , 1 , w\n", "/tmp/zu_sane.log", 1, 'w'},
      {"log=/l ,-3,a", "/l", -3, 'a'},
      {"log=/l , +7 ,\tq", "/l", 7, 'q'},
      {"log=/l , 12x , w", "/l", 12, '?'},  // the number ends at 'x', which is no comma
      {"log=/l , 2147483647 , w", "/l", 2147483647, 'w'},
      {"log=/l , -2147483648 , w", "/l", -2147483647 - 1, 'w'},
      {"log=/l , 2147483648 , w", "/l", 99, '?'},  // one past int
      {"log=/l , 99999999999999999999 , w", "/l", 99, '?'},
      {"log=/l , -2147483649 , w", "/l", 99, '?'},
      {"log=/l , x , w", "/l", 99, '?'},
      {"log=/l , , w", "/l", 99, '?'},
      {"log=/l 1 , w", "/l", 99, '?'},  // no comma after the path
      {"log=", "", 99, '?'},
  };
  for (const Row &r : rows) {
    char path[kRegistryBufferSize] = "";
    int level = 99;
    char mode = '?';
    registry_read_log(r.line, path, &level, &mode);
    EXPECT_STREQ(path, r.path) << r.line;
    EXPECT_EQ(level, r.level) << r.line;
    EXPECT_EQ(mode, r.mode) << r.line;
  }
}

// The model rules the tool applies before writing.
TEST(RegistryLine, ModelAndNodeNameRules) {
  EXPECT_EQ(registry_model_problem("ABC-100"), nullptr);
  EXPECT_EQ(registry_model_problem(m61.c_str()), nullptr);
  EXPECT_EQ(registry_model_problem(""), nullptr);
  for (const char *bad : {"AB C", "AB,C", "AB\"C", "AB\tC", "AB\x7f", "IP-ADDRESS=1", "xNODENAME=y"})
    EXPECT_NE(registry_model_problem(bad), nullptr) << bad;
  EXPECT_NE(registry_model_problem((m61 + "m").c_str()), nullptr);
  EXPECT_TRUE(registry_node_name_valid(a31.c_str()));
  EXPECT_TRUE(registry_node_name_valid("-V"));
  for (const std::string &bad :
       {a31 + "a", std::string(""), std::string("a b"), std::string("a=b"), std::string("a,b")})
    EXPECT_FALSE(registry_node_name_valid(bad.c_str())) << bad;
}

}  // namespace
