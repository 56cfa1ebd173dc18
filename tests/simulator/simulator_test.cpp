// Drives the scan-core simulator from StartScanning to ALLEND through the
// interface header, as the backend's scan-job thread does, and checks what a
// frontend would be handed: pixel bytes, page sizes, page counts, statuses,
// and the trace other tests read.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "scancore/scancore_api.h"
#include "sim_driver.h"
#include "simulator/errors.h"

namespace {

using namespace simtest;
using nlohmann::json;
using scancore::ScanCoreApi;
using scancore::ScanParam;

// Each test loads the library, points the trace at a fresh file in its own temporary folder and
// clears the scenario variable, so a test runs against the default device unless it calls
// scenario(); TearDown ends the session.
class Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    api = load_library();
    ASSERT_NE(api, nullptr);
    trace = dir.file("trace.jsonl");
    // Set before any Initialize, with overwrite on, so every call of this test lands in this
    // test's trace file.
    setenv("KELMORA_SIM_TRACE", trace.c_str(), 1);
    // Clearing it keeps a scenario from an earlier test out of this one.
    unsetenv("KELMORA_SIM");
  }
  void TearDown() override {
    // SetUp may have stopped with api still null.
    if (api != nullptr) api->UnInitialize();
    unsetenv("KELMORA_SIM");
    unsetenv("KELMORA_SIM_TRACE");
  }
  // Writes `text` as the scenario and points KELMORA_SIM at it.
  void scenario(const std::string &text) {
    // The same file name on every call, so a later scenario overwrites the earlier one; tests call
    // this before the Initialize that is meant to see it.
    const std::string path = dir.file("scenario.json");
    write_file(path, text);
    setenv("KELMORA_SIM", path.c_str(), 1);
  }
  std::vector<Page> scan(const ScanParam &p) {
    // EXPECT rather than ASSERT, so a refused start still polls and returns whatever pages came.
    EXPECT_EQ(api->StartScanning(&p), 0u);
    std::vector<Page> pages;
    EXPECT_TRUE(run_job(api, pages));
    return pages;
  }

  TempDir dir;
  ScanCoreApi *api = nullptr;
  std::string trace;
};

// ---- pixel pattern -------------------------------------------------------

TEST_F(Sim, ColourPagesCarryTheFixedPatternUnpadded) {
  // 25.4 mm x 12.7 mm at 100 dpi: 100 x 50 pixels; two sheets, two pages.
  scenario(R"({"sheets": 2})");
  init_and_select(api);
  // 2540 and 1270 hundredths of a mm at 100 dpi give 1 inch by half an inch, 100 x 50 pixels;
  // colour at three bytes a pixel makes rows of exactly 300 bytes with no padding.
  auto pages = scan(make_param(100, 5, 2, 0, 2540, 1270));
  ASSERT_EQ(pages.size(), 2u);
  for (const Page &pg : pages) {
    const std::int32_t p = pg.pagenum;
    ASSERT_EQ(pg.result, 0u);
    EXPECT_EQ(pg.record.depth, 24);
    EXPECT_EQ(pg.record.width, 100);
    EXPECT_EQ(pg.record.height, 50);
    EXPECT_EQ(pg.record.bytesPerLine, 300);
    ASSERT_EQ(pg.record.dataSize, 100u * 50u * 3u);
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 100; ++x) {
        const std::uint8_t *px = &pg.bytes[(y * 100 + x) * 3];
        // Channel values wrap to a byte through the cast: for page 2 at x 99, y 49 the three bytes
        // are 101, 53 and 154.
        ASSERT_EQ(px[0], static_cast<std::uint8_t>(x + p)) << "page " << p << " x " << x << " y " << y;
        ASSERT_EQ(px[1], static_cast<std::uint8_t>(y + 2 * p)) << "x " << x << " y " << y;
        ASSERT_EQ(px[2], static_cast<std::uint8_t>(x + y + 3 * p)) << "x " << x << " y " << y;
      }
  }
  EXPECT_EQ(pages[0].pagenum, 1);
  EXPECT_EQ(pages[1].pagenum, 2);
}

TEST_F(Sim, GreyPagesCarryTheFixedPatternForBothGreyTypes) {
  // Width 300 px (76.2 mm at 100 dpi) so that x + y wraps past 255.
  for (std::int32_t colortype : {3, 4}) {
    SCOPED_TRACE(colortype);
    init_and_select(api);
    // 7620 hundredths of a mm at 100 dpi is 300 pixels and 254 is 10 rows, so x + y + 1 reaches
    // 309 and wraps to 53 in the last pixel.
    auto pages = scan(make_param(100, colortype, 1, 0, 7620, 254));
    ASSERT_EQ(pages.size(), 1u);
    const Page &pg = pages[0];
    EXPECT_EQ(pg.record.depth, 8);
    ASSERT_EQ(pg.record.width, 300);
    ASSERT_EQ(pg.record.height, 10);
    EXPECT_EQ(pg.record.bytesPerLine, 300);
    ASSERT_EQ(pg.bytes.size(), 3000u);
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 300; ++x)
        ASSERT_EQ(pg.bytes[y * 300 + x], static_cast<std::uint8_t>(x + y + 1)) << x << "," << y;
  }
}

// Expected one-bit byte of the pattern, padding bits 0.
std::uint8_t bit_byte(int page, int width, int y, int byte) {
  // Bits are taken most significant first, bit b of a byte being pixel byte*8 + b; a bit is set on
  // the even squares of an 8 x 8 checkerboard shifted by the page number, and bits past the width
  // stay 0. Page 2, row 0, byte 2 covers x 16 to 23: only 16 to 20 exist and (2 + 0 + 2) is even,
  // so 0xF8.
  std::uint8_t v = 0;
  for (int b = 0; b < 8; ++b) {
    const int x = byte * 8 + b;
    if (x < width && (x / 8 + y / 8 + page) % 2 == 0) v |= static_cast<std::uint8_t>(0x80 >> b);
  }
  return v;
}

TEST_F(Sim, OneBitRowsArePaddedToBytesPerLine) {
  struct Case {
    std::int32_t colortype;
    std::int32_t given_bpl;  // scenario bytesPerLine, 0 = computed
    // Case {1, 0, 3}: with no given row length the library computes (21 + 7) / 8 = 3 bytes; a
    // given 8 or 5 is used as is and the extra bytes must be zero.
    std::int32_t expect_bpl;
  };
  // 21 pixels (5.334 mm at 100 dpi), 19 rows, page 2 so the phase is odd.
  for (const Case &c : {Case{1, 0, 3}, Case{2, 0, 3}, Case{1, 8, 8}, Case{2, 5, 5}}) {
    SCOPED_TRACE(testing::Message() << "colortype " << c.colortype << " bpl " << c.given_bpl);
    // The page number 2 is fixed by the scenario, and the row length is pasted in as a JSON
    // number.
    scenario(R"({"pages": [{"pagenum": 2, "bytesPerLine": )" + std::to_string(c.given_bpl) + "}]}");
    init_and_select(api);
    // 534 and 483 hundredths of a mm at 100 dpi come to 21.02 and 19.01 pixels, truncated to 21
    // and 19.
    auto pages = scan(make_param(100, c.colortype, 1, 0, 534, 483));
    ASSERT_EQ(pages.size(), 1u);
    const Page &pg = pages[0];
    ASSERT_EQ(pg.pagenum, 2);
    EXPECT_EQ(pg.record.depth, 1);
    ASSERT_EQ(pg.record.width, 21);
    ASSERT_EQ(pg.record.height, 19);
    ASSERT_EQ(pg.record.bytesPerLine, c.expect_bpl);
    ASSERT_EQ(pg.bytes.size(), static_cast<std::size_t>(c.expect_bpl * 19));
    for (int y = 0; y < 19; ++y)
      for (int i = 0; i < c.expect_bpl; ++i)
        ASSERT_EQ(pg.bytes[y * c.expect_bpl + i], bit_byte(2, 21, y, i)) << "row " << y << " byte " << i;
    // Ending the session makes the next round's Initialize pick up its own scenario.
    api->UnInitialize();
  }
}

// ---- page sizes ------------------------------------------------------------

