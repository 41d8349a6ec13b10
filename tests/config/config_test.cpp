/*
 * Pins the values that build_context delivers: product identity, updater settings and the access
 * rights of the commands.
 */
#include <gtest/gtest.h>

#include "config/context.hpp"

namespace quarn {
namespace {

TEST(Config, BuildValues) {
  Context ctx = build_context();
  EXPECT_EQ(ctx.config.product_name, "Quarn Velm");
  EXPECT_EQ(ctx.config.identifier, "com.orzak.quarnvelmo");
  EXPECT_EQ(to_string(ctx.config.version), "1.5.0");
  // The key is spliced in from the value under test, so this comparison fixes the other fields and
  // their order; for the key itself only the length is checked below.
  EXPECT_EQ(ctx.config.updater.dump(),
            R"({"endpoints":["https://quarn.example/api/desktop/update/{{target}}-velmo/{{arch}}/{{current_version}}"],)"
            R"("pubkey":")" + ctx.config.updater["pubkey"].get<std::string>() +
                R"(","windows":{"installMode":"passive"}})");
  EXPECT_EQ(ctx.config.updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_FALSE(ctx.window_icon_png.empty());
}

TEST(Acl, EveryCommandIsGrantedToTheMakersHostsInTheMainWindow) {
  Context ctx = build_context();
  // Equal counts, together with the lookup of each command below, expose a grant for an unlisted
  // command.
  ASSERT_EQ(ctx.acl.authority.size(), k_commands.size());
  for (std::string_view command : k_commands) {
    SCOPED_TRACE(command);
    const auto& grants = ctx.acl.authority.at(std::string(command));
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(grants[0].remote.host, "quarn.example");
    EXPECT_EQ(grants[1].remote.host, "www.quarn.example");
    for (const Grant& g : grants) {
      EXPECT_EQ(g.remote.scheme, "https");
      EXPECT_EQ(g.window, "main");
    }
  }
}

}  // namespace
}  // namespace quarn
