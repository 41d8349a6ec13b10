// The download with its status and window titles, the signature check and the installer's start,
// against a loopback update host; the installer start is recorded instead of run.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <set>
#include <thread>

#include "ai/records.hpp"
#include "shell/app.hpp"
#include "shell/fd.hpp"
#include "shell/process.hpp"
#include "shell/request.hpp"
#include "shell/single_instance.hpp"
#include "update/fixture.hpp"
#include "update/install.hpp"
#include "update/records.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// Runs whole updates through install_update against a host on loopback and checks what can be
// observed from outside: window titles, the recorded status, what stays in the temporary folder
// and what was started. The Install fixture points the app at that host, a folder of its own and a
// recorded window, and replaces the installer's start and the end of the process with hooks.
// serve() publishes and signs a package and returns its offer, install_update takes the offer, and
// the start hook notes what it was given. Some tests call DownloadProgress, write_installer or
// remove_earlier_installers directly.
const std::string k_dot = " \xC2\xB7 ";
const std::string k_dots = "\xE2\x80\xA6";

// The bytes after the magic follow their index, and the i / 251 term shifts the pattern as it goes
// on, so a piece lost or put in the wrong place shows when contents are compared. A size below 4
// still gives the 4 magic bytes.
std::string elf(std::size_t size) {
  // The literal is split because E is a hex digit: in one piece the escape would read on into
  // "ELF".
  std::string s = "\x7F" "ELF";
  for (std::size_t i = s.size(); i < size; ++i) s.push_back(static_cast<char>(i * 7 + i / 251));
  return s;
}

// Builds the zip in memory. The whole archive has to fit in the 1 MiB buffer; the largest one here
// holds about 200 KB of content.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<char> buf(1 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& [name, content] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    // A trailing slash makes a folder entry, as with "bin/", so a test can put entries into the
    // zip that have no content to look at.
    archive_entry_set_filetype(e, name.ends_with("/") ? AE_IFDIR : AE_IFREG);
    // No entry carries an execute bit, so an installer taken from a zip can only be executable
    // because the update made it so.
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  // Closing writes the zip's directory at the end of the archive; `used` has the full length only
  // after that.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// What the start hook saw at the moment of the call. The file is read right then, because the test
// itself looks only after install_update has returned, when folders may have been removed.
struct Started {
  fs::path path;
  std::vector<std::string> args;
  std::string content;
  bool executable = false;
  bool after_exit_steps = false;  // the inference server was stopped for good before the start
  bool later_start_reached = false;  // a later start of the program reached this one meanwhile
};

// Whether a later start of the program reaches the running instance at `socket`.
bool reachable(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and the copy stops one byte short of the field, so the path stays
  // terminated.
  socket.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // For a Unix stream socket connect succeeds as soon as somebody listens, before any accept, so
  // this asks whether the socket is being served and not whether an answer comes. Without a
  // descriptor the result is false.
  const bool reached = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return reached;
}

struct Install : ::testing::Test {
  // The app is set up with the public half of `key`; `other` signs packages that the app has to
  // refuse.
  const test::SigningKey* key = &test::signing_key(0);
  const test::SigningKey* other = &test::signing_key(1);

  test::TestApp t;
  test::UpdateHost& host = test::update_host();
  test::TempDir tmp;
  std::shared_ptr<test::RecordedWindow> window = std::make_shared<test::RecordedWindow>();
  std::vector<Started> started;
  // What the start hook returns: nothing for an installer that started, a text for one that did
  // not.
  std::optional<std::string> start_error;
  bool ended = false;
  bool last_ran = false;
  fs::path instance_socket_path;  // where this process serves later starts, when it does

