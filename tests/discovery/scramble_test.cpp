// The catalogue line decoder and its encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "netconfig/scramble.h"

namespace {

std::string all_printable() {
  std::string s;
  for (int c = kScrambleLow; c <= kScrambleHigh; ++c) s += static_cast<char>(c);
  return s;
}

std::string decoded(const std::string &line) {
  std::string buf = line;
  buf.resize(kScrambleMaxLine + 8, '\0');
  EXPECT_EQ(decode(buf.data()), 0);
  return buf.c_str();
}

TEST(Scrambler, RoundTripEveryPrintableCharacterUnderEveryKeyPair) {
  const std::string plain = all_printable() + "\r\n";
  char coded[kScrambleMaxLine + 1];
  for (int k1 = kScrambleLow; k1 <= kScrambleHigh; ++k1) {
    for (int k2 = kScrambleLow; k2 <= kScrambleHigh; ++k2) {
      ASSERT_EQ(encode_line(plain.c_str(), static_cast<char>(k1), static_cast<char>(k2), coded, sizeof coded), 0);
      ASSERT_EQ(std::strlen(coded), plain.size() + 4);
      ASSERT_EQ(decoded(coded), plain) << "keys " << k1 << " " << k2;
    }
  }
}

TEST(Scrambler, ScrambledLinesDoNotShowTheirText) {
  char coded[kScrambleMaxLine + 1];
  const char *plain = "0x1234,1,0,\"ABC-100\",0,0";
  ASSERT_EQ(encode_line(plain, 'q', '7', coded, sizeof coded), 0);
  EXPECT_EQ(std::strncmp(coded, "?#q7", 4), 0);
  EXPECT_EQ(std::strstr(coded, "ABC-100"), nullptr);
}

TEST(Scrambler, StepsArePermutationsOfTheRange) {
  using Step = int (*)(int);
  const Step steps[] = {scramble_swap1, scramble_swap2, scramble_swap3, scramble_swap4,
                        scramble_swap5, scramble_swap6, scramble_rev};
  for (Step step : steps) {
    std::set<int> images;
    for (int c = kScrambleLow; c <= kScrambleHigh; ++c) {
      int d = step(c);
      EXPECT_GE(d, kScrambleLow);
      EXPECT_LE(d, kScrambleHigh);
      images.insert(d);
    }
    EXPECT_EQ(images.size(), static_cast<std::size_t>(kScrambleWidth));
  }
  // Codes above the range pass the permutations untouched.
  EXPECT_EQ(scramble_swap3(0x7f), 0x7f);
  EXPECT_EQ(scramble_swap6(0xe9), 0xe9);
}

TEST(Scrambler, AddWrapsIntoTheRange) {
  EXPECT_EQ(scramble_add(kScrambleLow), kScrambleLow);
  EXPECT_EQ(scramble_add(kScrambleHigh + 1), kScrambleLow);
  EXPECT_EQ(scramble_add(kScrambleLow - 1), kScrambleHigh);
  EXPECT_EQ(scramble_add(kScrambleLow - 2 * kScrambleWidth), kScrambleLow);
  EXPECT_EQ(scramble_add(kScrambleHigh + 3 * kScrambleWidth), kScrambleHigh);
}

TEST(Scrambler, DecoderCases) {
  char coded[kScrambleMaxLine + 1];
  ASSERT_EQ(encode_line("[Support Model]\n", 'A', 'z', coded, sizeof coded), 0);
  struct Case {
    std::string line, expected;
  } cases[] = {
      {"[Support Model]\n", "[Support Model]\n"},  // plain lines pass unchanged
      {coded, "[Support Model]\n"},                // four characters shorter
      {"?#", "?#"},                                // a marker without a key is plain
      {"?#A", "?#A"},
      {"?#Az", ""},                                            // empty payload
      {std::string("?#Az\t\xe9\n"), std::string("\t\xe9\n")},  // bytes outside the range are copied
  };
  for (const Case &c : cases) EXPECT_EQ(decoded(c.line), c.expected) << c.line;
}

// Known answers: scrambled lines made once by the encoder and checked by
// hand, one for each of the 11 rows of the selector table (the row is the
// sum of the two key characters modulo 11).  Each reads back to its plain
// text, and the encoder makes it again from that text and its keys: a change
// of a permutation, a row's constant or the way a row is chosen fails here.
TEST(Scrambler, KnownAnswerLinesOfEveryRowOfTheSelectorTable) {
  struct Case {
    const char *plain, *scrambled;
  };
  const Case cases[] = {
      {"[Support Model]", R"kat(?#Az~4";;y}`O,y+Lua)kat"},
      {"0x0101,1,0,\"KS-100\"", R"kat(?#q5U"UpUpHpHUHW6PcpUUW)kat"},
      {"0x0102,1,0,\"ABC-100\",0,0", R"kat(?#!{$W$h$M1h1$1"4x]uh$$"1$1$)kat"},
      {"0x0DEF:0x0ABC,1,1,\"Extra\"", R"kat(?#062T2F4"<2T2|jXz z zp4T=avp)kat"},
      {"0x0456,,,Bare,q,", R"kat(?#kj,K,3|f%%%{jpq%'%)kat"},
      {"0x0103,1,0,\"*\"", R"kat(?##$6n6a6XHaH6HuQu)kat"},
      {"# comment line", R"kat(?#Y]Q_c+TT:oS_9Go:)kat"},
      {"0x0301,1,0,\"SCR-1\",0,0", R"kat(?#aa,-,0,MfMf,f9;ey(M9f,f,)kat"},
      {"0x00AA:0x0123, 105, 2, \"ABC-100\", 3, 4", R"kat(?# *=p==MML=p="fKJq"=tJqfJq;M2v/"==;JqKJq0)kat"},
      {"0x0f01,1,0,\"SIM 100\",0,0", R"kat(?#r~}@}g}kfkf}f\A7N!k}}\f}f})kat"},
      {"~`!@#$%^&*()_+-={}[]|\\:;'<>?,./", R"kat(?#xXg0^aU!L9wen:d1(?E<vmpB|HCsj6\S~)kat"},
  };
  std::set<int> rows;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.plain);
    const std::string scrambled = c.scrambled;
    const unsigned char key1 = scrambled[2], key2 = scrambled[3];
    rows.insert((key1 + key2) % 11);
    EXPECT_EQ(decoded(scrambled), c.plain);
    char coded[kScrambleMaxLine + 1];
    ASSERT_EQ(encode_line(c.plain, static_cast<char>(key1), static_cast<char>(key2), coded, sizeof coded), 0);
    EXPECT_EQ(std::string(coded), scrambled);
  }
  EXPECT_EQ(rows.size(), 11u) << "the table no longer reaches every row";
}

