// The model catalogue.
#include "discovery/modelenum.h"

#include <dirent.h>

#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netconfig/scramble.h"
#include "netconfig/textcopy.h"
#include "support/bugchk.h"

// The C library's assertion report (what assert() calls), declared here
// because <assert.h> leaves it out under NDEBUG.  The name is the library's.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): declares glibc's own function
extern "C" void __assert_fail(const char *assertion, const char *file, unsigned int line, const char *function) noexcept
    __attribute__((__noreturn__));

namespace {

constexpr std::int32_t kGrowBy = 2;
// A reservation beyond this many entries is not made (its size would not
// fit the block's 32-bit size); the list then grows two slots at a time.
constexpr std::int32_t kMaxReservedEntries = 1 << 20;
constexpr std::size_t kFieldSize = 128;  // each field is taken up to 127 characters
constexpr int kFieldCount = 6;

std::int32_t block_size(std::int32_t capacity) {
  return static_cast<std::int32_t>(sizeof(support_devices_list) + capacity * sizeof(support_device));
}

std::uint32_t guard_word(const support_devices_list *l) {
  std::uint32_t word;
  std::memcpy(&word, reinterpret_cast<const char *>(l) + l->size, sizeof word);
  return word;
}

void set_guard_word(support_devices_list *l) { std::memcpy(reinterpret_cast<char *>(l) + l->size, &MARK, sizeof MARK); }

// Splits a line at commas into up to six fields, each cut to 127 characters.
void split_fields(const char *line, char fields[kFieldCount][kFieldSize]) {
  for (int i = 0; i < kFieldCount; ++i) fields[i][0] = '\0';
  const char *p = line;
  for (int i = 0; i < kFieldCount && p != nullptr; ++i) {
    const char *comma = std::strchr(p, ',');
    std::size_t n = comma != nullptr ? static_cast<std::size_t>(comma - p) : std::strlen(p);
    copy_text(fields[i], kFieldSize, p, n);
    p = comma != nullptr ? comma + 1 : nullptr;
  }
}

long long read_hex_id(const char *field) {
  char *end = nullptr;
  long long v = std::strtoll(field, &end, 16);
  if (end == field) return -1;
  return v;
}

void cut_at(char *line, char c) {
  char *p = std::strchr(line, c);
  if (p != nullptr) *p = '\0';
}

}  // namespace

// Checked in every build (assert itself is compiled out with NDEBUG).
void check_support_devices_list(const support_devices_list *sd_list) {
  if (guard_word(sd_list) != MARK)
    __assert_fail("*(int *)((char *)sd_list + sd_list->size) == MARK", "modelenum", __LINE__,
                  "check_support_devices_list");
}

support_devices_list *init_support_devices_list() {
  std::int32_t size = block_size(kGrowBy);
  auto *l = static_cast<support_devices_list *>(BUGCHK_MALLOC(static_cast<std::size_t>(size) + sizeof MARK));
  if (l == nullptr) {
    ERROR_DETECT();
    return nullptr;
  }
  l->count = 0;
  l->capacity = kGrowBy;
  l->size = size;
  set_guard_word(l);
  check_support_devices_list(l);
  return l;
}

void delete_support_devices_list(support_devices_list *sd_list) {
  if (sd_list == nullptr) return;
  check_support_devices_list(sd_list);
  BUGCHK_FREE(sd_list);
}

int parse_line(const char *line, char *name, std::size_t name_size, std::uint16_t *pid) {
  if (line == nullptr || name == nullptr || name_size == 0 || pid == nullptr) return 0;
  char fields[kFieldCount][kFieldSize];
  split_fields(line, fields);

  long long id = read_hex_id(fields[0]);

  const char *model = fields[3];
  std::size_t n;
  if (model[0] == '"') {
    ++model;
    const char *close = std::strchr(model, '"');
    n = close != nullptr ? static_cast<std::size_t>(close - model) : std::strlen(model);
  } else {
    n = std::strlen(model);
  }
  copy_text(name, name_size, model, n);

  WRITELOG("parsed %x %s %s %s\n", static_cast<unsigned>(id), fields[0], fields[1], name);
  if (id < 0 || id > 0xFFFF || name[0] == '\0') return 0;
  *pid = static_cast<std::uint16_t>(id);
  return 1;
}

namespace {

// The list in a block of `capacity` slots, its entries kept; null when the
// memory can't be had (the list stays as it was).
support_devices_list *enlarge(support_devices_list *sd_list, std::int32_t capacity) {
  std::int32_t size = block_size(capacity);
  auto *grown = static_cast<support_devices_list *>(BUGCHK_MALLOC(static_cast<std::size_t>(size) + sizeof MARK));
  if (grown == nullptr) {
    ERROR_DETECT();
    return nullptr;
  }
  std::memcpy(grown, sd_list, static_cast<std::size_t>(sd_list->size));
  grown->capacity = capacity;
  grown->size = size;
  set_guard_word(grown);
  BUGCHK_FREE(sd_list);
  return grown;
}

}  // namespace