TEST_F(Sim, PageSizeFollowsAreaOrPaperAtTheJobsResolution) {
  struct Case {
    const char *what;
    std::int32_t dpi;
    bool area;
    std::int32_t unit;
    std::int32_t w, h;  // hundredths of a mm (unit 1) or thousandths of an inch (unit 0)
    std::int32_t px_w, px_h;
  };
  // Sizes are truncated, not rounded: 210 mm at 150 dpi is 1240.2 pixels and 297 mm is 1753.9; 50
  // mm at 300 dpi is 590.6; 8.5 inches at 100 dpi is exactly 850; 0.25 mm is 0.098 of a pixel; a
  // negative width gives 0, while 10 mm still gives 39.
  const Case cases[] = {
      {"A4 paper at 150 dpi, truncated", 150, false, 1, 21000, 29700, 1240, 1753},
      {"selected area at 300 dpi", 300, true, 1, 5000, 2540, 590, 300},
      {"letter width in inch units", 100, false, 0, 8500, 1100, 850, 110},
      {"area below one pixel", 100, true, 1, 25, 25, 0, 0},
      {"negative area (margins ate it)", 100, true, 1, -300, 1000, 0, 39},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    init_and_select(api);
    // Colour type 3 is grey at one byte a pixel, so the byte count below is simply width times
    // height; the sizes are put in by hand below.
    ScanParam p = make_param(c.dpi, 3, 1, 0, 0, 0, c.area);
    // Put the size where it belongs and garbage in the other place, so that
    // reading the wrong one shows.
    auto &a = p.scanAreaInfo;
    if (c.area) {
      a.selectArea = {0, 0, c.w, c.h, c.unit};
      a.customPaperSize = {{99999, 99999}, 1};
    } else {
      a.customPaperSize = {{c.w, c.h}, c.unit};
      a.selectArea = {0, 0, 7777, 7777, 1};
    }
    auto pages = scan(p);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].record.width, c.px_w);
    EXPECT_EQ(pages[0].record.height, c.px_h);
    EXPECT_EQ(pages[0].bytes.size(), static_cast<std::size_t>(c.px_w) * c.px_h);
    // Even a page of 0 x 0 pixels must hand out a non-null pointer.
    EXPECT_TRUE(pages[0].hadData) << "an empty page still has a data pointer";
  }
}

TEST_F(Sim, APageTooLargeForMemoryIsAnErrorNotACrash) {
  init_and_select(api);
  // 2000000000 hundredths of a mm at 600 dpi is about 472 million pixels a side, far beyond any
  // allocation; starting the job still succeeds and only the read fails.
  ScanParam p = make_param(600, 5, 1, 0, 2000000000, 2000000000);
  ASSERT_EQ(api->StartScanning(&p), 0u);
  ASSERT_EQ(api->GetScanStatus(), scancore::XFERREADY);
  scancore::ScannedBmpData rec{};
  std::int32_t num = 0;
  EXPECT_EQ(api->ReadImageData(&rec, &num), sim::kErrNoMemory);
  // The failed read leaves the record without a data pointer, so nothing needs freeing.
  EXPECT_EQ(rec.pDataPtr, nullptr);
}

TEST_F(Sim, ScenarioSizesOverrideTheComputedOnes) {
  // A scenario width of 0 keeps the computed width (100 pixels from 2540 at 100 dpi) while its
  // height still overrides.
  scenario(R"({"pages": [{"width": 17, "height": 3}, {"width": 0, "height": 2}]})");
  init_and_select(api);
  auto pages = scan(make_param(100, 5, 1, 0, 2540, 2540));
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].record.width, 17);
  EXPECT_EQ(pages[0].record.height, 3);
  // 17 x 3 colour pixels at three bytes each.
  EXPECT_EQ(pages[0].bytes.size(), 17u * 3 * 3);
  EXPECT_EQ(pages[1].record.width, 100);
  EXPECT_EQ(pages[1].record.height, 2);
}

// ---- sources and page counts ---------------------------------------------

TEST_F(Sim, SourcesAndSidesGiveThePageCount) {
  struct Case {
    const char *what;
    const char *scn;
    std::int32_t source, duplex;
    std::size_t pages;
    int used_source;
  };
  // Pages per case: the feeder holds 3 sheets by default and both sides double the count; push
  // scan (source 0) uses the feeder when a document is in it and the flatbed otherwise, unless the
  // device has no flatbed; the card slot gives one page a side. used_source is the source the
  // trace records, not the one asked for.
  const Case cases[] = {
      {"flatbed", "{}", 1, 0, 1, 1},
      {"flatbed ignores duplex", "{}", 1, 1, 1, 1},
      {"feeder, 3 sheets", "{}", 2, 0, 3, 2},
      {"feeder duplex, 3 sheets", "{}", 2, 1, 6, 2},
      {"feeder, 5 sheets", R"({"sheets": 5})", 2, 0, 5, 2},
      {"empty feeder", R"({"sheets": 0})", 2, 1, 0, 2},
      {"push scan, document in feeder", "{}", 0, 0, 3, 2},
      {"push scan duplex, document in feeder", "{}", 0, 1, 6, 2},
      {"push scan, feeder empty: flatbed", R"({"adfInserted": 0})", 0, 0, 1, 1},
      {"push scan, feeder-only device", R"({"adfInserted": 0, "caps": {"flatbed": false}})", 0, 0, 3, 2},
      {"card slot", R"({"caps": {"cardSlot": true}})", 3, 0, 1, 3},
      {"card slot duplex", R"({"caps": {"cardSlot": true}})", 3, 1, 2, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case reads only its own StartScanning line, because the trace file is removed first.
    std::remove(trace.c_str());
    scenario(c.scn);
    init_and_select(api);
    auto pages = scan(make_param(100, 3, c.source, c.duplex, 254, 254));
    EXPECT_EQ(pages.size(), c.pages);
    // Page numbers start at 1 in every job.
    for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(pages[i].pagenum, static_cast<int>(i + 1));
    auto starts = trace_ops(read_trace(trace), "StartScanning");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["source"], c.used_source);
    api->UnInitialize();
  }
}

TEST_F(Sim, ParametersTheDeviceCannotDoAreRefused) {
  struct Case {
    const char *what;
    const char *scn;
    ScanParam param;
  };
  // Each case asks for something the scenario's device lacks, or a source, colour type or
  // resolution that no device has.
  const Case cases[] = {
      {"feeder on a flatbed-only device", R"({"caps": {"adf": false, "adfDuplex": false}})",
       make_param(100, 5, 2, 0, 254, 254)},
      {"duplex on a one-sided feeder", R"({"caps": {"adfDuplex": false}})", make_param(100, 5, 2, 1, 254, 254)},
      {"card slot on a device without one", "{}", make_param(100, 5, 3, 0, 254, 254)},
      {"unknown source", "{}", make_param(100, 5, 7, 0, 254, 254)},
      {"colour on a grey device", R"({"caps": {"color24": false}})", make_param(100, 5, 1, 0, 254, 254)},
      {"unknown colour type", "{}", make_param(100, 9, 1, 0, 254, 254)},
      {"resolution -1", "{}", make_param(-1, 5, 1, 0, 254, 254)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    scenario(c.scn);
    init_and_select(api);
    EXPECT_EQ(api->StartScanning(&c.param), sim::kErrNotSupported);
    // A refused start must leave no job behind.
    EXPECT_EQ(api->GetScanStatus(), scancore::STANDBY) << "no job runs";
    api->UnInitialize();
  }
}

// ---- statuses, skip, noData ----------------------------------------------

TEST_F(Sim, PagesCarryTheirStatusSkipAndNoData) {
  // Statuses can be given in decimal or as a hex string; 201326737 is 0x0C000091. A page's own
  // pagenum restarts the numbering, so the pages after page 7 become 8 and 9.
  scenario(R"({"pages": [
      {"status": 0},
      {"status": 201326737, "noData": true},
      {"pagenum": 7, "skip": true},
      {"status": "0x0C0000A0"},
      {"status": 16}]})");
  init_and_select(api);
  auto pages = scan(make_param(100, 3, 2, 0, 254, 254));
  ASSERT_EQ(pages.size(), 5u);
  const std::int32_t nums[] = {1, 2, 7, 8, 9};
  const std::uint32_t results[] = {0, 0x0C000091u, 0, 0x0C0000A0u, 16};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pages[i].pagenum, nums[i]);
    EXPECT_EQ(pages[i].result, results[i]);
    // Only the noData page (the second) comes without a data pointer, and its dataSize is 0.
    EXPECT_EQ(pages[i].hadData, i != 1);
    EXPECT_EQ(pages[i].record.skip, i == 2 ? 1 : 0);
    EXPECT_EQ(pages[i].record.width, 10) << "noData pages still report their size";
  }
  EXPECT_EQ(pages[1].record.dataSize, 0u);
}

