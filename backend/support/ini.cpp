// Reader of the backend's settings file: "key=value" lines, first line wins,
// read in pieces of at most 126 characters, nothing cached.
#include "support/ini.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netconfig/textcopy.h"
// The settings reader logs what it reads, and the logger takes its level
// from the settings (bugchk.cpp includes ini.h): the two lean on each other
// by design, the one pair of modules that does.
#include "support/bugchk.h"

namespace {

// fgets with a 127-byte buffer reads at most 126 characters per piece.
constexpr int kPieceBuffer = 127;

struct FileCloser {
  std::FILE *f;
  ~FileCloser() {
    if (f != nullptr) (void)std::fclose(f);  // only read: closing loses nothing
  }
};

// Clears the caller's buffer and copies `text` into it (null: nothing).
void fill_buffer(char *buf, std::size_t size, const char *text) {
  std::memset(buf, 0, size);
  copy_text(buf, size, text);
}

// Looks `key` up in `file` from where it stands; returns true when a line
// decided and its value fitted.
bool lookup_in(std::FILE *file, const char *key, char *buf, std::size_t size) {
  if (file == nullptr) return false;
  const std::size_t keylen = std::strlen(key);
  char piece[kPieceBuffer];
  while (std::fgets(piece, sizeof piece, file) != nullptr) {
    if (piece[0] == '#') continue;
    if (std::strncmp(piece, key, keylen) != 0 || piece[keylen] != '=') continue;
    char *value = piece + keylen + 1;
    std::size_t n = std::strlen(value);
    if (n >= size) return false;  // too long: the default applies
    if (n > 0 && (value[n - 1] == '\n' || value[n - 1] == '\r')) value[--n] = '\0';
    fill_buffer(buf, size, value);
    return true;
  }
  return false;
}

// The file is opened for each lookup: nothing is cached.
bool lookup(const char *path, const char *key, char *buf, std::size_t size) {
  FileCloser file{std::fopen(path, "r")};
  return lookup_in(file.f, key, buf, size);
}

bool lookup_from_start(std::FILE *file, const char *key, char *buf, std::size_t size) {
  if (file != nullptr) std::rewind(file);
  return lookup_in(file, key, buf, size);
}

// A string value: the buffer and the default are checked before anything is
// read; `find(buf, size)` looks the key up.
template <class Find>
char *string_value(const Find &find, char *buf, std::size_t size, const char *def) {
  if (size == 0) {
    ERROR_DETECT();
    return nullptr;
  }
  if (def != nullptr && std::strlen(def) >= size) {
    ERROR_DETECT();
    return nullptr;
  }
  if (!find(buf, size)) fill_buffer(buf, size, def);
  return buf;
}

template <class Find>
std::int32_t int_value(const Find &find, std::int32_t def) {
  char buf[16];
  if (!find(buf, sizeof buf)) return def;
  // Leading white space, an optional sign, then digits; at most 15
  // characters, so the value always fits a long long.
  return static_cast<std::int32_t>(std::strtoll(buf, nullptr, 10));
}

}  // namespace

char *get_inifile_string_at(const char *path, const char *key, char *buf, std::size_t size, const char *def) {
  return string_value([=](char *b, std::size_t n) { return lookup(path, key, b, n); }, buf, size, def);
}

std::int32_t get_inifile_int_at(const char *path, const char *key, std::int32_t def) {
  return int_value([=](char *b, std::size_t n) { return lookup(path, key, b, n); }, def);
}

char *get_inifile_string_in(std::FILE *file, const char *key, char *buf, std::size_t size, const char *def) {
  return string_value([=](char *b, std::size_t n) { return lookup_from_start(file, key, b, n); }, buf, size, def);
}

std::int32_t get_inifile_int_in(std::FILE *file, const char *key, std::int32_t def) {
  return int_value([=](char *b, std::size_t n) { return lookup_from_start(file, key, b, n); }, def);
}

char *get_inifile_string(const char *key, char *buf, std::size_t size, const char *def) {
  return get_inifile_string_at(kSettingsFilePath, key, buf, size, def);
}

std::int32_t get_inifile_int(const char *key, std::int32_t def) {
  return get_inifile_int_at(kSettingsFilePath, key, def);
}
