/*
 * Checks how the product name picks an edition and how setup_app turns that choice into the
 * settings of the window "main". FakeWindows stands in for the window backend: install registers a
 * WindowService whose callbacks write to it and read from it, so a test can look at the settings
 * it received, make the build fail or close the window. The service has to be registered before
 * setup_app runs, because without one setup_app returns an error. The hooks carried in the
 * settings are then called directly, as a backend would call them.
 */
#include <gtest/gtest.h>

#include "config/scripts.hpp"
#include "main/navigation.hpp"
#include "main/setup.hpp"
#include "support/test_app.hpp"

namespace quarn {
namespace {

// The name is compared whole and byte for byte: another case, a leading or trailing space, a bare
// "Quarn", an empty name and a missing one all give the generic edition. "Quarn Velm" and "Quarn
// Velmo" both select the main edition, whose title is "Quarn Velm" while its path and marker use
// the longer spelling.
TEST(Edition, ChosenByTheWholeProductName) {
  struct Case {
    std::optional<std::string> product;
    EditionKind kind;
    const char* start_path;
    const char* title;
    const char* marker;
  };
  const Case cases[] = {
      {"Quarn Dossel", EditionKind::document, "/dossel", "Quarn Dossel", "window.__QUARN_DOSSEL__ = '1.5.0';"},
      {"Quarn Velm", EditionKind::main, "/velmo", "Quarn Velm", "window.__QUARN_VELMO__ = '1.5.0';"},
      {"Quarn Velmo", EditionKind::main, "/velmo", "Quarn Velm", "window.__QUARN_VELMO__ = '1.5.0';"},
      {"Quarn Sorvat", EditionKind::review, "/sorvat", "Quarn Sorvat", "window.__QUARN_SORVAT__ = '1.5.0';"},
      {"Quarn Mendrel", EditionKind::materials, "/mendrel", "Quarn Mendrel", "window.__QUARN_MENDREL__ = '1.5.0';"},
      {"quarn velm", EditionKind::generic, "/start", "Quarn \xC2\xB7 Orzak", "window.__QUARN_DESKTOP__ = '1.5.0';"},
      {"Quarn Velm ", EditionKind::generic, "/start", "Quarn \xC2\xB7 Orzak", "window.__QUARN_DESKTOP__ = '1.5.0';"},
      {" Quarn Velm", EditionKind::generic, "/start", "Quarn \xC2\xB7 Orzak", "window.__QUARN_DESKTOP__ = '1.5.0';"},
      {"Quarn", EditionKind::generic, "/start", "Quarn \xC2\xB7 Orzak", "window.__QUARN_DESKTOP__ = '1.5.0';"},
      {"", EditionKind::generic, "/start", "Quarn \xC2\xB7 Orzak", "window.__QUARN_DESKTOP__ = '1.5.0';"},
      {std::nullopt, EditionKind::generic, "/start", "Quarn \xC2\xB7 Orzak", "window.__QUARN_DESKTOP__ = '1.5.0';"},
  };
  for (const auto& c : cases) {
    const Edition& e = choose_edition(c.product);
    // Gives the missing name a text of its own, so that a failure there can be told from one for
    // the empty name.
    std::string name = c.product.value_or("(none)");
    EXPECT_EQ(e.kind, c.kind) << name;
    EXPECT_EQ(e.start_path, c.start_path) << name;
    EXPECT_EQ(e.title, c.title) << name;
    EXPECT_EQ(marker_script(e, "1.5.0"), c.marker) << name;
    EXPECT_EQ(start_page("quarn.example", e), std::string("https://quarn.example") + c.start_path) << name;
  }
}

TEST(Edition, IdentifiersFollowTheEditionOrder) {
  // Stops the test before the loop if the count differs, since the loop indexes both arrays up to
  // 3.
  ASSERT_EQ(k_edition_identifiers.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(k_editions[i].identifier, k_edition_identifiers[i]);
  // The entry at index 4 comes after those with identifiers and has none, so code that reads an
  // identifier must be ready for an empty optional.
  EXPECT_FALSE(k_editions[4].identifier);
}

// State shared between a test and the service callbacks. A set `fail` makes the build return that
// text and leaves `built` and `open` untouched.
struct FakeWindows {
  std::vector<MainWindowSettings> built;
  std::optional<std::string> fail;
  bool open = false;
};

void install(test::TestApp& t, const std::shared_ptr<FakeWindows>& fake) {
  auto service = std::make_shared<WindowService>();
  // The callbacks hold the shared pointer by value, so the fake lives as long as the service does,
  // even if the test drops its own pointer.
  service->build_main = [fake](App&, const MainWindowSettings& s) -> std::optional<std::string> {
    if (fake->fail) return fake->fail;
    fake->built.push_back(s);
    fake->open = true;
    return std::nullopt;
  };
  service->find_main = [fake]() -> std::optional<WindowHandle> {
    // Looks at `open` on each call instead of remembering a handle, which is how a window closed
    // after set-up stops being found.
    if (!fake->open) return std::nullopt;
    return WindowHandle{};
  };
  manage(t.app.records, service);
}

TEST(SetupApp, BuildsTheWindowMain) {
  test::TestApp t;
  auto fake = std::make_shared<FakeWindows>();
  install(t, fake);
  EXPECT_FALSE(main_window(t.app));
  EXPECT_EQ(setup_app(t.app), std::nullopt);
  // An assertion, not an expectation: the next line indexes the vector and would read past its end
  // if nothing had been built.
  ASSERT_EQ(fake->built.size(), 1u);
  const MainWindowSettings& s = fake->built[0];
  EXPECT_EQ(s.label, "main");
  EXPECT_EQ(s.url, "https://quarn.example/velmo");
  EXPECT_EQ(s.title, "Quarn Velm");
  EXPECT_EQ(std::tie(s.width, s.height, s.min_width, s.min_height), std::make_tuple(1360, 860, 380, 560));
  EXPECT_FALSE(s.file_drop_handling);
  // The order counts too: the edition marker comes first, the splash script second.
  ASSERT_EQ(s.page_scripts.size(), 2u);
  EXPECT_EQ(s.page_scripts[0], "window.__QUARN_VELMO__ = '1.5.0';");
  EXPECT_EQ(s.page_scripts[1], splash_script());
  EXPECT_TRUE(main_window(t.app));
  fake->open = false;  // closed by the user
  EXPECT_FALSE(main_window(t.app));
}

// The backend knows nothing of commands, permissions or policy: it asks the application through the
// hooks it was given, and each hook answers as the application's own code does.
TEST(SetupApp, TheWindowHooksAnswerForTheApplication) {
  test::TestApp t;
  auto fake = std::make_shared<FakeWindows>();
  install(t, fake);
  ASSERT_EQ(setup_app(t.app), std::nullopt);
  ASSERT_EQ(fake->built.size(), 1u);
  const MainWindowSettings& s = fake->built[0];
  const WindowHooks& h = s.hooks;
  EXPECT_EQ(s.identifier, "com.orzak.quarnvelmo");

  // Every request is answered, one naming no command by the handler itself.
  for (const char* command : {"quarn_nope", "", "quarn_list "}) {
    // The reply callback writes here through a reference. The value is checked right after
    // handle_request returns, so these refusals have to be answered before the call comes back.
    std::optional<Answer> got;
    Request req;
    req.command = command;
    req.app = &t.app;
    req.reply = make_reply([&got](Answer&& a) { got = std::move(a); });
    h.handle_request(std::move(req));
    ASSERT_TRUE(got) << command;
    EXPECT_EQ(got->kind, Answer::Kind::error) << command;
    EXPECT_EQ(got->text, "Command " + std::string(command) + " not found");
  }

  // The same command is allowed from the site's origin in "main", but refused in a window with
  // another label or when no origin is known.
  EXPECT_TRUE(h.allows("quarn_pdf_read", "https://quarn.example", "main"));
  EXPECT_FALSE(h.allows("quarn_pdf_read", "https://quarn.example", "popup"));
  EXPECT_FALSE(h.allows("quarn_pdf_read", std::nullopt, "main"));
  EXPECT_EQ(h.refusal("quarn_pdf_read"), "Command quarn_pdf_read not allowed by ACL");

  // Addresses arrive as the engine's text; one that does not parse is refused without a handler.
  struct Case {
    const char* address;
    bool navigates, pops_up;
  };
  const Case cases[] = {
      {"https://quarn.example/velmo", true, true},
      {"https://other.example/page", true, false},
      {"mailto:someone@quarn.example", false, false},
      {"no address", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    // The platform's record grows over the calls, so it is emptied to count the hand-overs of one
    // address at a time.
    t.platform.opened.clear();
    EXPECT_EQ(h.allow_navigation(c.address, true), c.navigates) << c.address;
    EXPECT_EQ(h.allow_new_window(c.address, true), c.pops_up) << c.address;
    // Each refusal of an address that parses hands it to the platform once. The other.example page
    // navigates but may not pop up, so 0 + 1 = 1; the mailto address is refused by both hooks, so
    // 1 + 1 = 2; "no address" does not parse and gives 0.
    std::size_t handed = parse_url(c.address) ? !c.navigates + !c.pops_up : 0;
    EXPECT_EQ(t.platform.opened.size(), handed) << c.address;
  }

  auto dest = h.download_destination("../plan.pdf", t.dir.path);
  ASSERT_TRUE(dest);
  EXPECT_EQ(dest->filename(), "plan.pdf");
  EXPECT_TRUE(h.local_page("/index.html"));
  EXPECT_FALSE(h.local_page("/other.html"));
  EXPECT_EQ(h.bridge_script("0123abcd"), bridge_script("0123abcd"));
  // The relay refuses, before posting, pages the permission set would refuse in the window "main".
  EXPECT_EQ(h.relay_script("0123abcd"),
            relay_script("0123abcd", {"https://quarn.example", "https://www.quarn.example"}, "Command {} not allowed by ACL"));
}

TEST(SetupApp, AWindowThatCannotBeBuiltIsTheError) {
  test::TestApp t;
  auto fake = std::make_shared<FakeWindows>();
  fake->fail = "no display";
  install(t, fake);
  // The backend's own text comes back from setup_app unchanged.
  EXPECT_EQ(setup_app(t.app), "no display");
}

TEST(SetupApp, WithoutAWindowBackendThereIsNoWindow) {
  test::TestApp t;
  // No service was registered here. The test asks for some error without fixing its wording.
  EXPECT_TRUE(setup_app(t.app));
  EXPECT_FALSE(main_window(t.app));
}

}  // namespace
}  // namespace quarn