TEST_F(Sim, EmptyPageListEndsAtOnce) {
  // An empty page list with the allend ending makes the very first poll report ALLEND.
  scenario(R"({"pages": [], "end": "allend"})");
  init_and_select(api);
  ScanParam p = make_param(100, 5, 2, 0, 254, 254);
  ASSERT_EQ(api->StartScanning(&p), 0u);
  EXPECT_EQ(api->GetScanStatus(), scancore::ALLEND);
  scancore::ScannedBmpData rec{};
  std::int32_t num = -5;
  EXPECT_EQ(api->ReadImageData(&rec, &num), sim::kErrNoPage);
  // A failed read writes nothing through the page number pointer.
  EXPECT_EQ(num, -5) << "page number untouched";
  // The job is over: a new one may start.
  EXPECT_EQ(api->StartScanning(&p), 0u);
}

TEST_F(Sim, ReceivingPollsAndDelayComeBeforeEachPage) {
  // receivingPolls is how many polls answer RECEIVING before that page turns XFERREADY; 600000 ms
  // holds page 3 for ten minutes.
  scenario(R"({"pages": [{"receivingPolls": 3}, {"receivingPolls": 1}, {"delayMs": 600000}]})");
  init_and_select(api);
  ScanParam p = make_param(100, 5, 2, 0, 254, 254);
  ASSERT_EQ(api->StartScanning(&p), 0u);
  scancore::ScannedBmpData rec{};
  std::int32_t num = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(api->GetScanStatus(), scancore::RECEIVING);
    EXPECT_EQ(api->ReadImageData(&rec, &num), sim::kErrNoPage) << "page not ready yet";
  }
  EXPECT_EQ(api->GetScanStatus(), scancore::XFERREADY);
  // Polling again does not move past a ready page; only the read does.
  EXPECT_EQ(api->GetScanStatus(), scancore::XFERREADY) << "stays ready until read";
  ASSERT_EQ(api->ReadImageData(&rec, &num), 0u);
  EXPECT_EQ(num, 1);
  // Page 2's single receiving poll comes right after page 1 is read.
  EXPECT_EQ(api->GetScanStatus(), scancore::RECEIVING);
  EXPECT_EQ(api->GetScanStatus(), scancore::XFERREADY);
  ASSERT_EQ(api->ReadImageData(&rec, &num), 0u);
  EXPECT_EQ(num, 2);
  // Ten minutes of scanning still to go for page 3.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(api->GetScanStatus(), scancore::RECEIVING);
  // A second job is refused while the first still waits for its page.
  EXPECT_EQ(api->StartScanning(&p), sim::kErrBusy) << "the job is still running";
}

TEST_F(Sim, ShortDelayEndsInTheNextPage) {
  // A 20 ms delay is waited out by run_job's 1 ms sleeps between polls.
  scenario(R"({"pages": [{"delayMs": 20}]})");
  init_and_select(api);
  auto pages = scan(make_param(100, 5, 1, 0, 254, 254));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].result, 0u);
}

