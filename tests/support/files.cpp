/*
 * Test helpers built on POSIX calls and std::filesystem: a temporary folder that deletes itself,
 * whole-file reads and writes, an environment variable restored at scope exit, and a substring
 * counter. TempDir and ScopedEnv undo their effects in their destructors, so each must outlive any
 * code using its folder or variable.
 */
#include "files.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelmora-test.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the created path.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes before the check, so a failed flush also throws.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

void remove_file(const std::string &path) { ::unlink(path.c_str()); }

bool in_sandbox() { return std::getenv("KELMORA_IN_SANDBOX") != nullptr; }

ScopedEnv::ScopedEnv(const char *name, const char *value) : name_(name) {
  const char *old = std::getenv(name);
  had_old_ = old != nullptr;
  // The value is copied because the pointer from getenv may not survive the setenv below.
  if (had_old_) old_ = old;
  if (value != nullptr)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_old_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

int count_of(const std::string &haystack, const std::string &needle) {
  int n = 0;
  // Restarting at at + 1 counts overlapping matches: "aaa" with "aa" gives 2, and an empty needle
  // gives the haystack size plus one.
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace testsupport
