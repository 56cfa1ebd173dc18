// The device table built at sane_init: naming styles, the device array and
// freeing.  Runs in the sandbox, with the catalogue, registry and settings
// files at their fixed paths; the scan-core library is not on the path, so
// initializeTDevice reports -1 after building the table.
#include <gtest/gtest.h>

#include <sane/sane.h>

#include <string>
#include <vector>

#include "backend/device/device.h"
#include "backend/discovery/enumdev.h"
#include "support/files.h"

namespace {

constexpr const char *kSettings = "/usr/local/etc/sane.d/kelmora1.ini";
const std::string kCatalogueFile = std::string(kModelDirectory) + "/models.ini";

struct Dev {
  std::string name, vendor, model, type;
};
bool operator==(const Dev &a, const Dev &b) {
  return a.name == b.name && a.vendor == b.vendor && a.model == b.model && a.type == b.type;
}
void PrintTo(const Dev &d, std::ostream *os) {
  *os << "{" << d.name << "|" << d.vendor << "|" << d.model << "|" << d.type << "}";
}

class DeviceTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // The catalogue lists two models; each registry line below names one of them, so both entries
    // resolve.
    testsupport::write_file(kCatalogueFile, "[Support Model]\n0x0101,1,0,\"ABC-100\"\n0x0102,1,0,\"DEF\"\n");
    testsupport::write_file(kRegistryFilePath,
                            "DEVICE=office , \"ABC-100\" , Unknown , IP-ADDRESS=10.0.0.1\n"
                            "DEVICE=lab , \"DEF\" , Unknown , NODENAME=lab.example\n");
  }
  void TearDown() override {
    testsupport::remove_file(kCatalogueFile);
    testsupport::remove_file(kRegistryFilePath);
    testsupport::remove_file(kSettings);
  }
  std::vector<Dev> build(const std::string &settings) {
    testsupport::write_file(kSettings, settings);
    // The -1 is expected; the test goes on to read the table that was built before it.
    EXPECT_EQ(initializeTDevice(), -1);  // no scan-core library here
    const SANE_Device **list = nullptr;
    EXPECT_EQ(my_get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
    std::vector<Dev> out;
    // The loop stops at the null terminator, and a null list gives an empty vector, not a crash.
    for (int i = 0; list != nullptr && list[i] != nullptr; ++i)
      out.push_back({list[i]->name, list[i]->vendor, list[i]->model, list[i]->type});
    return out;
  }
  void finish() {
    EXPECT_EQ(freeTDevice(), 0);
    // devlist is set back to null so the next case in the same test does not see a pointer to
    // freed memory.
    if (devlist != nullptr) {
      free(devlist);  // the checker is off: its blocks come from the C library
      devlist = nullptr;
    }
  }
};

// An empty setting and the unrecognised name_type 7 give the same default style: "net1;devN", the
// registry name as model and the catalogue model as type. Style 1 gives "net1:N" with the
// catalogue model and the type "NET scanner". Style 2 gives "net" plus a two-digit index, a colon
// and the registry name, for example "net00:office".
TEST_F(DeviceTable, NamingStyles) {
  struct Case {
    const char *settings;
    std::vector<Dev> devices;
  } cases[] = {
      {"", {{"net1;dev0", "kelmora", "office", "ABC-100"}, {"net1;dev1", "kelmora", "lab", "DEF"}}},
      {"name_type=7\n", {{"net1;dev0", "kelmora", "office", "ABC-100"}, {"net1;dev1", "kelmora", "lab", "DEF"}}},
      {"name_type=1\n", {{"net1:0", "kelmora", "ABC-100", "NET scanner"}, {"net1:1", "kelmora", "DEF", "NET scanner"}}},
      {"name_type=2\n",
       {{"net00:office", "kelmora", "ABC-100", "NET scanner"}, {"net01:lab", "kelmora", "DEF", "NET scanner"}}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(build(c.settings), c.devices) << c.settings;
    // The composed names are what sane_open looks scanners up by.
    ASSERT_EQ(get_available_scanner_num(), static_cast<std::int32_t>(c.devices.size()));
    // Each index must give the same composed name that the device list shows.
    for (std::size_t i = 0; i < c.devices.size(); ++i)
      EXPECT_EQ(std::string(get_registored_scanner_name(static_cast<std::int32_t>(i))), c.devices[i].name);
    finish();
  }
}

// A second call, this time with local-only set, hands back the devlist array already built instead
// of making a new one; the pointer comparison below checks that.
TEST_F(DeviceTable, GetDevicesTwiceGivesTheSameEntries) {
  std::vector<Dev> first = build("name_type=2\n");
  const SANE_Device **list = nullptr;
  ASSERT_EQ(my_get_devices(&list, SANE_TRUE), SANE_STATUS_GOOD);
  ASSERT_EQ(list, devlist);
  std::vector<Dev> second;
  for (int i = 0; list[i] != nullptr; ++i)
    second.push_back({list[i]->name, list[i]->vendor, list[i]->model, list[i]->type});
  EXPECT_EQ(first, second);
  finish();
}

TEST_F(DeviceTable, NoScannerGivesOnlyTheTerminator) {
  // Without the catalogue no registry entry resolves to a model, so the list holds only its
  // terminator and build returns nothing.
  testsupport::remove_file(kCatalogueFile);
  EXPECT_TRUE(build("").empty());
  finish();
}

TEST_F(DeviceTable, LongNamesAreCut) {
  std::string name(63, 'f');
  // A 63-character registry name goes in; with style 2 its composed name would be longer than 63
  // characters.
  testsupport::write_file(kRegistryFilePath, "DEVICE=" + name + " , \"ABC-100\" , Unknown , IP-ADDRESS=10.0.0.1\n");
  std::vector<Dev> devices = build("name_type=2\n");
  ASSERT_EQ(devices.size(), 1u);
  // The composed name is cut to 63 characters in total: "net00:" takes 6, leaving 57 of the name;
  // get_registored_scanner_name gives the same cut name.
  EXPECT_EQ(devices[0].name, "net00:" + std::string(57, 'f'));
  EXPECT_EQ(std::string(get_registored_scanner_name(0)), devices[0].name);
  finish();
}

}  // namespace
