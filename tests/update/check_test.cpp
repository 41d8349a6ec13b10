// The update command and the update check against a loopback update host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "update/check.hpp"
#include "update/commands.hpp"
#include "update/fixture.hpp"
#include "update/records.hpp"

namespace quarn {
namespace {

// This is the configured endpoint with its placeholders filled in: `linux` for the target,
// `x86_64` for the architecture and 1.5.0 for the running version. Routes are keyed by it, so a
// wrongly filled address does not reach the route a test has set.
const char* k_path = "/api/desktop/update/linux-velmo/x86_64/1.5.0";

// Each test gets its own TestApp but shares one host process. Taking the host through
// update_host() clears routes, files and the request log, so counts of requests start from zero in
// each test. The key is the text "unused" because a check offers a release without verifying its
// signature.
struct UpdateCheck : ::testing::Test {
  test::TestApp t;
  test::UpdateHost& host = test::update_host();
  void SetUp() override { test::use_host(t, host, "unused"); }
  // The copy for the return value is made before the guard lets go of the lock, so an update task
  // writing from another thread cannot change it halfway.
  UpdStatus status() {
    Upd& upd = state<Upd>(t.app.records);
    std::lock_guard lk(upd.lock);
    return upd.status;
  }
  void set_status(UpdStatus s) {
    Upd& upd = state<Upd>(t.app.records);
    std::lock_guard lk(upd.lock);
    upd.status = std::move(s);
  }
  // EXPECT is used because GoogleTest's fatal ASSERT macros do not compile in a function that
  // returns a value. The answer's text is printed when the kind is wrong, since the parse below
  // may then throw.
  Json update(const std::string& action) {
    auto out = test::call_json(t, "quarn_update", Json{{"action", action}}.dump());
    EXPECT_EQ(out.answer.kind, Answer::Kind::json) << out.answer.text;
    return Json::parse(out.answer.text);
  }
  // Replaces the whole table, so after this call k_path is the one route the host knows.
  void answer(Json route) { host.routes(Json{{k_path, std::move(route)}}); }
};

// `extra` is merged last, so a key given there overrides the default of the same name.
Json release(const std::string& version, Json extra = Json::object()) {
  Json r = {{"version", version}, {"notes", "Faster."}, {"pub_date", "2026-12-01T10:00:00Z"},
            {"url", "https://h/pkg"}, {"signature", "c2ln"}};
  r.update(extra);
  return r;
}

// A plain-HTTP loopback host that answers every connection with `answer` and counts them, so a
// plain endpoint is one the updater could really have fetched.
struct PlainHost {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  // Written by the serving thread and read by the test, hence atomic.
  std::atomic<int> connections{0};
  std::atomic<bool> stop{false};
  std::thread thread;
  explicit PlainHost(std::string answer) {
    // The zeroed sin_port asks the kernel for any free port. getsockname below reads back the one
    // it chose, so no fixed port has to be free on the machine.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 8), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this, answer = std::move(answer)] {
      while (!stop) {
        pollfd p{listener, POLLIN, 0};
        // The 50 ms limit lets the loop look at `stop` again. A plain blocking accept would leave
        // the destructor waiting in join until someone connected.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counted before anything is read, so a connection that never sends a full request is
        // still noticed.
        ++connections;
        std::string head;
        char buf[4096];
        // A request head may arrive in several pieces; reading ends at the blank line, or when the
        // peer closes or recv fails.
        for (ssize_t n; head.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
          head.append(buf, static_cast<std::size_t>(n));
        ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
      }
    });
  }
  // The order matters: the thread polls the listener until it sees `stop`, so the descriptor may
  // be closed only after the join.
  ~PlainHost() {
    stop = true;
    thread.join();
    ::close(listener);
  }
};

TEST_F(UpdateCheck, OutcomesOfTheEndpointsAnswers) {
  const std::string newer = release("1.6.0").dump();
  // This is a complete, valid answer offering 1.6.0, so fetching it would give "ready" and not
  // "offline". That makes the plain HTTP case a real test of refusal.
  PlainHost plain("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(newer.size()) + "\r\nConnection: close\r\n\r\n" + newer);
  // An object in `route` is served by the HTTPS host, and the string "http" selects the plain host
  // instead.
  struct Case {
    const char* what;
    Json route;  // null: nothing listens at the address
    const char* state;
    const char* version;  // what the status holds afterwards
  };
  // A release must rank above 1.5.0 to be offered, and 1.5.0-rc.1 ranks below it. The HTTP status
  // is judged before the body: 404 with a good release is "offline", while 201 counts as success
  // like 200. A release that lacks this platform is "offline" too, not "none".
  const Case cases[] = {
      {"no update", {{"status", 204}, {"body", ""}}, "none", ""},
      {"same version", {{"body", release("1.5.0").dump()}}, "none", ""},
      {"lower version", {{"body", release("1.4.9").dump()}}, "none", ""},
      {"pre-release of the running version", {{"body", release("1.5.0-rc.1").dump()}}, "none", ""},
      {"newer with a v", {{"body", release("v1.6.0").dump()}}, "ready", "1.6.0"},
      {"newer, answered 201", {{"status", 201}, {"body", release("1.6.0").dump()}}, "ready", "1.6.0"},
      {"not found", {{"status", 404}, {"body", release("1.6.0").dump()}}, "offline", ""},
      {"server error", {{"status", 500}, {"body", "oops"}}, "offline", ""},
      {"redirect without target", {{"status", 302}, {"body", ""}}, "offline", ""},
      {"not JSON", {{"body", "<html>"}}, "offline", ""},
      {"empty 200", {{"body", ""}}, "offline", ""},
      {"newer, no signature", {{"body", Json{{"version", "1.6.0"}, {"url", "https://h/pkg"}}.dump()}}, "offline", ""},
      {"newer, only another architecture",
       {{"body", Json{{"version", "1.6.0"},
                      {"platforms", {{"linux-aarch64", {{"url", "u"}, {"signature", "s"}}}}}}.dump()}},
       "offline", ""},
      {"unreachable", nullptr, "offline", ""},
      {"plain HTTP endpoint", "http", "offline", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A check keeps the version found by an earlier one, so without this reset the 1.6.0 of a
    // "ready" case would show up in later cases that expect an empty version.
    set_status({});
    if (c.route.is_null()) {
      t.context.config.updater["endpoints"] = Json::array({"https://127.0.0.1:1/x"});
    } else if (c.route == "http") {
      t.context.config.updater["endpoints"] = Json::array({"http://127.0.0.1:" + std::to_string(plain.port) + k_path});
    } else {
      // Restores the endpoint list that the other two branches overwrite, so the cases may stand
      // in any order.
      test::use_host(t, host, "unused");
      answer(c.route);
    }
    auto offered = check_update(t.app);
    UpdStatus s = status();
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.version, c.version);
    // A failed check shows in the state alone and leaves no error text.
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(offered.has_value(), std::string(c.state) == "ready");
    EXPECT_EQ(plain.connections, 0);  // a plain endpoint is never asked
    if (offered) {
      EXPECT_EQ(offered->version, "1.6.0");
      EXPECT_EQ(offered->notes, "Faster.");
      EXPECT_EQ(offered->url, "https://h/pkg");
      EXPECT_EQ(offered->signature, "c2ln");
    }
  }
}

// Both entries fit this machine, and the one naming the bundle type wins over the plain one. The
// answer has no notes, which come back as empty text and do not spoil the offer.
TEST_F(UpdateCheck, AsksTheFilledAddressForJsonAndPicksTheBundleEntry) {
  answer({{"body", Json{{"version", "1.6.0"},
                        {"platforms",
                         {{"linux-x86_64", {{"url", "https://h/plain"}, {"signature", "cGxhaW4="}}},
                          {"linux-x86_64-appimage", {{"url", "https://h/bundle"}, {"signature", "YnVuZGxl"}}}}}}
                       .dump()}});
  auto offered = check_update(t.app);
  ASSERT_TRUE(offered);
  EXPECT_EQ(offered->url, "https://h/bundle");
  EXPECT_EQ(offered->signature, "YnVuZGxl");
  EXPECT_EQ(offered->notes, "");
  auto requests = host.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], k_path);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(requests[0]["headers"]["user-agent"], k_updater_user_agent);
}

