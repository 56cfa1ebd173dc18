// Helpers shared by the core unit tests.
#pragma once

#include <string>

// Puts logging and the allocation checker back to their state before
// sane_init: everything off, counters zero, no table.
void reset_checker_and_log();

// True inside tests/tools/sandbox.sh, where the fixed paths are private.
bool in_sandbox();

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);

// A fresh temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::string old_;
  bool had_old_;
};

// How often `needle` occurs in `haystack`.
int count_of(const std::string &haystack, const std::string &needle);
