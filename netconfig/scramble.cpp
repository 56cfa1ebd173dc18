// Line scrambler of the model catalogue: the decoder both deliverables use
// and its inverse, which writes scrambled catalogue lines.
#include "scramble.h"

#include <cstring>

namespace {

// Each permutation maps the index i = code - kScrambleLow to
// (mul * i + add) mod kScrambleWidth; mul is prime to the width (95 = 5 * 19),
// so the map is one to one.
struct Affine {
  int mul;
  int add;
};
constexpr Affine kPermutations[6] = {{7, 31}, {13, 5}, {23, 71}, {37, 12}, {53, 88}, {88, 44}};

struct PermTables {
  unsigned char forward[6][kScrambleWidth];
  unsigned char backward[6][kScrambleWidth];
};

constexpr PermTables make_tables() {
  PermTables t{};
  for (int p = 0; p < 6; ++p) {
    for (int i = 0; i < kScrambleWidth; ++i) {
      int j = (kPermutations[p].mul * i + kPermutations[p].add) % kScrambleWidth;
      t.forward[p][i] = static_cast<unsigned char>(j);
      t.backward[p][j] = static_cast<unsigned char>(i);
    }
  }
  return t;
}
constexpr PermTables kTables = make_tables();

// Every table row must be a permutation: each image exactly once.
constexpr bool tables_are_permutations() {
  for (int p = 0; p < 6; ++p) {
    int seen[kScrambleWidth] = {};
    for (int i = 0; i < kScrambleWidth; ++i) ++seen[kTables.forward[p][i]];
    for (int i = 0; i < kScrambleWidth; ++i)
      if (seen[i] != 1) return false;
  }
  return true;
}
static_assert(tables_are_permutations());

// Reflection within the range: kReflect - code maps low to high and back.
constexpr int kReflect = kScrambleLow + kScrambleHigh;

// One row of the selector table: which permutation, which key character and
// which constant make up the addend (-key - constant).
struct Row {
  int perm;  // 0..5 for scramble_swap1..6
  int key;   // 0: first key character, 1: second
  int constant;
};
constexpr Row kRows[11] = {{2, 0, 17}, {0, 1, 3},  {5, 0, 29}, {3, 1, 11}, {1, 0, 0}, {4, 1, 23},
                           {0, 0, 8},  {2, 1, 14}, {5, 1, 5},  {3, 0, 26}, {4, 0, 19}};
constexpr int kRowCount = sizeof(kRows) / sizeof(kRows[0]);

bool in_range(int c) { return c >= kScrambleLow && c <= kScrambleHigh; }

int swap_with(int perm, int c) {
  if (!in_range(c)) return c;
  return kScrambleLow + kTables.forward[perm][c - kScrambleLow];
}

int unswap_with(int perm, int c) {
  if (!in_range(c)) return c;
  return kScrambleLow + kTables.backward[perm][c - kScrambleLow];
}

using SwapFn = int (*)(int);
constexpr SwapFn kSwaps[6] = {scramble_swap1, scramble_swap2, scramble_swap3,
                              scramble_swap4, scramble_swap5, scramble_swap6};

const Row &row_for(unsigned char key1, unsigned char key2) { return kRows[(key1 + key2) % kRowCount]; }

int addend_for(const Row &row, unsigned char key1, unsigned char key2) {
  int key = row.key == 0 ? key1 : key2;
  return -key - row.constant;
}

}  // namespace

int scramble_swap1(int c) { return swap_with(0, c); }
int scramble_swap2(int c) { return swap_with(1, c); }
int scramble_swap3(int c) { return swap_with(2, c); }
int scramble_swap4(int c) { return swap_with(3, c); }
int scramble_swap5(int c) { return swap_with(4, c); }
int scramble_swap6(int c) { return swap_with(5, c); }

int scramble_rev(int c) { return kReflect - c; }

int scramble_add(int c) {
  for (int n = 0; n < 3 && c > kScrambleHigh; ++n) c -= kScrambleWidth;
  for (int n = 0; n < 3 && c < kScrambleLow; ++n) c += kScrambleWidth;
  return c;
}

void decode_sub(char *dest, std::size_t dest_size, const char *src) {
  if (dest == nullptr || dest_size == 0) return;
  if (src == nullptr) {
    dest[0] = '\0';
    return;
  }
  std::size_t out = 0;
  if (src[0] != '?' || src[1] != '#' || src[2] == '\0' || src[3] == '\0') {
    // A plain line (or a marker without its two key characters) stays as it is.
    std::size_t n = std::strlen(src);
    if (n >= dest_size) n = dest_size - 1;
    std::memmove(dest, src, n);
    dest[n] = '\0';
    return;
  }
  unsigned char key1 = static_cast<unsigned char>(src[2]);
  unsigned char key2 = static_cast<unsigned char>(src[3]);
  const Row &row = row_for(key1, key2);
  int addend = addend_for(row, key1, key2);
  for (const char *p = src + 4; *p != '\0' && out + 1 < dest_size; ++p) {
    int c = static_cast<unsigned char>(*p);
    if (in_range(c)) c = scramble_add(scramble_rev(kSwaps[row.perm](c)) + addend);
    dest[out++] = static_cast<char>(c);
  }
  dest[out] = '\0';
}

int decode(char *line) {
  if (line == nullptr) return -1;
  std::size_t n = strnlen(line, kScrambleMaxLine + 1);
  if (n > kScrambleMaxLine) return -1;
  char work[kScrambleMaxLine + 1];
  decode_sub(work, sizeof work, line);
  std::memcpy(line, work, std::strlen(work) + 1);
  return 0;
}

int encode_line(const char *plain, char key1, char key2, char *dest, std::size_t dest_size) {
  if (plain == nullptr || dest == nullptr) return -1;
  unsigned char k1 = static_cast<unsigned char>(key1);
  unsigned char k2 = static_cast<unsigned char>(key2);
  if (!in_range(k1) || !in_range(k2)) return -1;
  std::size_t n = std::strlen(plain);
  if (n > kScrambleMaxLine - 4 || n + 5 > dest_size) return -1;
  const Row &row = row_for(k1, k2);
  int addend = addend_for(row, k1, k2);
  dest[0] = '?';
  dest[1] = '#';
  dest[2] = key1;
  dest[3] = key2;
  for (std::size_t i = 0; i < n; ++i) {
    int c = static_cast<unsigned char>(plain[i]);
    if (in_range(c)) {
      // Undo the three decoding steps in reverse order.
      int reflected = scramble_add(c - addend);
      c = unswap_with(row.perm, kReflect - reflected);
    }
    dest[4 + i] = static_cast<char>(c);
  }
  dest[4 + n] = '\0';
  return 0;
}
