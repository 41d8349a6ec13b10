/*
 * Checks the byte-level text helpers and the UTF-8 stepping function against fixed inputs and
 * expected results. Most tests walk a local table in a loop and put the current row into
 * SCOPED_TRACE, so a failed EXPECT names the input and the later rows still run. The tests share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "shell/text.hpp"
#include "shell/utf8.hpp"

namespace quarn {
namespace {

// The rejected characters border the accepted ranges: '/' and ':' enclose the digits, '@' and '`'
// come just before 'A' and 'a'. '\xC3' is negative where char is signed, so an index made from a
// plain char would be out of range.
TEST(Text, HexDigitValues) {
  const struct {
    char c;
    int value;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
               {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'\0', -1}, {'\xC3', -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.c));
    EXPECT_EQ(hex_digit_value(c.c), c.value);
  }
}

TEST(Text, HexEncodingIsLowerCaseTwoDigitsAByte) {
  const struct {
    std::vector<unsigned char> bytes;
    std::string text;
  } cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x0f}, "0f"},
      {{0xa0}, "a0"},
      {{0xff}, "ff"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hex_encode(c.bytes), c.text);
  }
}

TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("Quarn.IFC"), "quarn.ifc");
  EXPECT_EQ(ascii_lower("@[`{ \xC3\x84"), "@[`{ \xC3\x84");  // neighbours of the letters, and UTF-8
  // '@' and '`', '[' and '{', and the last bytes 0x84 and 0xA4 differ only by 0x20, just as 'A'
  // and 'a' do. A comparison that merely ignored that bit would wrongly call them equal.
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"X-Quarn-Path", "x-quarn-path", true}, {"", "", true},           {"abc", "abcd", false},
      {"@", "`", false},                      {"[", "{", false},        {"\xC3\x84", "\xC3\xA4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal);
  }
  EXPECT_TRUE(ascii_iends_with("model.IfC", ".ifc"));
  EXPECT_TRUE(ascii_iends_with(".ifc", ".ifc"));
  // The text is shorter than the suffix here, so the length has to be compared before the tail is.
  EXPECT_FALSE(ascii_iends_with("ifc", ".ifc"));
  EXPECT_FALSE(ascii_iends_with("model.ifcx", ".ifc"));
}

TEST(Text, PercentDecoding) {
  const struct {
    std::string text;
    bool plus_is_space;
    std::string bytes;
  } cases[] = {
      {"a%20b", false, "a b"},
      {"%41%4a%4A", false, "AJJ"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2B", true, "+"},
      {"%00%FF", false, std::string("\0\xFF", 2)},
      {"100%", false, "100%"},        // no digits after it
      {"%4", false, "%4"},            // one digit at the end
      {"%4g%zz", false, "%4g%zz"},    // not hexadecimal
      {"%%41", false, "%A"},          // the first "%" stays, the second starts an escape
      {"%2541", false, "%41"},        // decoded once only
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_decode(c.text, c.plus_is_space), c.bytes);
  }
}

TEST(Utf8, NextCodePointStepsOverMaximalSubparts) {
  const struct {
    std::string bytes;
    std::vector<std::int32_t> points;
  } cases[] = {
      {"a\xC3\xA4", {'a', 0xE4}},
      {"\xF0\x9F\x98\x80", {0x1F600}},
      {"\xC0\xAF", {-1, -1}},              // overlong lead: each byte alone
      {"\xE2\x82", {-1}},                  // truncated: one subpart
      {"\xE2\x82x", {-1, 'x'}},
      {"\xED\xA0\x80", {-1, -1, -1}},      // surrogate
      {"\xF4\x90\x80\x80", {-1, -1, -1, -1}},  // above U+10FFFF
      {"\xFF", {-1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<std::int32_t> got;
    // The loop has no step of its own: next_code_point moves i past what it read. For "\xE2\x82x"
    // the first call takes two bytes and gives -1, the second gives 'x'.
    for (std::size_t i = 0; i < c.bytes.size();) got.push_back(next_code_point(c.bytes, i));
    EXPECT_EQ(got, c.points);
  }
}

}  // namespace
}  // namespace quarn
