/*
 * Checks what happens when the program is started a second time: the PDFs among its arguments join
 * the opened and recent lists, the window "main" is brought forward, and the page is told the
 * numbers of those PDFs. install_window registers a service whose handle writes each operation
 * into one log, so tests can compare the exact sequence. The gate test covers starts confirmed
 * before the window exists, which stay queued until release_hand_overs runs. The last test covers
 * the first start, where setup_app itself may put the command line into the recent list.
 */
#include <gtest/gtest.h>

#include <utility>

#include "main/setup.hpp"
#include "pdf_fixture.hpp"
#include "pdffile/handover.hpp"
#include "pdffile/lists.hpp"

namespace quarn {
namespace {

using namespace pdf_test;

// Records the window operations in the order they come.
struct Window {
  // Window operations and page scripts share this one vector, so a script that ran before the
  // window was brought forward would show up as a wrong order.
  std::vector<std::string> ops;
};

// The window "main" exists while `*present` holds.
std::shared_ptr<Window> install_window(PdfApp& t, std::shared_ptr<bool> present = std::make_shared<bool>(true)) {
  auto window = std::make_shared<Window>();
  auto service = std::make_shared<WindowService>();
  // Both pointers are captured by value, and `*present` is read at each lookup. A test can
  // therefore make the window appear later by changing the flag it shares.
  service->find_main = [window, present]() -> std::optional<WindowHandle> {
    if (!*present) return std::nullopt;
    WindowHandle h;
    h.unminimize = [window] { window->ops.push_back("unminimize"); };
    h.show = [window] { window->ops.push_back("show"); };
    h.focus = [window] { window->ops.push_back("focus"); };
    h.focus_with_token = [window](std::string token) { window->ops.push_back("focus with " + token); };
    h.eval_script = [window](std::string s) { window->ops.push_back(std::move(s)); };
    return h;
  };
  manage(t.app.records, service);
  return window;
}

// The sequence expected when the second start brings no token; with one, the last step is "focus
// with" and the token.
const std::vector<std::string> k_forward = {"unminimize", "show", "focus"};

TEST(SecondStart, HandsThePdfsToThePage) {
  PdfApp t;
  const auto window = install_window(t);
  const fs::path a = t.pdf("a.pdf"), b = t.pdf("sub/b.pdf");
  // Opening a.pdf first gives it number 0, so the hand-over below has to reuse that number rather
  // than append the file again.
  t.open({a});
  add_recent(t.app, {"/p/older.pdf"});
  // A relative argument is taken in the second start's folder; the same PDF twice gives its number twice.
  on_second_instance(t.app, {"quarn-velmo", a.string(), "b.pdf", "notes.txt", "missing.pdf", "b.pdf"},
                     (t.docs / "sub").string());
  std::vector<std::string> want = k_forward;
  // a.pdf is already number 0, b.pdf becomes 1 and its repeat gives 1 again. notes.txt is no PDF
  // and missing.pdf does not exist, so neither leaves a gap in the numbers.
  want.push_back("window.__quarnPdfMore && window.__quarnPdfMore([0,1,1]);");
  EXPECT_EQ(window->ops, want);
  EXPECT_EQ(t.opened_now(), (std::vector<fs::path>{a, b}));
  // The two PDFs handed over move ahead of the older entry in argument order, and the repeated one
  // is listed once.
  EXPECT_EQ(load_recent_list(t.app), (std::vector<fs::path>{a, b, "/p/older.pdf"}));
}

TEST(SecondStart, WithoutPdfsOnlyBringsTheWindowForward) {
  PdfApp t;
  const auto window = install_window(t);
  write_file(t.recent_file(), "[\"/p/a.pdf\", \"/p/b.pdf\"]");
  // The program name alone, arguments without a PDF, and an empty argument vector, which lacks
  // even the program name, have to end the same way: no script for the page.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"quarn-velmo"},
                                               std::vector<std::string>{"quarn-velmo", "a.txt", "--flag"},
                                               std::vector<std::string>{}}) {
    window->ops.clear();
    on_second_instance(t.app, args, t.docs.string());
    EXPECT_EQ(window->ops, k_forward);
  }
  EXPECT_TRUE(t.opened_now().empty());
  EXPECT_EQ(read_file(t.recent_file()), R"(["/p/a.pdf","/p/b.pdf"])");  // rewritten, same content
}

TEST(SecondStart, WithoutAWindowTheListsStillChange) {
  PdfApp t;
  // The flag stays false, so the lookup finds no window to bring forward or to run a script in.
  install_window(t, std::make_shared<bool>(false));
  const fs::path a = t.pdf("a.pdf");
  on_second_instance(t.app, {"quarn-velmo", "a.pdf"}, t.docs.string());
  EXPECT_EQ(t.opened_now(), std::vector<fs::path>{a});
  EXPECT_EQ(load_recent_list(t.app), std::vector<fs::path>{a});
}

