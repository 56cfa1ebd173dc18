// The scan engine: scan-job thread, image delivery, start and cancel.  The
// page queue it feeds is pagequeue.h; the job's state is jobstate.h.
#pragma once

#include <sane/sane.h>

#include <cstdint>

#include "pagequeue.h"
#include "scanner.h"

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

// Starting and ending a scan job.
SANE_Status scan_job_start(My_Scanner *s);
// Starts the job thread with every signal blocked; 0, or -1 when it cannot.
int scan_job_start_thread(My_Scanner *s);
int scan_job_end(My_Scanner *s);

// The job thread's body and one page of it: 0 ALLEND, 1 page handled, 3 stop.
void *scan_all_page(void *handle);
int read_one_page(My_Scanner *s);
// Seconds a job thread waits for one page at this resolution.
int scan_page_time_limit(std::int32_t resolutionX);

// Image delivery.  Converter results: 1 line out and more remain, 0 end of
// page, 2 job done, -1 error.
int get_rawdata_from_qk_bmp(My_Scanner *s, ScanPage *page, SANE_Byte *dst, std::int32_t room,
                            std::int32_t *len);
// 1 when no page follows the current one, 0 when one does (waits for it).
int check_next_end_of_job(My_Scanner *s);
