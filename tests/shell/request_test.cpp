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

TEST(BodyBound, RefusalsWhileReadingAndAtTheEnd) {
  constexpr std::size_t max = k_max_body, json = k_max_json_body;
  using Text = std::optional<std::string_view>;
  struct Case {
    std::size_t arrived;
    std::optional<std::size_t> stated;
    std::size_t limit;
    Text reading, ended;  // the refusal while more may come, and once the body has ended
  };
  const Text too_big = "piece too big", short_body = k_fill_whole_buffer;
  const Case cases[] = {
      {0, std::nullopt, max, {}, {}},
      {max, std::nullopt, max, {}, {}},
      {max + 1, std::nullopt, max, too_big, too_big},
      {2, 2, max, {}, {}},
      {3, 2, max, too_big, too_big},                  // more than the page said
      {2, max, max, {}, short_body},                  // claimed 80 MiB, sent two bytes
      {0, 1, max, {}, short_body},
      {max + 1, max + 1, max, too_big, too_big},
      {json, std::nullopt, json, {}, {}},             // a JSON body has a bound of its own
      {json + 1, std::nullopt, json, too_big, too_big},
  };
  for (const auto& c : cases) {
    BodyProgress body{c.arrived, c.stated, c.limit};
    EXPECT_EQ(body_refusal(body, false), c.reading) << c.arrived;
    EXPECT_EQ(body_refusal(body, true), c.ended) << c.arrived;
  }
}

TEST(BodyBound, TheBufferGrowsWithWhatArrivesNotWithWhatIsClaimed) {
  constexpr std::size_t read = 1u << 20;
  std::size_t capacity = 0, arrived = 0;
  // Two bytes arrive, whatever size the page stated: one read's room, no more.
  capacity = body_capacity(arrived, capacity, read);
  EXPECT_EQ(capacity, read);
  arrived = 2;
  EXPECT_EQ(body_capacity(arrived, capacity, read), capacity);  // room left: unchanged
  // Filled: doubles, and never beyond one byte past the bound, however much arrives.
  EXPECT_EQ(body_capacity(read, read, read), 2 * read);
  for (arrived = read, capacity = read; arrived <= k_max_body; arrived = capacity) {
    std::size_t next = body_capacity(arrived, capacity, read);
    ASSERT_GT(next, capacity);
    EXPECT_LE(next, std::max(2 * arrived, arrived + read));
    capacity = next;
  }
  EXPECT_EQ(capacity, k_max_body + 1);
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
