// Fuzz inputs handed to the readers as files: the readers take paths, so
// each input is written to a scratch file first.  The scratch folder is made
// once per process under $TMPDIR (the fuzz script runs every target in a
// private /tmp).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace fuzzinput {

inline const std::string &scratch_dir() {
  static const std::string dir = [] {
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kelmora-fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return pattern;
  }();
  return dir;
}

// Writes data to NAME inside the scratch folder (replacing it); returns the path.
inline std::string write_file(const char *name, const std::uint8_t *data, std::size_t size) {
  std::string path = scratch_dir() + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("open");
    std::abort();
  }
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      std::perror("write");
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return path;
}

// True when s[0..size) holds a terminating zero.
inline bool terminated(const char *s, std::size_t size) { return std::memchr(s, '\0', size) != nullptr; }

}  // namespace fuzzinput
