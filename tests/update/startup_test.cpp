// The start-up offer: its question and failure dialogs, and how it shares the running flag with
// the page's update tasks.
#include <gtest/gtest.h>

#include <condition_variable>

#include "update/commands.hpp"
#include "update/fixture.hpp"
#include "update/records.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// Drives startup_update against the loopback host: it checks for an offer, asks its question in a
// dialog and, on a yes, downloads and starts the installer, which a hook counts. The call returns
// while that work still goes on, so tests wait before they look at dialogs, requests and status.
// Fixed answers come from the test platform, while HeldDialogs keeps the question open so that
// page requests can arrive meanwhile. The status and the running flag in the Upd record are what
// the start-up offer and the page's quarn_update command share.
const char* k_path = "/api/desktop/update/linux-velmo/x86_64/1.5.0";

// Dialogs that stay open until the test answers them.
struct HeldDialogs : test::TestPlatform {
  std::mutex m;
  std::condition_variable cv;
  int open = 0;
  // Empty while the dialog is to stay open. Once set it also answers later dialogs, which then do
  // not wait.
  std::optional<bool> answer;
  bool message_dialog(const std::string& title, const std::string& text, DialogKind kind,
                      const std::optional<DialogButtons>& buttons) override {
    // Records the dialog before the wait, so it is noted while still open. The answer of the base
    // class is not used.
    TestPlatform::message_dialog(title, text, kind, buttons);
    std::unique_lock lk(m);
    ++open;
    // Waits without a time limit: a test that opens a dialog has to set `answer` and notify, or
    // the task behind it never ends.
    cv.wait(lk, [&] { return answer.has_value(); });
    --open;
    return *answer;
  }
};

struct Startup : ::testing::Test {
  const test::SigningKey* key = &test::signing_key(0);

  test::TestApp t;
  test::UpdateHost& host = test::update_host();
  std::shared_ptr<test::RecordedWindow> window = std::make_shared<test::RecordedWindow>();
  int started = 0;

  void SetUp() override {
    test::use_host(t, host, key->public_key_base64());
    test::install_window(t, window);
    UpdService& service = state<UpdService>(t.app.records);
    // No delay before the check, so the tests need not sit through it.
    service.startup_wait = std::chrono::milliseconds(0);
    service.start = [this](const fs::path&, const std::vector<std::string>&) -> std::optional<std::string> {
      ++started;
      return std::nullopt;
    };
  }
  // Only whether the argument is empty counts. With any text the offer still names "/pkg" but the
  // host has no route for it, so the check succeeds and the download gets a 404.
  void offer(const std::string& package_route_status = "") {
    // The signature is made over the same 8 bytes that "pkg" holds below; changing one without the
    // other makes the install fail.
    Json routes = {{k_path, {{"body", Json{{"version", "1.6.0"}, {"notes", "n"}, {"url", host.url("/pkg")},
                                           {"signature", key->sign("\x7F" "ELF....")}}
                                          .dump()}}}};
    if (package_route_status.empty()) {
      host.file("pkg", "\x7F" "ELF....");
      routes["/pkg"] = {{"body_file", "pkg"}};
    }
    host.routes(routes);
  }
  UpdStatus status() {
    Upd& upd = state<Upd>(t.app.records);
    std::lock_guard lk(upd.lock);
    return upd.status;
  }
  std::vector<test::TestPlatform::MessageAsked> asked() {
    std::lock_guard lk(t.platform.dialog_lock);
    return t.platform.message_asked;
  }
  // Counts downloads apart from checks, which go to the same host.
  std::size_t package_requests() {
    std::size_t n = 0;
    for (const auto& r : host.requests()) n += r["path"] == "/pkg";
    return n;
  }
};

const std::string k_question =
    "Quarn Velm 1.6.0 is ready. You have 1.5.0.\n\nThe update downloads now and its progress shows in the window "
    "title and the bottom bar. Then Quarn Velm closes, updates and opens again by itself.\n\nSave your work before "
    "you start.";

TEST_F(Startup, LaterLeavesTheOfferReady) {
  offer();
  // False stands for the second button, "Later", and true for "Update now".
  t.platform.message_answers = {false};
  startup_update(t.app);
  ASSERT_TRUE(test::wait_idle(t));
  auto a = asked();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].title, "Quarn Velm update");
  EXPECT_EQ(a[0].text, k_question);
  EXPECT_EQ(a[0].kind, DialogKind::info);
  EXPECT_EQ(a[0].buttons, (DialogButtons{"Update now", "Later"}));
  EXPECT_EQ(status().state, "ready");
  EXPECT_EQ(status().version, "1.6.0");
  EXPECT_EQ(status().notes, "n");
  // The question comes before the download, so "Later" costs no transfer.
  EXPECT_EQ(package_requests(), 0u);
  EXPECT_TRUE(window->seen().empty());
}

