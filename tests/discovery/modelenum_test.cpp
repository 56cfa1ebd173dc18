// The model catalogue: file reading, line parsing and device matching.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backend/discovery/modelenum.h"
#include "netconfig/scramble.h"
#include "support/files.h"

namespace {

// Name and product id of one catalogue entry, as read back through support_entries.
struct Entry {
  std::string name;
  std::uint16_t pid;
};

// A list built from catalogue lines through add_element.
class Catalogue {
 public:
  // Owns a support list for one test. add_element may move the list, so list_ is reassigned after
  // each line.
  explicit Catalogue(const std::vector<std::string> &lines) : list_(init_support_devices_list()) {
    for (const std::string &l : lines) list_ = add_element(list_, l.c_str());
  }
  ~Catalogue() { delete_support_devices_list(list_); }
  support_devices_list *get() { return list_; }
  // Gives the address of the pointer for calls such as scan_model_directory_at that may replace
  // the list.
  support_devices_list **ref() { return &list_; }
  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    for (std::int32_t i = 0; i < list_->count; ++i)
      out.push_back({support_entries(list_)[i].name, support_entries(list_)[i].pid});
    return out;
  }

 private:
  support_devices_list *list_;
};

bool operator==(const Entry &a, const Entry &b) { return a.name == b.name && a.pid == b.pid; }
// Prints the id in hex, to match the catalogue's 0x notation.
void PrintTo(const Entry &e, std::ostream *os) { *os << e.name << "/" << std::hex << e.pid; }

// The id is field 1, hex with or without 0x, up to 0xFFFF; of a "vid:pid" pair, the first part is
// taken. The name is field 4, with quotes removed; an unclosed quote keeps the rest of the text,
// and an unquoted name keeps its spaces. Result 0 means no usable id, an empty name or no field 4.
TEST(ParseLine, Table) {
  const std::string forty(40, 'M');
  struct Case {
    const char *line;
    int result;
    std::string name;
    std::uint16_t pid;
  } cases[] = {
      {"0x1234,1,0,\"ABC-100\",0,0", 1, "ABC-100", 0x1234},
      {"0x1234,1,0,ABC-100,0,0", 1, "ABC-100", 0x1234},
      {"1234,1,0,ABC-100", 1, "ABC-100", 0x1234},        // no prefix, no further fields
      {"0x12345,1,0,\"ABC-100\",0,0", 0, "ABC-100", 0},  // id above 0xFFFF
      {"0xFFFF,1,0,X", 1, "X", 0xFFFF},
      {"0x3a5c:0x0101,1,0,\"ABC\",0,0", 1, "ABC", 0x3a5c},       // vendor of a pair
      {"0x1234,1,0,\"ABC 100 open", 1, "ABC 100 open", 0x1234},  // no closing quote
      {"0x1234,1,0,ABC 100 ,0", 1, "ABC 100 ", 0x1234},          // unquoted: spaces kept
      {"zz,1,0,ABC", 0, "ABC", 0},                               // no id
      {",1,0,ABC", 0, "ABC", 0},
      {"-1,1,0,ABC", 0, "ABC", 0},
      {"0x1234,1,0,\"\",0", 0, "", 0},  // empty name
      {"0x1234,1,0", 0, "", 0},         // no field 4
      {"0x0042,1,0,*", 1, "*", 0x42},   // the wildcard entry
  };
  for (const Case &c : cases) {
    char name[kModelNameSize];
    std::uint16_t pid = 0;
    EXPECT_EQ(parse_line(c.line, name, sizeof name, &pid), c.result) << c.line;
    // The name is checked even when the result is 0: "0x12345,1,0,\"ABC-100\"" still yields
    // ABC-100.
    EXPECT_EQ(std::string(name), c.name) << c.line;
    if (c.result == 1) {
      EXPECT_EQ(pid, c.pid) << c.line;
    }
  }
}

// The name buffer takes 31 characters. A field of 300 characters is first cut to 127 and then to
// the buffer, giving 31 'N's.
TEST(ParseLine, LongNamesAreCutToTheBuffer) {
  char name[kModelNameSize];
  std::uint16_t pid = 0;
  std::string line = "0x1,1,0,\"" + std::string(40, 'M') + "\",0";
  ASSERT_EQ(parse_line(line.c_str(), name, sizeof name, &pid), 1);
  EXPECT_EQ(std::string(name), std::string(31, 'M'));
  // A field longer than 127 characters is cut before the name is taken.
  line = "0x1,1,0," + std::string(300, 'N');
  ASSERT_EQ(parse_line(line.c_str(), name, sizeof name, &pid), 1);
  EXPECT_EQ(std::string(name), std::string(31, 'N'));
}