TEST_F(Sim, JobsThatNeverEndKeepTheirStatusUntilAborted) {
  struct Case {
    const char *end;
    std::int32_t status;
  };
  // After its one sheet the job never ends by itself: it reports RECEIVING for the never ending
  // and WAITINGDOCUMENTINSERTION for waitInsertion, until aborted.
  for (const Case &c :
       {Case{"never", scancore::RECEIVING}, Case{"waitInsertion", scancore::WAITINGDOCUMENTINSERTION}}) {
    SCOPED_TRACE(c.end);
    scenario(std::string(R"({"sheets": 1, "end": ")") + c.end + "\"}");
    init_and_select(api);
    ScanParam p = make_param(100, 5, 2, 0, 254, 254);
    ASSERT_EQ(api->StartScanning(&p), 0u);
    std::vector<Page> pages;
    // With 200 polls the one page is read and the other polls all see the waiting status.
    EXPECT_FALSE(run_job(api, pages, 200)) << "never reaches ALLEND";
    ASSERT_EQ(pages.size(), 1u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(api->GetScanStatus(), c.status);
    EXPECT_EQ(api->StartScanning(&p), sim::kErrBusy);
    // AbortScanning returns 1 when it ended a running job and 0 when there was none; afterwards
    // the status is ALLEND and a new start is accepted.
    EXPECT_EQ(api->AbortScanning(), 1);
    EXPECT_EQ(api->GetScanStatus(), scancore::ALLEND);
    EXPECT_EQ(api->AbortScanning(), 0) << "nothing left to abort";
    EXPECT_EQ(api->StartScanning(&p), 0u);
    api->UnInitialize();
  }
}

// ---- device pace -----------------------------------------------------------

// Microseconds on the clock the trace's monoUs and readyUs use.
std::int64_t now_us() {
  // The steady clock, so the test's own timestamps compare directly with the trace's.
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST_F(Sim, PacedPagesAreReadyOnTheDevicesClockHoweverTheyAreRead) {
  // Page k is ready at the job's start plus the paces of pages 1..k, read
  // early or late: the job-level pace for pages without one of their own.
  struct Case {
    const char *what;
    const char *scenario;
    std::int32_t duplex;
    std::vector<std::int64_t> readyMs;  // after the job's start
  };
  // Ready times add up the paces: in the third case page 1 uses the job pace 50, page 2 adds 0
  // (still 50), page 3 adds 120 (170) and page 4 the job pace again (220).
  const Case cases[] = {
      {"job pace, three sheets", R"({"sheets": 3, "paceMs": 60})", 0, {60, 120, 180}},
      {"job pace, both sides: every side a page", R"({"sheets": 2, "paceMs": 40})", 1, {40, 80, 120, 160}},
      {"page paces over the job's",
       R"({"paceMs": 50, "pages": [{}, {"paceMs": 0}, {"paceMs": 120}, {}]})",
       0,
       {50, 50, 170, 220}},
  };
  enum class Reader { Eager, Late };
  for (const Case &c : cases) {
    for (Reader reader : {Reader::Eager, Reader::Late}) {
      SCOPED_TRACE(std::string(c.what) + (reader == Reader::Eager ? ", eager reader" : ", late reader"));
      std::remove(trace.c_str());
      scenario(c.scenario);
      init_and_select(api);
      ScanParam p = make_param(100, 3, 2, c.duplex, 254, 254);
      ASSERT_EQ(api->StartScanning(&p), 0u);
      // The late reader comes after the device has scanned every page.
      if (reader == Reader::Late) std::this_thread::sleep_for(std::chrono::milliseconds(c.readyMs.back() + 50));
      std::vector<Page> pages;
      ASSERT_TRUE(run_job(api, pages));
      ASSERT_EQ(pages.size(), c.readyMs.size());
      api->UnInitialize();

      const auto lines = read_trace(trace);
      const auto start = trace_ops(lines, "StartScanning");
      const auto reads = trace_ops(lines, "ReadImageData");
      ASSERT_EQ(start.size(), 1u);
      ASSERT_EQ(reads.size(), c.readyMs.size());
      const std::int64_t t0 = start[0]["monoUs"];
      for (std::size_t i = 0; i < reads.size(); ++i) {
        // readyUs is the device's schedule, so it must match the pace to the microsecond however
        // late the page was read.
        EXPECT_EQ(reads[i]["readyUs"].get<std::int64_t>() - t0, c.readyMs[i] * 1000) << "page " << i + 1;
        // A page is never handed out before its ready time.
        EXPECT_GE(reads[i]["monoUs"].get<std::int64_t>(), reads[i]["readyUs"].get<std::int64_t>())
            << "page " << i + 1 << " handed out before it was ready";
      }
      if (reader == Reader::Late) {
        // Every page had been scanned: each poll found the next one ready.
        for (const auto &poll : trace_ops(lines, "GetScanStatus"))
          EXPECT_NE(poll["status"], scancore::RECEIVING) << poll.dump();
      }
    }
  }
}

TEST_F(Sim, APacedPageIsNotReadyBeforeItsTimeAndAnAbortEndsTheWait) {
  // Page 1 has no pace and is ready at once; page 2 would take ten minutes.
  scenario(R"({"pages": [{"paceMs": 0}, {"paceMs": 600000}]})");
  init_and_select(api);
  ScanParam p = make_param(100, 3, 2, 0, 254, 254);
  ASSERT_EQ(api->StartScanning(&p), 0u);
  scancore::ScannedBmpData rec{};
  std::int32_t num = 0;
  ASSERT_EQ(api->GetScanStatus(), scancore::XFERREADY);
  ASSERT_EQ(api->ReadImageData(&rec, &num), 0u);
  EXPECT_EQ(api->FreeImageData(num), 0u);
  // Ten minutes of scanning to go for page 2, however often it is asked.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(api->GetScanStatus(), scancore::RECEIVING);
  // Asking for page 2 before its time fails without waiting.
  EXPECT_EQ(api->ReadImageData(&rec, &num), sim::kErrNoPage);
  // The abort must come at once; its trace timestamp has to lie between this reading and the one
  // after it.
  const std::int64_t before = now_us();
  EXPECT_EQ(api->AbortScanning(), 1);
  EXPECT_EQ(api->GetScanStatus(), scancore::ALLEND);
  api->UnInitialize();
  const auto aborts = trace_ops(read_trace(trace), "AbortScanning");
  ASSERT_EQ(aborts.size(), 1u);
  EXPECT_GE(aborts[0]["monoUs"].get<std::int64_t>(), before) << "the trace's clock is the caller's monotonic clock";
  EXPECT_LE(aborts[0]["monoUs"].get<std::int64_t>(), now_us());
}

TEST_F(Sim, ADelayStillCountsFromThePreviousPagesReadUnderAPace) {
  // Page 2 is scanned at 100 ms but held until 150 ms after page 1 was read.
  scenario(R"({"paceMs": 50, "pages": [{}, {"delayMs": 150}]})");
  init_and_select(api);
  ScanParam p = make_param(100, 3, 2, 0, 254, 254);
  ASSERT_EQ(api->StartScanning(&p), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<Page> pages;
  ASSERT_TRUE(run_job(api, pages));
  ASSERT_EQ(pages.size(), 2u);
  api->UnInitialize();
  const auto lines = read_trace(trace);
  const auto reads = trace_ops(lines, "ReadImageData");
  ASSERT_EQ(reads.size(), 2u);
  const std::int64_t t0 = trace_ops(lines, "StartScanning").at(0)["monoUs"];
  EXPECT_EQ(reads[0]["readyUs"].get<std::int64_t>() - t0, 50000) << "the late read leaves page 1's time alone";
  const std::int64_t read1 = reads[0]["monoUs"];
  const std::int64_t ready2 = reads[1]["readyUs"];
  EXPECT_GE(ready2 - read1, 150000) << "page 2's delay runs from page 1's read";
  EXPECT_GE(reads[1]["monoUs"].get<std::int64_t>(), ready2);
}

// ---- device operations ---------------------------------------------------

TEST_F(Sim, CapabilitiesComeFromTheScenarioOverTheDefaults) {
  init_and_select(api);
  scancore::DevCapV1 caps;
  // Filling with 0xFE makes any byte the query skips show up.
  std::memset(&caps, 0xFE, sizeof caps);
  ASSERT_EQ(api->QueryDeviceCapabilities(1, &caps), 0u);
  // The default device.
  EXPECT_EQ(caps.DeviceCategory, 1);
  // The resolution list has 11 slots; the ones after the last resolution are 0.
  const std::uint32_t reso[11] = {100, 150, 200, 300, 400, 600, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(caps.resolutions, reso, sizeof reso), 0);
  EXPECT_EQ(caps.maxSize.fbWidth, 21590);
  EXPECT_EQ(caps.maxSize.adfDuplexHeight, 35560);
  EXPECT_EQ(caps.paperSizeCount, 3u);
  EXPECT_EQ(caps.flatbed, 1);
  EXPECT_EQ(caps.adfDuplex, 1);
  EXPECT_EQ(caps.cardSlot, 0);
  EXPECT_EQ(caps.blankLevel.levelDef, 5);
  EXPECT_EQ(caps.blankLevel.levelmax, 9);
  EXPECT_EQ(caps.multifeedDetect, 2);

  // Overrides with both booleans and integers (bw false, color24 1); keys left out, such as the
  // flatbed height and the grey flag, keep their defaults.
  scenario(R"({"caps": {"category": 2, "resolutions": [300, 19200], "bw": false, "color24": 1, "unit": 0,
      "fbWidth": 8500, "paperSizes": [1, 2, 3, 4], "cardSlot": true, "adfAlignment": 0,
      "marginUnit": 0, "marginLeft": 10, "marginTop": 20, "marginRight": 30, "marginBottom": 40,
      "deskew": 1, "autoCrop": 2, "groundColor": [0, 2, 0, 1], "multifeedDetect": 0, "blankRemoval": 1,
      "blankLevel": {"cap": 0, "min": 2, "def": 3, "max": 4}}})");
  init_and_select(api);
  ASSERT_EQ(api->QueryDeviceCapabilities(1, &caps), 0u);
  EXPECT_EQ(caps.DeviceCategory, 2);
  EXPECT_EQ(caps.resolutions[0], 300u);
  EXPECT_EQ(caps.resolutions[1], 19200u);
  EXPECT_EQ(caps.resolutions[2], 0u);
  EXPECT_EQ(caps.colorBlackWhite, 0);
  EXPECT_EQ(caps.colorTrueGray, 1) << "left out: default kept";
  EXPECT_EQ(caps.maxSize.unit, 0);
  EXPECT_EQ(caps.maxSize.fbWidth, 8500);
  EXPECT_EQ(caps.maxSize.fbHeight, 29700);
  EXPECT_EQ(caps.paperSizeCount, 4u);
  EXPECT_EQ(caps.paperSizes[3], 4u);
  EXPECT_EQ(caps.cardSlot, 1);
  EXPECT_EQ(caps.adfAlignment, 0);
  EXPECT_EQ(caps.margin.unit, 0);
  EXPECT_EQ(caps.margin.marginLeft, 10);
  EXPECT_EQ(caps.margin.marginRight, 30);
  EXPECT_EQ(caps.margin.marginTop, 20);
  EXPECT_EQ(caps.margin.marginBottom, 40);
  EXPECT_EQ(caps.deskew.cap, 1);
  EXPECT_EQ(caps.autoCrop, 2);
  EXPECT_EQ(caps.groundColor[1].cap, 2);
  EXPECT_EQ(caps.groundColor[3].cap, 1);
  EXPECT_EQ(caps.multifeedDetect, 0);
  EXPECT_EQ(caps.blankRemoval.cap, 1);
  EXPECT_EQ(caps.blankLevel.cap, 0);
  EXPECT_EQ(caps.blankLevel.levelMin, 2);
  EXPECT_EQ(caps.blankLevel.levelDef, 3);
  EXPECT_EQ(caps.blankLevel.levelmax, 4);
  // Only record layout version 1 is answered.
  EXPECT_EQ(api->QueryDeviceCapabilities(2, &caps), sim::kErrBadArgument) << "only layout version 1";
}

// Bytes no scenario key reaches stay 0, and the second set of sizes repeats
// the first, whatever the scenario changed.
TEST_F(Sim, CapabilityRecordRepeatsTheSizesAndLeavesTheRestZero) {
  scenario(R"({"caps": {"unit": 0, "fbWidth": 8500, "adfDuplexHeight": 14000}})");
  init_and_select(api);
  scancore::DevCapV1 caps;
  std::memset(&caps, 0xFE, sizeof caps);
  ASSERT_EQ(api->QueryDeviceCapabilities(1, &caps), 0u);
  EXPECT_EQ(caps.maxSize.fbWidth, 8500);
  EXPECT_EQ(caps.secondSize.fbWidth, 8500);
  EXPECT_EQ(caps.secondSize.adfDuplexHeight, 14000);
  // The second set of sizes is a byte copy of the first, including the scenario's changes.
  EXPECT_EQ(std::memcmp(&caps.secondSize, &caps.maxSize, sizeof caps.maxSize), 0);
  // Checks every byte of a member against the 0xFE fill, so a member the library never writes
  // fails.
  const auto all_zero = [](const auto &member) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(&member);
    return std::all_of(bytes, bytes + sizeof member, [](unsigned char b) { return b == 0; });
  };
  EXPECT_TRUE(all_zero(caps.reserved0));
  EXPECT_TRUE(all_zero(caps.maxSize.reserved));
  EXPECT_TRUE(all_zero(caps.customSize));
  EXPECT_TRUE(all_zero(caps.reserved7));
  EXPECT_TRUE(all_zero(caps.groundColor[3].reserved));
  EXPECT_TRUE(all_zero(caps.blankLevel.reserved));
  EXPECT_TRUE(all_zero(caps.reserved10));
}