  void SetUp() override {
    test::use_host(t, host, key->public_key_base64());
    test::install_window(t, window);
    UpdService& service = state<UpdService>(t.app.records);
    // The update works in a folder that holds nothing else, so whatever a test finds there was
    // left by the update.
    service.temp_folder = tmp.path;
    service.start = [this](const fs::path& p, const std::vector<std::string>& args) -> std::optional<std::string> {
      // gate.closing is read here, inside the call, since a failed start takes it back afterwards.
      // The socket is probed only when a test has set its path; otherwise the last field is false.
      // The `false` before it is filled in by the stat below.
      Started s{p, args, test::read_text(p), false, state<Ai>(t.app.records).gate.closing,
                !instance_socket_path.empty() && reachable(instance_socket_path)};
      struct stat st {};
      s.executable = ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
      started.push_back(std::move(s));
      return start_error;
    };
    // The inference server is stopped for good before the process ends, and the exit steps' last
    // one has run.
    ExitSteps& steps = state<ExitSteps>(t.app.records);
    // The capture copies the step that was installed before the assignment replaces it, so the
    // wrapper calls the former step and not itself.
    steps.last = [this, last = steps.last](App& app) {
      last_ran = true;
      last(app);
    };
    // Stands in for the end of the process. `ended` becomes true only if the inference server's
    // gate was closing and the last exit step had run by then, so one flag checks the order of all
    // three.
    service.end_process = [this] { ended = state<Ai>(t.app.records).gate.closing && last_ran; };
  }

  // Puts the package on the host under "/pkg" and returns an offer of version 1.6.0 for it.
  // `route` adds settings for how the host sends it, such as the piece size. An empty `signature`
  // means a good one made with `key`; tests of bad signatures pass their own.
  OfferedUpdate serve(const std::string& package, Json route = Json::object(), std::string signature = "") {
    host.file("pkg", package);
    route["body_file"] = "pkg";
    host.routes(Json{{"/pkg", route}});
    if (signature.empty()) signature = key->sign(package);
    return {"1.6.0", "notes", host.url("/pkg"), signature};
  }
  // Returns a copy made under the lock, so a test compares one consistent state.
  UpdStatus status() {
    Upd& upd = state<Upd>(t.app.records);
    std::lock_guard lk(upd.lock);
    return upd.status;
  }
  std::string percent(int n) { return "Quarn Velm" + k_dot + "Updating" + k_dots + " " + std::to_string(n) + " %"; }
  std::string mebibytes(int n) { return "Quarn Velm" + k_dot + "Updating" + k_dots + " " + std::to_string(n) + " MB"; }
  std::string installing() { return "Quarn Velm" + k_dot + "Installing the update" + k_dots; }
};

TEST_F(Install, KnownSizeShowsEveryPercentOnceThenStartsTheInstaller) {
  // One piece of 16384 bytes is about 0.55 % of 3000000, less than a percent, so no percent is
  // jumped over and all 101 titles from 0 to 100 can be expected. Several percents cover two
  // pieces and still appear once.
  const std::string package = elf(3000000);
  install_update(t.app, serve(package, {{"piece", 16384}}));
  std::vector<std::string> expected;
  for (int i = 0; i <= 100; ++i) expected.push_back(percent(i));
  expected.push_back(installing());
  EXPECT_EQ(window->seen(), expected);
  UpdStatus s = status();
  EXPECT_EQ(s.state, "installing");
  EXPECT_EQ(s.done, 3000000u);
  EXPECT_EQ(s.total, 3000000u);
  EXPECT_EQ(s.error, "");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].after_exit_steps);
  EXPECT_TRUE(ended);
  EXPECT_EQ(started[0].args, (std::vector<std::string>{"/P", "/UPDATE"}));
  EXPECT_TRUE(started[0].content == package);
  EXPECT_TRUE(started[0].executable);
  // The installer lies in a folder of its own inside the temporary folder, not directly in it.
  EXPECT_EQ(started[0].path.parent_path().parent_path(), tmp.path);
  auto requests = host.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["accept"], "application/octet-stream");
}