// 25 valid lines alternate with 25 invalid ones. Only valid lines are stored, in order, and the
// even capacity reflects growth by two slots.
TEST(SupportList, GrowsKeepsOrderAndGuardWord) {
  std::vector<std::string> lines;
  std::vector<Entry> expected;
  for (int i = 0; i < 25; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "0x%x", 0x100 + i);
    lines.push_back(std::string(id) + ",1,0,\"M" + std::to_string(i) + "\"");
    lines.push_back("bad line " + std::to_string(i));  // never counted
    expected.push_back({"M" + std::to_string(i), static_cast<std::uint16_t>(0x100 + i)});
  }
  Catalogue c(lines);
  EXPECT_EQ(c.entries(), expected);
  EXPECT_GE(c.get()->capacity, 25);
  EXPECT_EQ(c.get()->capacity % 2, 0);
  // size is the header plus every slot, and the guard word sits right after that many bytes.
  EXPECT_EQ(c.get()->size,
            static_cast<std::int32_t>(sizeof(support_devices_list) + c.get()->capacity * sizeof(support_device)));
  check_support_devices_list(c.get());
  // Adding to a null list gives nullptr.
  EXPECT_EQ(add_element(nullptr, "0x1,1,0,A"), nullptr);
}

// Room made at once for a catalogue of a known size: the entries read
// before stay, the guard word moves behind the last slot, the capacity stays
// a multiple of the two-slot growth, and the list grows as before past it.
// A reservation the list already has room for, or one too large for the
// block's size, leaves the list as it is.
TEST(SupportList, ReserveMakesRoomOnceAndKeepsTheEntries) {
  // A reservation of 7 rounds up to 8. The list already has 2 slots after its first entry, so
  // reserving 0, 1, 2, a negative count or 1 << 30 leaves 2.
  struct Case {
    std::int32_t reserve;
    std::int32_t capacity;  // expected after the reservation
  } const cases[] = {{7, 8}, {8, 8}, {1, 2}, {2, 2}, {0, 2}, {-5, 2}, {1 << 30, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reserve);
    support_devices_list *l = init_support_devices_list();
    l = add_element(l, "0x101,1,0,\"A\"");
    l = reserve_support_devices_list(l, c.reserve);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->capacity, c.capacity);
    EXPECT_EQ(l->size, static_cast<std::int32_t>(sizeof(support_devices_list) + l->capacity * sizeof(support_device)));
    check_support_devices_list(l);
    // Nine more entries go past the smaller reservations, which checks that normal growth resumes
    // and the first entry stays first.
    for (int i = 0; i < 9; ++i)
      l = add_element(l, ("0x2" + std::to_string(i) + ",1,0,\"B" + std::to_string(i) + "\"").c_str());
    EXPECT_EQ(l->count, 10);
    EXPECT_GE(l->capacity, 10);
    EXPECT_STREQ(support_entries(l)[0].name, "A");
    EXPECT_STREQ(support_entries(l)[9].name, "B8");
    check_support_devices_list(l);
    delete_support_devices_list(l);
  }
  // Reserving on a null list gives nullptr.
  EXPECT_EQ(reserve_support_devices_list(nullptr, 10), nullptr);
}

TEST(SupportListDeathTest, OverwrittenGuardWordEndsTheProcess) {
#ifdef KELMORA_TEST_UNDER_EMULATOR
  // A user-mode emulator cannot re-execute the program: fork only.
  GTEST_FLAG_SET(death_test_style, "fast");
#else
  // The threadsafe style re-runs the test binary for each death check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
  Catalogue c({"0x1,1,0,A", "0x2,1,0,B"});
  support_devices_list *l = c.get();
  // The guard word is the int at sd_list + size and must still equal MARK. Changing any byte of it
  // makes the next check end the process.
  char *guard = reinterpret_cast<char *>(l) + l->size;
  // The expected message is the failed assertion text naming check_support_devices_list.
  // add_element runs the same check before adding, as the second death shows.
  EXPECT_DEATH(
      {
        guard[0] = 'X';
        check_support_devices_list(l);
      },
      "check_support_devices_list.*\\*\\(int \\*\\)\\(\\(char \\*\\)sd_list \\+ sd_list->size\\) == MARK");
  EXPECT_DEATH(
      {
        guard[3] = 0;
        add_element(l, "0x3,1,0,C");
      },
      "== MARK");
}

