// The scan engine, in three files: the job thread (scan_thread.cpp), start,
// cancel and job end (scan_start.cpp), and image delivery (scan_read.cpp).
// The page queue between them is pagequeue.h; the job's state is jobstate.h.
#pragma once

#include <sane/sane.h>

#include <cstdint>

#include "device/scanner.h"
#include "job/pagequeue.h"

// sane_start and sane_read work.
SANE_Status my_sane_start(My_Scanner *s);
SANE_Status my_sane_read(My_Scanner *s, SANE_Byte *buf, SANE_Int max_len, SANE_Int *len);
// sane_cancel's work: marks the job cancelled and nothing else, so that it
// is safe from a signal handler and from another thread.  The job thread
// stops the scan core within one poll; waiting calls return CANCELLED.
void my_sane_cancel(My_Scanner *s);
// The rest of a cancel, on the frontend's thread outside any other call of
// the handle: stops the job if it still runs, joins its thread, hands every
// page back and frees the job.  The state is Cancelled afterwards.
int scan_job_finish_cancel(My_Scanner *s);
// True while the handle holds a job (a page queue or a thread to join).
bool scan_job_exists(const My_Scanner *s);

// The SANE status a page's status stands for (GOOD for a page without an
// error), with its log lines; sane_start and sane_read both report it.
SANE_Status status_to_sane(std::uint32_t status, std::int32_t pagenum);

// Starting and ending a scan job.
SANE_Status scan_job_start(My_Scanner *s);
// Starts the job thread with every signal blocked; 0, or -1 when it cannot.
int scan_job_start_thread(My_Scanner *s);
int scan_job_end(My_Scanner *s);

// What one page of the job thread came to.
enum class PageResult : int {
  AllEnd = 0,   // the scan core reported ALLEND: the job is done
  Handled = 1,  // a page was queued (or handed back after a cancel)
  Stop = 3,     // the job stopped without ALLEND
};

// The job thread's body and one page of it.
void *scan_all_page(void *handle);
PageResult read_one_page(My_Scanner *s);
// Seconds a job thread waits for one page at this resolution.
int scan_page_time_limit(std::int32_t resolutionX);

// What one call of the line converter came to.
enum class LineResult : int {
  More = 1,       // bytes out, and more of the page remain
  EndOfPage = 0,  // the page is done
  Error = -1,     // the page can't be read
};

// Image delivery: the part of a line that fits, or whole lines, each the
// next of the page: as many as a read takes one by one with `room` bytes
// and `max_lines` converter calls left (at least one).  `len` is the bytes
// written, `lines` the whole lines among them (0 for a part of a line).
LineResult get_rawdata_from_qk_bmp(My_Scanner *s, ScanPage *page, SANE_Byte *dst, std::int32_t room,
                                   std::int32_t max_lines, std::int32_t *len, std::int32_t *lines);
