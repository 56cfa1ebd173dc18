// Line scrambler of the model catalogue.
//
// A catalogue line that begins with "?#" is scrambled: the two characters
// after the marker are its key, the rest is the payload.  Decoding turns the
// payload back into the plain line (marker and key dropped, one character per
// payload character).  Plain lines pass unchanged.
//
// This file is built into both the backend and the configuration tool, so it
// includes nothing from either and uses the C library only.
#pragma once

#include <cstddef>

// Characters from kScrambleLow to kScrambleHigh (printable ASCII) are
// scrambled; every other byte is copied as it is.
inline constexpr int kScrambleLow = 0x20;
inline constexpr int kScrambleHigh = 0x7e;
inline constexpr int kScrambleWidth = kScrambleHigh - kScrambleLow + 1;
// Longest line the decoder handles; longer lines are left unchanged.
inline constexpr std::size_t kScrambleMaxLine = 496;

// The decoder's steps, each on one character code.
int scramble_swap1(int c);
int scramble_swap2(int c);
int scramble_swap3(int c);
int scramble_swap4(int c);
int scramble_swap5(int c);
int scramble_swap6(int c);
int scramble_rev(int c);
// Brings a shifted code back into the range (at most three subtractions,
// then at most three additions of the range's width).
int scramble_add(int c);

// Writes the decoded form of `src` into `dest` (dest_size bytes, always
// terminated; the decoded line is never longer than the source).
void decode_sub(char *dest, std::size_t dest_size, const char *src);
// Decodes `line` in place.  0, or -1 (line unchanged) when it is longer than
// kScrambleMaxLine characters.
int decode(char *line);

// The inverse: writes "?#", the two key characters and the scrambled form of
// `plain` into `dest`.  Both key characters must lie in the scrambled range.
// Returns 0, or -1 when a key character is outside the range, the line is
// longer than kScrambleMaxLine - 4 characters or `dest` is too small.
int encode_line(const char *plain, char key1, char key2, char *dest, std::size_t dest_size);
