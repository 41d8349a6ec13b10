// Every updater request ends: against hosts that never answer, trickle, or send it elsewhere.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "shell/fd.hpp"
#include "update/check.hpp"
#include "update/fixture.hpp"
#include "update/install.hpp"
#include "update/records.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// The path under which the host sees an update check, so routes meant for a check must use it as
// their key.
const char* k_path = "/api/desktop/update/linux-velmo/x86_64/1.5.0";

// A plain TCP listener on loopback that nobody should ever reach: a redirect's target.
struct Untouched {
  // Non-blocking, so that reached() returns at once when no connection is waiting.
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  int port = 0;
  Untouched() {
    // The port stays zero, which lets the kernel choose a free one; getsockname then reads back
    // the choice.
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
  // The kernel completes connections into the listen queue without an accept, so one call at the
  // end of a test still finds an earlier connection. A connection that is found is taken off the
  // queue.
  bool reached() const {
    UniqueFd c(::accept4(fd.fd, nullptr, nullptr, SOCK_CLOEXEC));
    return bool(c);
  }
};

// Gives each test an app whose updater talks to the test host, with short time bounds and a
// package folder of its own. Installer starts are only recorded in started, and the starter
// returns nullopt, which the updater takes as success.
struct Bounds : ::testing::Test {
  test::TestApp t;
  test::UpdateHost& host = test::update_host();
  test::TempDir tmp;
  std::vector<fs::path> started;

