// Small text helpers of the configuration tool.
#pragma once
#include <cstddef>

// The bounded copy, copy_text, is the backend's (header only).
#include "textcopy.h"

namespace tool {

// Removes, in place, every character for which drop(c) is true.
void remove_chars(char *text, bool (*drop)(unsigned char c));
bool is_line_break_or_tab(unsigned char c);  // tab, LF, FF, CR
bool is_white(unsigned char c);              // isspace
bool is_blank_or_break(unsigned char c);     // space, tab, LF, FF, CR

// Dotted IPv4 address: four numbers 0..255 (leading zeros allowed).
bool is_valid_ipv4(const char *text);

}  // namespace tool
