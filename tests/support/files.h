// Files, folders and the environment for the GoogleTest suites.
#pragma once

#include <string>

namespace testsupport {

// A fresh folder under $TMPDIR (else /tmp), removed with everything in it
// by the destructor.  Throws when it cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  // The path of `name` inside the folder.
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file; "" when it is missing.
std::string read_file(const std::string &path);
// Writes `content` over the file; throws when it cannot.
void write_file(const std::string &path, const std::string &content);
// Removes the file if it is there.
void remove_file(const std::string &path);

// True inside tests/tools/sandbox.sh, where the fixed paths are private.
bool in_sandbox();

// Sets (or, with nullptr, clears) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_old_;
};

// How often `needle` occurs in `haystack`.
int count_of(const std::string &haystack, const std::string &needle);

}  // namespace testsupport
