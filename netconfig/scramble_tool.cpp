// Developer program: scrambles a plain model-catalogue file line by line, so
// that catalogues can be shipped in the form the backend and the
// configuration tool decode.
//
// usage: scramble_tool INPUT OUTPUT   ("-" for standard input or output)
//
// Each line gets its own key, derived from its line number, so the output is
// reproducible.  Blank lines are kept blank.
#include <cstdio>
#include <cstring>

#include "scramble.h"

namespace {

char key_char(unsigned n) { return static_cast<char>(0x21 + n % 94); }

int scramble_stream(std::FILE *in, std::FILE *out) {
  char line[kScrambleMaxLine + 2];
  char coded[kScrambleMaxLine + 2];
  unsigned number = 0;
  while (std::fgets(line, sizeof line, in) != nullptr) {
    std::size_t n = std::strlen(line);
    if (n == sizeof line - 1 && line[n - 1] != '\n') {
      std::fprintf(stderr, "line %u is too long to scramble\n", number + 1);
      return 1;
    }
    if (line[0] == '\n' || (line[0] == '\r' && line[1] == '\n')) {
      std::fputs(line, out);
    } else if (encode_line(line, key_char(number * 7 + 3), key_char(number * 13 + 11), coded, sizeof coded) != 0) {
      std::fprintf(stderr, "line %u is too long to scramble\n", number + 1);
      return 1;
    } else {
      std::fputs(coded, out);
    }
    ++number;
  }
  return std::ferror(in) ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s INPUT OUTPUT  (\"-\": standard input/output)\n", argv[0]);
    return 2;
  }
  std::FILE *in = std::strcmp(argv[1], "-") == 0 ? stdin : std::fopen(argv[1], "r");
  if (in == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::FILE *out = std::strcmp(argv[2], "-") == 0 ? stdout : std::fopen(argv[2], "w");
  if (out == nullptr) {
    std::perror(argv[2]);
    if (in != stdin) std::fclose(in);
    return 1;
  }
  int rc = scramble_stream(in, out);
  if (in != stdin) std::fclose(in);
  if (out != stdout && std::fclose(out) != 0) rc = 1;
  return rc;
}
