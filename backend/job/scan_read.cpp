// The scan engine's image delivery: sane_read turns the current page's rows
// into the raw SANE lines its frame parameters announce (the line converter
// is scanline.h), as many as fit the frontend's buffer, and hands the page
// back to the scan core at its end.
//
// Runs on the frontend's thread.  It holds My_Scanner::reading while it
// copies, so that the job thread never hands back a page a read copies from.
#include "job/scan.h"

#include <algorithm>

#include "job/pagecheck.h"
#include "job/scanline.h"
#include "support/bugchk.h"

namespace {

// Lines one sane_read hands out at most.
constexpr std::int32_t kMaxLinesPerRead = 257;

// Counts `lines` whole lines of the page as handed out; an error when the
// counters overshoot the page.
LineResult count_lines_handed_out(ScanPage *page, std::int32_t width, std::int32_t lines) {
  page->done += width * lines;
  if (page->done < page->num_of_pixel) return LineResult::More;
  if (page->done == page->num_of_pixel) {
    WRITELOG("get_rawdata_from_qk_bmp:GRFQK_END_OF_PAGE;\n");
    return LineResult::EndOfPage;
  }
  WRITELOG("get_rawdata_from_qk_bmp:GRFQK_ERROR 5; %d %d\n", page->done, page->num_of_pixel);
  return LineResult::Error;
}

}  // namespace

LineResult get_rawdata_from_qk_bmp(My_Scanner *s, ScanPage *page, SANE_Byte *dst, std::int32_t room,
                                   std::int32_t max_lines, std::int32_t *len, std::int32_t *lines) {
  *len = 0;
  *lines = 0;
  if (page->done == page->num_of_pixel) {
    // The page is complete: it goes back to the scan core now, without
    // waiting for the next one.  Whether another page follows is for the
    // next sane_start to find out.  Its frame holds until then.
    s->ended_width = page->width;
    s->ended_height = page->height;
    remove_slot_from_pagelink(s, page);
    s->cur_page = nullptr;
    ++s->pages_ended;
    return LineResult::EndOfPage;
  }

  const scancore::ScannedBmpData &bmp = page->ScannedBmpData;
  const std::int32_t width = page->width;
  // A page whose counters cannot describe its rows is never read.
  if (width <= 0 || page->height <= 0 || bmp.pDataPtr == nullptr || page->done < 0 ||
      static_cast<std::int64_t>(width) * page->height != page->num_of_pixel) {
    WRITELOG("get_rawdata_from_qk_bmp:GRFQK_ERROR 5; %d %d\n", page->done, page->num_of_pixel);
    return LineResult::Error;
  }
  const std::int64_t row = page->done / width;
  // The layout the job's pages were scanned in.
  const FrameFormat *frame = frame_format(s->job_mode);
  if (frame == nullptr) {
    ERROR_DETECT();
    return LineResult::Error;
  }
  const bool onebit = frame->depth == 1;
  // Exactly the line length the frame parameters announce (line), whatever
  // padding the scan core keeps at the end of its one-bit rows (stride).
  const std::int32_t line = frame->bytes_per_line(width);
  // The page passed check_page_record when it was queued: its rows lie
  // inside its block at this stride.
  const std::int32_t stride = onebit ? bmp.bytesPerLine : line;
  const std::uint8_t *src = bmp.pDataPtr + row * stride;

  // A buffer with room for less than the rest of the line gets the part
  // that fits; the next read goes on from there.  SANE frontends may read
  // with any buffer size (saned reads into what is left of its ring buffer).
  const std::int32_t offset = page->line_offset;
  if (offset > 0 || room < line) {
    if (room <= 0 || offset < 0 || offset >= line) {
      WRITELOG("get_rawdata_from_qk_bmp:GRFQK_ERROR %d;maxlen = %d width = %d\n", onebit ? 3 : (line == width ? 2 : 1),
               room, line);
      return LineResult::Error;
    }
    const std::int32_t n = std::min(room, line - offset);
    if (onebit)
      scanline_onebit_part(dst, src, static_cast<std::size_t>(stride), static_cast<std::size_t>(offset),
                           static_cast<std::size_t>(n));
    else
      scanline_copy(dst, src + offset, static_cast<std::size_t>(n));
    *len = n;
    if (offset + n < line) {
      page->line_offset = offset + n;
      return LineResult::More;
    }
    page->line_offset = 0;
    return count_lines_handed_out(page, width, 1);
  }

  // Whole lines.  A read goes on to the next line while the room left after
  // a line exceeds one more line by over 32 bytes, so from here it takes
  // the k lines with room - k * line > 32 (at least one), within the page
  // and the calls it has left: one block, at the cost of one line.
  const std::int64_t rows_left = (static_cast<std::int64_t>(page->num_of_pixel) - page->done + width - 1) / width;
  const std::int64_t by_room = std::max<std::int64_t>(1, (static_cast<std::int64_t>(room) - 33) / line);
  const std::int32_t count =
      static_cast<std::int32_t>(std::min({by_room, rows_left, static_cast<std::int64_t>(std::max(1, max_lines))}));
  const std::size_t line_bytes = static_cast<std::size_t>(line);
  const std::size_t row_bytes = static_cast<std::size_t>(stride);
  const std::size_t bytes = line_bytes * static_cast<std::size_t>(count);
  if (onebit && row_bytes == line_bytes) {
    scanline_invert(dst, src, bytes);
  } else {
    // Line by line: a copy of one line runs at least as fast as one of
    // the whole block (large copies take the C library's string-move path,
    // which is slower on some processors).
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
      if (onebit)
        scanline_onebit(dst + i * line_bytes, src + i * row_bytes, row_bytes, line_bytes);
      else
        scanline_copy(dst + i * line_bytes, src + i * line_bytes, line_bytes);
    }
  }
  *len = static_cast<std::int32_t>(bytes);
  *lines = count;
  return count_lines_handed_out(page, width, count);
}

