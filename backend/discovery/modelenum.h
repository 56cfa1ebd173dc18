// The model catalogue: the .ini files of the catalogue directory read into
// one in-memory list for a discovery pass, and the lookups the discovery
// paths make against it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

inline constexpr const char *kModelDirectory = "/opt/kelmora/scanner/kelmora1/models";

// Guard word behind the last entry slot: "LAST" read as a native integer.
inline constexpr std::uint32_t MARK = std::bit_cast<std::uint32_t>(std::array<char, 4>{'L', 'A', 'S', 'T'});

inline constexpr std::size_t kModelNameSize = 32;
// Lines of a catalogue file are read in pieces of this many bytes.
inline constexpr std::size_t kCatalogueLineSize = 240;

struct support_device {
  char name[kModelNameSize];  // model name, terminated
  std::uint16_t pid;          // USB product id
};
static_assert(sizeof(support_device) == 34);

// One block: this header, `capacity` entries, then the guard word at `size`.
struct support_devices_list {
  std::int32_t count;
  std::int32_t capacity;
  std::int32_t size;
};
static_assert(sizeof(support_devices_list) == 12);

inline support_device *support_entries(support_devices_list *l) { return reinterpret_cast<support_device *>(l + 1); }
inline const support_device *support_entries(const support_devices_list *l) {
  return reinterpret_cast<const support_device *>(l + 1);
}

// is_supported_scanner results.
inline constexpr int kNotSupported = 0;
inline constexpr int kSupported = 1;
inline constexpr int kOtherModel = 2;
inline constexpr int kPidMismatch = 3;

support_devices_list *init_support_devices_list();
void delete_support_devices_list(support_devices_list *sd_list);
// Room for `entries` entries at once, in one enlargement (rounded up to the
// two-slot growth), so that reading a catalogue of about that size copies
// the block once instead of at every second line.  The list as it was when
// the memory can't be had, or when it has the room already.
support_devices_list *reserve_support_devices_list(support_devices_list *sd_list, std::int32_t entries);
// Ends the process when the guard word was overwritten.
void check_support_devices_list(const support_devices_list *sd_list);

// Reads every catalogue file of the catalogue directory into *list.
int scan_model_directory(support_devices_list **list);
int scan_model_directory_at(const char *directory, support_devices_list **list);

support_devices_list *add_element(support_devices_list *sd_list, const char *line);
int parse_line(const char *line, char *name, std::size_t name_size, std::uint16_t *pid);
int is_supported_scanner(const char *device_name, const support_devices_list *sd_list, std::int32_t pid);
int get_name_by_pid(const support_devices_list *sd_list, std::int32_t pid, char *dest, std::size_t size);
int check_inifile_name(const char *name);
