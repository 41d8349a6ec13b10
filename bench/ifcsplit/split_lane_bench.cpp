// Times COUNT splits of one model asked for at once, run through a lane of WIDTH as the split
// command runs them, each into a folder of its own (OUTROOT/0, OUTROOT/1, ...): the wall time until
// the last has finished, and the process's peak resident memory above what it held before.
//   split_lane_bench WIDTH COUNT MODEL OUTROOT
#include <fcntl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "ifcsplit/command.hpp"
#include "shell/runtime.hpp"

namespace {

// A field of the kernel's process status in MiB (VmRSS, VmHWM).
double status_mib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: split_lane_bench WIDTH COUNT MODEL OUTROOT\n");
    return 2;
  }
  const std::size_t width = std::stoul(argv[1]);
  const std::size_t count = std::stoul(argv[2]);
  const std::filesystem::path model = argv[3];
  const std::filesystem::path root = argv[4];
  for (std::size_t i = 0; i < count; ++i) std::filesystem::create_directories(root / std::to_string(i));

  auto rt = quarn::make_runtime(0, [](quarn::Job) {});
  quarn::Lane lane(width, count);
  std::mutex m;
  std::condition_variable cv;
  std::size_t done = 0, failed = 0;

  // The peak from here on: writing 5 resets the kernel's high-water mark to the current size.
  std::ofstream("/proc/self/clear_refs") << "5";
  const double base = status_mib("VmRSS");
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    const bool taken = quarn::spawn_blocking_in(*rt, lane, [&, i] {
      quarn::UniqueFd out_dir(::open((root / std::to_string(i)).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      quarn::UniqueFd in(::open(model.c_str(), O_RDONLY | O_CLOEXEC));
      std::string error;
      const bool ok = quarn::run_ifc_split(out_dir, in, error).has_value();
      if (!ok) std::fprintf(stderr, "split %zu failed: %s\n", i, error.c_str());
      std::lock_guard lk(m);
      ++done;
      failed += !ok;
      cv.notify_all();
    });
    if (!taken) return 1;
  }
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return done == count; });
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("width=%zu splits=%zu wall_s=%.3f splits_per_s=%.3f peak_growth_MiB=%.0f base_MiB=%.0f\n", width,
              count, wall, static_cast<double>(count) / wall, status_mib("VmHWM") - base, base);
  return failed == 0 ? 0 : 1;
}
