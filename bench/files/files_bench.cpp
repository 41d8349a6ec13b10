// Working-folder commands against the plain system calls that do the same work:
//   list   quarn_list of a folder of N files against readdir plus one fstatat per entry
//   read   quarn_read of a 1 GiB file in 32 MiB slices against read() in 32 MiB blocks
//   write  quarn_write of 1 GiB in 32 MiB pieces against write() in 32 MiB blocks and one fsync
// The commands are called directly, as the dispatcher calls them; the bridge is not involved.
// Usage: files_bench [folder-for-the-files] [entries] [list|all]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "files/commands.hpp"
#include "shell/app.hpp"
#include "support/test_platform.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::size_t k_piece = 32u << 20;
constexpr std::size_t k_total = 1u << 30;
constexpr int k_rounds = 5;

struct Caller {
  quarn::App& app;
  quarn::Answer last;
  quarn::Request request() {
    quarn::Request req;
    req.app = &app;
    req.reply = quarn::make_reply([this](quarn::Answer&& a) { last = std::move(a); });
    return req;
  }
  void check(const char* what) {
    if (last.kind == quarn::Answer::Kind::error) {
      std::fprintf(stderr, "%s failed: %s\n", what, last.text.c_str());
      std::exit(1);
    }
  }
};

// Runs the two in turns, so that both meet the same cache and disk state, and answers the median
// time of each.
template <class F, class G>
std::pair<double, double> median_seconds(F&& ours, G&& base) {
  std::vector<double> a, b;
  const auto time = [](auto& run) {
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  for (int i = 0; i < k_rounds; ++i) {
    a.push_back(time(ours));
    b.push_back(time(base));
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return {a[a.size() / 2], b[b.size() / 2]};
}

void report(const char* name, double ours, double base, double bytes) {
  if (bytes > 0) {
    std::printf("%-6s command %8.3f s (%7.0f MB/s)  system calls %8.3f s (%7.0f MB/s)  ratio %.2f\n", name, ours,
                bytes / ours / 1e6, base, bytes / base / 1e6, ours / base);
  } else {
    std::printf("%-6s command %8.3f s  system calls %8.3f s  ratio %.2f\n", name, ours, base, ours / base);
  }
}

std::uint64_t list_by_hand(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = ::fdopendir(fd);
  std::uint64_t sum = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) sum += static_cast<std::uint64_t>(st.st_size);
  }
  ::closedir(d);
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "quarn-files-bench";
  const int entries = argc > 2 ? std::atoi(argv[2]) : 100000;
  const bool only_list = argc > 3 && std::string(argv[3]) == "list";
  fs::remove_all(base);
  quarn::test::TestPlatform platform;
  platform.base = base;
  quarn::App app;
  app.platform = &platform;
  Caller caller{app, {}};
  const fs::path root = platform.documents() / "Quarn";
  fs::create_directories(root / "many");

  // list
  for (int i = 0; i < entries; ++i) {
    const std::string name = (root / "many" / ("file-" + std::to_string(i) + ".txt")).native();
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (i % 7 == 0 && ::write(fd, "some bytes", 10) != 10) return 1;
    ::close(fd);
  }
  std::size_t answer_bytes = 0;
  std::uint64_t sink = 0;
  const auto [list_ours, list_base] = median_seconds([&] {
    quarn::Request req = caller.request();
    quarn::quarn_list(req, "many");
    caller.check("quarn_list");
    answer_bytes = caller.last.text.size();
  }, [&] { sink += list_by_hand(root / "many"); });
  std::printf("list of %d entries (answer %zu bytes of JSON)\n", entries, answer_bytes);
  report("list", list_ours, list_base, 0);
  fs::remove_all(root / "many");
  if (only_list) return 0;

  // write
  quarn::Bytes piece(k_piece, 'q');
  const auto [write_ours, write_base] = median_seconds([&] {
    for (std::size_t at = 0; at < k_total; at += k_piece) {
      quarn::Request req = caller.request();
      req.body.is_raw = true;
      req.body.raw = piece;  // the page's body arrives as its own buffer; this copy stands for that
      req.headers = {{"x-quarn-path", "big.bin"}, {"x-quarn-at", std::to_string(at)}};
      if (at + k_piece >= k_total) req.headers.push_back({"x-quarn-last", "1"});
      quarn::quarn_write(req);
      caller.check("quarn_write");
    }
  }, [&] {
    quarn::Bytes copy;
    const int fd = ::open((root / "dd.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (std::size_t at = 0; at < k_total; at += k_piece) {
      copy = piece;  // the same stand-in copy per block
      if (::write(fd, copy.data(), copy.size()) != static_cast<ssize_t>(copy.size())) std::exit(1);
    }
    ::fsync(fd);
    ::close(fd);
  });
  report("write", write_ours, write_base, static_cast<double>(k_total));

  // read
  const auto [read_ours, read_base] = median_seconds([&] {
    for (std::size_t at = 0; at < k_total; at += k_piece) {
      quarn::Request req = caller.request();
      quarn::quarn_read(req, "big.bin", at, k_piece);
      caller.check("quarn_read");
      sink += caller.last.raw.size() + caller.last.file_size;
    }
  }, [&] {
    const int fd = ::open((root / "dd.bin").c_str(), O_RDONLY | O_CLOEXEC);
    quarn::Bytes block(k_piece);
    while (true) {
      const ssize_t n = ::read(fd, block.data(), block.size());
      if (n <= 0) break;
      sink += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  });
  report("read", read_ours, read_base, static_cast<double>(k_total));
  // The command hands each slice over in a buffer of its own; the same with a fresh buffer per block:
  const auto [read_again, read_fresh] = median_seconds([] {}, [&] {
    const int fd = ::open((root / "dd.bin").c_str(), O_RDONLY | O_CLOEXEC);
    while (true) {
      quarn::Bytes block(k_piece);
      const ssize_t n = ::read(fd, block.data(), block.size());
      if (n <= 0) break;
      sink += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  });
  (void)read_again;
  report("read*", read_ours, read_fresh, static_cast<double>(k_total));

  fs::remove_all(base);
  return sink == 0 ? 1 : 0;
}
