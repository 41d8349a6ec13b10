// The reference for the bridge benchmark (transport_bench.py): memcpy of one block, timed here so that
// neither the process start nor the page faults of the source count.
//   memcpy_ref [MiB] [copies]
// prints {"fresh_s": [...], "warm_s": [...]}: "fresh" copies into a new anonymous mapping each time
// (page faults and zeroing included, as for any buffer made for one answer), "warm" into one
// destination already faulted in (memory bandwidth alone).
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void* map(std::size_t n) {
  void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    std::perror("mmap");
    std::exit(1);
  }
  return p;
}

// Keeps the compiler from dropping a copy whose destination nobody reads.
void keep(void* p) { asm volatile("" : : "r"(p) : "memory"); }

void print(const char* name, const std::vector<double>& v, const char* tail) {
  std::printf("\"%s\": [", name);
  for (std::size_t i = 0; i < v.size(); ++i) std::printf("%s%.6f", i ? ", " : "", v[i]);
  std::printf("]%s", tail);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32) << 20;
  const int copies = argc > 2 ? std::atoi(argv[2]) : 3;
  auto* src = static_cast<unsigned char*>(map(n));
  for (std::size_t i = 0; i < n; ++i) src[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
  void* warm = map(n);
  std::memset(warm, 1, n);
  std::vector<double> fresh_s, warm_s;
  for (int i = 0; i < copies; ++i) {
    double t = now();
    void* dst = map(n);
    std::memcpy(dst, src, n);
    keep(dst);
    munmap(dst, n);
    fresh_s.push_back(now() - t);
    t = now();
    std::memcpy(warm, src, n);
    keep(warm);
    warm_s.push_back(now() - t);
  }
  std::printf("{");
  print("fresh_s", fresh_s, ", ");
  print("warm_s", warm_s, "}\n");
  return 0;
}
