// The page queue (see pagequeue.h).
#include "job/pagequeue.h"

#include <chrono>
#include <cstdint>
#include <new>

#include "binding/qksdkwrapper.h"
#include "job/jobtiming.h"
#include "job/pagecheck.h"
#include "support/bugchk.h"

namespace {

ScanPage *new_slot() {
  void *memory = BUGCHK_CALLOC(1, sizeof(ScanPage));
  if (memory == nullptr) return nullptr;
  return new (memory) ScanPage();  // zero-filled, gate closed
}

void delete_slot(ScanPage *page) {
  page->~ScanPage();
  BUGCHK_FREE(page);
}

// Removes `page` (after `prev`, or the first slot) from the queue and hands
// the page it holds back to the scan core.  Caller holds the queue mutex.
void release_slot_locked(My_Scanner *s, ScanPage *prev, ScanPage *page) {
  WRITELOG("remove_page_from_pagelink:REMOVE page = %d\n", page->pagenum);
  if (page->held != 0) {
    WRITELOG("qksdkwrapper_FreeImageData\n");
    qksdkwrapper_FreeImageData(page->pagenum);
  }
  if (prev == nullptr)
    s->pagelink = page->next;
  else
    prev->next = page->next;
  delete_slot(page);
}

unsigned long address_of(const void *p) { return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(p)); }

// A slot the frontend is given: one that carries an error with a cause, or
// pixel data not marked to be passed over.
bool deliverable(const ScanPage *page) {
  if (page_status_has_class(page->status) && page_status_cause(page->status) != 0) return true;
  return page_has_rows_to_read(page->ScannedBmpData, page->status);
}

// From `page` on (the caller holds `hold`), waits on each slot's gate and
// returns the first deliverable slot; null when the queue ends or the job
// is cancelled.  `wanted` is only logged.
ScanPage *walk_to_deliverable(My_Scanner *s, std::unique_lock<std::mutex> &hold, ScanPage *page, std::int32_t wanted) {
  for (; page != nullptr; page = page->next) {
    hold.unlock();
    WRITELOG("get_page_from_pagelink:lock page = %d\n", wanted);
    const bool open =
        page->gate.wait_unless(jobtiming::kCancelLook, [s] { return job_cancelled(s->job_state.load()); });
    if (!open) {
      WRITELOG("get_page_from_pagelink: cancelled while waiting\n");
      return nullptr;
    }
    WRITELOG("get_page_from_pagelink:unlock\n");
    if (deliverable(page)) return page;
    hold.lock();
  }
  WRITELOG("get_page_from_pagelink ERROR\n");
  return nullptr;
}

}  // namespace

int initialize_pagelink(My_Scanner *s) {
  // Not under the queue's mutex: the job thread looks at the queue while it
  // waits on this gate.
  s->job_released.close();
  std::lock_guard<std::mutex> hold(s->mutex);
  s->job_done = 0;
  s->pages_ended = 0;
  ScanPage *first = new_slot();
  if (first == nullptr) {
    ERROR_DETECT();
    return -1;
  }
  first->pagenum = 1;
  s->pagelink = first;
  s->read_pagenum = 1;
  s->last_pagenum = 1;
  return 0;
}

namespace {

// Fills the queue's trailing slot with `status` and, when the scan core
// delivered a page, its record and number; a new trailing slot follows.
int fill_trailing_slot(My_Scanner *s, const scancore::ScannedBmpData *bmp, const std::int32_t *pagenum,
                       std::uint32_t status) {
  std::lock_guard<std::mutex> hold(s->mutex);
  if (s->pagelink == nullptr) return -1;
  ScanPage *page = s->pagelink;
  while (page->next != nullptr) page = page->next;

  // The queue always ends in an unfilled slot; without room for the next
  // one this page cannot be queued, and the caller hands it back.
  ScanPage *trailing = new_slot();
  if (trailing == nullptr) {
    ERROR_DETECT();
    return -1;
  }

  if (pagenum != nullptr) page->pagenum = *pagenum;  // else the provisional number stays
  WRITELOG("add_page_to_pagelink page = %lx pagenum = %d status = %d\n", address_of(page), page->pagenum, status);
  page->status = status;
  page->done = 0;
  if (bmp != nullptr) {
    page->ScannedBmpData = *bmp;
    // Wraps instead of overflowing; the converter refuses such a page.
    page->num_of_pixel =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(bmp->width) * static_cast<std::uint32_t>(bmp->height));
    page->width = bmp->width;
    page->height = bmp->height;
    page->depth = bmp->depth;
  }
  page->held = pagenum != nullptr ? 1 : 0;
  page->gate.open();

  // The provisional number of the next slot wraps rather than overflows.
  trailing->pagenum = static_cast<std::int32_t>(static_cast<std::uint32_t>(page->pagenum) + 1u);
  page->next = trailing;
  return 0;
}

}  // namespace

int add_page_to_pagelink(My_Scanner *s, const scancore::ScannedBmpData *bmp, std::int32_t pagenum,
                         std::uint32_t status) {
  return fill_trailing_slot(s, bmp, &pagenum, status);
}

int add_status_to_pagelink(My_Scanner *s, std::uint32_t status) {
  return fill_trailing_slot(s, nullptr, nullptr, status);
}

bool pagelink_holds(My_Scanner *s, std::int32_t pagenum) {
  std::lock_guard<std::mutex> hold(s->mutex);
  for (const ScanPage *page = s->pagelink; page != nullptr; page = page->next)
    if (page->held != 0 && page->pagenum == pagenum) return true;
  return false;
}

