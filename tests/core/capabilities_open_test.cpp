// The scan core's capability record and the numbers built on it, through
// the real entry points on the scriptable scan core: sane_open checks every
// size and margin of the record once, as it arrives, and refuses a record
// no scanner can have (or one the library never wrote) the way it refuses a
// failed query, naming the field; and the geometry options at the ends of
// their word, blank-page levels at the ends of theirs and page widths no
// line can hold leave the frame and the scan-core parameters without an
// overflow.  The sanitizer build halts on any UBSan report, so there a
// regression fails the run.
#include <gtest/gtest.h>
#include <sane/sane.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "backend/options/option.h"
#include "backend/sane/kelmora1.h"
#include "backend/support/bugchk.h"
#include "fake_scancore.h"
#include "scan_test_support.h"
#include "test_support.h"

namespace {

using testsupport::kSimDevice;

// A 32-bit field the library left alone: sane_open fills the record with
// 0xFE bytes before the query.
constexpr std::int32_t kUnwritten = static_cast<std::int32_t>(0xFEFEFEFEu);
// The longest length a record may give, in hundredths of a millimetre and
// in thousandths of an inch: 10 metres.
constexpr std::int32_t kLongestHundredthsMm = 1'000'000;
constexpr std::int32_t kLongestThousandthsInch = 393'700;

constexpr SANE_Word kFixedOne = 1 << 16;

// A flatbed and a one-sided feeder, both `width` x `length` hundredths of a
// millimetre, every scan mode at 100, 300 and 9600 dpi, no margins.
scancore::DevCapV1 bed_caps(std::int32_t width, std::int32_t length) {
  scancore::DevCapV1 c = flatbed_caps();
  c.resolutions[1] = 300;
  c.resolutions[2] = 9600;
  c.adf = 1;
  c.adfAlignment = 0;
  c.maxSize.fbWidth = c.maxSize.adfWidth = width;
  c.maxSize.fbHeight = c.maxSize.adfHeight = length;
  return c;
}

class CapabilityRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_checker_and_log();
    if (!in_sandbox()) GTEST_SKIP() << "needs tests/tools/sandbox.sh";
    testsupport::register_simulator_scanner();
    fakecore::reset();
  }
  void TearDown() override {
    // A test that stopped half-way leaves the backend loaded: its handles
    // are closed and its memory freed before the checker is reset.
    if (loaded_) sane_exit();
    testsupport::unregister_simulator_scanner();
    reset_checker_and_log();
  }

  // sane_init with the checker at level 2 and logging off.
  void init() {
    SANE_Int version = 0;
    ASSERT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
    loaded_ = true;
    ASSERT_EQ(memchk, 2);
    ASSERT_EQ(nLogFile, 0);
    const SANE_Device **list = nullptr;
    ASSERT_EQ(sane_get_devices(&list, SANE_FALSE), SANE_STATUS_GOOD);
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list[0], nullptr);
    ASSERT_STREQ(list[0]->name, kSimDevice);
  }

  struct Opened {
    SANE_Status status;
    SANE_Handle h;
    std::string log;
  };

  // sane_open of the registered scanner, with the log lines it wrote.  They
  // go to the log file (the sandbox's own /tmp), so that standard error
  // stays free for a sanitizer's report.
  static Opened open_logged() {
    Opened o{SANE_STATUS_GOOD, nullptr, {}};
    std::remove(kLogFilePath);
    nLogFile = 3;
    o.status = sane_open(kSimDevice, &o.h);
    nLogFile = 0;
    o.log = read_file(kLogFilePath);
    std::remove(kLogFilePath);
    return o;
  }

  // The registered scanner opened on the capability record `caps`.
  static SANE_Handle open_with(const scancore::DevCapV1 &caps) {
    fakecore::capabilities(caps);
    const Opened o = open_logged();
    EXPECT_EQ(o.status, SANE_STATUS_GOOD) << o.log;
    return o.h;
  }

  // sane_exit; nothing of the backend's memory is left and every page went
  // back to the scan core.
  void exit_and_expect_nothing_left() {
    testing::internal::CaptureStderr();
    sane_exit();
    loaded_ = false;
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(report.find("emory leak"), std::string::npos) << report;
    EXPECT_EQ(nMallocCnt, nFreeCnt);
    EXPECT_EQ(malloc_tbl_count, 0);
    EXPECT_EQ(fakecore::outstanding(), 0);
    EXPECT_EQ(fakecore::bad_frees(), 0);
  }

  ScopedEnv checker_{"zuscan5_memchk", "2"};
  ScopedEnv log_{"zuscan5_debuglog", nullptr};
  bool loaded_ = false;
};

