// Small helpers for tests that write catalogue, registry and settings files.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testfiles {

inline void write_file(const std::string &path, const std::string &text) {
  std::FILE *fp = std::fopen(path.c_str(), "w");
  if (fp == nullptr) {
    std::perror(path.c_str());
    std::abort();
  }
  std::fwrite(text.data(), 1, text.size(), fp);
  std::fclose(fp);
}

inline void remove_file(const std::string &path) { unlink(path.c_str()); }

// Removes every file of a directory (not the directory).
inline void empty_directory(const std::string &dir) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
  }
  closedir(d);
}

// A fresh directory under /tmp (the sandbox's private /tmp).
inline std::string make_temp_dir() {
  char templ[] = "/tmp/discovery-test.XXXXXX";
  char *dir = mkdtemp(templ);
  if (dir == nullptr) std::abort();
  return dir;
}

}  // namespace testfiles