TEST(SecondStart, TheFocusIsGivenWithTheSecondStartsToken) {
  PdfApp t;
  const auto window = install_window(t);
  on_second_instance(t.app, {"quarn-velmo"}, t.docs.string(), "token-1_TIME77");
  EXPECT_EQ(window->ops, (std::vector<std::string>{"unminimize", "show", "focus with token-1_TIME77"}));
}

// Starts that the service confirms before set-up has built the window are not taken: they wait
// for it, then each in turn brings the window forward and reaches the page, and the recent list
// reads as if set-up had run first.
TEST(SecondStart, StartsBeforeSetUpAreHandedOverAfterIt) {
  PdfApp t;
  auto built = std::make_shared<bool>(false);
  const auto window = install_window(t, built);
  const fs::path cmd = t.pdf("cmd.pdf"), a = t.pdf("a.pdf"), b = t.pdf("b.pdf");
  t.open({cmd});
  // The first start carries a token and the second does not, which shows in the two different
  // focus steps below.
  std::vector<HandOver> waiting = {{{"quarn-velmo", "a.pdf"}, t.docs.string(), "tok"},
                                   {{"quarn-velmo", "b.pdf", "a.pdf"}, t.docs.string()}};
  int asked = 0;
  // Taking empties the queue in the same step, so no start is handed over twice. `asked` counts
  // how often the queue was looked at.
  const TakeHandOvers take = [&] {
    ++asked;
    return std::exchange(waiting, {});
  };
  HandOverGate gate;
  // While the gate is closed the queue is not even asked, so the starts remain in it for the
  // release.
  hand_over_confirmed(t.app, gate, take);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(window->ops.empty());
  EXPECT_EQ(t.opened_now(), std::vector<fs::path>{cmd});
  // Set-up: the command line's PDFs enter the recent list, the window is built.
  add_command_line_to_recent(t.app);
  *built = true;
  // The release comes after the recent list and the window are ready. Released earlier, a start
  // would find no window, and the command line's PDF would be put ahead of the PDFs that came
  // later.
  release_hand_overs(t.app, gate, take);
  // cmd.pdf holds number 0. The first start adds a.pdf as 1; the second adds b.pdf as 2 and reuses
  // 1 for a.pdf.
  EXPECT_EQ(window->ops, (std::vector<std::string>{"unminimize", "show", "focus with tok",
                                                   "window.__quarnPdfMore && window.__quarnPdfMore([1]);",
                                                   "unminimize", "show", "focus",
                                                   "window.__quarnPdfMore && window.__quarnPdfMore([2,1]);"}));
  EXPECT_EQ(t.opened_now(), (std::vector<fs::path>{cmd, a, b}));
  // The list grows from [cmd] to [a, cmd]. The second start then brings b and a to the front in
  // its own order, giving [b, a, cmd].
  EXPECT_EQ(load_recent_list(t.app), (std::vector<fs::path>{b, a, cmd}));
  // Later starts go straight through.
  window->ops.clear();
  waiting = {{{"quarn-velmo"}, t.docs.string()}};
  hand_over_confirmed(t.app, gate, take);
  EXPECT_EQ(window->ops, k_forward);
  EXPECT_TRUE(waiting.empty());
}

TEST(SecondStart, PageCallText) {
  EXPECT_EQ(pdf_more_script({3, 4}), "window.__quarnPdfMore && window.__quarnPdfMore([3,4]);");
  EXPECT_EQ(pdf_more_script({0}), "window.__quarnPdfMore && window.__quarnPdfMore([0]);");
}

TEST(StartUp, TheDocumentEditionPutsTheCommandLineFirstInTheRecentList) {
  // The same steps run under two product names, to show that the main edition leaves the recent
  // list alone at set-up.
  for (const char* product : {"Quarn Dossel", "Quarn Velm"}) {
    PdfApp t;
    t.context.config.product_name = product;
    auto service = std::make_shared<WindowService>();
    // Reports success without creating a window, which is enough for setup_app to go on.
    service->build_main = [](App&, const MainWindowSettings&) -> std::optional<std::string> { return std::nullopt; };
    manage(t.app.records, service);
    add_recent(t.app, {"/p/older.pdf"});
    t.open({"/p/one.pdf", "/p/two.pdf"});
    ASSERT_EQ(setup_app(t.app), std::nullopt);
    const std::vector<fs::path> want = std::string(product) == "Quarn Dossel"
                                           ? std::vector<fs::path>{"/p/one.pdf", "/p/two.pdf", "/p/older.pdf"}
                                           : std::vector<fs::path>{"/p/older.pdf"};
    EXPECT_EQ(load_recent_list(t.app), want) << product;
  }
}

}  // namespace
}  // namespace quarn
