// The page queue between the job thread (producer) and the frontend's thread
// (consumer).  A singly linked list of slots, one per page received plus an
// unfilled trailing slot for the next one; the handle's mutex guards the
// links and is never held while waiting; each slot has a gate that the job
// thread opens when the slot is filled or the job ends.
#pragma once

#include <cstdint>

#include "device/scanner.h"

// Results of the operations below: 0 done, -1 the handle has no queue.
int initialize_pagelink(My_Scanner *s);
// Queues a page the scan core delivered under `pagenum`; the slot holds the
// page until it is removed, which hands it back.
int add_page_to_pagelink(My_Scanner *s, const scancore::ScannedBmpData *bmp, std::int32_t pagenum,
                         std::uint32_t status);
// Queues a status that the scan core gave without a page (no page number,
// no block): the frontend meets the status like a page's, and nothing goes
// back to the scan core for it.
int add_status_to_pagelink(My_Scanner *s, std::uint32_t status);
// True while a queued slot holds a page the scan core delivered as `pagenum`.
bool pagelink_holds(My_Scanner *s, std::int32_t pagenum);
// The first deliverable page numbered `pagenum` or later (waiting for its
// slot); `skip` tells how many numbers were passed over, -1 when none came.
ScanPage *get_page_from_pagelink(My_Scanner *s, std::int32_t pagenum, std::int32_t *skip);
// True while a queued slot holds a page the scan core delivered.
bool pagelink_holds_any(My_Scanner *s);
// Hands every page the queue holds back to the scan core at once; the
// slots stay, empty, until the job is ended.  For a cancelled job, whose
// pages are never read again; the caller holds My_Scanner::reading.
void hand_back_held_pages(My_Scanner *s);
int unlock_last_pagelink_mutex(My_Scanner *s);
int remove_page_from_pagelink(My_Scanner *s, std::int32_t pagenum);
int remove_page_link(My_Scanner *s);
int debug_print_all_pagelink(My_Scanner *s);

// The frontend's walks, by slot rather than by number, so that any page
// numbers the scan core gives work alike.  Both wait on each slot's gate and
// give up (null) once the job is cancelled.
// The first deliverable page of the queue.
ScanPage *first_page_of_pagelink(My_Scanner *s);
// The first deliverable page queued after `page`.
ScanPage *page_after_in_pagelink(My_Scanner *s, ScanPage *page);
// Unlinks `page`, hands its pixel data back to the scan core and frees it.
void remove_slot_from_pagelink(My_Scanner *s, ScanPage *page);