// Without a content-length the total stays 0 and the title counts whole MiB, rounded down: 3000000
// / 1048576 is 2.86, so the last number is 2. The signature names "v1.6.0" while the offer says
// "1.6.0"; the leading v makes no difference.
TEST_F(Install, UnknownSizeShowsWholeMebibytes) {
  const std::string package = elf(3000000);
  // Signed for the announced version, as a release is: that one installs.
  install_update(t.app, serve(package, {{"piece", 16384}, {"content_length", nullptr}},
                              key->sign(package, "timestamp:1\tversion:v1.6.0")));
  EXPECT_EQ(window->seen(), (std::vector<std::string>{mebibytes(0), mebibytes(1), mebibytes(2), installing()}));
  EXPECT_EQ(status().total, 0u);
  EXPECT_EQ(status().done, 3000000u);
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(Install, PiecesAgainstEachAnnouncedSize) {
  // Sizes the transfer itself cannot carry ("0", a letter) reach the piece action as the header said.
  struct Case {
    const char* content_length;
    std::uint64_t pieces;
    std::vector<std::string> titles;
    std::uint64_t total;
  };
  // "0" and "3000000a" both count as unknown; the digits before the letter are not used. 184
  // pieces are 3014656 bytes, 2.87 MiB, hence the titles 0, 1 and 2. With 16384 announced, the
  // first piece is already 100 % and the next two add no title. A leading plus is accepted: of
  // 49152 bytes, the three pieces reach 33.3, 66.7 and 100 %, rounded down.
  const Case cases[] = {
      {"0", 184, {mebibytes(0), mebibytes(1), mebibytes(2)}, 0},
      {"3000000a", 184, {mebibytes(0), mebibytes(1), mebibytes(2)}, 0},
      {"16384", 3, {percent(100)}, 16384},  // more bytes than announced stay at 100
      {"+49152", 3, {percent(33), percent(66), percent(100)}, 49152},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_length);
    {
      std::lock_guard lk(window->m);
      window->titles.clear();
    }
    HttpHead head;
    head.headers.emplace_back("content-length", c.content_length);
    // Each case gets a new progress object, so its count starts at 0 although the app and its
    // status record are shared by all the cases.
    DownloadProgress progress{&t.app, main_window(t.app), "Quarn Velm"};
    for (std::uint64_t i = 0; i < c.pieces; ++i) progress.piece(package_size(head), 16384);
    EXPECT_EQ(window->seen(), c.titles);
    EXPECT_EQ(status().total, c.total);
    EXPECT_EQ(status().done, c.pieces * 16384);
  }
}