bool pagelink_holds_any(My_Scanner *s) {
  std::lock_guard<std::mutex> hold(s->mutex);
  for (const ScanPage *page = s->pagelink; page != nullptr; page = page->next)
    if (page->held != 0) return true;
  return false;
}

void hand_back_held_pages(My_Scanner *s) {
  std::lock_guard<std::mutex> order(s->handback);
  std::lock_guard<std::mutex> hold(s->mutex);
  for (ScanPage *page = s->pagelink; page != nullptr; page = page->next) {
    if (page->held == 0) continue;
    WRITELOG("qksdkwrapper_FreeImageData (page %d of a cancelled job)\n", page->pagenum);
    qksdkwrapper_FreeImageData(page->pagenum);
    page->held = 0;
  }
}

ScanPage *get_page_from_pagelink(My_Scanner *s, std::int32_t pagenum, std::int32_t *skip) {
  if (skip != nullptr) *skip = 0;
  std::unique_lock<std::mutex> hold(s->mutex);
  if (s->pagelink == nullptr) return nullptr;
  ScanPage *page = s->pagelink;
  while (page != nullptr && page->pagenum < pagenum) page = page->next;
  ScanPage *found = walk_to_deliverable(s, hold, page, pagenum);
  if (skip != nullptr) {
    if (found == nullptr) {
      *skip = -1;
    } else {
      const std::int64_t passed = static_cast<std::int64_t>(found->pagenum) - pagenum;
      *skip = passed > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(passed);
    }
  }
  return found;
}

ScanPage *first_page_of_pagelink(My_Scanner *s) {
  std::unique_lock<std::mutex> hold(s->mutex);
  if (s->pagelink == nullptr) return nullptr;
  return walk_to_deliverable(s, hold, s->pagelink, s->read_pagenum);
}

ScanPage *page_after_in_pagelink(My_Scanner *s, ScanPage *page) {
  std::unique_lock<std::mutex> hold(s->mutex);
  if (s->pagelink == nullptr || page == nullptr) return nullptr;
  return walk_to_deliverable(s, hold, page->next, page->pagenum);
}

int unlock_last_pagelink_mutex(My_Scanner *s) {
  std::lock_guard<std::mutex> hold(s->mutex);
  if (s->pagelink == nullptr) return -1;
  ScanPage *page = s->pagelink;
  while (page->next != nullptr) page = page->next;
  WRITELOG("unlock_last_pagelink_mutex unlock page%x mutex\n", static_cast<unsigned>(page->pagenum));
  page->gate.open();
  return 0;
}

int remove_page_from_pagelink(My_Scanner *s, std::int32_t pagenum) {
  std::lock_guard<std::mutex> order(s->handback);
  std::lock_guard<std::mutex> hold(s->mutex);
  if (s->pagelink == nullptr) return -1;
  ScanPage *prev = nullptr;
  ScanPage *page = s->pagelink;
  while (page != nullptr && page->pagenum < pagenum) {
    prev = page;
    page = page->next;
  }
  // The trailing slot is never filled; it is not a page to remove.
  if (page != nullptr && page->pagenum == pagenum && page->next != nullptr) release_slot_locked(s, prev, page);
  return 0;
}

void remove_slot_from_pagelink(My_Scanner *s, ScanPage *target) {
  std::lock_guard<std::mutex> order(s->handback);
  std::lock_guard<std::mutex> hold(s->mutex);
  ScanPage *prev = nullptr;
  for (ScanPage *page = s->pagelink; page != nullptr; prev = page, page = page->next) {
    if (page != target) continue;
    if (page->next != nullptr) release_slot_locked(s, prev, page);  // never the trailing slot
    return;
  }
}

int remove_page_link(My_Scanner *s) {
  WRITELOG("remove_page_link \n");
  if (s->pagelink == nullptr) return -1;
  // Every filled slot goes back to the scan core, walking the queue itself:
  // the page numbers are the scan core's and may be anything.
  {
    std::lock_guard<std::mutex> order(s->handback);
    std::lock_guard<std::mutex> hold(s->mutex);
    while (s->pagelink->next != nullptr) release_slot_locked(s, nullptr, s->pagelink);
  }
  debug_print_all_pagelink(s);
  delete_slot(s->pagelink);
  s->pagelink = nullptr;
  return 0;
}

int debug_print_all_pagelink(My_Scanner *s) {
  if (s->pagelink == nullptr) return -1;
  WRITELOG("============print pagelink ==============\n");
  for (ScanPage *page = s->pagelink; page != nullptr; page = page->next) {
    WRITELOG("page = %lx\n", address_of(page));
    WRITELOG("page->pagenum = %d\n", page->pagenum);
    WRITELOG("page->status = %x\n", page->status);
    WRITELOG("page->next = %lx\n", address_of(page->next));
    WRITELOG("page->ScannedBmpData.pDataPtr = %lx\n", address_of(page->ScannedBmpData.pDataPtr));
    WRITELOG("page->ScannedBmpData.dataSize = %d\n", static_cast<int>(page->ScannedBmpData.dataSize));
    WRITELOG("page->done = %d\n", page->done);
    WRITELOG("page->num_of_pixel = %d\n", page->num_of_pixel);
    WRITELOG("================================\n");
  }
  return 0;
}
