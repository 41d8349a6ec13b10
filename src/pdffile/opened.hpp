// The numbered list of PDFs opened in this run. It only grows, so a number keeps naming one path.
#pragma once
#include <filesystem>
#include <mutex>
#include <vector>

namespace quarn {

struct Opened {
  std::mutex lock;
  std::vector<std::filesystem::path> paths;
};

}  // namespace quarn