TEST_F(Startup, UpdateNowInstallsWithoutAFailureDialog) {
  offer();
  t.platform.message_answers = {true};
  startup_update(t.app);
  ASSERT_TRUE(test::wait_for(t, [&] { return started == 1; }));
  // The one dialog is the question.
  EXPECT_EQ(asked().size(), 1u);
  EXPECT_EQ(status().state, "installing");
}

TEST_F(Startup, FailedInstallShowsTheWarningWithTheError) {
  offer("404");
  t.platform.message_answers = {true};
  startup_update(t.app);
  ASSERT_TRUE(test::wait_idle(t));
  auto a = asked();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].title, "Quarn Velm update");
  EXPECT_EQ(a[1].text,
            "The update did not finish. Quarn Velm keeps working as it is. Try again from the update icon in the "
            "bottom bar.\n\n`Download request failed with status: 404 Not Found`");
  EXPECT_EQ(a[1].kind, DialogKind::warning);
  // The warning asks nothing, so it names no buttons.
  EXPECT_FALSE(a[1].buttons);
  // The 404 came before any byte, so the only title is the plain one being put back.
  EXPECT_EQ(window->seen(), std::vector<std::string>{"Quarn Velm"});
  EXPECT_EQ(status().state, "error");
}

TEST_F(Startup, WithoutProductNameTheDialogsSayQuarn) {
  t.context.config.product_name.reset();
  offer("404");
  t.platform.message_answers = {true};
  startup_update(t.app);
  ASSERT_TRUE(test::wait_idle(t));
  auto a = asked();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].title, "Quarn update");
  // 40 and 45 are the lengths of the expected beginnings; they reach past the name, so a longer
  // product name would show.
  EXPECT_EQ(a[0].text.substr(0, 40), "Quarn 1.6.0 is ready. You have 1.5.0.\n\nT");
  EXPECT_NE(a[0].text.find("Then Quarn closes"), std::string::npos);
  EXPECT_EQ(a[1].title, "Quarn update");
  EXPECT_EQ(a[1].text.substr(0, 45), "The update did not finish. Quarn keeps workin");
}

TEST_F(Startup, NothingOfferedAsksNothing) {
  // Neither no offer nor a failed check opens a dialog at start-up. The 500 comes last, so the
  // "offline" below is its result.
  for (int status : {204, 500}) {
    host.routes({{k_path, {{"status", status}, {"body", ""}}}});
    startup_update(t.app);
    ASSERT_TRUE(test::wait_idle(t));
  }
  EXPECT_TRUE(asked().empty());
  EXPECT_EQ(status().state, "offline");
}

TEST_F(Startup, APageTaskThatStillRunsKeepsTheFlag) {
  // Plays a page task that is under way. The start-up offer has to give up without a request, and
  // must not clear a flag that it did not take.
  state<Upd>(t.app.records).running.store(true);
  offer();
  startup_update(t.app);
  EXPECT_TRUE(host.requests().empty());
  EXPECT_TRUE(asked().empty());
  EXPECT_TRUE(state<Upd>(t.app.records).running.load());
}

TEST_F(Startup, PageRequestsWhileTheQuestionIsOpenReadReady) {
  HeldDialogs dialogs;
  t.app.platform = &dialogs;
  offer();
  startup_update(t.app);
  ASSERT_TRUE(test::wait_for(t, [&] {
    std::lock_guard lk(dialogs.m);
    return dialogs.open == 1;
  }));
  // Both actions are answered from the status and start nothing: the request count below is still
  // 1 after them.
  for (const char* action : {"install", "check"}) {
    auto out = test::call_json(t, "quarn_update", Json{{"action", action}}.dump());
    EXPECT_EQ(Json::parse(out.answer.text)["state"], "ready") << action;
  }
  {
    std::lock_guard lk(dialogs.m);
    dialogs.answer = false;
  }
  dialogs.cv.notify_all();
  ASSERT_TRUE(test::wait_idle(t));
  EXPECT_EQ(host.requests().size(), 1u);  // only the start-up check
  EXPECT_EQ(package_requests(), 0u);

  // After "Later" an install checks again and installs without a question.
  test::call_json(t, "quarn_update", R"({"action":"install"})");
  ASSERT_TRUE(test::wait_for(t, [&] { return started == 1; }));
  // The start-up check, the install's own check and the package make three.
  EXPECT_EQ(host.requests().size(), 3u);
  // The question was recorded by `dialogs`, which took the platform's place, so asked() would look
  // in the wrong object.
  std::lock_guard lk(dialogs.dialog_lock);
  EXPECT_EQ(dialogs.message_asked.size(), 1u);
}

}  // namespace
}  // namespace quarn
