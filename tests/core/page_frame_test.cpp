// What sane_get_parameters answers around the pages of a job: the page that
// the last sane_start selected, from that start until the next sane_start
// or sane_cancel, its EOF and a read past the EOF included.  saned reads a
// page to its EOF before it answers its client's request for the frame, and
// the client writes the page's image header from that answer; pages the
// device sizes itself differ from the selected area.
#include <gtest/gtest.h>
#include <sane/sane.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_scancore.h"
#include "job_handle.h"
#include "scan_test_support.h"

namespace {

SANE_Parameters parameters(SANE_Handle h) {
  SANE_Parameters p{};
  EXPECT_EQ(sane_get_parameters(h, &p), SANE_STATUS_GOOD);
  return p;
}

struct ModeFrame {
  const char *name;
  int mode;
  SANE_Frame format;
  SANE_Int depth;
};

SANE_Int line_bytes(const ModeFrame &m, SANE_Int pixels) {
  if (m.depth == 1) return (pixels + 7) / 8;
  return m.format == SANE_FRAME_RGB ? 3 * pixels : pixels;
}

void expect_frame(const SANE_Parameters &p, const ModeFrame &m, SANE_Int pixels, SANE_Int lines,
                  const std::string &when) {
  SCOPED_TRACE(when);
  EXPECT_EQ(p.format, m.format);
  EXPECT_EQ(p.depth, m.depth);
  EXPECT_EQ(p.last_frame, SANE_TRUE);
  EXPECT_EQ(p.pixels_per_line, pixels);
  EXPECT_EQ(p.lines, lines);
  EXPECT_EQ(p.bytes_per_line, line_bytes(m, pixels));
}

void expect_same(const SANE_Parameters &a, const SANE_Parameters &b, const std::string &when) {
  SCOPED_TRACE(when);
  EXPECT_EQ(a.format, b.format);
  EXPECT_EQ(a.depth, b.depth);
  EXPECT_EQ(a.pixels_per_line, b.pixels_per_line);
  EXPECT_EQ(a.lines, b.lines);
  EXPECT_EQ(a.bytes_per_line, b.bytes_per_line);
}

// Reads the current page to its EOF with buffers of `chunk` bytes; the bytes.
std::vector<std::uint8_t> read_to_eof(SANE_Handle h, int chunk) {
  std::vector<std::uint8_t> out;
  std::vector<SANE_Byte> buf(static_cast<std::size_t>(chunk));
  for (;;) {
    SANE_Int len = 0;
    const SANE_Status st = sane_read(h, buf.data(), chunk, &len);
    if (st == SANE_STATUS_EOF) return out;
    if (st != SANE_STATUS_GOOD) {
      ADD_FAILURE() << "sane_read returned " << sane_strstatus(st);
      return out;
    }
    out.insert(out.end(), buf.begin(), buf.begin() + len);
  }
}

const ModeFrame kModes[] = {
    {"colour", kModeColorFast, SANE_FRAME_RGB, 8},
    {"grey", kModeGray, SANE_FRAME_GRAY, 8},
    {"black & white", kModeBW, SANE_FRAME_GRAY, 1},
    {"error diffusion", kModeDiffusion, SANE_FRAME_GRAY, 1},
};

using PageFrame = ScanJobTest;

// A batch of pages, each of another size than the selected area and than
// the page before: every page is framed as itself from its start, through
// its EOF and a read past it, until the next start; the batch's end and a
// cancel bring back the estimate from the options.
TEST_F(PageFrame, APagesFrameHoldsFromItsStartUntilTheNextStart) {
  struct Size {
    std::int32_t width, height, pad;  // pad: bytes after a one-bit row
  };
  const Size sizes[] = {{40, 5, 0}, {13, 3, 1}, {101, 7, 0}, {2551, 2, 0}};
  for (const ModeFrame &m : kModes) {
    SCOPED_TRACE(m.name);
    fakecore::reset();
    std::vector<fakecore::Page> pages;
    for (const Size &z : sizes) {
      const std::int32_t pad = m.depth == 1 ? z.pad : 0;
      pages.push_back(page_for_mode(m.mode, static_cast<std::int32_t>(pages.size()) + 1, z.width, z.height, pad));
    }
    fakecore::script(pages);
    Handle h(m.mode);
    const SANE_Parameters estimate = parameters(h);
    for (const fakecore::Page &page : pages)
      ASSERT_NE(estimate.pixels_per_line, page.width) << "the pages must differ from the area";

    for (std::size_t i = 0; i < pages.size(); ++i) {
      const fakecore::Page &page = pages[i];
      const bool last = i + 1 == pages.size();
      const std::string n = "page " + std::to_string(page.pagenum);
      ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD) << n;
      const SANE_Parameters at_start = parameters(h);
      expect_frame(at_start, m, page.width, page.height, n + " at its start");
      // An odd buffer size: reads end in the middle of lines.
      EXPECT_EQ(read_to_eof(h, at_start.bytes_per_line + 7), expected_page(m.mode, page)) << n;
      expect_frame(parameters(h), m, page.width, page.height, n + " after its EOF");
      SANE_Byte b[16];
      SANE_Int len = 0;
      EXPECT_EQ(sane_read(h, b, sizeof b, &len), last ? SANE_STATUS_NO_DOCS : SANE_STATUS_INVAL) << n;
      expect_frame(parameters(h), m, page.width, page.height, n + " after a read past its EOF");
    }
    EXPECT_EQ(sane_start(h), SANE_STATUS_NO_DOCS);
    expect_same(parameters(h), estimate, "after the batch's end");

    // A cancel, in the middle of a page and after a page's EOF.
    for (const bool after_eof : {false, true}) {
      SCOPED_TRACE(after_eof ? "cancel after page 1's EOF" : "cancel in page 1");
      fakecore::reset();
      fakecore::script({pages[0], pages[1]});
      ASSERT_EQ(sane_start(h), SANE_STATUS_GOOD);
      const SANE_Parameters p = parameters(h);
      if (after_eof) {
        read_to_eof(h, 4096);
      } else {
        std::vector<SANE_Byte> line(static_cast<std::size_t>(p.bytes_per_line));
        SANE_Int len = 0;
        ASSERT_EQ(sane_read(h, line.data(), p.bytes_per_line, &len), SANE_STATUS_GOOD);
      }
      sane_cancel(h);
      expect_same(parameters(h), estimate, "after sane_cancel");
      SANE_Byte b[16];
      SANE_Int len = 0;
      EXPECT_EQ(sane_read(h, b, sizeof b, &len), SANE_STATUS_CANCELLED);
      expect_same(parameters(h), estimate, "after the cancelled read");
      // The cancelled job's pages go back by themselves; the next job's
      // script waits for that.
      EXPECT_TRUE(wait_for([] { return fakecore::outstanding() == 0; }, std::chrono::milliseconds(3000)));
    }
    h.close();
    EXPECT_EQ(fakecore::outstanding(), 0);
    EXPECT_EQ(fakecore::bad_frees(), 0);
  }
}

}  // namespace
