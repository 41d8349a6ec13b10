// Shared pieces of the updater tests: a loopback HTTPS update host with its own authority, a
// minisign key pair made by the minisign tool for each run, and a window that records its titles.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "main/setup.hpp"
#include "shell/request.hpp"
#include "support/test_app.hpp"
#include "update/service.hpp"

namespace quarn::test {

std::string base64_encode(std::string_view bytes);
std::string read_text(const std::filesystem::path& file);
void write_bytes(const std::filesystem::path& file, std::string_view bytes);

// tests/support/https_server.py in a temporary folder; routes are rewritten whole by routes().
// One host serves the whole test program (it is slow to start): take it with update_host().
struct UpdateHost {
  TempDir dir;
  int pid = -1;
  int port = 0;
  UpdateHost();
  ~UpdateHost();
  UpdateHost(const UpdateHost&) = delete;
  UpdateHost& operator=(const UpdateHost&) = delete;
  std::string url(const std::string& path) const;
  std::filesystem::path ca_file() const { return dir.path / "ca.pem"; }
  void routes(const Json& table);
  void file(const std::string& name, std::string_view bytes);  // a body_file or a hold file
  std::vector<Json> requests() const;
  void reset();  // no routes, no files, no requests seen
};
UpdateHost& update_host();

// A key pair made with `minisign -G`; only the temporary folder ever holds the secret key.
struct SigningKey {
  TempDir dir;
  SigningKey();
  std::string public_key_base64() const;  // Base64 of the whole public key file
  // Base64 of the signature file of `data`; legacy: the plain (not prehashed) form.
  std::string sign(std::string_view data, const std::string& trusted_comment = "", bool legacy = false) const;
};

// Two key pairs shared by the whole test program (0: the one the updater trusts, 1: another).
const SigningKey& signing_key(int which);

struct RecordedWindow {
  std::mutex m;
  std::string title = "Quarn Velm";
  std::vector<std::string> titles;  // every set_title, in order
  bool open = true;
  std::vector<std::string> seen() {
    std::lock_guard lk(m);
    return titles;
  }
};
void install_window(TestApp& t, const std::shared_ptr<RecordedWindow>& window);

// Points the updater of `t` at the host and the key (the endpoint path as the configuration has it).
void use_host(TestApp& t, const UpdateHost& host, const std::string& pubkey_base64);

// Polls `done` (running main-thread jobs) until it holds or the deadline passes.
bool wait_for(TestApp& t, const std::function<bool()>& done, int seconds = 60);
// Waits (running main-thread jobs) until the update task has cleared the running flag.
bool wait_idle(TestApp& t, int seconds = 60);

}  // namespace quarn::test
