#include "report.h"

#include <cstdio>
#include <cstring>

namespace tool {

namespace {

constexpr const char *kProgram = "kelmorascan1config";
bool g_failed = false;

void put_path(const char *path) {
  for (const char *p = path; *p != '\0'; ++p)
    if (!(p[0] == '/' && p[1] == '/')) std::fputc(*p, stderr);
}

void put_value(const char *value) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p != '\0'; ++p) {
    if (*p < 0x20 || *p == 0x7f)
      std::fprintf(stderr, "\\x%02x", *p);
    else if (*p == '"' || *p == '\\')
      std::fprintf(stderr, "\\%c", *p);
    else
      std::fputc(*p, stderr);
  }
}

}  // namespace

void report_file_failure(const char *what, const char *path, int error) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s ", kProgram, what);
  put_path(path);
  std::fprintf(stderr, ": %s\n", std::strerror(error));
  g_failed = true;
}

void report_refused_value(const char *kind, const char *value, const char *reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: refused %s \"", kProgram, kind);
  put_value(value);
  std::fprintf(stderr, "\": %s\n", reason);
  g_failed = true;
}

void mark_failed() { g_failed = true; }

int exit_status() { return g_failed ? 1 : 0; }

}  // namespace tool