support_devices_list *reserve_support_devices_list(support_devices_list *sd_list, std::int32_t entries) {
  if (sd_list == nullptr) return nullptr;
  check_support_devices_list(sd_list);
  if (entries <= sd_list->capacity || entries > kMaxReservedEntries) return sd_list;
  const std::int32_t capacity = (entries + kGrowBy - 1) / kGrowBy * kGrowBy;
  support_devices_list *grown = enlarge(sd_list, capacity);
  return grown != nullptr ? grown : sd_list;
}

support_devices_list *add_element(support_devices_list *sd_list, const char *line) {
  if (sd_list == nullptr) return nullptr;
  check_support_devices_list(sd_list);
  if (sd_list->count >= sd_list->capacity) {
    support_devices_list *grown = enlarge(sd_list, sd_list->capacity + kGrowBy);
    if (grown == nullptr) return sd_list;  // the line is lost, the entries read so far stay
    sd_list = grown;
  }
  support_device &slot = support_entries(sd_list)[sd_list->count];
  if (parse_line(line, slot.name, sizeof slot.name, &slot.pid) == 1) ++sd_list->count;
  check_support_devices_list(sd_list);
  return sd_list;
}

int check_inifile_name(const char *name) {
  if (name == nullptr) return -1;
  std::size_t n = std::strlen(name);
  if (n < 4 || name[0] == '.') return -1;
  return std::strcmp(name + n - 4, ".ini") == 0 ? 0 : -1;
}

int scan_model_directory_at(const char *directory, support_devices_list **list) {
  DIR *dir = opendir(directory);
  if (dir == nullptr) return 0;
  support_devices_list *l = *list;
  char path[4096];
  char line[kCatalogueLineSize];
  // readdir is unsafe only on a stream shared between threads; this one is
  // the loop's own (the discovery pass runs on the frontend's thread).
  while (const dirent *entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe): a stream of its own
    if (check_inifile_name(entry->d_name) != 0) continue;
    int len = std::snprintf(path, sizeof path, "%s/%s", directory, entry->d_name);
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof path) continue;
    std::FILE *fp = std::fopen(path, "r");
    if (fp == nullptr) continue;
    if (std::fgets(line, sizeof line, fp) != nullptr) {
      decode(line);
      WRITELOG("inifile=%s  : %s\n", path, line);
      if (std::strncmp(line, "[Support Model]", 15) == 0) {
        while (std::fgets(line, sizeof line, fp) != nullptr) {
          decode(line);
          WRITELOG("inifile=%s  : %s\n", path, line);
          if (line[0] == '#' || line[0] == '\n') continue;
          cut_at(line, '\n');
          cut_at(line, '\r');
          l = add_element(l, line);
        }
      }
    }
    (void)std::fclose(fp);  // only read: closing loses nothing
  }
  closedir(dir);
  *list = l;
  return 0;
}

int scan_model_directory(support_devices_list **list) { return scan_model_directory_at(kModelDirectory, list); }

int is_supported_scanner(const char *device_name, const support_devices_list *sd_list, std::int32_t pid) {
  if (device_name == nullptr || sd_list == nullptr) return kNotSupported;
  const char *text = strncasecmp(device_name, "kelmora ", 8) == 0 ? device_name + 8 : device_name;
  bool wildcard = false;
  const support_device *entries = support_entries(sd_list);
  for (std::int32_t i = 0; i < sd_list->count; ++i) {
    const char *name = entries[i].name;
    if (std::strcmp(name, "*") == 0) wildcard = true;
    std::size_t n = strnlen(name, sizeof entries[i].name);
    if (n == 0 || std::strncmp(text, name, n) != 0) continue;
    char after = text[n];
    if (after != '\0' && after != ' ' && after != '\t') continue;
    if (pid == -1) return kSupported;
    if (pid > 0xFFFF) return kPidMismatch;
    return pid == entries[i].pid ? kSupported : kPidMismatch;
  }
  return wildcard ? kOtherModel : kNotSupported;
}

int get_name_by_pid(const support_devices_list *sd_list, std::int32_t pid, char *dest, std::size_t size) {
  if (sd_list == nullptr || dest == nullptr || size == 0) return 0;
  const support_device *entries = support_entries(sd_list);
  for (std::int32_t i = 0; i < sd_list->count; ++i) {
    if (entries[i].pid == pid) {
      copy_text(dest, size, entries[i].name, sizeof entries[i].name);
      return 1;
    }
  }
  return 0;
}