// A bad capability names its place: key, list index or nested key, and the
// range of the record member it would go into.
TEST_F(Sim, BadCapabilityValuesNameTheirPlace) {
  struct Case {
    const char *caps;
    const char *error;
  };
  // The range in each message is that of the record member's type: one unsigned byte for bw, a
  // signed 32-bit value for category, an unsigned 32-bit value for each resolution.
  const Case cases[] = {
      {R"({"bw": 256})", "caps.bw: out of range (0 to 255)"},
      {R"({"category": 2147483648})", "caps.category: out of range (-2147483648 to 2147483647)"},
      {R"({"resolutions": [300, -1]})", "caps.resolutions[1]: out of range (0 to 4294967295)"},
      {R"({"paperSizes": 3})", "caps.paperSizes: must be an array"},
      {R"({"groundColor": [0, 0, "x", 0]})", "caps.groundColor[2]: not an integer: \"x\""},
      {R"({"blankLevel": {"mid": 1}})", "caps.blankLevel: unknown key \"mid\""},
      {R"({"blankLevel": {"max": true}})", "caps.blankLevel.max: must be an integer"},
      {R"({"blankLevel": []})", "caps.blankLevel: must be an object"},
  };
  // The same path scenario() writes, used to build the exact expected message.
  const std::string path = dir.file("scenario.json");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.caps);
    scenario(std::string(R"({"caps": )") + c.caps + "}");
    // The message goes to stderr, exactly one line with a trailing newline.
    testing::internal::CaptureStderr();
    EXPECT_EQ(api->Initialize(nullptr, 0), sim::kErrBadScenario);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kelmora scan-core simulator: bad scenario file " + path + ": " + c.error + "\n");
  }
}

TEST_F(Sim, ScenarioResultsAndDeviceAnswers) {
  // Entries under results force the return value of the named call; a hex string is accepted as
  // well as a number, and calls not listed (Initialize here) behave as usual.
  scenario(R"({"results": {"SelectDevice": 0, "GetSelectedDevInfo": 5, "QueryDeviceCapabilities": "0x70210099",
      "GetPushScanParameter": 7, "StartScanning": 3}, "checkConnection": 0, "adfInserted": 1})");
  ASSERT_EQ(api->Initialize(nullptr, 0), 0u);
  scancore::DeviceSelectInfo info{};
  info.kind = 1;
  info.code = 2;
  ASSERT_EQ(api->SelectDevice(&info), 0u);
  EXPECT_EQ(api->CheckConnection(), 0);
  EXPECT_EQ(api->IsAdfInserted(), 1);
  scancore::SelectedDevInfo dev;
  EXPECT_EQ(api->GetSelectedDevInfo(&dev), 5u);
  scancore::DevCapV1 caps;
  std::memset(&caps, 0xFE, sizeof caps);
  EXPECT_EQ(api->QueryDeviceCapabilities(1, &caps), 0x70210099u);
  // The forced failure leaves the whole record as it was filled.
  EXPECT_EQ(caps.DeviceCategory, static_cast<std::int32_t>(0xFEFEFEFE)) << "a failed query writes nothing";
  scancore::PushScanParameter push;
  EXPECT_EQ(api->GetPushScanParameter(1, &push), 7u);
  ScanParam p = make_param(100, 5, 1, 0, 254, 254);
  EXPECT_EQ(api->StartScanning(&p), 3u);
  // A start forced to fail leaves no job, so the status stays STANDBY.
  EXPECT_EQ(api->GetScanStatus(), scancore::STANDBY);

  // A forced non-zero Initialize counts as a failed one: later calls answer kErrNotInitialized.
  scenario(R"({"results": {"Initialize": 1881210883}})");
  EXPECT_EQ(api->Initialize(nullptr, 0), 1881210883u);
  EXPECT_EQ(api->SelectDevice(&info), sim::kErrNotInitialized);

  scenario(R"({"results": {"SelectDevice": 9}})");
  ASSERT_EQ(api->Initialize(nullptr, 0), 0u);
  EXPECT_EQ(api->SelectDevice(&info), 9u);
  // A forced SelectDevice failure selects nothing, so there is no connection and no scan.
  EXPECT_EQ(api->CheckConnection(), 0) << "nothing selected";
  EXPECT_EQ(api->StartScanning(&p), sim::kErrNoDevice);
}

TEST_F(Sim, PushScanParameterRecord) {
  scenario(R"({"push": {"present": true, "duplex": 1}})");
  init_and_select(api);
  scancore::PushScanParameter push;
  // The 0xAB fill shows that both fields are written, and the second query shows they are written
  // again as 0 when the scenario has no push entry.
  std::memset(&push, 0xAB, sizeof push);
  ASSERT_EQ(api->GetPushScanParameter(1, &push), 0u);
  EXPECT_EQ(push.present, 1);
  EXPECT_EQ(push.duplexType, 1);
  scenario("{}");
  init_and_select(api);
  ASSERT_EQ(api->GetPushScanParameter(1, &push), 0u);
  EXPECT_EQ(push.present, 0);
  EXPECT_EQ(push.duplexType, 0);
}

// ---- page ownership --------------------------------------------------------

TEST_F(Sim, UnInitializeCountsPagesNeverFreed) {
  init_and_select(api);
  // The default feeder's 3 sheets on both sides give 6 pages, all kept by run_job.
  ScanParam p = make_param(100, 5, 2, 1, 254, 254);
  ASSERT_EQ(api->StartScanning(&p), 0u);
  std::vector<Page> pages;
  ASSERT_TRUE(run_job(api, pages, 100000, /*keep_pages=*/true));
  ASSERT_EQ(pages.size(), 6u);
  EXPECT_EQ(api->FreeImageData(2), 0u);
  EXPECT_EQ(api->FreeImageData(5), 0u);
  // A page number can be given back only once; 42 was never handed out.
  EXPECT_EQ(api->FreeImageData(5), sim::kErrUnknownPage) << "already given back";
  EXPECT_EQ(api->FreeImageData(42), sim::kErrUnknownPage);
  EXPECT_EQ(api->UnInitialize(), 0u);
  auto un = trace_ops(read_trace(trace), "UnInitialize");
  ASSERT_EQ(un.size(), 1u);
  EXPECT_EQ(un[0]["outstandingPages"], 4);
  // Pages 2 and 5 were freed, leaving the other four listed.
  EXPECT_EQ(un[0]["outstandingPageNumbers"], json::parse("[1,3,4,6]"));
  EXPECT_EQ(api->GetScanStatus(), scancore::STANDBY) << "the job went with UnInitialize";
}