SANE_Status set_word(SANE_Handle h, OptionNumber n, SANE_Word w) {
  return sane_control_option(h, n, SANE_ACTION_SET_VALUE, &w, nullptr);
}

SANE_Status set_text(SANE_Handle h, OptionNumber n, const char *text) {
  char value[128] = {};
  std::strncpy(value, text, sizeof value - 1);
  return sane_control_option(h, n, SANE_ACTION_SET_VALUE, value, nullptr);
}

// Reads the current page to its EOF with 4 KB buffers.
void read_to_eof(SANE_Handle h) {
  std::vector<SANE_Byte> buf(4096);
  for (int reads = 0; reads < 100000; ++reads) {
    SANE_Int len = 0;
    const SANE_Status st = sane_read(h, buf.data(), static_cast<SANE_Int>(buf.size()), &len);
    if (st == SANE_STATUS_EOF) return;
    ASSERT_EQ(st, SANE_STATUS_GOOD);
  }
  FAIL() << "no EOF";
}

// One scan of a small page: sane_start, the page read, the batch ended.
// Returns the scan-core parameters the job was started with.
scancore::ScanParam scan_small_page(SANE_Handle h, int mode) {
  fakecore::script({page_for_mode(mode, 1, 16, 4)});
  EXPECT_EQ(sane_start(h), SANE_STATUS_GOOD);
  const scancore::ScanParam param = fakecore::last_param();
  read_to_eof(h);
  EXPECT_EQ(sane_start(h), SANE_STATUS_NO_DOCS);
  return param;
}

