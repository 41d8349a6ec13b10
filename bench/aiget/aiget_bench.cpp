// The AI pack download and its digest check against the common tools doing the same work, with
// the same file from the same loopback HTTPS server (tests/support/pack_server.py):
//   download  download_pack of one file (size probe, GET into the ".part" file, SHA-256, rename)
//             against `curl -o` of the file followed by `sha256sum` of it; and download_pack's
//             transfer alone (until its last byte is written) against `curl -o` alone
//   digest    sha256_file against `sha256sum` of the same file, and against `openssl dgst -sha256`
//             (the same library's own tool)
// The two sides run in turns, the first side alternating between rounds. Files live in the
// folder given (a memory file system by default), so the disk does not set the figures.
// Usage: aiget_bench [--dir D] [--rounds N] [--download-bytes N] [--digest-bytes N]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "aiget/download.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "aiget_bench: %s\n", what.c_str());
  std::exit(1);
}

long max_rss_kib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Runs a program to its end, its output into `out` (or nowhere); false when it failed.
bool run(const std::vector<std::string>& argv, const fs::path& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) die("cannot start " + argv[0] + ": " + std::strerror(rc));
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) die("lost " + argv[0]);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file of `size` bytes of random data (a 1 MiB random block repeated; neither TLS nor SHA-256
// gains anything from the repetition).
void make_file(const fs::path& path, std::uint64_t size) {
  std::vector<char> block(1 << 20);
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
    std::uint64_t v = rng();
    std::memcpy(block.data() + i, &v, 8);
  }
  std::ofstream f(path, std::ios::binary);
  for (std::uint64_t left = size; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
    f.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  if (!f.flush()) die("cannot write " + path.string());
}

std::string digest_of(const fs::path& path) {
  std::array<unsigned char, 32> d{};
  std::string error;
  if (!quarn::sha256_file(path, d, error)) die(error);
  return quarn::digest_hex(d);
}

std::string first_word(const fs::path& path) {
  std::ifstream f(path);
  std::string w;
  f >> w;
  return w;
}

struct Series {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  double median() const {
    auto v = values;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double max() const { return *std::max_element(values.begin(), values.end()); }
};

// One side against its reference, round by round.
struct Comparison {
  Series ours, ref, ratio;
  void add(double t_ours, double t_ref) {
    ours.add(t_ours);
    ref.add(t_ref);
    ratio.add(t_ours / t_ref);
  }
};

// Runs both sides, the first one alternating between rounds.
template <class F, class G>
void in_turns(int round, F&& mine, G&& theirs) {
  if (round % 2 == 0) {
    mine();
    theirs();
  } else {
    theirs();
    mine();
  }
}

void print(const char* what, const Comparison& c, double bytes) {
  const Series &ours = c.ours, &ref = c.ref, &ratio = c.ratio;
  std::printf("%-26s ours %7.3f s (%.3f-%.3f) %6.0f MB/s | reference %7.3f s (%.3f-%.3f) %6.0f MB/s | "
              "time ratio %.2f (%.2f-%.2f)\n",
              what, ours.median(), ours.min(), ours.max(), bytes / ours.median() / 1e6, ref.median(), ref.min(),
              ref.max(), bytes / ref.median() / 1e6, ratio.median(), ratio.min(), ratio.max());
}

struct Server {
  FILE* pipe = nullptr;
  int port = 0;
  pid_t pid = 0;

  explicit Server(const fs::path& root) {
    std::string cmd = "exec python3 '" QUARN_SOURCE_DIR "/tests/support/pack_server.py' '" + root.string() + "'";
    pipe = ::popen(cmd.c_str(), "r");
    if (!pipe || std::fscanf(pipe, "%d %d", &port, &pid) != 2) die("the pack server did not start");
  }
  ~Server() {
    ::kill(pid, SIGTERM);
    ::pclose(pipe);
  }
};

}  // namespace

int main(int argc, char** argv) {
  fs::path base = "/dev/shm";
  int rounds = 7;
  std::uint64_t download_bytes = 1ull << 30;
  std::uint64_t digest_bytes = 2526080992ull;  // the size of the pack's model file
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--dir") base = v;
    else if (k == "--rounds") rounds = std::stoi(v);
    else if (k == "--download-bytes") download_bytes = std::stoull(v);
    else if (k == "--digest-bytes") digest_bytes = std::stoull(v);
    else die("unknown option " + k);
  }
  // Loopback only, whatever the environment says.
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);

  std::string tmpl = (base / "quarn-aiget-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("cannot make a folder in " + base.string());
  const fs::path root = tmpl;
  std::printf("load average at start: %s; %d rounds\n", load_average().c_str(), rounds);

  // Digest: sha256_file against sha256sum.
  {
    const fs::path file = root / "digest.bin";
    make_file(file, digest_bytes);
    Comparison digest, digest_openssl;
    const long before = max_rss_kib();
    const std::string expected = digest_of(file);
    for (int r = 0; r < rounds; ++r) {
      double t_ours = 0, t_ref = 0, t_openssl = 0;
      auto mine = [&] {
        auto t0 = Clock::now();
        if (digest_of(file) != expected) die("digest changed");
        t_ours = seconds(t0, Clock::now());
      };
      // A tool's time for the file; its first word of output must be the digest.
      auto tool = [&](const std::vector<std::string>& cmd) {
        auto t0 = Clock::now();
        if (!run(cmd, root / "sum.txt")) die(cmd[0] + " failed");
        double t = seconds(t0, Clock::now());
        if (first_word(root / "sum.txt") != expected) die(cmd[0] + " disagrees");
        return t;
      };
      auto theirs = [&] {
        t_ref = tool({"sha256sum", file.string()});
        t_openssl = tool({"openssl", "dgst", "-sha256", "-r", file.string()});
      };
      in_turns(r, mine, theirs);
      digest.add(t_ours, t_ref);
      digest_openssl.add(t_ours, t_openssl);
    }
    print("SHA-256 vs sha256sum", digest, static_cast<double>(digest_bytes));
    print("SHA-256 vs openssl dgst", digest_openssl, static_cast<double>(digest_bytes));
    std::printf("  %.2f GB; the bench process's peak memory grew by %ld KiB while hashing\n", digest_bytes / 1e9,
                max_rss_kib() - before);
    fs::remove(file);
  }

  // Download: download_pack against curl -o (and sha256sum after it).
  {
    fs::create_directories(root / "files");
    const fs::path served = root / "files" / "model.gguf";
    make_file(served, download_bytes);
    const std::string expected = digest_of(served);
    Server server(root);
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/model.gguf";
    const std::string ca = (root / "tls" / "ca.pem").string();
    quarn::DownloadSettings settings;
    settings.ca_file = ca;

    Comparison transfer, whole;
    long ours_peak_growth = 0;
    for (int r = 0; r < rounds; ++r) {
      double t_whole = 0, t_transfer = 0, t_curl = 0, t_sum = 0;
      auto mine = [&] {
        const fs::path folder = root / "pack";
        fs::remove_all(folder);
        fs::create_directories(folder);
        quarn::Get get;
        get.running->store(true);
        std::atomic<bool> ended{false};
        std::atomic<std::int64_t> last_byte_ns{0};
        const auto t0 = Clock::now();
        // Marks the moment the last byte is written; the digest check and the rename follow.
        std::thread watch([&] {
          while (!ended.load()) {
            std::uint64_t total = get.progress->total.load();
            if (total > 0 && get.progress->done.load() == total) {
              last_byte_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
              return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        });
        long before = max_rss_kib();
        quarn::download_pack({quarn::GetFile{{url}, "model.gguf", expected}}, folder, get, settings);
        const auto t1 = Clock::now();
        ended = true;
        watch.join();
        ours_peak_growth = std::max(ours_peak_growth, max_rss_kib() - before);
        if (!get.error->text.empty()) die("download_pack: " + get.error->text);
        if (!fs::exists(folder / "model.gguf") || last_byte_ns.load() == 0) die("download_pack placed nothing");
        t_whole = seconds(t0, t1);
        t_transfer = last_byte_ns.load() / 1e9;
        fs::remove_all(folder);
      };
      auto theirs = [&] {
        const fs::path out = root / "curl.out";
        const auto t0 = Clock::now();
        if (!run({"curl", "-sS", "--fail", "--cacert", ca, "-o", out.string(), url}, {}))
          die("curl failed");
        const auto t1 = Clock::now();
        if (!run({"sha256sum", out.string()}, root / "sum.txt")) die("sha256sum failed");
        const auto t2 = Clock::now();
        if (first_word(root / "sum.txt") != expected) die("curl's copy differs");
        t_curl = seconds(t0, t1);
        t_sum = seconds(t0, t2);
        fs::remove(out);
      };
      in_turns(r, mine, theirs);
      transfer.add(t_transfer, t_curl);
      whole.add(t_whole, t_sum);
    }
    const double bytes = static_cast<double>(download_bytes);
    print("transfer vs curl -o", transfer, bytes);
    print("whole vs curl + sha256sum", whole, bytes);
    std::printf("  %.2f GB; the bench process's peak memory grew by %ld KiB while downloading\n", bytes / 1e9,
                ours_peak_growth);
  }
  std::printf("load average at end: %s; the bench process's peak memory: %ld KiB\n", load_average().c_str(),
              max_rss_kib());
  fs::remove_all(root);
  return 0;
}
