// The AI pack download state, shared part by part with a running download thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quarn {

struct Progress {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> pausing{false};
};

struct ErrorText {
  std::mutex lock;
  std::string text;
};

struct Get {
  std::shared_ptr<Progress> progress = std::make_shared<Progress>();
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ErrorText> error = std::make_shared<ErrorText>();
  std::shared_ptr<std::atomic<bool>> resume = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
};

}  // namespace quarn
