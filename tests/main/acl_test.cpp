/*
 * Runs the access list that build_context produces against tables of commands, page addresses and
 * window names, so the real configuration is tested. A call passes only when all three parts
 * match. Each refused row differs from the first row in a single part, which pins the refusal on
 * that part.
 */
#include <gtest/gtest.h>

#include "config/context.hpp"
#include "main/acl.hpp"

namespace quarn {
namespace {

TEST(Acl, OriginsWindowsAndNames) {
  Context ctx = build_context();
  struct {
    const char* command;
    // Without a value the caller has no remote address, and the failure message prints it as
    // local.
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
  // The refused name is echoed untrimmed, hence the two spaces before "not".
  EXPECT_EQ(acl_refusal("quarn_pdf_read "), "Command quarn_pdf_read  not allowed by ACL");
}

TEST(Acl, OriginsGivenToAWindow) {
  Context ctx = build_context();
  EXPECT_EQ(acl_origins(ctx.acl, "main"),
            (std::vector<std::string>{"https://quarn.example", "https://www.quarn.example"}));
  // A window without any grant yields an empty list.
  EXPECT_TRUE(acl_origins(ctx.acl, "popup").empty());
}

}  // namespace
}  // namespace quarn
