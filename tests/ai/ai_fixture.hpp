// Building AI folders on disk for the tests.
#pragma once
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ai/folder.hpp"
#include "ai/records.hpp"
#include "support/test_app.hpp"

namespace quarn::test {

inline void put_file(const std::filesystem::path& p, const std::string& content = "x") {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

inline std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The local data folder of the test platform.
inline std::filesystem::path local_data(const TestApp& t) { return t.platform.base / ".local" / "share"; }
inline std::filesystem::path edition_ai(const TestApp& t, const std::string& id) {
  return local_data(t) / id / k_ai_dir;
}

// A ready folder: a top-level engine and a model, optionally a projector.
inline void make_ready(const std::filesystem::path& folder, bool vision = false) {
  put_file(folder / k_engine_exe_name);
  put_file(folder / k_model_file);
  if (vision) put_file(folder / k_mmproj_file);
}

// The stand-in inference server placed as the engine of `folder` (or of its engine folder `sub`),
// with its misbehaviour written to "stand-in.conf" beside it.
inline std::filesystem::path install_stand_in(const std::filesystem::path& dir, const std::string& conf = "") {
  std::filesystem::create_directories(dir);
  std::filesystem::path exe = dir / k_engine_exe_name;
  std::filesystem::remove(exe);
  std::filesystem::create_symlink(QUARN_ENGINE_STAND_IN, exe);
  put_file(dir / "stand-in.conf", conf);
  return exe;
}

// One start recorded by the stand-in: its process id, working folder and arguments.
struct StandInStart {
  long pid = 0;
  std::string cwd;
  std::vector<std::string> args;
};

inline std::vector<StandInStart> stand_in_starts(const std::filesystem::path& dir) {
  std::vector<StandInStart> starts;
  std::ifstream in(dir / "stand-in.starts");
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream s(line);
    std::string f;
    while (std::getline(s, f, '\t')) fields.push_back(f);
    if (fields.size() < 2) continue;
    starts.push_back({std::stol(fields[0]), fields[1], {fields.begin() + 2, fields.end()}});
  }
  return starts;
}

inline bool process_alive(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// Waits (with a deadline) until the process has gone; false when it is still there.
inline bool wait_gone(long pid, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits until the process has ended: gone, or a zombie that its parent has not collected yet.
inline bool wait_ended(long pid, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat) || stat.find(") Z ") != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Ends a start that closing the gate failed to cut short, so that the failing test ends now rather
// than when the start's own bounds (minutes) run out: the gate closed by hand and every server
// recorded in `dir` that still runs killed. Only a failing test calls it; the servers are this
// process's children, not yet collected while the start holds them.
inline void end_start_by_hand(StartGate& gate, const std::filesystem::path& dir) {
  {
    std::lock_guard lk(gate.lock);
    gate.closing = true;
  }
  gate.woken.notify_all();
  for (const auto& s : stand_in_starts(dir))
    if (process_alive(s.pid)) ::kill(static_cast<pid_t>(s.pid), SIGKILL);
}

}  // namespace quarn::test