// Every size and margin of the record is checked when sane_open reads it:
// a negative one, one longer than any scanner's bed (in either unit), or one
// the library left unwritten fails the open with the status of a failed
// query and a log line naming the field and its value.  Lengths up to the
// bound, in either unit, open as before.  A refused record leaves nothing
// behind, and the next open on a good record works.
TEST_F(CapabilityRecord, SizesAndMarginsAreCheckedWhenTheRecordArrives) {
  using Change = std::function<void(scancore::DevCapV1 &)>;
  struct Case {
    const char *name;
    Change change;  // of a good record; null: the query writes nothing and returns `rc`
    SANE_Status status;
    const char *line;  // the log line after its "file(line):"; null: none
    std::uint32_t rc = 0;
  };
  const Change inch = [](scancore::DevCapV1 &c) { c.maxSize.unit = c.margin.unit = 0; };
  const Case cases[] = {
      {"a flatbed", [](scancore::DevCapV1 &) {}, SANE_STATUS_GOOD, nullptr},
      {"beds and margins at the bound, hundredths of a mm",
       [](scancore::DevCapV1 &c) {
         c = bed_caps(kLongestHundredthsMm, kLongestHundredthsMm);
         c.maxSize.adfDuplexWidth = c.maxSize.adfDuplexHeight = kLongestHundredthsMm;
         c.margin.marginLeft = c.margin.marginRight = kLongestHundredthsMm;
         c.margin.marginTop = c.margin.marginBottom = kLongestHundredthsMm;
       },
       SANE_STATUS_GOOD, nullptr},
      {"beds and margins at the bound, thousandths of an inch",
       [&](scancore::DevCapV1 &c) {
         c = bed_caps(kLongestThousandthsInch, kLongestThousandthsInch);
         inch(c);
         c.margin.marginBottom = kLongestThousandthsInch;
       },
       SANE_STATUS_GOOD, nullptr},
      {"flatbed width INT_MIN", [](scancore::DevCapV1 &c) { c.maxSize.fbWidth = INT32_MIN; }, SANE_STATUS_INVAL,
       "qksdkwrapper_QueryDeviceCapabilities ERROR maxSize.fbWidth -2147483648: outside 0 to 1000000 (unit 1)\n"},
      {"flatbed length INT_MAX", [](scancore::DevCapV1 &c) { c.maxSize.fbHeight = INT32_MAX; }, SANE_STATUS_INVAL,
       "qksdkwrapper_QueryDeviceCapabilities ERROR maxSize.fbHeight 2147483647: outside 0 to 1000000 (unit 1)\n"},
      {"feeder width one past the bound", [](scancore::DevCapV1 &c) { c.maxSize.adfWidth = kLongestHundredthsMm + 1; },
       SANE_STATUS_INVAL,
       "qksdkwrapper_QueryDeviceCapabilities ERROR maxSize.adfWidth 1000001: outside 0 to 1000000 (unit 1)\n"},
      {"feeder length -1", [](scancore::DevCapV1 &c) { c.maxSize.adfHeight = -1; }, SANE_STATUS_INVAL,
       "qksdkwrapper_QueryDeviceCapabilities ERROR maxSize.adfHeight -1: outside 0 to 1000000 (unit 1)\n"},
      {"duplex width one past the bound in inches",
       [&](scancore::DevCapV1 &c) {
         inch(c);
         c.maxSize.adfDuplexWidth = kLongestThousandthsInch + 1;
       },
       SANE_STATUS_INVAL,
       "qksdkwrapper_QueryDeviceCapabilities ERROR maxSize.adfDuplexWidth 393701: outside 0 to 393700 (unit 0)\n"},
      {"duplex length INT_MIN in inches",
       [&](scancore::DevCapV1 &c) {
         inch(c);
         c.maxSize.adfDuplexHeight = INT32_MIN;
       },
       SANE_STATUS_INVAL,
       "qksdkwrapper_QueryDeviceCapabilities ERROR maxSize.adfDuplexHeight -2147483648: outside 0 to 393700 (unit "
       "0)\n"},
      {"left margin INT_MIN", [](scancore::DevCapV1 &c) { c.margin.marginLeft = INT32_MIN; }, SANE_STATUS_INVAL,
       "qksdkwrapper_QueryDeviceCapabilities ERROR margin.marginLeft -2147483648: outside 0 to 1000000 (unit 1)\n"},
      {"right margin INT_MAX", [](scancore::DevCapV1 &c) { c.margin.marginRight = INT32_MAX; }, SANE_STATUS_INVAL,
       "qksdkwrapper_QueryDeviceCapabilities ERROR margin.marginRight 2147483647: outside 0 to 1000000 (unit 1)\n"},
      {"top margin -1", [](scancore::DevCapV1 &c) { c.margin.marginTop = -1; }, SANE_STATUS_INVAL,
       "qksdkwrapper_QueryDeviceCapabilities ERROR margin.marginTop -1: outside 0 to 1000000 (unit 1)\n"},
      {"bottom margin INT_MAX in inches",
       [&](scancore::DevCapV1 &c) {
         inch(c);
         c.margin.marginBottom = INT32_MAX;
       },
       SANE_STATUS_INVAL,
       "qksdkwrapper_QueryDeviceCapabilities ERROR margin.marginBottom 2147483647: outside 0 to 393700 (unit 0)\n"},
      {"sizes written, margins not", [](scancore::DevCapV1 &c) { std::memset(&c.margin, 0xFE, sizeof c.margin); },
       SANE_STATUS_INVAL,
       "qksdkwrapper_QueryDeviceCapabilities ERROR margin.marginLeft -16843010: not written by the library\n"},
      {"success, record never written", nullptr, SANE_STATUS_INVAL,
       "qksdkwrapper_QueryDeviceCapabilities ERROR maxSize.fbWidth -16843010: not written by the library\n"},
      {"failed query (the status every refusal shares)", nullptr, SANE_STATUS_INVAL,
       "qksdkwrapper_QueryDeviceCapabilities ERROR 7f000005\n", 0x7f000005u},
  };
  static_assert(kUnwritten == -16843010);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    reset_checker_and_log();
    fakecore::reset();
    scancore::DevCapV1 caps = flatbed_caps();
    if (c.change) {
      c.change(caps);
      fakecore::capabilities(caps);
    } else {
      fakecore::capabilities_untouched(c.rc);
    }
    init();
    const Opened o = open_logged();
    EXPECT_EQ(o.status, c.status) << o.log;
    EXPECT_NE(o.log.find("):qksdkwrapper_QueryDeviceCapabilities start\n"), std::string::npos) << o.log;
    if (c.status == SANE_STATUS_GOOD) {
      ASSERT_NE(o.h, nullptr);
      EXPECT_EQ(o.log.find("DETECT ERROR"), std::string::npos) << o.log;
      EXPECT_NE(o.log.find("):<<< sane_open end : status = 0"), std::string::npos) << o.log;
      sane_close(o.h);
    } else {
      EXPECT_EQ(o.h, nullptr);
      const std::size_t at = o.log.find(std::string("):") + c.line);
      EXPECT_NE(at, std::string::npos) << "missing: " << c.line << "in:\n" << o.log;
      EXPECT_EQ(testsupport::count_of(o.log, "QueryDeviceCapabilities ERROR"), 1) << o.log;
      // Refused before any menu or option is built from it.
      EXPECT_EQ(o.log.find("InitOptions"), std::string::npos) << o.log;
      EXPECT_EQ(o.log.find("sane_open end"), std::string::npos) << o.log;
      // The backend is unharmed: a good record opens.
      fakecore::reset();
      SANE_Handle h = open_with(flatbed_caps());
      if (h != nullptr) sane_close(h);
    }
    exit_and_expect_nothing_left();
  }
}