TEST_F(Sim, APageNotFreedByTheLastJobStaysOutstanding) {
  // Each of the two jobs hands out a page 1 and keeps it.
  scenario(R"({"sheets": 1})");
  init_and_select(api);
  ScanParam p = make_param(100, 5, 2, 0, 254, 254);
  for (int job = 0; job < 2; ++job) {
    ASSERT_EQ(api->StartScanning(&p), 0u);
    std::vector<Page> pages;
    ASSERT_TRUE(run_job(api, pages, 100000, true));
    ASSERT_EQ(pages.size(), 1u);
  }
  // Both jobs handed out a page 1: one free gives back the newer one.
  EXPECT_EQ(api->FreeImageData(1), 0u);
  api->UnInitialize();
  // Of the two pages numbered 1, only the older one is left.
  EXPECT_EQ(trace_ops(read_trace(trace), "UnInitialize").at(0)["outstandingPages"], 1);
}

// Given-back pages lend their blocks to later pages; a page still held is
// never drawn over, and UnInitialize still counts exactly the pages not
// given back (freed out of order, left by an aborted job, held at the end).
TEST_F(Sim, PageBlocksAreReusedAndHeldPagesStayIntact) {
  // Grey; page 2 is the largest, pages 4 to 6 are the computed 100 x 50.
  scenario(R"({"pages": [{"width": 40, "height": 30}, {"width": 90, "height": 70}, {"width": 40, "height": 30},
                         {}, {}, {}], "end": "never"})");
  init_and_select(api);
  // Colour type 4 is grey at one byte a pixel; 2540 x 1270 at 100 dpi gives the computed 100 x 50
  // of pages 4 to 6.
  const ScanParam p = make_param(100, 4, 2, 0, 2540, 1270);
  // Reads the ready page and leaves it with the library.
  auto read = [&](scancore::ScannedBmpData &rec) {
    EXPECT_EQ(api->GetScanStatus(), scancore::XFERREADY);
    std::int32_t num = 0;
    EXPECT_EQ(api->ReadImageData(&rec, &num), 0u);
    return num;
  };
  // Every byte of a held page, where the library keeps it.
  auto intact = [](const scancore::ScannedBmpData &rec, std::int32_t page) {
    // Also checks the size: a grey page has no row padding, so dataSize must be width times
    // height.
    if (rec.pDataPtr == nullptr || rec.dataSize != static_cast<std::uint32_t>(rec.width * rec.height)) return false;
    for (int y = 0; y < rec.height; ++y)
      for (int x = 0; x < rec.width; ++x)
        if (rec.pDataPtr[y * rec.width + x] != static_cast<std::uint8_t>(x + y + page)) return false;
    return true;
  };
  scancore::ScannedBmpData r1{}, r2{}, r3{}, r4{}, r5{}, r6{};

  ASSERT_EQ(api->StartScanning(&p), 0u);
  ASSERT_EQ(read(r1), 1);
  ASSERT_EQ(api->FreeImageData(1), 0u);
  ASSERT_EQ(read(r2), 2);
  ASSERT_EQ(read(r3), 3);
  // Page 2 is still held, so page 3 must get a different block.
  EXPECT_NE(r3.pDataPtr, r2.pDataPtr);
  EXPECT_TRUE(intact(r2, 2));
  ASSERT_EQ(api->FreeImageData(2), 0u);
  // Memory taken meanwhile does not get page 2's block: the library kept it.
  std::vector<std::uint8_t> meanwhile(90 * 70);
  ASSERT_EQ(read(r4), 4);
  EXPECT_EQ(r4.pDataPtr, r2.pDataPtr) << "page 4 is drawn where page 2 was";
  ASSERT_EQ(read(r5), 5);
  EXPECT_TRUE(intact(r3, 3));
  EXPECT_TRUE(intact(r4, 4));
  EXPECT_TRUE(intact(r5, 5));
  // Out of order, and page 6 goes into one of the two blocks given back.
  ASSERT_EQ(api->FreeImageData(4), 0u);
  ASSERT_EQ(api->FreeImageData(3), 0u);
  ASSERT_EQ(read(r6), 6);
  // Pages 3 and 4 were both given back before page 6 was read, and either block is large enough.
  EXPECT_TRUE(r6.pDataPtr == r3.pDataPtr || r6.pDataPtr == r4.pDataPtr);
  EXPECT_TRUE(intact(r6, 6));
  EXPECT_TRUE(intact(r5, 5));

  // The job never ends by itself: aborted with pages 5 and 6 held.
  EXPECT_EQ(api->GetScanStatus(), scancore::RECEIVING);
  // Aborting leaves pages 5 and 6 held; page 5 can still be given back after the job is gone.
  EXPECT_EQ(api->AbortScanning(), 1);
  ASSERT_EQ(api->FreeImageData(5), 0u);
  ASSERT_EQ(api->StartScanning(&p), 0u);
  // The new job's page 1 must be drawn in a block other than held page 6.
  ASSERT_EQ(read(r1), 1);
  EXPECT_TRUE(intact(r1, 1));
  EXPECT_TRUE(intact(r6, 6));
  EXPECT_EQ(api->UnInitialize(), 0u);
  auto un = trace_ops(read_trace(trace), "UnInitialize");
  ASSERT_EQ(un.size(), 1u);
  EXPECT_EQ(un[0]["outstandingPages"], 2);
  // Page 6 from the aborted job and page 1 from the second job are the two never given back.
  EXPECT_EQ(un[0]["outstandingPageNumbers"], json::parse("[6,1]"));

  // A new session starts without them, and its pages are whole.
  init_and_select(api);
  // A new session forgets the pages held in the last one.
  EXPECT_EQ(api->FreeImageData(6), sim::kErrUnknownPage);
  ASSERT_EQ(api->StartScanning(&p), 0u);
  ASSERT_EQ(read(r1), 1);
  EXPECT_TRUE(intact(r1, 1));
  EXPECT_EQ(api->FreeImageData(1), 0u);
  EXPECT_EQ(api->UnInitialize(), 0u);
  // The trace file keeps growing across sessions, so this session's UnInitialize is the second
  // such line.
  EXPECT_EQ(trace_ops(read_trace(trace), "UnInitialize").at(1)["outstandingPages"], 0);
}

// ---- page work ---------------------------------------------------------------

// KELMORA_SIM_STATS names a file that gets one line per session with pages,
// at UnInitialize: pages made and released, the processor time of both, and
// the most pages (and block bytes) held at once.
TEST_F(Sim, PageWorkIsReportedOncePerSession) {
  const std::string stats = dir.file("stats.jsonl");
  // Set before the first Initialize of this test and cleared at its end.
  setenv("KELMORA_SIM_STATS", stats.c_str(), 1);
  scenario(R"({"sheets": 3})");
  // Grey at 100 dpi, 254 x 127 mm: pages of 1000 x 500 bytes.
  const ScanParam p = make_param(100, 4, 2, 0, 25400, 12700);
  const std::uint64_t page_bytes = 1000 * 500;

  // All three held at once; one given back, two dropped with the session.
  init_and_select(api);
  ASSERT_EQ(api->StartScanning(&p), 0u);
  std::vector<Page> pages;
  ASSERT_TRUE(run_job(api, pages, 100000, /*keep_pages=*/true));
  ASSERT_EQ(pages.size(), 3u);
  // Pages 1 and 3 are left for UnInitialize, which still counts them as released.
  EXPECT_EQ(api->FreeImageData(2), 0u);
  EXPECT_EQ(api->UnInitialize(), 0u);
  // Two jobs, each page given back before the next is read.
  init_and_select(api);
  for (int job = 0; job < 2; ++job) {
    pages.clear();
    ASSERT_EQ(api->StartScanning(&p), 0u);
    ASSERT_TRUE(run_job(api, pages));
    ASSERT_EQ(pages.size(), 3u);
  }
  EXPECT_EQ(api->UnInitialize(), 0u);
  // A session without pages reports nothing.
  init_and_select(api);
  EXPECT_EQ(api->UnInitialize(), 0u);

  const std::vector<json> lines = read_trace(stats);
  ASSERT_EQ(lines.size(), 2u);
  // Session 1 makes 3 pages and holds all 3 at once; session 2 makes 6 over its two jobs but frees
  // each before reading the next, so it never holds more than 1. The third session has no pages
  // and writes no line.
  const struct { std::uint64_t made, held; } want[] = {{3, 3}, {6, 1}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(testing::Message() << "session " << i + 1 << ": " << lines[i].dump());
    EXPECT_EQ(lines[i]["pagesMade"], want[i].made);
    EXPECT_EQ(lines[i]["bytesMade"], want[i].made * page_bytes);
    EXPECT_EQ(lines[i]["pagesReleased"], want[i].made);
    EXPECT_EQ(lines[i]["heldPagesPeak"], want[i].held);
    // At least, since the blocks behind the pages may be larger than the pages.
    EXPECT_GE(lines[i]["heldBytesPeak"].get<std::uint64_t>(), want[i].held * page_bytes);
    EXPECT_GE(lines[i]["makeCpuUs"].get<std::int64_t>(), 0);
    EXPECT_GE(lines[i]["releaseCpuUs"].get<std::int64_t>(), 0);
  }
  unsetenv("KELMORA_SIM_STATS");
}

