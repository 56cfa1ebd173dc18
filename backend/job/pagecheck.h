// The check every page record of the scan core passes before it is queued.
//
// The scan core is closed and differs by firmware, so the record it fills
// in ReadImageData is taken as outside input: before any byte of a page is
// read, its sizes must describe rows that lie inside the block it gave.
#pragma once

#include <cstdint>

#include "scancore/scancore_api.h"

// A page status with a nonzero top byte is an error class; the low byte is
// its cause.
inline bool page_status_has_class(std::uint32_t status) { return (status >> 24) != 0; }
inline std::uint32_t page_status_cause(std::uint32_t status) { return status & 0xFFu; }

// True when the frontend will read pixel rows of this page: it carries no
// error with a cause, is not marked to be passed over and has a block.
bool page_has_rows_to_read(const scancore::ScannedBmpData &bmp, std::uint32_t status);

struct FrameFormat;

// True when a page's width and height can be framed in `frame`: neither is
// negative, and a line's bytes and the page's pixels fit in 32 bits.  A page
// whose rows are read is queued only when this holds; the frame parameters
// take a page's own size only when it holds (a page that only carries a
// status is queued unchecked).
bool page_size_fits(const scancore::ScannedBmpData &bmp, const FrameFormat &frame);

// Checks page `pagenum` for a job scanning in `mode` (a ScanMode code):
// sizes not negative, counters within 32 bits, one-bit rows at least as
// long as a line, and every row the converter will read inside `dataSize`,
// all in 64-bit arithmetic.  True when the page may be queued; false after
// a log line naming the page and its fields.  A page without rows to read
// passes (nothing of it is read).
bool check_page_record(const scancore::ScannedBmpData &bmp, std::uint32_t status, std::int32_t mode,
                       std::int32_t pagenum);