// The TLS handshake fails before any HTTP is sent, which is why the host's request log stays
// empty.
TEST_F(UpdateCheck, UntrustedCertificateIsOffline) {
  answer({{"body", release("1.6.0").dump()}});
  state<UpdService>(t.app.records).ca_file.clear();  // the system's store does not know the test authority
  EXPECT_FALSE(check_update(t.app));
  EXPECT_EQ(status().state, "offline");
  EXPECT_TRUE(host.requests().empty());
}

// Walks one record through found, offline and none. A later check rewrites the state and empties
// the error, but version, notes and the two progress numbers stay as they were.
TEST_F(UpdateCheck, LaterChecksKeepTheFoundUpdateAndEmptyTheError) {
  answer({{"body", release("1.6.0").dump()}});
  ASSERT_TRUE(check_update(t.app));
  Upd& upd = state<Upd>(t.app.records);
  {
    std::lock_guard lk(upd.lock);
    upd.status.state = "error";
    upd.status.error = "earlier failure";
    upd.status.done = 7;
    upd.status.total = 9;
  }
  answer({{"status", 500}, {"body", ""}});
  EXPECT_FALSE(check_update(t.app));
  UpdStatus s = status();
  EXPECT_EQ(s.state, "offline");
  EXPECT_EQ(s.version, "1.6.0");
  EXPECT_EQ(s.notes, "Faster.");
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.done, 7u);
  EXPECT_EQ(s.total, 9u);
  // Even "none" leaves 1.6.0 in the record, so a reader must go by the state and not by whether a
  // version is present.
  answer({{"status", 204}, {"body", ""}});
  EXPECT_FALSE(check_update(t.app));
  EXPECT_EQ(status().state, "none");
  EXPECT_EQ(status().version, "1.6.0");
}

