#include <gtest/gtest.h>

#include "config/context.hpp"

namespace quarn {
namespace {

TEST(Config, BuildValues) {
  Context ctx = build_context();
  EXPECT_EQ(ctx.config.product_name, "Quarn Velm");
  EXPECT_EQ(ctx.config.identifier, "com.orzak.quarnvelmo");
  EXPECT_EQ(to_string(ctx.config.version), "1.5.0");
  EXPECT_EQ(ctx.config.updater.dump(),
            R"({"endpoints":["https://quarn.example/api/desktop/update/{{target}}-velmo/{{arch}}/{{current_version}}"],)"
            R"("pubkey":")" + ctx.config.updater["pubkey"].get<std::string>() +
                R"(","windows":{"installMode":"passive"}})");
  EXPECT_EQ(ctx.config.updater["pubkey"].get<std::string>().size(), 152u);
  EXPECT_FALSE(ctx.window_icon_png.empty());
}

TEST(Config, StubPageIsStoredCompressedAndServedWhole) {
  Context ctx = build_context();
  ASSERT_EQ(ctx.assets.size(), 1u);
  auto page = serve_asset(ctx, "/index.html");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->size(), 103u);
  EXPECT_LT(ctx.assets[0].brotli.size(), page->size());
  EXPECT_NE(page->find("<title>Quarn</title>"), std::string::npos);
  EXPECT_NE(page->find("Quarn opens https://quarn.example<"), std::string::npos);
  EXPECT_FALSE(serve_asset(ctx, "/other.html"));
}

TEST(Acl, EveryCommandIsGrantedToTheMakersHostsInTheMainWindow) {
  Context ctx = build_context();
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

TEST(Acl, OriginsWindowsAndNames) {
  Context ctx = build_context();
  struct {
    const char* command;
    std::optional<std::string> origin;
    const char* window;
    bool allowed;
  } cases[] = {
      {"quarn_pdf_read", "https://quarn.example", "main", true},
      {"quarn_pdf_read", "https://www.quarn.example", "main", true},
      {"quarn_pdf_read", "https://quarn.example/velmo?x=1#f", "main", true},
      {"quarn_pdf_read", "http://quarn.example", "main", false},
      {"quarn_pdf_read", "https://quarn.example:8443", "main", false},
      {"quarn_pdf_read", "https://app.quarn.example", "main", false},
      {"quarn_pdf_read", "https://quarn.example.evil.example", "main", false},
      {"quarn_pdf_read", "https://evilquarn.example", "main", false},
      {"quarn_pdf_read", "https://user@quarn.example", "main", false},
      {"quarn_pdf_read", "https://QUARN.example", "main", false},
      {"quarn_pdf_read", "https://quarn.example", "popup", false},
      {"quarn_pdf_read", "https://quarn.example", "Main", false},
      {"quarn_pdf_read", std::nullopt, "main", false},  // the local stub page
      {"quarn_pdf_reads", "https://quarn.example", "main", false},
      {"QUARN_PDF_READ", "https://quarn.example", "main", false},
      {"quarn_pdf_read ", "https://quarn.example", "main", false},
      {"plugin:event|listen", "https://quarn.example", "main", false},
      {"quarn_ifc_split", "https://www.quarn.example", "main", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(acl_allows(ctx.acl, c.command, c.origin, c.window), c.allowed)
        << c.command << " " << c.origin.value_or("local") << " " << c.window;
  EXPECT_EQ(acl_refusal("quarn_pdf_read "), "Command quarn_pdf_read  not allowed by ACL");
}

}  // namespace
}  // namespace quarn
