/*
 * Checks which version texts parse_semver accepts and that compare follows Semantic Versioning
 * precedence.
 */
#include <gtest/gtest.h>

#include "shell/semver.hpp"

namespace quarn {
namespace {

TEST(SemVer, ParseAndOrder) {
  EXPECT_FALSE(parse_semver("1.5"));
  EXPECT_FALSE(parse_semver("01.5.0"));
  EXPECT_FALSE(parse_semver("1.5.0-"));
  EXPECT_FALSE(parse_semver("v1.5.0"));
  auto v = parse_semver("1.5.0-beta.2+build.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->pre, "beta.2");
  EXPECT_EQ(v->build, "build.7");
  // Neighbours are compared pairwise. Numeric parts order by value, so beta.2 comes before
  // beta.11, and the two longest exceed 64 bits, so they must not overflow.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-beta.99999999999999999999",
                             "1.0.0-beta.100000000000000000000", "1.0.0-rc.1",      "1.0.0",
                             "1.5.0",        "1.10.0",        "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(compare(*parse_semver(ascending[i]), *parse_semver(ascending[i + 1])), 0)
        << ascending[i] << " < " << ascending[i + 1];
  // Build metadata is parsed but carries no weight in the order.
  EXPECT_EQ(compare(*parse_semver("1.5.0+a"), *parse_semver("1.5.0+b")), 0);
}

}  // namespace
}  // namespace quarn