// The "hold" entry keeps the host's answer back until the file "go" appears, so the task is surely
// still running during the calls made before that.
TEST_F(UpdateCheck, CommandAnswersInOrderAndStartsOneTaskAtATime) {
  answer({{"body", release("1.6.0").dump()}, {"hold", "go"}});
  Json first = update("check");
  // Comparing the dumped text pins the order of the keys as well as their values.
  EXPECT_EQ(first.dump(),
            R"({"state":"checking","current":"1.5.0","version":"","notes":"","done":0,"total":0,"error":""})");
  Json second = update("check");
  EXPECT_EQ(second["state"], "checking");
  EXPECT_EQ(update("install")["state"], "checking");
  ASSERT_TRUE(test::wait_for(t, [&] { return !host.requests().empty(); }));
  EXPECT_EQ(update("status")["state"], "checking");  // the record's own state, set by the task
  host.file("go", "");
  ASSERT_TRUE(test::wait_idle(t));
  // One request in total shows that neither the second check nor the install started or queued
  // another task.
  EXPECT_EQ(host.requests().size(), 1u);
  Json after = update("status");
  EXPECT_EQ(after["state"], "ready");
  EXPECT_EQ(after["version"], "1.6.0");
  EXPECT_EQ(after["notes"], "Faster.");
}

TEST_F(UpdateCheck, OtherActionsOnlyRead) {
  // Action names are matched exactly: a capital letter or a trailing space makes "Check" and
  // "check " plain reads.
  for (const char* action : {"status", "", "Check", "check ", "INSTALL"}) {
    SCOPED_TRACE(action);
    Json r = update(action);
    EXPECT_EQ(r["state"], "idle");
    EXPECT_FALSE(state<Upd>(t.app.records).running.load());
  }
  EXPECT_TRUE(host.requests().empty());
  for (const char* recorded : {"none", "offline", "error", "ready", "getting", "installing", "checking"}) {
    // The fields are state, version, notes, error, done and total, in that order; the JSON answer
    // puts error last. `recorded` is compared with a std::string because comparing two char
    // pointers would compare addresses.
    set_status({recorded, "1.6.0", "n", recorded == std::string("error") ? "boom" : "", 5, 10});
    Json r = update("status");
    EXPECT_EQ(r["state"], recorded);
    EXPECT_EQ(r["done"], 5);
    EXPECT_EQ(r["total"], 10);
  }
}

TEST_F(UpdateCheck, RequestsWhileATaskRunsAnswerTheSubstitutedState) {
  // The flag is held (as by the open start-up question): nothing starts, states read through.
  state<Upd>(t.app.records).running.store(true);
  struct Case {
    const char* recorded;
    const char* answered;
  };
  // Recorded states with nothing under way are answered as "checking", while "ready", "getting"
  // and "installing" pass through unchanged. Both actions answer alike, so "install" on a "ready"
  // record starts nothing while the flag is held.
  const Case cases[] = {{"", "checking"},      {"none", "checking"}, {"offline", "checking"},
                        {"error", "checking"}, {"ready", "ready"},   {"getting", "getting"},
                        {"installing", "installing"}};
  for (const auto& c : cases) {
    set_status({c.recorded, "1.6.0", "", "", 0, 0});
    for (const char* action : {"check", "install"}) EXPECT_EQ(update(action)["state"], c.answered) << c.recorded;
  }
  EXPECT_TRUE(host.requests().empty());
}

// Arguments are checked before the running flag is taken, so a bad call cannot block later ones.
TEST_F(UpdateCheck, MissingOrNonTextActionIsAnArgumentError) {
  auto out = test::call_json(t, "quarn_update", "{}");
  EXPECT_EQ(out.answer.kind, Answer::Kind::error);
  EXPECT_EQ(out.answer.text,
            "invalid args `action` for command `quarn_update`: command quarn_update missing required key action");
  out = test::call_json(t, "quarn_update", R"({"action":1})");
  EXPECT_EQ(out.answer.kind, Answer::Kind::error);
  EXPECT_FALSE(state<Upd>(t.app.records).running.load());
}

}  // namespace
}  // namespace quarn