// The geometry options take any word a frontend sets: each corner at the
// ends of the fixed-point word and around zero, in every mode, on the
// flatbed and on the largest bed a record may give (at up to 9600 dpi).
// Every set succeeds (clamped to the range), the frame parameters stay a
// positive area no larger than the bed allows, with bytes_per_line the
// mode's line of pixels_per_line; a scan from the extremes builds its
// scan-core area inside the device's lengths.  A resolution outside the
// menu is refused.
TEST_F(CapabilityRecord, GeometryAtTheEndsOfTheWordStaysInsideTheBed) {
  struct Device {
    const char *name;
    scancore::DevCapV1 caps;
    std::int32_t width, length;  // hundredths of a millimetre
  };
  const Device devices[] = {{"flatbed", bed_caps(21590, 29700), 21590, 29700},
                            {"largest bed", bed_caps(kLongestHundredthsMm, kLongestHundredthsMm), kLongestHundredthsMm,
                             kLongestHundredthsMm}};
  const SANE_Word corners[] = {INT32_MIN, -1, 0, 1, 5 * kFixedOne, INT32_MAX};
  const int modes[] = {kModeBW, kModeDiffusion, kModeGray, kModeColorFast};
  init();
  for (const Device &d : devices) {
    SCOPED_TRACE(d.name);
    fakecore::reset();
    SANE_Handle h = open_with(d.caps);
    ASSERT_NE(h, nullptr);
    for (const SANE_Word dpi : {INT32_MIN, -1, 0, INT32_MAX}) {
      EXPECT_EQ(set_word(h, optResolution, dpi), SANE_STATUS_INVAL) << dpi;
    }
    for (const int dpi : {100, 9600}) {
      ASSERT_EQ(set_word(h, optResolution, dpi), SANE_STATUS_GOOD);
      // The longest axis in pixels the frame may have: the bed, or the
      // A4 page an area without extent falls back to, aligned up.
      const auto px = [dpi](std::int64_t hundredths) { return hundredths * dpi / 2540 + 16; };
      const std::int64_t max_px = px(std::max<std::int64_t>(std::max(d.width, d.length), 29700));
      for (const int mode : modes) {
        SCOPED_TRACE(mode_label(mode));
        ASSERT_EQ(set_mode(h, mode), SANE_STATUS_GOOD);
        const bool onebit = mode == kModeBW || mode == kModeDiffusion;
        for (const SANE_Word tlx : corners)
          for (const SANE_Word brx : corners)
            for (const SANE_Word tly : corners)
              for (const SANE_Word bry : corners) {
                ASSERT_EQ(set_word(h, optTLX, tlx), SANE_STATUS_GOOD);
                ASSERT_EQ(set_word(h, optBRX, brx), SANE_STATUS_GOOD);
                ASSERT_EQ(set_word(h, optTLY, tly), SANE_STATUS_GOOD);
                ASSERT_EQ(set_word(h, optBRY, bry), SANE_STATUS_GOOD);
                SANE_Parameters p{};
                ASSERT_EQ(sane_get_parameters(h, &p), SANE_STATUS_GOOD);
                const std::string at = std::to_string(tlx) + "," + std::to_string(tly) + " - " + std::to_string(brx) +
                                       "," + std::to_string(bry) + " at " + std::to_string(dpi);
                ASSERT_GT(p.pixels_per_line, 0) << at;
                ASSERT_GT(p.lines, 0) << at;
                ASSERT_LE(p.pixels_per_line, max_px) << at;
                ASSERT_LE(p.lines, max_px) << at;
                const std::int64_t line = onebit ? (p.pixels_per_line + 7) / 8
                                                 : std::int64_t{p.pixels_per_line} * (mode == kModeGray ? 1 : 3);
                ASSERT_EQ(p.bytes_per_line, line) << at;
              }
      }
    }
    // Scans from the extremes: the area handed to the scan core lies within
    // the flatbed's lengths.
    ASSERT_EQ(set_word(h, optResolution, 100), SANE_STATUS_GOOD);
    ASSERT_EQ(set_mode(h, kModeGray), SANE_STATUS_GOOD);
    struct Area {
      SANE_Word tlx, tly, brx, bry;
    };
    for (const Area a :
         {Area{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, Area{INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN},
          Area{INT32_MAX, INT32_MAX, INT32_MAX - 1, INT32_MAX - 1}, Area{1, 1, 0, 0}}) {
      ASSERT_EQ(set_word(h, optTLX, a.tlx), SANE_STATUS_GOOD);
      ASSERT_EQ(set_word(h, optTLY, a.tly), SANE_STATUS_GOOD);
      ASSERT_EQ(set_word(h, optBRX, a.brx), SANE_STATUS_GOOD);
      ASSERT_EQ(set_word(h, optBRY, a.bry), SANE_STATUS_GOOD);
      const scancore::ScanParam param = scan_small_page(h, kModeGray);
      const auto &area = param.scanAreaInfo.selectArea;
      EXPECT_GE(area.offsetX, 0);
      EXPECT_GE(area.offsetY, 0);
      EXPECT_GT(area.width, 0);
      EXPECT_GT(area.height, 0);
      EXPECT_LE(std::int64_t{area.offsetX} + area.width, d.width);
      EXPECT_LE(std::int64_t{area.offsetY} + area.height, d.length);
    }
    sane_close(h);
  }
  exit_and_expect_nothing_left();
}

// A device's blank-page levels are taken as they come; the level a scan asks
// for lies between them, also when they sit at the ends of the 32-bit word
// (where the largest level has no float of its own).
TEST_F(CapabilityRecord, BlankPageLevelsAtTheEndsOfTheWord) {
  struct Case {
    std::int32_t min, def, max;
    int sensitivity;  // percent
    std::int32_t level;
  };
  const Case cases[] = {
      {1, 5, 9, 50, 5},
      {1, 5, 9, 100, 9},
      {1, 5, 9, 0, 1},
      {0, 0, INT32_MAX, 100, INT32_MAX},
      {INT32_MAX, INT32_MAX, INT32_MAX, 50, INT32_MAX},
      {INT32_MAX, INT32_MIN, INT32_MIN, 0, INT32_MAX},
      {INT32_MIN, INT32_MIN, INT32_MIN, 50, INT32_MIN},
      {INT32_MIN, 0, INT32_MAX, 0, INT32_MIN},
  };
  init();
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.min) + " " + std::to_string(c.def) + " " + std::to_string(c.max) + " at " +
                 std::to_string(c.sensitivity));
    fakecore::reset();
    scancore::DevCapV1 caps = bed_caps(21590, 29700);
    caps.blankRemoval.cap = scancore::kCapSupported;
    caps.blankLevel.cap = scancore::kCapSupported;
    caps.blankLevel.levelMin = c.min;
    caps.blankLevel.levelDef = c.def;
    caps.blankLevel.levelmax = c.max;
    SANE_Handle h = open_with(caps);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(set_text(h, optScanSrc, "Automatic Document Feeder(left aligned)"), SANE_STATUS_GOOD);
    ASSERT_EQ(set_mode(h, kModeGray), SANE_STATUS_GOOD);
    ASSERT_EQ(set_word(h, optBlankRemoval, SANE_TRUE), SANE_STATUS_GOOD);
    ASSERT_EQ(set_word(h, optBlankRemovalLvl, c.sensitivity * kFixedOne), SANE_STATUS_GOOD);
    const scancore::ScanParam param = scan_small_page(h, kModeGray);
    EXPECT_EQ(param.enhanced.blankRemoval.remove, 1);
    EXPECT_EQ(param.enhanced.blankRemoval.level, c.level);
    sane_close(h);
  }
  exit_and_expect_nothing_left();
}

