// The scan engine: page queue, scan-job thread, image delivery, start and cancel.
#pragma once

#include <sane/sane.h>

#include <cstdint>

#include "scanner.h"

// sane_start, sane_read and sane_cancel work.
SANE_Status my_sane_start(My_Scanner *s);
SANE_Status my_sane_read(My_Scanner *s, SANE_Byte *buf, SANE_Int max_len, SANE_Int *len);
void my_sane_cancel(My_Scanner *s);

// Starting and ending a scan job.
SANE_Status scan_job_start(My_Scanner *s);
int scan_job_end(My_Scanner *s);

// The job thread's body and one page of it: 0 ALLEND, 1 page handled, 3 stop.
void *scan_all_page(void *handle);
int read_one_page(My_Scanner *s);
// Seconds a job thread waits for one page at this resolution.
int scan_page_time_limit(std::int32_t resolutionX);

// Page queue between the job thread and the frontend's thread.
int initialize_pagelink(My_Scanner *s);
int add_page_to_pagelink(My_Scanner *s, const scancore::ScannedBmpData *bmp, std::int32_t pagenum,
                         std::uint32_t status);
ScanPage *get_page_from_pagelink(My_Scanner *s, std::int32_t pagenum, std::int32_t *skip);
int unlock_last_pagelink_mutex(My_Scanner *s);
int remove_page_from_pagelink(My_Scanner *s, std::int32_t pagenum);
int remove_page_link(My_Scanner *s);
int debug_print_all_pagelink(My_Scanner *s);

// Image delivery.  Converter results: 1 line out and more remain, 0 end of
// page, 2 job done, -1 error.
int get_rawdata_from_qk_bmp(My_Scanner *s, ScanPage *page, SANE_Byte *dst, std::int32_t room,
                            std::int32_t *len);
int check_next_end_of_job(My_Scanner *s);
