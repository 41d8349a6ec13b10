// The update status, answered by the update command and written by the update task.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace quarn {

struct UpdStatus {
  std::string state;    // empty until the first update task writes it ("idle" to the page)
  std::string version;
  std::string notes;
  std::string error;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

struct Upd {
  std::mutex lock;
  UpdStatus status;
  std::atomic<bool> running{false};  // one update task at a time
};

}  // namespace quarn
