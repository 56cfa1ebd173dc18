// Reader of the backend's settings file: "key=value" lines, first line wins,
// read in pieces of at most 126 characters, nothing cached.
#include "ini.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bugchk.h"
#include "netconfig/textcopy.h"

namespace {

// fgets with a 127-byte buffer reads at most 126 characters per piece.
constexpr int kPieceBuffer = 127;

struct FileCloser {
  std::FILE *f;
  ~FileCloser() {
    if (f != nullptr) std::fclose(f);
  }
};

// Clears the caller's buffer and copies `text` into it (null: nothing).
void fill_buffer(char *buf, std::size_t size, const char *text) {
  std::memset(buf, 0, size);
  copy_text(buf, size, text);
}

// Looks `key` up; returns true when a line decided and its value fitted.
bool lookup(const char *path, const char *key, char *buf, std::size_t size) {
  FileCloser file{std::fopen(path, "r")};
  if (file.f == nullptr) return false;
  const std::size_t keylen = std::strlen(key);
  char piece[kPieceBuffer];
  while (std::fgets(piece, sizeof piece, file.f) != nullptr) {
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

}  // namespace

char *get_inifile_string_at(const char *path, const char *key, char *buf, std::size_t size,
                            const char *def) {
  if (size == 0) {
    ERROR_DETECT();
    return nullptr;
  }
  if (def != nullptr && std::strlen(def) >= size) {
    ERROR_DETECT();
    return nullptr;
  }
  if (!lookup(path, key, buf, size)) fill_buffer(buf, size, def);
  return buf;
}

std::int32_t get_inifile_int_at(const char *path, const char *key, std::int32_t def) {
  char buf[16];
  if (!lookup(path, key, buf, sizeof buf)) return def;
  // Leading white space, an optional sign, then digits; at most 15
  // characters, so the value always fits a long long.
  return static_cast<std::int32_t>(std::strtoll(buf, nullptr, 10));
}

char *get_inifile_string(const char *key, char *buf, std::size_t size, const char *def) {
  return get_inifile_string_at(kSettingsFilePath, key, buf, size, def);
}

std::int32_t get_inifile_int(const char *key, std::int32_t def) {
  return get_inifile_int_at(kSettingsFilePath, key, def);
}
