#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tool {

namespace {

constexpr const char *kProgram = "kelmorascan1config";
bool g_failed = false;
int g_output_error = 0;  // first failure to write standard output

// Standard error is where failures are told: a failure to write there has
// nowhere left to be told (the exit status still says the run failed).
void put(const char *text) { (void)std::fputs(text, stderr); }
void put_char(char c) { (void)std::fputc(c, stderr); }

void put_path(const char *path) {
  for (const char *p = path; *p != '\0'; ++p)
    if (!(p[0] == '/' && p[1] == '/')) put_char(*p);
}

void put_value(const char *value) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(value); *p != '\0'; ++p) {
    if (*p < 0x20 || *p == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      const char escaped[] = {'\\', 'x', kHex[*p >> 4], kHex[*p & 0xf], '\0'};
      put(escaped);
    } else if (*p == '"' || *p == '\\') {
      put_char('\\');
      put_char(static_cast<char>(*p));
    } else {
      put_char(static_cast<char>(*p));
    }
  }
}

}  // namespace

void flush_output() {
  if (std::fflush(stdout) != 0 && g_output_error == 0) g_output_error = errno != 0 ? errno : EIO;
}

void report_file_failure(const char *what, const char *path, int error) {
  flush_output();
  put(kProgram);
  put(": ");
  put(what);
  put(" ");
  put_path(path);
  put(": ");
  put(std::strerror(error));  // NOLINT(concurrency-mt-unsafe): the tool runs on one thread
  put("\n");
  g_failed = true;
}

void report_refused_value(const char *kind, const char *value, const char *reason) {
  flush_output();
  put(kProgram);
  put(": refused ");
  put(kind);
  put(" \"");
  put_value(value);
  put("\": ");
  put(reason);
  put("\n");
  g_failed = true;
}

void mark_failed() { g_failed = true; }

void finish_output() {
  flush_output();
  // A write that failed inside printf (a full buffer going out) leaves only
  // the stream's error mark.
  if (g_output_error == 0 && std::ferror(stdout) != 0) g_output_error = EIO;
  if (g_output_error != 0) report_file_failure("cannot write", "standard output", g_output_error);
}

int exit_status() { return g_failed ? 1 : 0; }

}  // namespace tool