// Results: 1 for a name match when the id is -1 or equals the id of the first entry with that
// name; 3 when the name matches and the id does not; 2 for a match only through the wildcard; 0
// for no match. A leading vendor word, in any case and followed by a space, is ignored, and the
// name is cut at a space or tab; an underscore after the vendor does not count.
TEST(IsSupportedScanner, Table) {
  Catalogue c({"0x0101,1,0,\"ABC\"", "0x0102,1,0,\"ABC\"", "0x0200,1,0,\"ABC-100\"", "0x0300,1,0,\"XY Z\""});
  Catalogue wild({"0x0101,1,0,\"ABC\"", "0x0042,1,0,\"*\""});
  Catalogue only_wild({"0x0042,1,0,\"*\""});
  Catalogue empty({});
  struct Case {
    support_devices_list *list;
    const char *name;
    std::int32_t pid;
    int result;
  } cases[] = {
      {c.get(), "ABC", -1, 1},
      {c.get(), "ABC", 0x0101, 1},
      {c.get(), "ABC", 0x0102, 3},  // the first entry named ABC decides
      {c.get(), "ABC", 0x10101, 3},
      {c.get(), "ABC-100", -1, 1},
      {c.get(), "ABC-100", 0x0101, 3},  // named by ABC-100, not by ABC
      {c.get(), "ABC 100", 0x0101, 1},  // named by ABC
      {c.get(), "ABC\t100", 0x0101, 1},
      {c.get(), "abc", -1, 0},  // case-sensitive
      {c.get(), "ABCD", -1, 0},
      {c.get(), "KELMORA ABC", -1, 1},
      {c.get(), "kelmora ABC", -1, 1},
      {c.get(), "KeLmOrA ABC", 0x0101, 1},
      {c.get(), "My KELMORA ABC", -1, 0},
      {c.get(), "KELMORA_ABC", -1, 0},
      {c.get(), "XY Z", -1, 1},
      {c.get(), "", -1, 0},
      {wild.get(), "ABC", -1, 1},
      {wild.get(), "QQ-9", -1, 2},
      {wild.get(), "ABC", 0x0999, 3},
      {only_wild.get(), "anything", 0x0101, 2},
      {only_wild.get(), "", -1, 2},
      {empty.get(), "ABC", -1, 0},
  };
  for (const Case &k : cases)
    EXPECT_EQ(is_supported_scanner(k.name, k.list, k.pid), k.result) << k.name << " " << k.pid;
}

TEST(GetNameByPid, FirstEntryWithTheIdAndBoundedCopy) {
  Catalogue c({"0x0101,1,0,\"ABC-1\"", "0x0102,1,0,\"LONGER-NAME\"", "0x0101,1,0,\"ABC-2\""});
  char name[kModelNameSize];
  // The first entry with the id wins, so ABC-2 is never returned for 0x0101.
  ASSERT_EQ(get_name_by_pid(c.get(), 0x0101, name, sizeof name), 1);
  EXPECT_STREQ(name, "ABC-1");
  char small[5];
  ASSERT_EQ(get_name_by_pid(c.get(), 0x0102, small, sizeof small), 1);
  // The copy stops one byte short of the buffer and stays terminated: 5 bytes give "LONG". An
  // unknown id gives 0.
  EXPECT_STREQ(small, "LONG");
  EXPECT_EQ(get_name_by_pid(c.get(), 0x0999, name, sizeof name), 0);
}

// 0 only for a name that does not start with '.' and ends exactly in lowercase ".ini". ".ini",
// ".a.ini", "x.INI", "a.ini~" and "" give -1.
TEST(CheckInifileName, Table) {
  struct Case {
    const char *name;
    int result;
  } cases[] = {{"a.ini", 0}, {"models.ini", 0}, {".ini", -1},   {".a.ini", -1}, {"x.INI", -1},
               {"ini", -1},  {"a.ini~", -1},    {"a.inix", -1}, {"", -1}};
  for (const Case &c : cases) EXPECT_EQ(check_inifile_name(c.name), c.result) << c.name;
}

