#include "update/base64.hpp"

#include <array>

namespace quarn {

namespace {

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto k_table = make_table();

Base64Result fail(std::string text) { return {{}, std::move(text)}; }

}  // namespace

// Checks run in this order, each reporting the first fault it meets: a byte outside the alphabet
// (a "=" followed by anything but "=" counts as one), a symbol count that cannot end a byte
// group, padding that is not exactly what the count needs, and a last symbol whose unused bits
// are not zero (the text would not be the canonical form of its bytes).
Base64Result base64_decode(std::string_view text) {
  std::size_t symbols = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      symbols = i;
      for (std::size_t j = i; j < text.size(); ++j)
        if (text[j] != '=') return fail("Invalid symbol 61, offset " + std::to_string(i) + ".");
      break;
    }
    if (k_table[c] < 0) return fail("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".");
  }
  std::size_t padding = text.size() - symbols;
  std::size_t tail = symbols % 4;
  if (tail == 1) return fail("Invalid input length: " + std::to_string(symbols));
  if (padding != (4 - tail) % 4) return fail("Invalid padding");
  if (tail != 0) {
    std::size_t at = symbols - 1;
    auto c = static_cast<unsigned char>(text[at]);
    int value = k_table[c];
    int unused = tail == 2 ? 0x0F : 0x03;
    if (value & unused)
      return fail("Invalid last symbol " + std::to_string(c) + " ('" + std::string(1, static_cast<char>(c)) +
                  "') at offset " + std::to_string(at) + ", decoded as " + std::to_string(value) + ".");
  }

  Base64Result out;
  out.bytes.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(k_table[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.bytes.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

}  // namespace quarn
