// Times the model splitter on one model: either the reader's scan and the grouping alone, or the
// whole split into a folder; each with the peak resident memory of the process.
//   ifc_split_bench [--scan-only] MODEL OUTDIR
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ifcsplit/grouping.hpp"
#include "ifcsplit/reader.hpp"
#include "ifcsplit/writer.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Peak resident set size in MiB, from the kernel's process status.
double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool scan_only = argc > 1 && std::strcmp(argv[1], "--scan-only") == 0;
  int at = scan_only ? 2 : 1;
  if (argc - at != (scan_only ? 1 : 2)) {
    std::fprintf(stderr, "usage: ifc_split_bench [--scan-only] MODEL [OUTDIR]\n");
    return 2;
  }
  std::filesystem::path model_path = argv[at];
  std::uint64_t size = std::filesystem::file_size(model_path);
  std::string error;
  if (scan_only) {
    auto t0 = std::chrono::steady_clock::now();
    auto model = quarn::read_ifc_model(model_path, error);
    double scan = seconds_since(t0);
    if (!model) {
      std::fprintf(stderr, "read failed: %s\n", error.c_str());
      return 1;
    }
    auto t1 = std::chrono::steady_clock::now();
    quarn::IfcGrouping grouping = quarn::group_storeys(*model);
    double group = seconds_since(t1);
    std::printf("bytes=%llu instances=%zu refs=%zu groups=%zu batches=%zu\n", static_cast<unsigned long long>(size),
                model->entities.size(), model->refs.size(), grouping.groups.size(), quarn::batch_count(grouping));
    std::printf("scan_s=%.3f scan_GBps=%.2f group_s=%.3f peak_rss_MiB=%.0f\n", scan,
                static_cast<double>(size) / scan / 1e9, group, peak_rss_mib());
    return 0;
  }
  auto t2 = std::chrono::steady_clock::now();
  auto pieces = quarn::split_ifc(model_path, argv[at + 1], error);
  double split = seconds_since(t2);
  if (!pieces) {
    std::fprintf(stderr, "split failed: %s\n", error.c_str());
    return 1;
  }
  std::uint64_t out = 0;
  for (const auto& p : *pieces) out += p.bytes;
  std::printf("split_s=%.3f files=%zu out_bytes=%llu peak_rss_MiB=%.0f\n", split, pieces->size(),
              static_cast<unsigned long long>(out), peak_rss_mib());
  return 0;
}