TEST_F(Install, FailuresRestoreTheTitleAndRecordTheirText) {
  const std::string package = elf(70000);
  struct Case {
    const char* what;
    // Called right before the case's own install, because the cases share one host and one "/pkg"
    // route; offers made up front would all meet the last package served.
    std::function<OfferedUpdate()> offer;  // serves the package it offers
    std::string error;
    bool downloaded;  // titles were shown before the failure
  };
  // The cases follow the update's steps: the response status, then the signature and the version
  // it was made for, then the kind of package and the search in the zip. Only the status cases
  // fail before any byte of the package counts, so they alone have `downloaded` false.
  const Case cases[] = {
      {"not found",
       [&] {
         auto u = serve(package);
         u.url = host.url("/missing");
         return u;
       },
       "`Download request failed with status: 404 Not Found`", false},
      {"server error", [&] { return serve(package, {{"status", 503}}); },
       "`Download request failed with status: 503 Service Unavailable`", false},
      {"unknown status", [&] { return serve(package, {{"status", 599}}); },
       "`Download request failed with status: 599 <unknown status code>`", false},
      {"another key", [&] { return serve(package, {}, other->sign(package)); },
       "The signature was created with a different key than the one provided", true},
      {"tampered package", [&] { return serve(package, {}, key->sign(package + "x")); },
       "The signature verification failed", true},
      {"signed for another version",
       [&] { return serve(package, {}, key->sign(package, "timestamp:1\tversion:1.6.1")); },
       "The update was signed for version 1.6.1 but the update endpoint announced version 1.6.0. The "
       "endpoint response may have been tampered with to force installing a different release.",
       true},
      {"signed for an older version",
       [&] { return serve(package, {}, key->sign(package, "timestamp:1\tversion:1.5.9")); },
       "The update was signed for version 1.5.9 but the update endpoint announced version 1.6.0. The "
       "endpoint response may have been tampered with to force installing a different release.",
       true},
      {"signature not Base64", [&] { return serve(package, {}, "="); }, "Invalid padding", true},
      {"unknown package kind", [&] { return serve("#!/bin/sh\necho hi\n"); }, "invalid updater binary format", true},
      {"zip without installer",
       [&] { return serve(make_zip({{"bin/", ""}, {"readme.txt", "read me"}, {"setup.exe", "MZ.."}})); },
       "binary for the current target not found in the archive", true},
      {"empty zip", [&] { return serve(make_zip({})); }, "binary for the current target not found in the archive",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OfferedUpdate update = c.offer();
    {
      std::lock_guard lk(window->m);
      window->titles.clear();
      window->title = "Quarn Velm";
    }
    install_update(t.app, update);
    UpdStatus s = status();
    EXPECT_EQ(s.state, "error");
    EXPECT_EQ(s.error, c.error);
    // Holds for every step that can fail: neither the package nor an installer folder outlives the
    // error.
    EXPECT_TRUE(fs::is_empty(tmp.path)) << "the package or an installer folder stayed";
    auto titles = window->seen();
    ASSERT_FALSE(titles.empty());
    EXPECT_EQ(titles.back(), "Quarn Velm");
    if (c.downloaded) {
      ASSERT_GE(titles.size(), 2u);
      // The "Installing" title comes as soon as the download is complete, before the signature is
      // checked, so even a refused package shows it just before the plain title returns.
      EXPECT_EQ(titles[titles.size() - 2], installing());
      EXPECT_GT(s.done, 0u);
    } else {
      // The one title is the plain one being put back; no progress was shown.
      EXPECT_EQ(titles.size(), 1u);
      EXPECT_EQ(s.done, 0u);
      EXPECT_EQ(s.total, 0u);
    }
  }
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(ended);
}

TEST_F(Install, UnreachableHostRecordsTheClientsText) {
  // Nothing is expected to listen on port 1, so the connection itself fails. The wording of that
  // error belongs to the HTTP client, so the test asks only that there is one.
  install_update(t.app, {"1.6.0", "", "https://127.0.0.1:1/pkg", "c2ln"});
  EXPECT_EQ(status().state, "error");
  EXPECT_NE(status().error, "");
  EXPECT_EQ(window->seen(), std::vector<std::string>{"Quarn Velm"});
}

// The exit steps ran before the start; when it fails they are called off, and neither the package
// nor the installer stays behind.
TEST_F(Install, FailedStartIsAnErrorAndTheProcessGoesOn) {
  start_error = "Permission denied (os error 13)";
  install_update(t.app, serve(elf(1000)));
  EXPECT_EQ(status().state, "error");
  EXPECT_EQ(status().error, "Permission denied (os error 13)");
  EXPECT_EQ(window->seen().back(), "Quarn Velm");
  EXPECT_FALSE(ended);
  // The exit steps fall in two parts: the gate closes before the installer's start, the last step
  // runs only after a start that worked. A failed start can therefore be undone by opening the
  // gate again, which is checked below.
  EXPECT_FALSE(last_ran);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(started[0].after_exit_steps);
  EXPECT_FALSE(state<Ai>(t.app.records).gate.closing) << "chats cannot start the engine again";
  EXPECT_TRUE(fs::is_empty(tmp.path)) << "the installer's folder stayed";
}

// Where the file system has no unnamed files the package is a named file whose name goes at once:
// nothing of it has a name in the folder while it downloads, nor once the update has started its
// installer or failed.
TEST_F(Install, WithoutUnnamedFilesThePackageLeavesNoName) {
  // Makes the update take the path for file systems without unnamed files, whatever the test
  // machine's own file system can do.
  state<UpdService>(t.app.records).unnamed_package_file = false;
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path)) out.push_back(e.path().filename());
    return out;
  };
  // The window's titles come with the pieces of the download: each looks into the folder first.
  std::set<std::string> seen_meanwhile;
  WindowService& windows = state<WindowService>(t.app.records);
  // Wraps the fixture's window lookup so that each handle it gives out lists the folder before it
  // passes a title on. The former function and setter are captured by copy, so the wrappers do not
  // call themselves.
  windows.find_main = [&, find = windows.find_main]() -> std::optional<WindowHandle> {
    std::optional<WindowHandle> h = find();
    if (h)
      h->set_title = [&, set = h->set_title](std::string title) {
        for (std::string& name : names()) seen_meanwhile.insert(std::move(name));
        set(std::move(title));
      };
    return h;
  };
  const std::string package = elf(100000);
  const Json pieces = {{"piece", 16384}};
  struct Case {
    const char* what;
    std::function<OfferedUpdate()> offer;
    std::optional<std::string> start_error;
    bool installs;
  };
  const Case cases[] = {
      {"the installer starts", [&] { return serve(package, pieces); }, std::nullopt, true},
      {"the installer does not start", [&] { return serve(package, pieces); }, "Permission denied (os error 13)",
       false},
      {"another key", [&] { return serve(package, pieces, other->sign(package)); }, std::nullopt, false},
      {"not found",
       [&] {
         auto u = serve(package);
         u.url = host.url("/missing");
         return u;
       },
       std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A case that installs leaves its installer's folder behind, which the next case would
    // otherwise count as its own.
    fs::remove_all(tmp.path);
    fs::create_directory(tmp.path);
    seen_meanwhile.clear();
    {
      std::lock_guard lk(window->m);
      window->titles.clear();
    }
    started.clear();
    // Sets the fixture's member, which the start hook reads when it is called.
    start_error = c.start_error;
    install_update(t.app, c.offer());
    EXPECT_EQ(status().state, c.installs ? "installing" : "error");
    // Without any title the folder would never have been looked into, and the empty set below
    // would prove nothing.
    EXPECT_FALSE(window->seen().empty());
    // This covers the "Installing" title and the plain one after a failure too: at the first the
    // installer has no folder yet, at the second its folder is already gone.
    EXPECT_EQ(seen_meanwhile, std::set<std::string>{});
    if (!c.installs) {
      EXPECT_EQ(names(), std::vector<std::string>{});
      continue;
    }
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(started[0].content == package);
    // The installer's folder is the one name left; the package has none beside it.
    EXPECT_EQ(names(), std::vector<std::string>{started[0].path.parent_path().filename()});
  }
}