// ---- trace -------------------------------------------------------------------

TEST_F(Sim, TraceShowsEveryCallWithItsArguments) {
  init_and_select(api);
  scancore::SelectedDevInfo dev;
  ASSERT_EQ(api->GetSelectedDevInfo(&dev), 0u);
  scancore::DevCapV1 caps;
  ASSERT_EQ(api->QueryDeviceCapabilities(1, &caps), 0u);
  scancore::PushScanParameter push;
  ASSERT_EQ(api->GetPushScanParameter(1, &push), 0u);
  // The default device answers 2.
  EXPECT_EQ(api->IsAdfInserted(), 2);

  // Every ScanParam field gets its own value, so a field traced from the
  // wrong offset shows.
  ScanParam p{};
  p.resolutionX = 150;
  p.resolutionY = 151;
  p.colortype = 3;
  p.scanAreaInfo.papertype = 26;
  p.scanAreaInfo.customPaperSize = {{21590, 35560}, 1};
  p.scanAreaInfo.areaSelected = 1;
  p.scanAreaInfo.selectArea = {300, 400, 2540, 1270, 1};
  p.brightness = -20;
  p.contrast = 35;
  p.duplextype = 1;
  p.paperSource = 2;
  p.landscapeMode = 0;
  p.enhanced.autoCrop = 1;
  p.enhanced.deskew = 1;
  p.enhanced.imageMerge = 0;
  p.enhanced.blankRemoval.remove = 1;
  p.enhanced.blankRemoval.level = 7;
  p.enhanced.multifeedDetect = 1;
  std::vector<Page> pages;
  ASSERT_EQ(api->StartScanning(&p), 0u);
  ASSERT_TRUE(run_job(api, pages));
  // The default feeder's 3 sheets on both sides.
  ASSERT_EQ(pages.size(), 6u);
  api->UnInitialize();

  auto lines = read_trace(trace);
  auto sel = trace_ops(lines, "SelectDevice");
  ASSERT_EQ(sel.size(), 1u);
  // dump() writes the keys of an nlohmann object in sorted order, so this checks the values only;
  // the raw second line below checks the key order the library writes. The constants
  // init_and_select uses show as kind 2 and code 3.
  EXPECT_EQ(
      sel[0].dump(),
      R"({"address":"192.168.0.20","code":3,"kind":2,"name":"net1;dev0","op":"SelectDevice","productId":0,"result":0,"vendorId":0})");
  {
    std::ifstream in(trace);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    // rfind at position 0 tests that the first line starts with the Initialize object.
    EXPECT_EQ(first.rfind(R"({"op":"Initialize",)", 0), 0u) << first;
    EXPECT_EQ(
        second,
        R"({"op":"SelectDevice","kind":2,"code":3,"name":"net1;dev0","address":"192.168.0.20","vendorId":0,"productId":0,"result":0})");
  }

  auto start = trace_ops(lines, "StartScanning");
  ASSERT_EQ(start.size(), 1u);
  const json expect = {{"resolutionX", 150},
                       {"resolutionY", 151},
                       {"colortype", 3},
                       {"scanAreaInfo.papertype", 26},
                       {"scanAreaInfo.customPaperSize.size.x", 21590},
                       {"scanAreaInfo.customPaperSize.size.y", 35560},
                       {"scanAreaInfo.customPaperSize.unit", 1},
                       {"scanAreaInfo.areaSelected", 1},
                       {"scanAreaInfo.selectArea.offsetX", 300},
                       {"scanAreaInfo.selectArea.offsetY", 400},
                       {"scanAreaInfo.selectArea.width", 2540},
                       {"scanAreaInfo.selectArea.height", 1270},
                       {"scanAreaInfo.selectArea.unit", 1},
                       {"brightness", -20},
                       {"contrast", 35},
                       {"duplextype", 1},
                       {"paperSource", 2},
                       {"landscapeMode", 0},
                       {"enhanced.autoCrop", 1},
                       {"enhanced.deskew", 1},
                       {"enhanced.imageMerge", 0},
                       {"blankRemoval.remove", 1},
                       {"blankRemoval.level", 7},
                       {"enhanced.multifeedDetect", 1},
                       {"result", 0}};
  // Each expected key is looked up in the StartScanning line; the two blank removal fields are
  // traced without the enhanced prefix.
  for (auto it = expect.begin(); it != expect.end(); ++it) EXPECT_EQ(start[0][it.key()], it.value()) << it.key();

  // One trace line per call, in call order, each with its keys.
  std::vector<std::string> ops;
  for (const auto &l : lines) ops.push_back(l["op"]);
  const std::vector<std::string> head = {
      "Initialize",           "SelectDevice",  "CheckConnection", "GetSelectedDevInfo", "QueryDeviceCapabilities",
      "GetPushScanParameter", "IsAdfInserted", "StartScanning"};
  ASSERT_GE(ops.size(), head.size());
  // The first eight calls appear exactly once each, in the order made.
  EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + head.size()), head);
  EXPECT_EQ(ops.back(), "UnInitialize");
  EXPECT_EQ(trace_ops(lines, "CheckConnection").at(0)["result"], 1);
  EXPECT_EQ(trace_ops(lines, "QueryDeviceCapabilities").at(0)["version"], 1);
  EXPECT_EQ(trace_ops(lines, "IsAdfInserted").at(0)["result"], 2);
  auto reads = trace_ops(lines, "ReadImageData");
  auto frees = trace_ops(lines, "FreeImageData");
  auto polls = trace_ops(lines, "GetScanStatus");
  ASSERT_EQ(reads.size(), 6u);
  ASSERT_EQ(frees.size(), 6u);
  // No default page has receiving polls, so every poll but the last finds a page ready; XFERREADY
  // is traced as 3 and ALLEND as 5.
  ASSERT_EQ(polls.size(), 7u) << "six XFERREADY and one ALLEND";
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(reads[i]["pagenum"], i + 1);
    EXPECT_EQ(reads[i]["result"], 0);
    EXPECT_EQ(frees[i]["pagenum"], i + 1);
    EXPECT_EQ(polls[i]["status"], 3);
  }
  EXPECT_EQ(polls[6]["status"], 5);
  EXPECT_EQ(trace_ops(lines, "UnInitialize").at(0)["outstandingPages"], 0);
  // Every line carries a result, even for calls whose answer is a status or a count.
  for (const auto &l : lines) EXPECT_TRUE(l.contains("result")) << l.dump();
}

TEST_F(Sim, TraceKeepsOddDeviceNamesReadable) {
  ASSERT_EQ(api->Initialize(nullptr, 0), 0u);
  scancore::DeviceSelectInfo info;
  // Filling the whole record with 'A' leaves no terminator in either string field.
  std::memset(&info, 'A', sizeof info);  // no terminator anywhere in the name fields
  info.kind = 2;
  info.code = 3;
  info.name[0] = '\xff';  // not UTF-8
  EXPECT_EQ(api->SelectDevice(&info), 0u);
  auto sel = trace_ops(read_trace(trace), "SelectDevice");
  ASSERT_EQ(sel.size(), 1u);
  // 128 bytes are kept; the lone 0xFF becomes the three-byte UTF-8 replacement character, and the
  // 127 'A's after it remain.
  EXPECT_EQ(sel[0]["name"].get<std::string>().size(), 3u + 127u) << "bounded at 128 bytes, bad byte replaced";
  EXPECT_EQ(sel[0]["address"].get<std::string>(), std::string(128, 'A'));
}