// A page the scan core reports 800 million pixels wide in a 4 KB block.
// With its pixels it is refused before it is queued; as the record of a
// jam (nothing of it read) it is the current page: sane_get_parameters
// reports its size where the mode's line can count it, and the job's frame
// where the line would be longer than a SANE_Int holds.  Every page goes
// back once.
TEST_F(CapabilityRecord, PageWidthNoLineCanHold) {
  constexpr std::int32_t kWidth = 800'000'000;
  constexpr std::uint32_t kJam = 0x0C000091u;
  struct Case {
    int mode;
    std::uint32_t result;
    SANE_Status start;
    SANE_Int bytes_per_line;  // during the job; 0: not looked at (no page current),
                              // -1: the job's frame (its own line length)
  };
  const Case cases[] = {
      {kModeColorFast, kJam, SANE_STATUS_JAMMED, -1},  {kModeGray, kJam, SANE_STATUS_JAMMED, kWidth},
      {kModeBW, kJam, SANE_STATUS_JAMMED, kWidth / 8}, {kModeColorFast, 0, SANE_STATUS_IO_ERROR, 0},
      {kModeGray, 0, SANE_STATUS_IO_ERROR, 0},
  };
  init();
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(mode_label(c.mode)) + (c.result != 0 ? ", a jam" : ", pixels"));
    fakecore::reset();
    SANE_Handle h = open_with(flatbed_caps());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(set_mode(h, c.mode), SANE_STATUS_GOOD);
    fakecore::Page page;
    page.pagenum = 1;
    page.result = c.result;
    page.width = kWidth;
    page.height = 1;
    page.bytesPerLine = 4096;
    page.depth = c.mode == kModeColorFast ? 24 : (c.mode == kModeGray ? 8 : 1);
    page.blockSize = 4096;
    fakecore::script({page});
    EXPECT_EQ(sane_start(h), c.start);
    SANE_Parameters p{};
    ASSERT_EQ(sane_get_parameters(h, &p), SANE_STATUS_GOOD);
    if (c.bytes_per_line < 0) {
      EXPECT_LT(p.pixels_per_line, kWidth);
      EXPECT_EQ(p.bytes_per_line, p.pixels_per_line * 3);
    } else if (c.bytes_per_line != 0) {
      EXPECT_EQ(p.pixels_per_line, kWidth);
      EXPECT_EQ(p.lines, 1);
      EXPECT_EQ(p.bytes_per_line, c.bytes_per_line);
    }
    EXPECT_GE(p.bytes_per_line, 0);
    sane_cancel(h);
    sane_close(h);
    EXPECT_EQ(fakecore::outstanding(), 0);
    EXPECT_EQ(fakecore::bad_frees(), 0);
  }
  exit_and_expect_nothing_left();
}

}  // namespace
