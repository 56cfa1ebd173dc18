// The list of scanners resolved over mDNS.
#include "discovery/avahi.h"

#include <strings.h>
#include <cstring>

#include "support/bugchk.h"

// Makes the mutex recursive, so a thread that already holds it can lock it again without blocking
// itself; each lock then needs its own unlock. Returns pthread_mutex_init's result, 0 on success.
int InitializeCriticalSection(pthread_mutex_t *mutex) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  int rc = pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  return rc;
}

int EnterCriticalSection(pthread_mutex_t *mutex) { return pthread_mutex_lock(mutex); }

int LeaveCriticalSection(pthread_mutex_t *mutex) { return pthread_mutex_unlock(mutex); }

// The record and its entry block are allocated separately, and the record is freed again when the
// block can't be had, so the caller gets either a whole empty list or null.
avahi_device_list *new_avahi_device_list() {
  auto *list = static_cast<avahi_device_list *>(BUGCHK_MALLOC(sizeof(avahi_device_list)));
  if (list == nullptr) {
    ERROR_DETECT();
    return nullptr;
  }
  std::size_t bytes = kAvahiListGrowBy * sizeof(avahi_device);
  list->entries = static_cast<avahi_device *>(BUGCHK_MALLOC(bytes));
  if (list->entries == nullptr) {
    ERROR_DETECT();
    BUGCHK_FREE(list);
    return nullptr;
  }
  list->capacity = kAvahiListGrowBy;
  list->count = 0;
  // size stays in step with capacity: capacity times sizeof(avahi_device), reset on every growth.
  list->size = static_cast<std::int32_t>(bytes);
  InitializeCriticalSection(&list->lock);
  return list;
}

// A linear search on the address text, which is the list's key: 1 when an entry already has this
// address, 0 otherwise and for null arguments.
int check_sane_avahi_device_in_list(const char *ip, const avahi_device_list *list) {
  if (ip == nullptr || list == nullptr) return 0;
  for (std::int32_t i = 0; i < list->count; ++i)
    if (std::strcmp(list->entries[i].ip, ip) == 0) return 1;
  return 0;
}

namespace {

// Runs with list->lock held. Returns the list (also when the address was listed already), or null
// when a field is too long or growth fails, with the list left as it was.
avahi_device_list *insert_locked(const char *model, const char *ip, const char *name, avahi_device_list *list) {
  if (strnlen(model, sizeof(avahi_device::model)) >= sizeof(avahi_device::model)) {
    WRITELOG("register_avahi_device_list: ERROR Invalid model %s\n", model);
    return nullptr;
  }
  // ip holds 41 bytes, so at most 39 characters are taken here; with the other two checks this
  // keeps the strcpy calls below inside their fields.
  if (strnlen(ip, 40) >= 40) {
    WRITELOG("register_avahi_device_list: ERROR Invalid IP %s\n", ip);
    return nullptr;
  }
  if (strnlen(name, sizeof(avahi_device::name)) >= sizeof(avahi_device::name)) {
    WRITELOG("register_avahi_device_list: ERROR Invalid name %s\n", name);
    return nullptr;
  }
  // A count above capacity means the record is broken, so nothing is written into it.
  if (list->count > list->capacity) {
    WRITELOG("register_avahi_device_list: ERROR Invalid list 2 num = %d max= %d\n", list->count, list->capacity);
    return nullptr;
  }
  // A repeated address is dropped: the model and name of the first registration stay.
  if (check_sane_avahi_device_in_list(ip, list) == 1) return list;
  // Grows by kAvahiListGrowBy slots, e.g. 16 to 32; the old block is freed only after the copy, so
  // a failed allocation leaves the entries intact.
  if (list->count == list->capacity) {
    std::int32_t capacity = list->capacity + kAvahiListGrowBy;
    std::size_t bytes = static_cast<std::size_t>(capacity) * sizeof(avahi_device);
    auto *grown = static_cast<avahi_device *>(BUGCHK_MALLOC(bytes));
    if (grown == nullptr) {
      WRITELOG("register_avahi_device_list: ERROR cannot allocate memory\n");
      return nullptr;
    }
    std::memcpy(grown, list->entries, static_cast<std::size_t>(list->count) * sizeof(avahi_device));
    BUGCHK_FREE(list->entries);
    list->entries = grown;
    list->capacity = capacity;
    list->size = static_cast<std::int32_t>(bytes);
  }
  avahi_device &d = list->entries[list->count];
  std::memset(&d, 0, sizeof d);
  std::strcpy(d.model, model);  // lengths checked above
  std::strcpy(d.ip, ip);
  std::strcpy(d.name, name);
  ++list->count;
  return list;
}

}  // namespace

avahi_device_list *register_avahi_device_list(const char *model, const char *ip, const char *name,
                                              avahi_device_list *list) {
  // Null strings become empty ones, so an entry may have an empty address, and a second one
  // without an address then counts as a duplicate.
  if (list == nullptr) {
    WRITELOG("register_avahi_device_list: ERROR Invalid list 1 \n");
    return nullptr;
  }
  if (model == nullptr) model = "";
  if (ip == nullptr) ip = "";
  if (name == nullptr) name = "";
  EnterCriticalSection(&list->lock);
  avahi_device_list *result = insert_locked(model, ip, name, list);
  LeaveCriticalSection(&list->lock);
  return result;
}

// Accepts null. The lock is destroyed without being taken, so no insertion may still be running on
// another thread.
int free_avahi_device_list(avahi_device_list *list) {
  if (list == nullptr) return 0;
  pthread_mutex_destroy(&list->lock);
  BUGCHK_RELEASE(list->entries);
  BUGCHK_FREE(list);
  return 0;
}

// Works in place: both prefix checks compare exactly 8 characters without regard to case and may
// apply in turn, then the postfix and the first space cut the rest. Example: "X100 Series Plus"
// stops at " Series" and becomes "X100"; "X100 Pro" is cut at its space to "X100".
void remove_vendor_name_and_postfix(char *model) {
  if (model == nullptr) return;
  if (strncasecmp(model, "KELMORA ", 8) == 0) std::memmove(model, model + 8, std::strlen(model + 8) + 1);
  if (strncasecmp(model, "kelmora_", 8) == 0) std::memmove(model, model + 8, std::strlen(model + 8) + 1);
  if (char *p = strcasestr(model, " series")) *p = '\0';
  if (char *p = strcasestr(model, "_series")) *p = '\0';
  if (char *p = std::strchr(model, ' ')) *p = '\0';
}
