// The list of scanners resolved over mDNS, filled by the browse callbacks.
#pragma once

#include <pthread.h>

#include <cstdint>

struct avahi_device {
  char name[128];  // DNS-SD service instance name
  char ip[41];     // resolved address as text
  char model[64];  // value of the TXT item "mdl="
};

// The entries live in a block of their own, so the list record (and the lock
// in it) never moves while the entries grow.
struct avahi_device_list {
  std::int32_t capacity;  // entry slots
  std::int32_t count;     // entries in use
  std::int32_t size;      // bytes allocated for the entries
  pthread_mutex_t lock;   // recursive; taken around every insertion
  avahi_device *entries;
};

inline constexpr std::int32_t kAvahiListGrowBy = 16;

// Recursive POSIX mutex helpers.
int InitializeCriticalSection(pthread_mutex_t *mutex);
int EnterCriticalSection(pthread_mutex_t *mutex);
int LeaveCriticalSection(pthread_mutex_t *mutex);

// A new empty list with room for 16 entries, or null when memory runs out.
avahi_device_list *new_avahi_device_list();
avahi_device_list *register_avahi_device_list(const char *model, const char *ip, const char *name,
                                              avahi_device_list *list);
int check_sane_avahi_device_in_list(const char *ip, const avahi_device_list *list);
int free_avahi_device_list(avahi_device_list *list);
// Strips the maker's name and a " series"/"_series" postfix, and cuts at the first space.
void remove_vendor_name_and_postfix(char *model);