// Later starts of the program: none reaches this process while its installer starts. When the
// installer does not start they are answered again; when it does, no socket stays behind.
TEST_F(Install, LaterStartsFindNobodyOnceTheInstallerStarts) {
  test::TempDir runtime;
  fs::permissions(runtime.path, fs::perms::owner_all);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied at once, since setenv may invalidate the pointer that getenv returned.
  const std::string before = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
  // The failing start has to come first: `ended` is not reset between the rounds, so after a
  // successful one it would stay true. Each round has its own identifier and with it its own
  // socket and folder.
  for (const bool starts : {false, true}) {
    SCOPED_TRACE(starts ? "the installer starts" : "the installer does not start");
    const std::string identifier = starts ? "com.example.installs" : "com.example.fails";
    ASSERT_EQ(claim_instance(identifier, {{"quarn"}, "/"}, nullptr), Claim::first);
    // From here on the start hook probes this socket while the installer is being started.
    instance_socket_path = instance_socket(identifier);
    // Makes sure the socket was served before the update; otherwise finding nobody during the
    // start would say nothing.
    ASSERT_TRUE(reachable(instance_socket_path));
    started.clear();
    start_error = starts ? std::nullopt : std::optional<std::string>("Permission denied (os error 13)");
    install_update(t.app, serve(elf(1000)));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_FALSE(started[0].later_start_reached);
    EXPECT_EQ(ended, starts);
    if (!starts) {
      EXPECT_TRUE(reachable(instance_socket_path));
      // After a failed start this process serves again, so the test ends that itself before it
      // looks for leftovers. After a successful start the update has already done so.
      finish_serving();
    }
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(instance_folder(identifier)))
      if (e.path().filename() != "lock") left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{}) << "only the lock stays";
  }
  if (saved) setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(Install, TakesTheFirstExecutableOfAZip) {
  // Both are full executables, so the order of the entries decides. The two entries before them
  // hold 3 bytes and 1 byte of the magic, and neither may be taken for an executable or be read
  // past its end.
  const std::string first = elf(200000), second = elf(10);
  install_update(t.app, serve(make_zip({{"docs/readme.txt", "\x7F" "EL"}, {"tiny", "\x7F"},
                                        {"app/quarn-setup", first}, {"other-setup", second}})));
  ASSERT_EQ(started.size(), 1u);
  // The folder "app/" inside the zip is dropped; only the file name is kept.
  EXPECT_EQ(started[0].path.filename(), "quarn-setup");
  EXPECT_TRUE(started[0].content == first);
  EXPECT_TRUE(started[0].executable);
  EXPECT_TRUE(ended);
}

