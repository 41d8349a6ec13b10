// Every updater request ends: against hosts that never answer, trickle, or send it elsewhere.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shell/fd.hpp"
#include "update/check.hpp"
#include "update/fixture.hpp"
#include "update/install.hpp"
#include "update/records.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

const char* k_path = "/api/desktop/update/linux-velmo/x86_64/1.5.0";

// A plain TCP listener on loopback that nobody should ever reach: a redirect's target.
struct Untouched {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  int port = 0;
  Untouched() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd.fd, 4), 0);
    EXPECT_EQ(::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  bool reached() const {
    UniqueFd c(::accept4(fd.fd, nullptr, nullptr, SOCK_CLOEXEC));
    return bool(c);
  }
};

struct Bounds : ::testing::Test {
  test::TestApp t;
  test::UpdateHost& host = test::update_host();
  test::TempDir tmp;
  std::vector<fs::path> started;

  void SetUp() override {
    test::use_host(t, host, test::signing_key(0).public_key_base64());
    setenv("TMPDIR", tmp.path.c_str(), 1);
    UpdService& service = state<UpdService>(t.app.records);
    // Short bounds, still far above what a loopback answer needs.
    service.connect_timeout_s = 10;
    service.stall_time_s = 2;
    service.check_timeout_s = 20;
    service.start = [this](const fs::path& p, const std::vector<std::string>&) -> std::optional<std::string> {
      started.push_back(p);
      return std::nullopt;
    };
    service.end_process = [] {};
  }
  void TearDown() override {
    host.file("never", "");  // lets a held answer end
    unsetenv("TMPDIR");
  }
  UpdStatus status() {
    Upd& upd = state<Upd>(t.app.records);
    std::lock_guard lk(upd.lock);
    return upd.status;
  }
  Json update(const std::string& action) {
    auto out = test::call_json(t, "quarn_update", Json{{"action", action}}.dump());
    return Json::parse(out.answer.text);
  }
  OfferedUpdate offer(const std::string& path) {
    return {"1.6.0", "", host.url(path), test::signing_key(0).sign("x")};
  }
};

TEST_F(Bounds, ACheckThatIsNeverAnsweredEndsOfflineAndTheNextOneRuns) {
  host.routes(Json{{k_path, {{"body", ""}, {"hold", "never"}}}});
  EXPECT_EQ(update("check")["state"], "checking");
  ASSERT_TRUE(test::wait_idle(t, 120)) << "the check did not end";
  EXPECT_EQ(status().state, "offline");
  EXPECT_EQ(status().error, "");
  host.routes(Json{{k_path, {{"status", 204}, {"body", ""}}}});
  EXPECT_EQ(update("check")["state"], "checking");
  ASSERT_TRUE(test::wait_idle(t, 120));
  EXPECT_EQ(status().state, "none");
  EXPECT_EQ(host.requests().size(), 2u);
}

// A check answer that keeps just above the low-speed limit is never stalled; the bound on the
// whole check ends it (shortened here from two minutes), before it could offer anything.
TEST_F(Bounds, ACheckThatTricklesJustAboveTheLowSpeedEndsByItsTotalBound) {
  state<UpdService>(t.app.records).check_timeout_s = 3;
  const Json release = {{"version", "1.6.0"}, {"url", host.url("/pkg")}, {"signature", "c2ln"}};
  const std::string body = release.dump();
  ASSERT_GT(body.size(), 60u);  // about four bytes a second: far longer than the bound
  host.file("release", body);
  host.routes(Json{{k_path, {{"body_file", "release"}, {"piece", 1}, {"pause", 0.25}}}});
  EXPECT_FALSE(check_update(t.app));
  EXPECT_EQ(status().state, "offline");
}

TEST_F(Bounds, APackageThatTricklesEndsInError) {
  host.file("pkg", std::string(4096, 'x'));
  host.routes(Json{{"/pkg", {{"body_file", "pkg"}, {"piece", 16}, {"pause", 0.25}}}});
  install_update(t.app, offer("/pkg"));
  const UpdStatus s = status();
  EXPECT_EQ(s.state, "error");
  EXPECT_NE(s.error, "");
  EXPECT_LT(s.done, 4096u);
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(fs::is_empty(tmp.path)) << "the partial package was left behind";
}

TEST_F(Bounds, RedirectsLeaveHttpsForNothing) {
  Untouched plain;
  host.routes(Json{{k_path, {{"status", 302}, {"body", ""}, {"headers", {{"Location", plain.url(k_path)}}}}},
                   {"/pkg", {{"status", 302}, {"body", ""}, {"headers", {{"Location", plain.url("/pkg")}}}}}});
  EXPECT_FALSE(check_update(t.app));
  EXPECT_EQ(status().state, "offline");
  install_update(t.app, offer("/pkg"));
  EXPECT_EQ(status().state, "error");
  EXPECT_NE(status().error, "");
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(plain.reached());
  // A redirect that stays on https is followed.
  const std::string package = "\x7F" "ELF and the rest";
  host.file("pkg", package);
  host.routes(Json{{"/moved", {{"status", 301}, {"body", ""}, {"headers", {{"Location", host.url("/pkg")}}}}},
                   {"/pkg", {{"body_file", "pkg"}}}});
  OfferedUpdate moved = offer("/moved");
  moved.signature = test::signing_key(0).sign(package);
  install_update(t.app, moved);
  EXPECT_EQ(status().error, "");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(test::read_text(started[0]), package);
}

// The installer is written where programs may run; the package itself never stays.
TEST_F(Bounds, TheInstallerGoesWhereProgramsMayRun) {
  std::string error;
  EXPECT_EQ(installer_parent("quarn.test", error), tmp.path);
  const std::string package = "\x7F" "ELF installer";
  host.file("pkg", package);
  host.routes(Json{{"/pkg", {{"body_file", "pkg"}}}});
  OfferedUpdate offered = offer("/pkg");
  offered.signature = test::signing_key(0).sign(package);
  install_update(t.app, offered);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].parent_path().parent_path(), tmp.path);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(tmp.path)) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<fs::path>{started[0].parent_path()});
}

}  // namespace
}  // namespace quarn
