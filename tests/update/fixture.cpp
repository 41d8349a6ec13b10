/*
 * Runs outside tools and shared state on behalf of the updater tests. A python3 child answers
 * HTTPS from a temporary folder, and once it is up the tests steer it through that folder:
 * routes() and file() rename files into place, and requests() reads its log. use_host() points an
 * app's updater at that server, and wait_for() then runs the app's queued main-thread jobs on the
 * calling thread while an update task proceeds. The server and both key pairs are made on first
 * use and live until the program ends, so update_host() clears what the previous test left.
 */
#include "update/fixture.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "update/records.hpp"
#include "update/service.hpp"

// POSIX leaves this declaration to the program. Both spawns pass it on, so the children run with
// the caller's environment.
extern char** environ;

namespace quarn::test {

namespace fs = std::filesystem;

// The extra byte is for the NUL that EVP_EncodeBlock writes but does not count. Four bytes of
// input give 4 * ((4 + 2) / 3) + 1 = 9 bytes of room, and the resize cuts that to the 8 returned.
std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A file that cannot be opened reads as empty text, not as an error.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

namespace {

// Returns the exit code, or -1 when the program could not be started or was ended by a signal.
// `argv` points into the strings of `args`, which outlive the wait. The tool's standard output is
// dropped, but its error output still reaches the test log.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// An empty route table is written before the child starts, so the server finds one from its first
// moment.
UpdateHost::UpdateHost() {
  routes(Json::object());
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string script = std::string(QUARN_SOURCE_DIR) + "/tests/support/https_server.py";
  std::string folder = dir.path.string();
  const char* argv[] = {"python3", script.c_str(), folder.c_str(), nullptr};
  pid_t child = 0;
  EXPECT_EQ(posix_spawnp(&child, "python3", &fa, nullptr, const_cast<char* const*>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  pid = child;
  // The parent has closed its own write end by now, so a child that dies before printing gives end
  // of file here and not an endless wait.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // "PORT 43121" gives 43121. Anything else leaves 0, and the check below then prints the line
  // that was read.
  if (line.rfind("PORT ", 0) == 0) port = std::stoi(line.substr(5));
  EXPECT_GT(port, 0) << "the update host did not start: " << line;
}

// The guard matters because kill() with 0 signals the caller's own process group and with -1 every
// process it may signal. Waiting reaps the child, and `dir` is destroyed only after this body,
// when the server is gone.
UpdateHost::~UpdateHost() {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
}

std::string UpdateHost::url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }

void UpdateHost::routes(const Json& table) {
  // Written whole and renamed, so the server never reads half a table.
  write_bytes(dir.path / "routes.json.new", table.dump());
  fs::rename(dir.path / "routes.json.new", dir.path / "routes.json");
}

// The rename makes the file appear complete under its final name, so a hold is never released, nor
// a body served, from a half-written file.
void UpdateHost::file(const std::string& name, std::string_view bytes) {
  write_bytes(dir.path / (name + ".new"), bytes);
  fs::rename(dir.path / (name + ".new"), dir.path / name);
}

// Files beginning with "ca." or "server." stay because the server is not restarted and ca_file()
// must still name its authority. Removing requests.jsonl is what empties requests().
void UpdateHost::reset() {
  routes(Json::object());
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    auto name = entry.path().filename().string();
    if (!name.starts_with("ca.") && !name.starts_with("server.") && name != "routes.json") fs::remove(entry.path());
  }
}

UpdateHost& update_host() {
  static UpdateHost host;
  host.reset();
  return host;
}

// A missing log is no error: it means no request has been recorded since the reset.
std::vector<Json> UpdateHost::requests() const {
  std::vector<Json> out;
  std::ifstream in(dir.path / "requests.jsonl");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

// `-W` makes a key without a password, so neither this call nor a later signing stops to ask for
// one.
SigningKey::SigningKey() {
  EXPECT_EQ(run({"minisign", "-G", "-W", "-f", "-p", (dir.path / "key.pub").string(), "-s",
                 (dir.path / "key.sec").string()}),
            0);
}

std::string SigningKey::public_key_base64() const { return base64_encode(read_text(dir.path / "key.pub")); }

// Each call overwrites the same two files in the key's folder, so one key must not sign from two
// threads at once. With an empty `trusted_comment` the tool writes its own default.
std::string SigningKey::sign(std::string_view data, const std::string& trusted_comment, bool legacy) const {
  fs::path file = dir.path / "data", sig = dir.path / "data.minisig";
  write_bytes(file, data);
  std::vector<std::string> args = {"minisign", "-S", "-s", (dir.path / "key.sec").string(), "-m", file.string(),
                                   "-x", sig.string()};
  if (!trusted_comment.empty()) args.insert(args.end(), {"-t", trusted_comment});
  if (legacy) args.push_back("-l");
  EXPECT_EQ(run(args), 0);
  return base64_encode(read_text(sig));
}

// Both pairs are made at the first call, whichever is asked for.
const SigningKey& signing_key(int which) {
  static const SigningKey keys[2];
  return keys[which == 0 ? 0 : 1];
}

// The callbacks share ownership of `window`, so it outlives the caller's pointer. `open` is looked
// at when the window is searched for; a handle already given out keeps working after it turns
// false.
void install_window(TestApp& t, const std::shared_ptr<RecordedWindow>& window) {
  auto service = std::make_shared<WindowService>();
  service->find_main = [window]() -> std::optional<WindowHandle> {
    {
      std::lock_guard lk(window->m);
      if (!window->open) return std::nullopt;
    }
    WindowHandle h;
    h.title = [window] {
      std::lock_guard lk(window->m);
      return window->title;
    };
    h.set_title = [window](std::string title) {
      std::lock_guard lk(window->m);
      // Copied before the move on the next line, which would leave the argument empty.
      window->title = title;
      window->titles.push_back(std::move(title));
    };
    return h;
  };
  manage(t.app.records, service);
}

void use_host(TestApp& t, const UpdateHost& host, const std::string& pubkey_base64) {
  t.context.config.updater["endpoints"] =
      Json::array({host.url("/api/desktop/update/{{target}}-velmo/{{arch}}/{{current_version}}")});
  t.context.config.updater["pubkey"] = pubkey_base64;
  // Without this the updater would refuse the host's certificate, whose authority is made for the
  // tests.
  state<UpdService>(t.app.records).ca_file = host.ca_file().string();
}


// True at once when no task is running, so call it after the command that starts one.
bool wait_idle(TestApp& t, int seconds) {
  Upd& upd = state<Upd>(t.app.records);
  return wait_for(t, [&upd] { return !upd.running.load(); }, seconds);
}

// The condition is tested before the deadline, so a result that arrives late but is seen still
// counts. Jobs may remain queued on either return.
bool wait_for(TestApp& t, const std::function<bool()>& done, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    {
      std::unique_lock lk(t.main_queue->m);
      if (!t.main_queue->jobs.empty()) {
        Job job = std::move(t.main_queue->jobs.front());
        t.main_queue->jobs.pop_front();
        // The job runs without the lock because it may itself post to this queue.
        lk.unlock();
        job();
        continue;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quarn::test
