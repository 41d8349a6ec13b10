/*
 * Checks that the single embedded page is stored in a shorter compressed form, comes back at its
 * full 103 bytes, and that an unlisted path yields nothing.
 */
#include <gtest/gtest.h>

#include "config/context.hpp"
#include "main/assets.hpp"

namespace quarn {
namespace {

TEST(Assets, StubPageIsStoredCompressedAndServedWhole) {
  Context ctx = build_context();
  ASSERT_EQ(ctx.assets.size(), 1u);
  auto page = serve_asset(ctx, "/index.html");
  // Fatal, because page is dereferenced below.
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 103u);
  EXPECT_LT(ctx.assets[0].brotli.size(), page->size());
  EXPECT_NE(page->find("<title>Quarn</title>"), std::string::npos);
  EXPECT_NE(page->find("Quarn opens https://quarn.example<"), std::string::npos);
  EXPECT_FALSE(serve_asset(ctx, "/other.html"));
}

}  // namespace
}  // namespace quarn