namespace {

// A read after a page's EOF, before the next sane_start: NO_DOCS when the
// job has no further page (this waits for the job to say so), otherwise
// the call is out of order.
SANE_Status read_after_end_of_page(My_Scanner *s) {
  if (s->job_done == 0) {
    const bool page_follows = first_page_of_pagelink(s) != nullptr;
    if (job_cancelled(s->job_state.load())) return SANE_STATUS_CANCELLED;
    if (page_follows) {
      ERROR_DETECT();
      return SANE_STATUS_INVAL;
    }
    s->job_done = 1;
  }
  WRITELOG("sane_read   : SANE_STATUS_NO_DOCS; page=%d\n", s->read_pagenum);
  return SANE_STATUS_NO_DOCS;
}

}  // namespace

SANE_Status my_sane_read(My_Scanner *s, SANE_Byte *buf, SANE_Int max_len, SANE_Int *len) {
  // A cancelled job's thread hands its pages back only once no read copies
  // from them (the state is looked at below, under this lock).
  std::lock_guard<std::mutex> copying(s->reading);
  if (len != nullptr) *len = 0;
  const JobState st = s->job_state.load();
  if (job_cancelled(st)) return SANE_STATUS_CANCELLED;
  if (st == JobState::Faulted) {
    WRITELOG("my_sane_read: the scan core broke the job's page numbering; SANE_STATUS_IO_ERROR\n");
    return SANE_STATUS_IO_ERROR;
  }
  ScanPage *page = s->cur_page;
  if (page == nullptr && s->pages_ended > 0 && buf != nullptr && len != nullptr) return read_after_end_of_page(s);
  if (page == nullptr || buf == nullptr || len == nullptr) {
    ERROR_DETECT();
    return SANE_STATUS_INVAL;
  }
  if (page->status != 0) {
    WRITELOG("Error detect %x   page=%d\n", page->status, page->pagenum);
    if (page_status_has_class(page->status)) {
      const SANE_Status st = status_to_sane(page->status, page->pagenum);
      if (st != SANE_STATUS_GOOD) return st;
    }
  }

  std::int32_t room = max_len;
  std::int32_t total = 0;
  LineResult result = LineResult::EndOfPage;
  for (std::int32_t calls = 0; calls < kMaxLinesPerRead;) {
    std::int32_t n = 0;
    std::int32_t lines = 0;
    result = get_rawdata_from_qk_bmp(s, page, buf + total, room, kMaxLinesPerRead - calls, &n, &lines);
    calls += std::max(lines, 1);  // a run of lines counts as a call per line
    room -= n;
    total += n;
    if (room < 0) {
      ERROR_DETECT();
      WRITELOG("my_sane_read ERR3  len = %x\n", n);
      return SANE_STATUS_INVAL;
    }
    const std::int32_t last = lines > 1 ? n / lines : n;  // bytes of the last line or part
    if (result != LineResult::More || room - last <= 32) break;
  }
  *len = total;

  switch (result) {
    case LineResult::More:
      return SANE_STATUS_GOOD;
    case LineResult::EndOfPage:
      if (total > 0) {
        WRITELOG("sane_read   : SANE_STATUS_EOF but data remained %d\n", total);
        return SANE_STATUS_GOOD;
      }
      if (total == 0) {
        WRITELOG("sane_read   : SANE_STATUS_EOF;\n");
        return SANE_STATUS_EOF;
      }
      ERROR_DETECT();
      WRITELOG("sane_read   : SANE_STATUS_EOF ERROR;\n");
      return SANE_STATUS_INVAL;
    case LineResult::Error:
      break;
  }
  // The page can't be read: nothing of this read goes out.
  *len = 0;
  ERROR_DETECT();
  WRITELOG("my_sane_read ERR4  result = %x\n", static_cast<int>(result));
  return SANE_STATUS_INVAL;
}
