// The check of the scan core's page records (see pagecheck.h).
#include "job/pagecheck.h"

#include <cinttypes>
#include <cstdint>

#include "binding/scancodes.h"
#include "support/bugchk.h"

bool page_has_rows_to_read(const scancore::ScannedBmpData &bmp, std::uint32_t status) {
  const bool error_with_cause = page_status_has_class(status) && page_status_cause(status) != 0;
  return !error_with_cause && bmp.skip != 1 && bmp.pDataPtr != nullptr;
}

namespace {

// The bytes of one line handed out: one-bit rows in whole bytes, grey and
// colour rows without padding.
std::int64_t line_bytes(std::int64_t width, const FrameFormat &frame) {
  return frame.depth == 1 ? (width + 7) / 8 : width * frame.samples;
}

}  // namespace

bool page_size_fits(const scancore::ScannedBmpData &bmp, const FrameFormat &frame) {
  const std::int64_t width = bmp.width;
  const std::int64_t height = bmp.height;
  return width >= 0 && height >= 0 && width * height <= INT32_MAX && line_bytes(width, frame) <= INT32_MAX;
}

bool check_page_record(const scancore::ScannedBmpData &bmp, std::uint32_t status, std::int32_t mode,
                       std::int32_t pagenum) {
  const FrameFormat *frame = frame_format(mode);
  // Nothing of it will be read; a job in a mode without a layout is refused
  // by the converter.
  if (!page_has_rows_to_read(bmp, status) || frame == nullptr) return true;

  const std::int64_t width = bmp.width;
  const std::int64_t height = bmp.height;
  if (width < 0 || height < 0) {
    ERROR_DETECT();
    WRITELOG("page %d: %d x %d, refused: a negative size\n", pagenum, bmp.width, bmp.height);
    return false;
  }
  if (!page_size_fits(bmp, *frame)) {
    ERROR_DETECT();
    WRITELOG("page %d: %d x %d, refused: more pixels than a page can count\n", pagenum, bmp.width, bmp.height);
    return false;
  }
  // The bytes of one line handed out, and the stride the converter steps
  // by (get_rawdata_from_qk_bmp): one-bit rows as the scan core lays them
  // out, grey and colour rows without padding.
  const bool onebit = frame->depth == 1;
  const std::int64_t line = line_bytes(width, *frame);
  const std::int64_t stride = onebit ? bmp.bytesPerLine : line;
  if (width == 0 || height == 0) return true;  // no row to read
  if (stride < line) {
    ERROR_DETECT();
    WRITELOG("page %d: %d x %d, %d bytes a row, refused: a line needs %" PRId64 "\n", pagenum, bmp.width, bmp.height,
             bmp.bytesPerLine, line);
    return false;
  }
  const std::int64_t needed = stride * height;
  if (needed > static_cast<std::int64_t>(bmp.dataSize)) {
    ERROR_DETECT();
    WRITELOG("page %d: %d x %d, %" PRId64 " bytes a row, needs %" PRId64 " bytes, the library gave %u\n", pagenum,
             bmp.width, bmp.height, stride, needed, bmp.dataSize);
    return false;
  }
  return true;
}
