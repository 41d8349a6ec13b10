/*
 * Checks how the shell picks an edition from the product name and how application setup turns that
 * edition into a main window. The edition tests call the lookup and script helpers directly. The
 * setup tests put a fake window service into the test app's records before setup runs, then
 * inspect the settings it received. A shared fake carries state both ways: the test sets failure
 * or closure in it, and the service's callbacks record what was built.
 */
#include <gtest/gtest.h>

#include "config/scripts.hpp"
#include "main/setup.hpp"
#include "support/test_app.hpp"

namespace quarn {
namespace {

TEST(Edition, ChosenByTheWholeProductName) {
  struct Case {
    std::optional<std::string> product;
    EditionKind kind;
    const char* start_path;
    const char* title;
    const char* marker;
  };
  // Matching is exact: a change of case or a single space before or after the name falls back to
  // the generic edition. Two names lead to the main edition, and both give the title "Quarn Velm"
  // while path and marker say velmo.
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
    std::string name = c.product.value_or("(none)");
    EXPECT_EQ(e.kind, c.kind) << name;
    EXPECT_EQ(e.start_path, c.start_path) << name;
    EXPECT_EQ(e.title, c.title) << name;
    EXPECT_EQ(marker_script(e, "1.5.0"), c.marker) << name;
    EXPECT_EQ(start_page("quarn.example", e), std::string("https://quarn.example") + c.start_path) << name;
  }
}

// Compares by position, so reordering the editions fails here even if each keeps its own
// identifier. An edition added to the table needs its entry in this array too, as the loop runs to
// the table's size.
TEST(Edition, IdentifiersFollowTheEditionOrder) {
  const std::optional<std::string_view> identifiers[] = {
      "com.orzak.quarndossel", "com.orzak.quarnvelmo", "com.orzak.quarnsorvat", "com.orzak.quarnmendrel",
      std::nullopt};
  for (std::size_t i = 0; i < k_editions.size(); ++i) EXPECT_EQ(k_editions[i].identifier, identifiers[i]) << i;
}

struct FakeWindows {
  std::vector<MainWindowSettings> built;
  std::optional<std::string> fail;
  bool open = false;
};

// Must run before setup_app, which otherwise finds no window service. Both callbacks hold the fake
// by shared pointer, so it lives as long as the service does.
void install(test::TestApp& t, const std::shared_ptr<FakeWindows>& fake) {
  auto service = std::make_shared<WindowService>();
  service->build_main = [fake](App&, const MainWindowSettings& s) -> std::optional<std::string> {
    // A set failure returns before anything is recorded or opened, so a failed build leaves no
    // window to find.
    if (fake->fail) return fake->fail;
    fake->built.push_back(s);
    fake->open = true;
    return std::nullopt;
  };
  service->find_main = [fake]() -> std::optional<WindowHandle> {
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
  ASSERT_EQ(fake->built.size(), 1u);
  const MainWindowSettings& s = fake->built[0];
  EXPECT_EQ(s.label, "main");
  EXPECT_EQ(s.url, "https://quarn.example/velmo");
  EXPECT_EQ(s.title, "Quarn Velm");
  EXPECT_EQ(std::tie(s.width, s.height, s.min_width, s.min_height), std::make_tuple(1360, 860, 380, 560));
  EXPECT_FALSE(s.file_drop_handling);
  // Asserted rather than expected, because the indexing below would read past the end of a shorter
  // list.
  ASSERT_EQ(s.page_scripts.size(), 2u);
  EXPECT_EQ(s.page_scripts[0], "window.__QUARN_VELMO__ = '1.5.0';");
  EXPECT_EQ(s.page_scripts[1], splash_script());
  EXPECT_TRUE(main_window(t.app));
  fake->open = false;  // closed by the user
  // The lookup has to ask the service again; an answer remembered from setup would still report a
  // window.
  EXPECT_FALSE(main_window(t.app));
}

TEST(SetupApp, AWindowThatCannotBeBuiltIsTheError) {
  test::TestApp t;
  auto fake = std::make_shared<FakeWindows>();
  fake->fail = "no display";
  install(t, fake);
  EXPECT_EQ(setup_app(t.app), "no display");
}

TEST(SetupApp, WithoutAWindowBackendThereIsNoWindow) {
  test::TestApp t;
  // No service is installed here, so setup must return an error rather than succeed silently.
  EXPECT_TRUE(setup_app(t.app));
  EXPECT_FALSE(main_window(t.app));
}

TEST(PageScripts, BridgeCarriesTheKeyAndTheSplashTheHost) {
  for (const std::string& script : {bridge_script("0123abcd"), relay_script("0123abcd")}) {
    EXPECT_NE(script.find("'0123abcd'"), std::string::npos);
    // The placeholder's name must be gone entirely: one occurrence left unreplaced fails, even
    // when the key was filled in elsewhere.
    EXPECT_EQ(script.find("__QUARN_INVOKE_KEY__"), std::string::npos);
  }
  EXPECT_NE(bridge_script("k").find("__quarnInvoke"), std::string::npos);
  std::string_view splash = splash_script();
  EXPECT_NE(splash.find("'quarn.example'"), std::string_view::npos);
  EXPECT_NE(splash.find("'quarn-splash'"), std::string_view::npos);
  EXPECT_EQ(splash.find('@'), std::string_view::npos);  // every build setting filled in
}

}  // namespace
}  // namespace quarn
