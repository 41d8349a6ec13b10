/*
 * Checks how the text of a page's call becomes a key, command, headers and raw flag, and how a
 * body file is judged by its seals and size. Both work on plain values here, so no page or real
 * memory file is needed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include "shell/bridge_wire.hpp"

namespace quarn {
namespace {

TEST(InvokeCall, Parses) {
  auto call = parse_invoke_call(
      R"({"k":"ab12","c":"quarn_write","h":{"content-type":"application/octet-stream","x-quarn-at":"5","n":1},"r":true,"z":0})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->key, "ab12");
  EXPECT_EQ(call->command, "quarn_write");
  EXPECT_TRUE(call->raw);
  ASSERT_EQ(call->headers.size(), 2u);  // a value that is not text is left out
  EXPECT_EQ(header_text(call->headers, "x-quarn-at"), "5");

  // An empty key is still a key, and absent headers give an empty list.
  auto plain = parse_invoke_call(R"({"k":"","c":"quarn_folder","r":"yes"})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->raw);  // only true itself makes a raw body
  EXPECT_TRUE(plain->headers.empty());

  // Both "k" and "c" must be present and be text; the last entry is cut off before its closing
  // brace.
  for (const char* bad : {"", "[]", "null", "{\"c\":\"quarn_folder\"}", "{\"k\":\"a\"}", "{\"k\":1,\"c\":\"x\"}",
                          "{\"k\":\"a\",\"c\":[]}", "{\"k\":\"a\",\"c\":\"x\""})
    EXPECT_FALSE(parse_invoke_call(bad)) << bad;
}

TEST(BodyFile, Faults) {
  constexpr int all = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  // The size limit itself passes and one byte more does not. As -1 has every bit set, testing the
  // three seal bits alone would accept it.
  struct {
    int seals;
    std::int64_t size;
    BodyFileFault want;
  } cases[] = {
      {all, 0, BodyFileFault::none},
      {all | F_SEAL_SEAL, static_cast<std::int64_t>(k_max_body), BodyFileFault::none},
      {all, static_cast<std::int64_t>(k_max_body) + 1, BodyFileFault::too_big},
      {-1, 5, BodyFileFault::unsealed},  // not a memory file
      {F_SEAL_SHRINK | F_SEAL_GROW, 5, BodyFileFault::unsealed},
      {F_SEAL_WRITE | F_SEAL_GROW, 5, BodyFileFault::unsealed},
      {F_SEAL_SHRINK | F_SEAL_WRITE, 5, BodyFileFault::unsealed},
      {all, -1, BodyFileFault::unsealed},
  };
  for (const auto& c : cases) EXPECT_EQ(body_file_fault(c.seals, c.size), c.want) << c.seals << " " << c.size;
}

}  // namespace
}  // namespace quarn
