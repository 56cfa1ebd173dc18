/*
 * Character filters, an in-place remover driven by one, and a one-pass dotted-quad IPv4 check.
 */
#include "textutil.h"

#include <cctype>
#include <cstring>

namespace tool {

void remove_chars(char *text, bool (*drop)(unsigned char c)) {
  char *out = text;
  for (const char *in = text; *in; ++in)
    if (!drop(static_cast<unsigned char>(*in))) *out++ = *in;
  *out = '\0';
}

bool is_line_break_or_tab(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_white(unsigned char c) { return std::isspace(c) != 0; }
bool is_blank_or_break(unsigned char c) { return c == ' ' || is_line_break_or_tab(c); }

bool is_valid_ipv4(const char *text) {
  const std::size_t n = std::strlen(text);
  // Seven is the shortest form, as in 0.0.0.0.
  if (n < 7) return false;
  if (text[0] == '.' || text[n - 1] == '.') return false;
  int dots = 0;
  long part = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c == '.') {
      // The last character is known not to be a dot, so text[i + 1] is at most the terminator.
      if (text[i + 1] == '.') return false;
      ++dots;
      part = 0;
    } else if (c >= '0' && c <= '9') {
      part = part * 10 + (c - '0');
      // Checked after each digit, so 0255 passes and 256 fails.
      if (part > 255) return false;
    } else {
      return false;
    }
  }
  return dots == 3;
}

}  // namespace tool
