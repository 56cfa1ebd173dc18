// The available-scanner table, the registry-file reader and the mDNS list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/discovery/avahi.h"
#include "backend/discovery/avahi_client_core.h"
#include "backend/discovery/enumdev.h"
#include "support/files.h"

namespace {

// One table entry reduced to the fields the tests compare, so whole tables can be checked with a
// single EXPECT_EQ on vectors.
struct Record {
  std::string name, model, vendor, location;
  std::int32_t type;
};
// Compares all five fields. PrintTo lets gtest show a mismatching record as
// {name|model|vendor|location|type} instead of raw bytes.
bool operator==(const Record &a, const Record &b) {
  return a.name == b.name && a.model == b.model && a.vendor == b.vendor && a.location == b.location && a.type == b.type;
}
void PrintTo(const Record &r, std::ostream *os) {
  *os << "{" << r.name << "|" << r.model << "|" << r.vendor << "|" << r.location << "|" << r.type << "}";
}

// Copies the shared table in index order. Location is kept only for network entries, because a USB
// entry's location holds raw usb_location bytes (see the memcpy below) rather than text.
std::vector<Record> table() {
  std::vector<Record> out;
  for (std::int32_t i = 0; i < get_available_scanner_num(); ++i) {
    const available_scanner *s = select_available_scanner(i);
    out.push_back({s->name, s->model, s->vendor, s->type == kScannerTypeNet ? s->location : "", s->type});
  }
  return out;
}

// Zeroes the global table, which also zeroes its count, so the next add returns 1. Every test that
// fills the table calls this first, because the table is shared across tests.
void clear_table() { std::memset(&available_scanner_list, 0, sizeof available_scanner_list); }

// add_element may return a different pointer when the list grows, so the result is reassigned on
// each line. The caller owns the list and must pass it to delete_support_devices_list.
support_devices_list *catalogue(const std::vector<std::string> &lines) {
  support_devices_list *l = init_support_devices_list();
  for (const std::string &line : lines) l = add_element(l, line.c_str());
  return l;
}

// Returns a zero-filled 32-byte static buffer holding at most 31 characters of text, so the
// address is always terminated. Each call overwrites the previous result.
char *net_location(const char *text) {
  static char where[32];
  std::memset(where, 0, sizeof where);
  std::strncpy(where, text, sizeof where - 1);
  return where;
}

// add_available_scanner_to_list returns the new count, 0 when the table is full, and -1 when a
// network address is already in the table.
TEST(AvailableScannerTable, AddReturnsCountFullAndDuplicate) {
  clear_table();
  // A USB entry's location holds this struct's raw bytes copied into the 32-byte buffer;
  // get_usb_location reads them back.
  usb_location loc{kMakerUsbVendorId, 0x0101, 1, 2, 1, 2};
  char usb_where[32] = {};
  std::memcpy(usb_where, &loc, sizeof loc);
  // Type 0 is used for USB entries and type 1 for network entries; 16 is the maximum count passed
  // to the call.
  EXPECT_EQ(add_available_scanner_to_list("ABC 100", "ABC 100", "Kelmora", "ABC 100 Series", 0, usb_where, 16), 1);
  // The same USB location twice is fine: USB records are never compared.
  EXPECT_EQ(add_available_scanner_to_list("ABC 100", "ABC 100", "Kelmora", nullptr, 0, usb_where, 16), 2);
  EXPECT_EQ(add_available_scanner_to_list("office", "ABC", "kelmora", nullptr, 1, net_location("10.0.0.1"), 16), 3);
  EXPECT_EQ(add_available_scanner_to_list("other", "DEF", "kelmora", nullptr, 1, net_location("10.0.0.1"), 16), -1);
  EXPECT_EQ(add_available_scanner_to_list("n2", "DEF", "kelmora", nullptr, 1, net_location("10.0.0.2"), 16), 4);
  // Fills slots 5 to 16, so the call returns each new count up to 16.
  for (int i = 5; i <= 16; ++i) EXPECT_EQ(add_available_scanner_to_list("u", "M", "v", nullptr, 0, usb_where, 16), i);
  // With 16 entries, both a USB entry and a network entry with a new address get 0.
  EXPECT_EQ(add_available_scanner_to_list("seventeenth", "M", "v", nullptr, 0, usb_where, 16), 0);
  EXPECT_EQ(add_available_scanner_to_list("seventeenth", "M", "v", nullptr, 1, net_location("10.0.0.9"), 16), 0);
  // A duplicate address is reported as such even when the table is full.
  EXPECT_EQ(add_available_scanner_to_list("again", "M", "v", nullptr, 1, net_location("10.0.0.2"), 16), -1);
  // A max above the table's size never writes past it.
  EXPECT_EQ(add_available_scanner_to_list("beyond", "M", "v", nullptr, 0, usb_where, 1000), 0);
  // Neither the full-table adds nor the duplicate changed the count.
  EXPECT_EQ(get_available_scanner_num(), 16);

  const available_scanner *first = select_available_scanner(0);
  // The stored name has its space replaced by an underscore, while the model keeps it. A null
  // product (entry 1) reads back as an empty string.
  EXPECT_STREQ(first->name, "ABC_100");
  EXPECT_STREQ(first->model, "ABC 100");
  EXPECT_STREQ(first->product, "ABC 100 Series");
  usb_location back = get_usb_location(first);
  EXPECT_EQ(back.vendor_id, kMakerUsbVendorId);
  EXPECT_EQ(back.product_id, 0x0101);
  EXPECT_EQ(back.bus2, 1);
  EXPECT_EQ(back.port2, 2);
  EXPECT_STREQ(select_available_scanner(1)->product, "");
}

// Each text field keeps at most 63 characters and the location at most 31. The 32-byte address has
// no terminator, so the location's bound comes from its own size.
TEST(AvailableScannerTable, TextsAreBoundedAndTerminated) {
  clear_table();
  std::string long_text(200, 'x');
  char where[32];
  std::memset(where, 'a', sizeof where);  // an unterminated address
  ASSERT_EQ(add_available_scanner_to_list(long_text.c_str(), long_text.c_str(), long_text.c_str(), long_text.c_str(), 1,
                                          where, 16),
            1);
  const available_scanner *s = select_available_scanner(0);
  EXPECT_EQ(std::string(s->name), std::string(63, 'x'));
  EXPECT_EQ(std::string(s->model), std::string(63, 'x'));
  EXPECT_EQ(std::string(s->vendor), std::string(63, 'x'));
  EXPECT_EQ(std::string(s->product), std::string(63, 'x'));
  EXPECT_EQ(std::string(s->location), std::string(31, 'a'));
}

// A registered name of 63 characters is stored. One of 64 is refused with -1 and leaves the
// previous name in place.
TEST(AvailableScannerTable, RegisteredNameLimits) {
  clear_table();
  ASSERT_EQ(add_available_scanner_to_list("a", "b", "c", nullptr, 0, net_location(""), 16), 1);
  std::string n63(63, 'r'), n64(64, 'r');
  EXPECT_EQ(set_registored_scanner_name(0, n63.c_str()), 0);
  EXPECT_EQ(std::string(get_registored_scanner_name(0)), n63);
  EXPECT_EQ(set_registored_scanner_name(0, n64.c_str()), -1);
  EXPECT_EQ(std::string(get_registored_scanner_name(0)), n63);
}

// A leading quote is dropped and the text is cut at the next quote ("\"A\"B\"" gives "A"). Without
// a leading quote the text is left as it is, even with a trailing quote.
TEST(RemoveDoubleQuotation, Table) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"\"ABC-100\"", "ABC-100"}, {"\"ABC", "ABC"}, {"ABC\"", "ABC\""}, {"\"\"", ""}, {"\"A\"B\"", "A"},
               {"plain", "plain"},         {"", ""}};
  for (const Case &c : cases) {
    char buf[32];
    std::strcpy(buf, c.in);
    remove_double_quotation(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

// A leading vendor word, matched in any case and followed by a space or underscore, is removed,
// repeatedly ("Kelmora Kelmora_DEF" gives "DEF"). The rest is then cut at the first space or
// underscore. A vendor word inside another word, as in "MyKELMORA", is not removed.
TEST(RemoveVendorNameAndPostfix, Table) {
  struct Case {
    const char *in, *out;
  } cases[] = {{"KELMORA ABCDEF-123 Series", "ABCDEF-123"},
               {"kelmora_ABC_series", "ABC"},
               {"ABC 100", "ABC"},
               {"Kelmora Kelmora_DEF SERIES", "DEF"},
               {"ABC_SERIES 2", "ABC"},
               {"MyKELMORA ABC", "MyKELMORA"},
               {"ABC-100", "ABC-100"},
               {"", ""}};
  for (const Case &c : cases) {
    char buf[64];
    std::strcpy(buf, c.in);
    remove_vendor_name_and_postfix(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

// Without a list, the call returns nullptr. Limits are 63 characters for the model, 39 for the
// address and 127 for the name; any longer value is refused without being counted.
TEST(AvahiDeviceList, RegisterRefusesGrowsAndDeduplicates) {
  avahi_device_list *list = new_avahi_device_list();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(register_avahi_device_list("M", "1.1.1.1", "n", nullptr), nullptr);
  std::string model63(63, 'm'), model64(64, 'm'), ip39(39, '1'), ip40(40, '1'), name127(127, 'n'), name128(128, 'n');
  EXPECT_EQ(register_avahi_device_list(model64.c_str(), "1.1.1.1", "n", list), nullptr);
  EXPECT_EQ(register_avahi_device_list("M", ip40.c_str(), "n", list), nullptr);
  EXPECT_EQ(register_avahi_device_list("M", "1.1.1.1", name128.c_str(), list), nullptr);
  EXPECT_EQ(list->count, 0);
  EXPECT_EQ(register_avahi_device_list(model63.c_str(), ip39.c_str(), name127.c_str(), list), list);
  // A second entry with the same address returns the list but adds nothing.
  EXPECT_EQ(register_avahi_device_list("other", ip39.c_str(), "other", list), list);  // same address
  EXPECT_EQ(list->count, 1);
  EXPECT_EQ(check_sane_avahi_device_in_list(ip39.c_str(), list), 1);
  EXPECT_EQ(check_sane_avahi_device_in_list("1.1.1.1", list), 0);
  for (int i = 0; i < 40; ++i) {
    std::string ip = "10.0.0." + std::to_string(i);
    ASSERT_NE(register_avahi_device_list("M", ip.c_str(), ("s" + std::to_string(i)).c_str(), list), nullptr);
  }
  // 41 entries end in a capacity of 48, and size counts the bytes of all 48 slots, not just the
  // used ones.
  EXPECT_EQ(list->count, 41);
  EXPECT_EQ(list->capacity, 48);
  EXPECT_EQ(list->size, static_cast<std::int32_t>(48 * sizeof(avahi_device)));
  EXPECT_STREQ(list->entries[0].model, model63.c_str());
  EXPECT_STREQ(list->entries[40].ip, "10.0.0.39");
  EXPECT_STREQ(list->entries[40].name, "s39");
  // The lock is recursive: taking it twice on one thread does not block.
  EXPECT_EQ(EnterCriticalSection(&list->lock), 0);
  EXPECT_EQ(register_avahi_device_list("M", "9.9.9.9", "n", list), list);
  EXPECT_EQ(LeaveCriticalSection(&list->lock), 0);
  // Freeing returns 0, including for a null list.
  EXPECT_EQ(free_avahi_device_list(list), 0);
  EXPECT_EQ(free_avahi_device_list(nullptr), 0);
}

// The registry-file reader against a catalogue with ABC-100, ABC and the
// wildcard (when asked for).
class RegistryFile : public ::testing::Test {
 protected:
  // The table is cleared before each test, and the registry file lives in a temporary directory
  // owned by the fixture.
  void SetUp() override {
    clear_table();
    path_ = dir_.file("zusanenetdevice.cfg");
  }
  // Writes the text as the registry file and reads it with a catalogue of ABC-100 (0x0101), ABC
  // (0x0102) and optionally the "*" wildcard. Returns the reader's count of added scanners; the
  // catalogue is freed before returning.
  int read(const std::string &text, std::int32_t other = 0, bool wildcard = false) {
    testsupport::write_file(path_, text);
    std::vector<std::string> lines = {"0x0101,1,0,\"ABC-100\"", "0x0102,1,0,\"ABC\""};
    if (wildcard) lines.push_back("0x0103,1,0,\"*\"");
    support_devices_list *l = catalogue(lines);
    int n = enum_my_net_scanner_from_ini_at(path_.c_str(), l, other);
    delete_support_devices_list(l);
    return n;
  }
  testsupport::TempDir dir_;
  std::string path_;
};

TEST_F(RegistryFile, ToolFormsAndBareCommas) {
  const std::string text =
      "DEVICE=office , \"ABC-100\" , Unknown , IP-ADDRESS=192.168.0.20 \n"
      "DEVICE=lab,\"ABC-100\",0x3a5c:0x101,NODENAME=scanner.lab\n"
      "log=/tmp/zu_sane.log , 1 , w\n"
      "# DEVICE=comment , \"ABC\" , x , IP-ADDRESS=1.1.1.1\n"
      "[section]\n"
      "\n"
      " DEVICE=indented , \"ABC\" , x , IP-ADDRESS=1.1.1.2\n"
      "OTHER=x , \"ABC\" , x , IP-ADDRESS=1.1.1.3\n"
      "DEVICE=both , \"ABC\" , x , NODENAME=node IP-ADDRESS=1.1.1.4\n"
      "DEVICE=\"quoted\" , \"ABC\" , x , IP-ADDRESS=\"1.1.1.5\"\n";
  // Only four of the ten lines are admitted. The log line, comment, section, blank line, indented
  // line and OTHER= line add nothing.
  EXPECT_EQ(read(text), 4);
  // The vendor is always "kelmora". Surrounding quotes and trailing spaces are removed from the
  // name and address. A line with both NODENAME and IP-ADDRESS keeps no location.
  std::vector<Record> want = {{"office", "ABC-100", "kelmora", "192.168.0.20", 1},
                              {"lab", "ABC-100", "kelmora", "scanner.lab", 1},
                              {"both", "ABC", "kelmora", "", 1},
                              {"quoted", "ABC", "kelmora", "1.1.1.5", 1}};
  EXPECT_EQ(table(), want);
}

TEST_F(RegistryFile, SpacedModelDuplicatesAndUnknownModels) {
  const std::string text =
      "DEVICE=a , \"ABC 100\" , Unknown , IP-ADDRESS=10.0.0.1\n"  // read as ABC, no address
      "DEVICE=b , \"ABC-100\" , Unknown , IP-ADDRESS=10.0.0.2\n"
      "DEVICE=c , \"ABC-100\" , Unknown , IP-ADDRESS=10.0.0.2\n"  // duplicate address
      "DEVICE=d , \"NOPE\" , Unknown , IP-ADDRESS=10.0.0.3\n"     // model not admitted
      "DEVICE= , \"ABC\" , Unknown , IP-ADDRESS=10.0.0.4\n";      // no friendly name
  // Of five lines, c repeats b's address, d names a model outside the catalogue, and the last line
  // has an empty name, so only two are added.
  EXPECT_EQ(read(text), 2);
  std::vector<Record> want = {{"a", "ABC", "kelmora", "", 1}, {"b", "ABC-100", "kelmora", "10.0.0.2", 1}};
  EXPECT_EQ(table(), want);
}

// A model outside the catalogue is admitted only when other is 1 and the catalogue has the
// wildcard entry. The stored model then gets a leading '*'.
TEST_F(RegistryFile, OtherModelsNeedOtherOne) {
  const std::string text = "DEVICE=x , \"QQ-7\" , Unknown , IP-ADDRESS=10.0.0.7\n";
  for (std::int32_t other : {0, 2}) {
    clear_table();
    EXPECT_EQ(read(text, other, true), 0) << other;
  }
  clear_table();
  EXPECT_EQ(read(text, 1, false), 0);
  clear_table();
  EXPECT_EQ(read(text, 1, true), 1);
  std::vector<Record> want = {{"x", "*QQ-7", "kelmora", "10.0.0.7", 1}};
  EXPECT_EQ(table(), want);
}

TEST_F(RegistryFile, LongLinesStayInTheirBuffers) {
  // 276 characters with three commas: widening makes 282 characters.
  std::string line = "DEVICE=" + std::string(100, 'n') + ",\"ABC\",Unknown,IP-ADDRESS=";
  line += std::string(276 - line.size(), '7');
  ASSERT_EQ(line.size(), 276u);
  // And a line of many commas longer than the reader's line.
  std::string commas(600, ',');
  // The 600-comma line adds nothing and does not disturb the valid line before it.
  EXPECT_EQ(read(line + "\n" + commas + "\n"), 1);
  ASSERT_EQ(get_available_scanner_num(), 1);
  const available_scanner *s = select_available_scanner(0);
  // Name and location are cut to their field sizes, 63 and 31 characters.
  EXPECT_EQ(std::string(s->name), std::string(63, 'n'));
  EXPECT_EQ(std::string(s->location), std::string(31, '7'));
}

TEST_F(RegistryFile, MissingFileGivesMinusOne) {
  // A missing file gives -1 before the catalogue is used, so a null catalogue is allowed here.
  EXPECT_EQ(enum_my_net_scanner_from_ini_at(dir_.file("none.cfg").c_str(), nullptr, 0), -1);
  EXPECT_EQ(enum_my_net_scanner_from_ini(nullptr, 0), -1);  // the sandbox has no registry file
}

TEST(UsbEnumeration, EmptyDeviceListGivesMinusOne) {
  support_devices_list *l = catalogue({"0x1,1,0,ABC"});
  usb_enum_context none{nullptr, nullptr, 0};
  // A null device array or a negative count gives -1. A count of 1 whose first entry is null stops
  // at that entry and reports 0 scanners.
  EXPECT_EQ(enum_my_usb_scanner(l, 0, &none), -1);
  libusb_device *only_null[] = {nullptr};
  usb_enum_context negative{nullptr, only_null, -3};
  EXPECT_EQ(enum_my_usb_scanner(l, 0, &negative), -1);
  usb_enum_context ends_at_null{nullptr, only_null, 1};
  EXPECT_EQ(enum_my_usb_scanner(l, 0, &ends_at_null), 0);  // stops at the null entry
  delete_support_devices_list(l);
}

TEST(MdnsStep, BrowseOffCreatesNoClient) {
  // The sandbox has no settings file: Browse is 0.
  unsigned long before = avahi_clients_created();
  support_devices_list *l = catalogue({"0x1,1,0,ABC"});
  // With browsing off, the mDNS step returns -1 without creating any client, as the unchanged
  // counter shows.
  EXPECT_EQ(enum_my_net_scanner_from_mdns(8, l, 0), -1);
  EXPECT_EQ(avahi_clients_created(), before);
  delete_support_devices_list(l);
}

TEST(MdnsStep, NoDaemonFailsAtOnceAndTheNetworkStepGoesOn) {
  // Browsing is turned on, and D-Bus is pointed at a socket that does not exist, so creating any
  // client fails at once.
  testsupport::write_file("/usr/local/etc/sane.d/kelmora1.ini", "Browse=1\n");
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  unsigned long before = avahi_clients_created();
  // The failed lookup leaves no poll object behind.
  EXPECT_EQ(get_avahi_device_list("_scanner._tcp"), nullptr);
  EXPECT_EQ(avahi_simple_poll, nullptr);
  support_devices_list *l = catalogue({"0x1,1,0,ABC"});
  // The mDNS step gives 0 rather than -1 when the client cannot be created. Together with the
  // lookup above, that makes two client attempts.
  EXPECT_EQ(enum_my_net_scanner_from_mdns(8, l, 0), 0);
  EXPECT_EQ(avahi_clients_created(), before + 2);
  clear_table();
  testsupport::write_file(kRegistryFilePath, "DEVICE=r , \"ABC\" , Unknown , IP-ADDRESS=10.9.9.9\n");
  // The combined network step still reads the registry file after mDNS fails.
  EXPECT_EQ(enum_my_net_scanner(l, 0), 1);
  delete_support_devices_list(l);
  // The settings file, the registry file and the variable are removed, because other tests rely on
  // there being no settings file (Browse is 0).
  testsupport::remove_file(kRegistryFilePath);
  testsupport::remove_file("/usr/local/etc/sane.d/kelmora1.ini");
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