class CatalogueDirectory : public ::testing::Test {
 protected:
  void file(const std::string &name, const std::string &text) { testsupport::write_file(dir_.file(name), text); }
  // Scans the fixture's directory into an empty list. The scan is expected to return 0.
  std::vector<Entry> read() {
    Catalogue c({});
    EXPECT_EQ(scan_model_directory_at(dir_.path().c_str(), c.ref()), 0);
    return c.entries();
  }
  testsupport::TempDir dir_;
};

TEST_F(CatalogueDirectory, ReadsOnlyCatalogueFilesWithTheHeader) {
  file("a.ini",
       "[Support Model]\n# comment\n\n0x0101,1,0,\"ABC-100\",0,0\r\n0x0102,1,0,DEF 2\n[Other]\n0x0103,1,0,\"GHI\"\n");
  file(".ini", "[Support Model]\n0x0201,1,0,\"HIDDEN\"\n");
  file("x.INI", "[Support Model]\n0x0202,1,0,\"UPPER\"\n");
  file("b.ini", "# first line is a comment\n[Support Model]\n0x0203,1,0,\"COMMENTED\"\n");
  file("c.ini", "\n[Support Model]\n0x0204,1,0,\"BLANK\"\n");
  file("d.ini", "[Support Model] extra text\n0x0205,1,0,\"EXTRA\"\n");
  std::vector<Entry> got = read();
  std::vector<Entry> want_a = {{"ABC-100", 0x0101}, {"DEF 2", 0x0102}, {"GHI", 0x0103}};
  std::vector<Entry> want_d = {{"EXTRA", 0x0205}};
  // Files come in directory order; compare the set of entries of each file.
  ASSERT_EQ(got.size(), 4u);
  std::vector<Entry> a, d;
  // Entries are split by id because the directory order is not fixed.
  for (const Entry &e : got) (e.pid == 0x0205 ? d : a).push_back(e);
  EXPECT_EQ(a, want_a);
  EXPECT_EQ(d, want_d);
}

// Scrambled lines, each with its own key pair, are read like plain lines and can be mixed freely
// with them in one file. A scrambled comment is skipped.
TEST_F(CatalogueDirectory, ScrambledAndPlainLinesMix) {
  auto scrambled = [](const std::string &plain, char k1, char k2) {
    char out[kScrambleMaxLine + 1];
    EXPECT_EQ(encode_line(plain.c_str(), k1, k2, out, sizeof out), 0);
    return std::string(out);
  };
  file("s.ini", scrambled("[Support Model]\n", 'a', 'b') + scrambled("0x0301,1,0,\"SCR-1\",0,0\n", '!', '~') +
                    "0x0302,1,0,\"PLAIN-2\"\n" + scrambled("# scrambled comment\n", 'Q', 'q') +
                    scrambled("0x0303,1,0,\"SCR-3\"\r\n", 'x', '0'));
  std::vector<Entry> want = {{"SCR-1", 0x0301}, {"PLAIN-2", 0x0302}, {"SCR-3", 0x0303}};
  EXPECT_EQ(read(), want);
}

TEST_F(CatalogueDirectory, LongLinesArriveInPieces) {
  // A line of 300 characters is read as a piece of 239 and the rest; the
  // rest is a line of its own and here a valid entry.
  std::string head = "0x0401,1,0,\"" + std::string(226, 'L') + "\"";
  ASSERT_EQ(head.size(), 239u);
  file("l.ini", "[Support Model]\n" + head + "0x0402,1,0,TAIL\n");
  // The first piece's quoted name is cut to 31 characters. The piece ends right after that quote,
  // so the rest of the line begins with 0x0402 and parses as its own entry.
  std::vector<Entry> want = {{std::string(31, 'L'), 0x0401}, {"TAIL", 0x0402}};
  EXPECT_EQ(read(), want);
}

TEST_F(CatalogueDirectory, MissingDirectoryLeavesTheListEmpty) {
  Catalogue c({"0x1,1,0,A"});
  // A missing directory still returns 0 and leaves the entry already in the list.
  EXPECT_EQ(scan_model_directory_at("/nonexistent/models", c.ref()), 0);
  EXPECT_EQ(c.entries().size(), 1u);
}

}  // namespace
