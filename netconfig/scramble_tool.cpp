// Developer program: scrambles a plain model-catalogue file line by line, so
// that catalogues can be shipped in the form the backend and the
// configuration tool decode.
//
// usage: scramble_tool INPUT OUTPUT   ("-" for standard input or output)
//
// Each line gets its own key, derived from its line number, so the output is
// reproducible.  Blank lines are kept blank.
//
// Exit status 0 only when every line went out: a read or write failure (a
// full disk, standard output closed) says so on standard error and ends
// with status 1.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "scramble.h"

namespace {

// Messages go to standard error; a failure to write them has nowhere left
// to be told (the exit status still says it).
[[gnu::format(printf, 1, 2)]] void tell(const char *format, ...) {
  va_list args;
  va_start(args, format);
  (void)std::vfprintf(stderr, format, args);
  va_end(args);
}

void tell_failure(const char *name, int error) {
  tell("%s: %s\n", name, std::strerror(error));  // NOLINT(concurrency-mt-unsafe): one thread
}

char key_char(unsigned n) { return static_cast<char>(0x21 + n % 94); }

enum class StreamResult { kDone, kTooLong, kReadFailed, kWriteFailed };

StreamResult scramble_stream(std::FILE *in, std::FILE *out) {
  char line[kScrambleMaxLine + 2];
  char coded[kScrambleMaxLine + 2];
  unsigned number = 0;
  while (std::fgets(line, sizeof line, in) != nullptr) {
    std::size_t n = std::strlen(line);
    if (n == sizeof line - 1 && line[n - 1] != '\n') {
      tell("line %u is too long to scramble\n", number + 1);
      return StreamResult::kTooLong;
    }
    const char *text = coded;
    if (line[0] == '\n' || (line[0] == '\r' && line[1] == '\n')) {
      text = line;
    } else if (encode_line(line, key_char(number * 7 + 3), key_char(number * 13 + 11), coded, sizeof coded) != 0) {
      tell("line %u is too long to scramble\n", number + 1);
      return StreamResult::kTooLong;
    }
    if (std::fputs(text, out) < 0) return StreamResult::kWriteFailed;
    ++number;
  }
  return std::ferror(in) ? StreamResult::kReadFailed : StreamResult::kDone;
}

// Closes the output, or for standard output pushes out what is left; false
// when anything written to it was lost.
bool finish_output(std::FILE *out) {
  const bool written = std::fflush(out) == 0 && std::ferror(out) == 0;
  if (out == stdout) return written;
  return std::fclose(out) == 0 && written;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    tell("usage: %s INPUT OUTPUT  (\"-\": standard input/output)\n", argv[0]);
    return 2;
  }
  const char *in_name = argv[1], *out_name = argv[2];
  std::FILE *in = std::strcmp(in_name, "-") == 0 ? stdin : std::fopen(in_name, "r");
  if (in == nullptr) {
    tell_failure(in_name, errno);
    return 1;
  }
  std::FILE *out = std::strcmp(out_name, "-") == 0 ? stdout : std::fopen(out_name, "w");
  if (out == nullptr) {
    tell_failure(out_name, errno);
    if (in != stdin) (void)std::fclose(in);  // only read
    return 1;
  }
  errno = 0;
  const StreamResult result = scramble_stream(in, out);
  const int stream_error = errno != 0 ? errno : EIO;
  if (in != stdin) (void)std::fclose(in);  // only read
  errno = 0;
  const bool written = finish_output(out);
  const int finish_error = errno != 0 ? errno : EIO;
  const char *shown_out = out == stdout ? "standard output" : out_name;
  switch (result) {
    case StreamResult::kDone:
      if (written) return 0;
      tell_failure(shown_out, finish_error);
      return 1;
    case StreamResult::kReadFailed:
      tell_failure(in_name, stream_error);
      return 1;
    case StreamResult::kWriteFailed:
      tell_failure(shown_out, stream_error);
      return 1;
    case StreamResult::kTooLong:
      break;
  }
  return 1;
}