  void SetUp() override {
    test::use_host(t, host, test::signing_key(0).public_key_base64());
    UpdService& service = state<UpdService>(t.app.records);
    service.temp_folder = tmp.path;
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
  }
  // Returns a copy made under the lock, so a test can look at several fields of one consistent
  // state.
  UpdStatus status() {
    Upd& upd = state<Upd>(t.app.records);
    std::lock_guard lk(upd.lock);
    return upd.status;
  }
  Json update(const std::string& action) {
    auto out = test::call_json(t, "quarn_update", Json{{"action", action}}.dump());
    return Json::parse(out.answer.text);
  }
  // The signature covers "x" and so fits no package served here. Tests that expect an install must
  // replace it with one over the served bytes.
  OfferedUpdate offer(const std::string& path) {
    return {"1.6.0", "", host.url(path), test::signing_key(0).sign("x")};
  }
};

TEST_F(Bounds, ACheckThatIsNeverAnsweredEndsOfflineAndTheNextOneRuns) {
  // The answer is held until a file named "never" exists, which TearDown creates, so only the
  // updater's own bounds can end this check.
  host.routes(Json{{k_path, {{"body", ""}, {"hold", "never"}}}});
  EXPECT_EQ(update("check")["state"], "checking");
  ASSERT_TRUE(test::wait_idle(t, 120)) << "the check did not end";
  EXPECT_EQ(status().state, "offline");
  EXPECT_EQ(status().error, "");
  // The second check shows that the first one released its "checking" state. The two requests
  // counted below also show that neither check was retried.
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
  // One byte every 0.25 seconds makes 61 bytes take over 15 seconds, so the 3 second bound must
  // strike first.
  ASSERT_GT(body.size(), 60u);  // about four bytes a second: far longer than the bound
  host.file("release", body);
  host.routes(Json{{k_path, {{"body_file", "release"}, {"piece", 1}, {"pause", 0.25}}}});
  // Called directly, the check is over when this returns, so the status is read without wait_idle.
  EXPECT_FALSE(check_update(t.app));
  EXPECT_EQ(status().state, "offline");
}

TEST_F(Bounds, APackageThatTricklesEndsInError) {
  host.file("pkg", std::string(4096, 'x'));
  // 16 bytes every 0.25 seconds is 64 bytes a second, so all 4096 bytes would take about 64
  // seconds.
  host.routes(Json{{"/pkg", {{"body_file", "pkg"}, {"piece", 16}, {"pause", 0.25}}}});
  install_update(t.app, offer("/pkg"));
  const UpdStatus s = status();
  EXPECT_EQ(s.state, "error");
  EXPECT_NE(s.error, "");
  // Fewer bytes than the whole show that the download itself was cut off, and not that a complete
  // package failed its signature.
  EXPECT_LT(s.done, 4096u);
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(fs::is_empty(tmp.path)) << "the partial package was left behind";
}

TEST_F(Bounds, RedirectsLeaveHttpsForNothing) {
  // This listener never answers; a redirect followed to it would leave a connection for reached()
  // to find.
  Untouched plain;
  host.routes(Json{{k_path, {{"status", 302}, {"body", ""}, {"headers", {{"Location", plain.url(k_path)}}}}},
                   {"/pkg", {{"status", 302}, {"body", ""}, {"headers", {{"Location", plain.url("/pkg")}}}}}});
  EXPECT_FALSE(check_update(t.app));
  EXPECT_EQ(status().state, "offline");
  // A redirect that cannot be followed fails with the HTTP client's own text; only an answer that
  // is the last one is a status.
  const std::string status_text = "`Download request failed with status: ";
  struct Case {
    const char* what;
    Json route;
    bool status;  // the failure is the answer's status
  };
  // The loop case sends /pkg back to itself. The 300 has no Location, so it is the last answer and
  // its status becomes the error text.
  const Case cases[] = {
      {"to plain http", {{"status", 302}, {"body", ""}, {"headers", {{"Location", plain.url("/pkg")}}}}, false},
      {"in a loop", {{"status", 302}, {"body", ""}, {"headers", {{"Location", host.url("/pkg")}}}}, false},
      {"without an address", {{"status", 300}, {"body", ""}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.routes(Json{{"/pkg", c.route}});
    install_update(t.app, offer("/pkg"));
    EXPECT_EQ(status().state, "error");
    // The HTTP client's wording is not pinned down: its error only has to be non-empty and differ
    // from the status text.
    if (c.status) EXPECT_EQ(status().error, status_text + "300 Multiple Choices`");
    else EXPECT_TRUE(!status().error.empty() && !status().error.starts_with(status_text)) << status().error;
    EXPECT_TRUE(fs::is_empty(tmp.path));
  }
  EXPECT_TRUE(started.empty());
  // Asked once after the loop, this covers the redirected check as well as the packages.
  EXPECT_FALSE(plain.reached());
  // A redirect that stays on https is followed.
  const std::string package = "\x7F" "ELF and the rest";
  host.file("pkg", package);
  host.routes(Json{{"/moved", {{"status", 301}, {"body", ""}, {"headers", {{"Location", host.url("/pkg")}}}}},
                   {"/pkg", {{"body_file", "pkg"}}}});
  OfferedUpdate moved = offer("/moved");
  // Signed over the bytes that /pkg serves, since the redirect changes only where the package
  // comes from.
  moved.signature = test::signing_key(0).sign(package);
  install_update(t.app, moved);
  EXPECT_EQ(status().error, "");
  // Has to be an ASSERT, because the next line reads started[0].
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(test::read_text(started[0]), package);
}

// Insecure transport is off: a package address that is not https is never asked for.
TEST_F(Bounds, OnlyHttpsPackagesAreFetched) {
  Untouched plain;
  const std::string https = offer("/pkg").url;
  for (const std::string& url : {plain.url("/pkg"), "127.0.0.1:" + std::to_string(plain.port) + "/pkg",
                                  "ftp://127.0.0.1:" + std::to_string(plain.port) + "/pkg",
                                  " " + https, "httpss://" + https.substr(8), "https:" + https.substr(8),
                                  "https:/" + https.substr(8)}) {
    SCOPED_TRACE(url);
    OfferedUpdate offered = offer("/pkg");
    offered.url = url;
    install_update(t.app, offered);
    EXPECT_EQ(status().state, "error");
    EXPECT_EQ(status().error, "the update package address is not https");
    EXPECT_TRUE(fs::is_empty(tmp.path));
  }
  EXPECT_FALSE(plain.reached());
  // The https host saw nothing either, so the address is refused before a request is made, and no
  // near miss is repaired into a valid one.
  EXPECT_TRUE(host.requests().empty());
  EXPECT_TRUE(started.empty());
  // The scheme's case does not matter.
  const std::string package = "\x7F" "ELF from HTTPS";
  host.file("pkg", package);
  host.routes(Json{{"/pkg", {{"body_file", "pkg"}}}});
  OfferedUpdate upper = offer("/pkg");
  upper.url = "HTTPS://" + https.substr(8);
  upper.signature = test::signing_key(0).sign(package);
  install_update(t.app, upper);
  EXPECT_EQ(status().error, "");
  EXPECT_EQ(started.size(), 1u);
}

// A package past the bound ends in "error" with nothing of it kept, however it comes.
TEST_F(Bounds, APackagePastTheBoundEndsInError) {
  // 64 * 1024 is the 65536 named in the error text below, so the two must change together.
  const std::uint64_t bound = 64 * 1024;
  state<UpdService>(t.app.records).package_max_bytes = bound;
  const std::string too_large = "the update package is larger than 65536 bytes";
  struct Case {
    const char* what;
    std::size_t size;
    Json route;
    std::string error;  // empty: it installs
  };
  // The first two packages are 4 MiB, one with its size announced and one without, where the
  // excess shows only as bytes arrive. The last two set the edge: 65537 bytes fail, 65536 install,
  // so the bound itself is allowed.
  const Case cases[] = {
      {"announced past the bound", 4 << 20, {{"piece", 16384}}, too_large},
      {"no size announced", 4 << 20, {{"piece", 16384}, {"content_length", nullptr}}, too_large},
      {"one byte past the bound", bound + 1, {{"content_length", nullptr}}, too_large},
      {"exactly the bound", bound, {{"piece", 16384}, {"content_length", nullptr}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The four bytes of this prefix count towards the size, as resize fills up to c.size in total.
    std::string package = "\x7F" "ELF";
    package.resize(c.size, 'p');
    host.file("pkg", package);
    Json route = c.route;
    route["body_file"] = "pkg";
    host.routes(Json{{"/pkg", route}});
    OfferedUpdate offered = offer("/pkg");
    // The signature is right in every row, so the size is the only reason left for a failure.
    offered.signature = test::signing_key(0).sign(package);
    // The fixture lives through the whole loop, so a start recorded by an earlier row would spoil
    // the count.
    started.clear();
    install_update(t.app, offered);
    const UpdStatus s = status();
    EXPECT_EQ(s.error, c.error);
    EXPECT_LE(s.done, bound);
    if (c.error.empty()) {
      EXPECT_EQ(s.state, "installing");
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(test::read_text(started[0]), package);
      // A started installer keeps its folder, which must go before the emptiness check below and
      // before the next row.
      fs::remove_all(started[0].parent_path());
    } else {
      EXPECT_EQ(s.state, "error");
      EXPECT_TRUE(started.empty());
    }
    EXPECT_TRUE(fs::is_empty(tmp.path)) << "the package was left behind";
  }
}

// The installer is written where programs may run; the package itself never stays.
TEST_F(Bounds, TheInstallerGoesWhereProgramsMayRun) {
  std::string error;
  // With programs allowed to run in the temporary folder, that folder itself is the answer and no
  // fallback is tried.
  EXPECT_EQ(installer_parent("quarn.test", tmp.path, error), tmp.path);
  const std::string package = "\x7F" "ELF installer";
  host.file("pkg", package);
  host.routes(Json{{"/pkg", {{"body_file", "pkg"}}}});
  OfferedUpdate offered = offer("/pkg");
  offered.signature = test::signing_key(0).sign(package);
  install_update(t.app, offered);
  ASSERT_EQ(started.size(), 1u);
  // The installer lies in a folder of its own directly below the temporary folder: tmp, then that
  // folder, then the file.
  EXPECT_EQ(started[0].parent_path().parent_path(), tmp.path);
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(tmp.path)) left.push_back(e.path());
  // Only the installer's folder may remain, so a leftover package file would make the lists
  // differ.
  EXPECT_EQ(left, std::vector<fs::path>{started[0].parent_path()});
}

// The folder installer_parent picks in a child process whose temporary folder `tmp` is a mount
// that may not run programs (a mount namespace of the child's own), with the given environment;
// "failed: <text>" when it picks none.
std::string parent_beside_a_noexec_tmp(const fs::path& tmp, const std::vector<std::pair<const char*, std::string>>& env) {
  int out[2];
  if (::pipe(out) != 0) return "no pipe";
  // Mounts and environment changes stay in the child. It leaves through _exit, so the exit
  // handlers and stream buffers copied from the test program are not run or flushed a second time.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // Mounts are made private before the tmpfs is added; under shared propagation the new mount
    // would also appear in the parent's namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", tmp.c_str(), "tmpfs", MS_NOEXEC, "mode=1777") != 0)
      ::_exit(3);
    // Cleared first, so that only the row's own variables decide and not those the test program
    // was started with.
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"}) ::unsetenv(name);
    for (const auto& [name, value] : env) ::setenv(name, value.c_str(), 1);
    std::string error;
    const auto parent = installer_parent("quarn.test", tmp, error);
    const std::string said = parent ? parent->string() : "failed: " + error;
    ::_exit(::write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 4);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  // read returns 0 only once every write end is closed, so the parent closes its own copy first;
  // otherwise this loop would wait forever after the child had ended.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Failures come back as text, so the caller's comparison with a path fails and shows the reason.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child failed";
  return said;
}

// Where the temporary folder may not run programs: the runtime folder, else a private folder that
// the program makes in its cache folder, whatever that one's mode; nothing that someone else could
// swap.
TEST_F(Bounds, FallbackFoldersBesideATemporaryFolderThatRunsNothing) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root for a mount of its own";
  const fs::path run = tmp.path / "run", cache = tmp.path / "cache", home = tmp.path / "home",
                 noexec = tmp.path / "tmp";
  // expected is the folder the child must name. Where it equals noexec, the private folder was
  // unsuitable and installer_parent gives the temporary folder back.
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::string>> env;
    std::function<void()> prepare;
    fs::path expected;
  };
  const auto open_cache = [&] {
    // What the web view leaves: the program's cache folder, readable by everyone.
    fs::create_directories(cache / "quarn.test");
    fs::permissions(cache / "quarn.test", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
  };
  const Case cases[] = {
      {"the runtime folder", {{"XDG_RUNTIME_DIR", run.string()}, {"XDG_CACHE_HOME", cache.string()}}, open_cache,
       run / "quarn.test"},
      {"no runtime folder: inside the open cache folder", {{"XDG_CACHE_HOME", cache.string()}}, open_cache,
       cache / "quarn.test" / "update"},
      {"a runtime setting that is not a path", {{"XDG_RUNTIME_DIR", "run"}, {"XDG_CACHE_HOME", cache.string()}},
       [] {}, cache / "quarn.test" / "update"},
      {"the cache folder in the home folder", {{"HOME", home.string()}}, [] {},
       home / ".cache" / "quarn.test" / "update"},
      {"a link at the private folder's name", {{"XDG_CACHE_HOME", cache.string()}},
       [&] {
         open_cache();
         fs::create_directories(tmp.path / "elsewhere");
         // The link's target is itself a private folder of mode 0700, so only the link can be what
         // rules it out.
         fs::permissions(tmp.path / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(tmp.path / "elsewhere", cache / "quarn.test" / "update");
       },
       noexec},
      {"a private folder open to others", {{"XDG_CACHE_HOME", cache.string()}},
       [&] {
         fs::create_directories(cache / "quarn.test" / "update");
         // The folder exists with mode 0777, and the expected fallback shows that it is not
         // tightened and then used.
         fs::permissions(cache / "quarn.test" / "update", fs::perms::all);
       },
       noexec},
      {"a cache folder of another user", {{"XDG_CACHE_HOME", cache.string()}},
       [&] {
         open_cache();
         // Here the folder above the private one has another owner. A failed ASSERT leaves only
         // this lambda, and the row still runs on.
         ASSERT_EQ(::chown((cache / "quarn.test").c_str(), 65534, 65534), 0);
       },
       noexec},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every row starts from nothing, so a folder or link made by an earlier one cannot decide the
    // result. Paths that do not exist are no error for remove_all.
    for (const fs::path& p : {run, cache, home, noexec, tmp.path / "elsewhere"}) fs::remove_all(p);
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    fs::create_directories(noexec);
    c.prepare();
    // The tmpfs disappears with the child's namespace, but folders the child made outside it are
    // on the shared file system and can be examined below.
    EXPECT_EQ(parent_beside_a_noexec_tmp(noexec, c.env), c.expected.string());
    if (c.expected != noexec) {
      struct stat st {};
      // lstat does not follow links, so a link to a directory would fail the S_ISDIR test.
      ASSERT_EQ(::lstat(c.expected.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // Only the owner may have access, even inside the cache folder that open_cache leaves
      // readable by everyone.
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
}

}  // namespace
}  // namespace quarn