// Writes past a limit on file sizes fail as a full disk does, and take their folder along. A bare
// executable in an unnamed file becomes the installer by a link, needing no room of its own.
struct FileSizeLimit {
  rlimit before{};
  void (*handler)(int) = SIG_DFL;
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before);
    // By default the signal for a file grown too large ends the process. With it ignored, the
    // write returns EFBIG instead. This comes before the limit is lowered, and the destructor
    // undoes the two in the reverse order.
    handler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit goes down. The hard limit keeps its value, since without privileges a
    // lowered one could not be raised again.
    const rlimit lower{bytes, before.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
  }
};

TEST_F(Install, InstallerWritesThatCannotFinishLeaveNothing) {
  const std::string big = elf(200000);
  // Where the package bytes lie besides memory: nowhere else, in a file that never had a name, or
  // in one whose name was removed.
  enum class Source { memory, unnamed_file, file_whose_name_went };
  struct Case {
    const char* what;
    std::string package;
    Source source;
    bool limited;  // files may not grow past 64 KiB
    std::string error;
    bool linked;
  };
  const std::string too_large = io_error_text(EFBIG);
  // The executable has 200000 bytes and the limit is 65536, so each limited case that has to write
  // it out fails with EFBIG. The linked one passes under the same limit because no byte is written
  // again.
  const Case cases[] = {
      {"a bare executable, copied", big, Source::memory, true, too_large, false},
      {"an executable in a zip", make_zip({{"setup", big}}), Source::memory, true, too_large, false},
      {"a bare executable in an unnamed file, linked", big, Source::unnamed_file, true, "", true},
      {"a file whose name went cannot be linked: copied", big, Source::file_whose_name_went, true, too_large, false},
      {"the same with room", big, Source::file_whose_name_went, false, "", false},
  };
  const fs::path parent = tmp.path / "parent";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(parent);
    fs::create_directories(parent);
    UniqueFd file;
    if (c.source == Source::unnamed_file) {
      // A file opened with O_TMPFILE and without O_EXCL may be given a name later by a link. A
      // file that lost its last name may not, which is why the next branch expects a copy.
      file.reset(::open(parent.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    } else if (c.source == Source::file_whose_name_went) {
      // mkostemp writes the chosen name into the string, so it has to be a modifiable copy. The
      // name goes right away and the open descriptor keeps the content.
      std::string name = (parent / "package-XXXXXX").string();
      file.reset(::mkostemp(name.data(), O_CLOEXEC));
      ::unlink(name.c_str());
    }
    if (c.source != Source::memory) {
      ASSERT_TRUE(file);
      ASSERT_EQ(write_all_at(file.fd, c.package.data(), c.package.size(), 0), std::nullopt);
    }
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.package.data()), c.package.size());
    InstallerFile out;
    {
      // The limit covers the one call only. The package was written before it, and nothing the
      // test does afterwards runs into it.
      std::optional<FileSizeLimit> limit;
      if (c.limited) limit.emplace(64 * 1024);
      out = write_installer(bytes, parent, file.fd);
    }
    EXPECT_EQ(out.error, c.error);
    if (!c.error.empty()) {
      EXPECT_TRUE(fs::is_empty(parent)) << "the installer's folder stayed";
      continue;
    }
    ASSERT_EQ(out.path.parent_path().parent_path(), parent);
    EXPECT_TRUE(test::read_text(out.path) == c.package);
    struct stat installer {}, package {};
    ASSERT_EQ(::stat(out.path.c_str(), &installer), 0);
    // `file` is open here: both cases that hold the package in memory alone end in an error and
    // have left the loop body above.
    ASSERT_EQ(::fstat(file.fd, &package), 0);
    EXPECT_TRUE(installer.st_mode & S_IXUSR);
    // The same inode number shows a link to the package file; a copy has one of its own. Both
    // files lie on one file system, so the numbers can be compared.
    EXPECT_EQ(installer.st_ino == package.st_ino, c.linked);
  }
}

