#include <gtest/gtest.h>

#include <cerrno>

#include "shell/request.hpp"

namespace quarn {
namespace {

TEST(HeaderText, Rules) {
  Headers h = {{"X-Quarn-At", "12"},     {"x-quarn-at", "99"},        {"x-quarn-last", ""},
               {"x-quarn-path", "a\tb"}, {"x-quarn-n", "1\x01"},      {"x-quarn-hi", "caf\xC3\xA9"},
               {"x-quarn-del", "a\x7F"}, {"x-quarn-sp", " ~"}};
  struct {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"x-quarn-at", "12"},    // first value wins, names compare without case
      {"X-QUARN-AT", "12"},
      {"x-quarn-last", ""},    // present but empty is the empty text
      {"x-quarn-path", "a\tb"},
      {"x-quarn-n", std::nullopt},   // control character
      {"x-quarn-hi", std::nullopt},  // byte 0x80 or above
      {"x-quarn-del", std::nullopt},
      {"x-quarn-sp", " ~"},
      {"x-quarn-absent", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(header_text(h, c.name), c.want) << c.name;
}

TEST(IoErrorText, SystemAndLayerTexts) {
  EXPECT_EQ(io_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_text(std::error_code(EACCES, std::generic_category())), "Permission denied (os error 13)");
  EXPECT_STREQ(k_fill_whole_buffer, "failed to fill whole buffer");
  EXPECT_STREQ(k_write_whole_buffer, "failed to write whole buffer");
}

TEST(Reply, AcceptsExactlyOneAnswer) {
  int delivered = 0;
  Reply r = make_reply([&](Answer&&) { ++delivered; });
  Reply copy = r;
  EXPECT_TRUE(send_answer(r, Answer{}));
  EXPECT_FALSE(send_answer(copy, Answer{}));
  EXPECT_EQ(delivered, 1);
}

}  // namespace
}  // namespace quarn