// ---- two threads -------------------------------------------------------------

// The backend's scan-job thread polls and reads while its frontend thread
// frees pages and asks the device questions.  Run under TSan this shows any
// unguarded state; in any build the trace must stay whole, one line a call.
TEST_F(Sim, TwoThreadsCallAtOnce) {
  // 40 sheets on both sides make 80 pages.
  scenario(R"({"sheets": 40})");
  init_and_select(api);
  ScanParam p = make_param(100, 5, 2, 1, 254, 254);
  ASSERT_EQ(api->StartScanning(&p), 0u);

  std::atomic<int> read_count{0};
  std::atomic<bool> done{false};
  std::vector<std::int32_t> read_nums;
  // The job thread polls without sleeping and alone appends to read_nums until the join;
  // read_count is how it tells the main thread how many pages exist.
  std::thread job([&] {
    while (true) {
      std::int32_t st = api->GetScanStatus();
      if (st == scancore::ALLEND) break;
      if (st != scancore::XFERREADY) continue;
      scancore::ScannedBmpData rec{};
      std::int32_t num = 0;
      if (api->ReadImageData(&rec, &num) == 0) {
        read_nums.push_back(num);
        read_count.fetch_add(1);
      }
    }
    done = true;
  });
  int frontend_calls = 0;
  int freed = 0;
  // The main thread frees pages in number order, 1 to 80, and keeps going until the job has ended
  // and every read page is freed; the order of reads is checked after the join.
  while (!done || freed < read_count) {
    if (freed < read_count) {
      EXPECT_EQ(api->FreeImageData(freed + 1), 0u);
      ++freed;
    }
    api->IsAdfInserted();
    api->CheckConnection();
    frontend_calls += 2;
  }
  job.join();
  EXPECT_EQ(read_nums.size(), 80u);
  for (std::size_t i = 0; i < read_nums.size(); ++i) EXPECT_EQ(read_nums[i], static_cast<int>(i + 1));
  api->UnInitialize();
  auto lines = read_trace(trace);
  EXPECT_EQ(trace_ops(lines, "FreeImageData").size(), 80u);
  EXPECT_EQ(trace_ops(lines, "ReadImageData").size(), 80u);
  EXPECT_EQ(trace_ops(lines, "IsAdfInserted").size() + trace_ops(lines, "CheckConnection").size(),
            static_cast<std::size_t>(frontend_calls) + 1);  // + the CheckConnection of init_and_select
  EXPECT_EQ(trace_ops(lines, "UnInitialize").at(0)["outstandingPages"], 0);
}

// ---- bad scenario files ------------------------------------------------------

TEST_F(Sim, BadScenarioFailsInitializeWithAMessage) {
  struct Case {
    const char *what;
    // A null text means the file is removed and not written again.
    const char *text;  // null: the file does not exist
    const char *mention;
  };
  const Case cases[] = {
      {"missing file", nullptr, "cannot open"},
      {"not JSON", "{\"sheets\": 3,", "not valid JSON"},
      {"comments are not JSON", "{\"sheets\": 3 // three\n}", "not valid JSON"},
      {"top level not an object", "[1, 2]", "must be an object"},
      {"unknown key", R"({"sheet": 3})", "unknown key \"sheet\""},
      {"unknown caps key", R"({"caps": {"duplex": true}})", "caps: unknown key \"duplex\""},
      {"wrong type", R"({"sheets": "three"})", "scenario.sheets"},
      {"negative sheets", R"({"sheets": -1})", "out of range"},
      {"too many resolutions", R"({"caps": {"resolutions": [1,2,3,4,5,6,7,8,9,10,11,12]}})", "at most 11"},
      {"too many paper sizes", R"({"caps": {"paperSizes": [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]}})",
       "at most 27"},
      {"bad end", R"({"end": "sometime"})", "end"},
      {"page not an object", R"({"pages": [1]})", "pages[0]"},
      {"page with a bad status", R"({"pages": [{"status": "0xZZ"}]})", "pages[0].status"},
      {"page with a negative width", R"({"pages": [{}, {"width": -4}]})", "pages[1].width"},
      {"huge page", R"({"pages": [{"width": 100000}]})", "pages[0].width"},
      {"skip not a bool", R"({"pages": [{"skip": 1}]})", "pages[0].skip"},
      {"groundColor of 3", R"({"caps": {"groundColor": [0, 0, 0]}})", "groundColor"},
      {"negative pace", R"({"paceMs": -1})", "scenario.paceMs"},
      {"pace not a number", R"({"paceMs": "slow"})", "scenario.paceMs"},
      {"page pace over ten minutes", R"({"pages": [{}, {"paceMs": 600001}]})", "pages[1].paceMs"},
  };
  scancore::DeviceSelectInfo info{};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("bad.json");
    // Removing first makes the missing-file case real, even though earlier cases wrote the same
    // path.
    std::remove(path.c_str());
    if (c.text != nullptr) write_file(path, c.text);
    setenv("KELMORA_SIM", path.c_str(), 1);
    testing::internal::CaptureStderr();
    const std::uint32_t r = api->Initialize(nullptr, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, sim::kErrBadScenario);
    EXPECT_NE(err.find("bad scenario file " + path), std::string::npos) << err;
    EXPECT_NE(err.find(c.mention), std::string::npos) << err;
    // A failed Initialize leaves the library uninitialised, so device selection is refused.
    EXPECT_EQ(api->SelectDevice(&info), sim::kErrNotInitialized) << "nothing works after a failed Initialize";
  }
  // A good file afterwards works again.
  scenario("{}");
  // The failures leave nothing behind: the next good file initialises normally.
  EXPECT_EQ(api->Initialize(nullptr, 0), 0u);
}

// ---- ready-made scenarios ------------------------------------------------------

std::string scenario_file(const char *name) { return std::string(SCENARIO_DIR) + "/" + name; }

TEST_F(Sim, ReadyMadeScenariosLoadAndBehave) {
  struct Case {
    const char *file;
    std::int32_t source, duplex;
    std::vector<std::uint32_t> results;  // per page delivered
    std::uint8_t flatbed, adf, adfDuplex, cardSlot;
    std::int32_t alignment;
  };
  // Each file sets the device's sources and feeder alignment; results lists the result code of
  // every page delivered, so its length is also the page count.
  const Case cases[] = {
      {"default.json", 2, 1, {0, 0, 0, 0, 0, 0}, 1, 1, 1, 0, 1},
      {"feeder-center.json", 2, 0, {0, 0, 0}, 0, 1, 0, 0, 2},
      {"duplex-card.json", 3, 1, {0, 0}, 0, 1, 1, 1, 1},
      {"jam-page2.json", 2, 0, {0, 0x0C000091u}, 1, 1, 1, 0, 1},
      {"cover-open.json", 2, 0, {0x0C0000A0u}, 1, 1, 1, 0, 1},
      {"empty-feeder.json", 2, 0, {0x0C000090u}, 1, 1, 1, 0, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    // The ready-made files are used from their folder as they are, with no copy in the test's
    // temporary folder.
    setenv("KELMORA_SIM", scenario_file(c.file).c_str(), 1);
    init_and_select(api);
    scancore::DevCapV1 caps;
    ASSERT_EQ(api->QueryDeviceCapabilities(1, &caps), 0u);
    EXPECT_EQ(caps.flatbed, c.flatbed);
    EXPECT_EQ(caps.adf, c.adf);
    EXPECT_EQ(caps.adfDuplex, c.adfDuplex);
    EXPECT_EQ(caps.cardSlot, c.cardSlot);
    EXPECT_EQ(caps.adfAlignment, c.alignment);
    auto pages = scan(make_param(100, 5, c.source, c.duplex, 254, 254));
    ASSERT_EQ(pages.size(), c.results.size());
    for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(pages[i].result, c.results[i]) << i;
    api->UnInitialize();
  }
}

}  // namespace