TEST(Scrambler, LongLinesAreLeftUnchanged) {
  char coded[kScrambleMaxLine + 8];
  std::string plain(kScrambleMaxLine - 4, 'x');
  ASSERT_EQ(encode_line(plain.c_str(), 'k', 'l', coded, sizeof coded), 0);
  ASSERT_EQ(std::strlen(coded), kScrambleMaxLine);
  EXPECT_EQ(decoded(coded), plain);  // 496 characters: decoded

  std::string too_long = std::string(coded) + "y";  // 497 characters
  std::string buf = too_long;
  EXPECT_EQ(decode(buf.data()), -1);
  EXPECT_EQ(buf, too_long);

  EXPECT_EQ(encode_line((plain + "y").c_str(), 'k', 'l', coded, sizeof coded), -1);
}

TEST(Scrambler, EncoderRefusesBadKeysAndSmallBuffers) {
  char coded[16];
  EXPECT_EQ(encode_line("abc", '\n', 'a', coded, sizeof coded), -1);
  EXPECT_EQ(encode_line("abc", 'a', '\x7f', coded, sizeof coded), -1);
  EXPECT_EQ(encode_line("0123456789ab", 'a', 'b', coded, sizeof coded), -1);  // needs 17 bytes
  EXPECT_EQ(encode_line("0123456789a", 'a', 'b', coded, sizeof coded), 0);
}

TEST(Scrambler, DecodeSubBoundsItsOutput) {
  char coded[64];
  ASSERT_EQ(encode_line("ABCDEFGH", 'a', 'b', coded, sizeof coded), 0);
  char out[5];
  std::memset(out, '#', sizeof out);
  decode_sub(out, sizeof out, coded);
  EXPECT_STREQ(out, "ABCD");
  decode_sub(out, sizeof out, "plain line");
  EXPECT_STREQ(out, "plai");
}

}  // namespace