// Every update removes the installer folders that earlier ones left, except one whose installer
// still runs; what stays after two updates in a row is the last one's.
TEST_F(Install, EarlierInstallersGoUnlessTheyRun) {
  // A real program is needed, since the test later runs it from the installer's folder. The check
  // after it makes sure that it is an ELF file, which the update accepts as a package.
  const std::string program = test::read_text("/bin/sleep");
  ASSERT_EQ(program.substr(0, 4), "\x7F" "ELF");
  const auto folders = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp.path)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  };
  install_update(t.app, serve(program));
  install_update(t.app, serve(program));
  ASSERT_EQ(started.size(), 2u);
  // `started` is not cleared in this test, so the second update's entry is at index 1. Its folder
  // stays, the first one's is gone.
  EXPECT_EQ(folders(), std::vector<fs::path>{started[1].path.parent_path()});

  ChildProcess runs;
  // Runs the second update's installer itself, for up to 60 seconds, so that its folder is in use
  // during the third update.
  ASSERT_EQ(start_bound(started[1].path, {"60"}, tmp.path, runs), std::nullopt);
  install_update(t.app, serve(program));
  ASSERT_EQ(started.size(), 3u);
  std::vector<fs::path> both{started[1].path.parent_path(), started[2].path.parent_path()};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(folders(), both);

  ::kill(static_cast<pid_t>(runs.pid), SIGKILL);
  // The kill takes effect a little later; this waits up to 5 seconds, 500 times 10 ms, until the
  // child no longer runs.
  for (int i = 0; i < 500 && child_state(runs) == ChildState::running; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  install_update(t.app, serve(program));
  ASSERT_EQ(started.size(), 4u);
  // With the child gone, its folder is removed together with the third update's.
  EXPECT_EQ(folders(), std::vector<fs::path>{started[3].path.parent_path()});
}

// Only folders of this user that are named as the update names them go, and no link is followed.
TEST(EarlierInstallers, OnlyOwnFoldersOfTheRightNameGo) {
  test::TempDir tmp;
  // `outside` lies next to the cleaned folder, so it can change only if the cleanup follows a link
  // out of it.
  const fs::path outside = tmp.path / "outside", parent = tmp.path / "tmp";
  fs::create_directories(outside / "kept");
  test::write_bytes(outside / "file", "kept");
  fs::create_directories(parent);
  const auto folder = [](const fs::path& p) {
    fs::create_directory(p);
    test::write_bytes(p / "quarn-installer", "\x7F" "ELF");
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool stays;
  };
  // The right name is "quarn-update-" and exactly six letters or digits. The names that stay miss
  // it by one thing each: five characters, seven, six with a dot and an underscore, or another
  // prefix at the same total length. "link01" and "file01" have the right form but are a link and
  // a plain file, not folders.
  std::vector<Case> cases = {
      {"quarn-update-Ab12Z9",
       [&](const fs::path& p) {
         folder(p);
         // Both links go with the folder they are in, but what they point to has to stay.
         fs::create_symlink(outside / "file", p / "link");
         fs::create_directory_symlink(outside, p / "folder-link");
         fs::create_directories(p / "inner");
       },
       false},
      {"quarn-update-000000", folder, false},
      {"quarn-update-Ab12Z", folder, true},
      {"quarn-update-Ab12Z9x", folder, true},
      {"quarn-update-ab.c_d", folder, true},
      {"quarn-updates-Ab12Z", folder, true},
      {"quarn-update-link01", [&](const fs::path& p) { fs::create_directory_symlink(outside, p); }, true},
      {"quarn-update-file01", [&](const fs::path& p) { test::write_bytes(p, "\x7F" "ELF"); }, true},
  };
  // Giving a folder to another user needs root, so the case for a foreign owner exists only then.
  if (::getuid() == 0)
    cases.push_back({"quarn-update-them01",
                     [&](const fs::path& p) {
                       folder(p);
                       ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                     },
                     true});
  for (const Case& c : cases) c.make(parent / c.name);
  remove_earlier_installers(parent);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // symlink_status looks at the entry itself, so the link case asks whether the link is still
    // there and not whether its target is.
    EXPECT_EQ(fs::exists(fs::symlink_status(parent / c.name)), c.stays);
  }
  EXPECT_TRUE(fs::is_directory(outside / "kept"));
  EXPECT_EQ(test::read_text(outside / "file"), "kept");
}

// The update does not depend on a window: with none open it downloads, counts its bytes in the
// status and ends the process as usual.
TEST_F(Install, WithoutAWindowNoTitleIsTouched) {
  {
    std::lock_guard lk(window->m);
    window->open = false;
  }
  install_update(t.app, serve(elf(100000), {{"piece", 16384}}));
  EXPECT_TRUE(window->seen().empty());
  EXPECT_EQ(status().done, 100000u);
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace quarn
