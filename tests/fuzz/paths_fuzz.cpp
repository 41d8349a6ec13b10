// Arbitrary bytes as relative paths over a working folder that holds links leading out of it (as a
// folder on the way and as the final component), back into it, in loops and nowhere. Every path
// that resolve_path accepts must stay inside the working folder, and nothing may appear outside it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "workdir/paths.hpp"
#include "shell/app.hpp"
#include "support/test_platform.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

std::vector<std::string> snapshot(const fs::path& base, const fs::path& root) {
  std::vector<std::string> all;
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == root) {
      it.disable_recursion_pending();
      continue;
    }
    all.push_back(it->path().native());
  }
  std::sort(all.begin(), all.end());
  return all;
}

struct World {
  fs::path base;
  fs::path root;
  quarn::test::TestPlatform platform;
  quarn::App app;
  std::vector<std::string> before;

  World() {
    std::string tmpl = (fs::temp_directory_path() / "quarn-paths-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp", tmpl);
    base = tmpl;
    platform.base = base;
    root = platform.documents() / "Quarn";
    const fs::path outside = base / "outside";
    fs::create_directories(root / "sub");
    fs::create_directories(outside / "deep");
    fs::create_directories(platform.documents() / "QuarnX");
    std::ofstream(root / "sub" / "keep") << "k";
    std::ofstream(root / "f") << "f";
    std::ofstream(outside / "s") << "secret";
    std::ofstream(outside / "deep" / "keep") << "k";
    std::ofstream(platform.documents() / "QuarnX" / "keep") << "k";
    fs::create_directory_symlink(outside, root / "o");                      // leads out
    fs::create_symlink(outside / "s", root / "os");                         // a file outside
    fs::create_directory_symlink(root / "sub", root / "i");                 // stays inside
    fs::create_directory_symlink(platform.documents() / "QuarnX", root / "x");  // a sibling, same prefix
    fs::create_directory_symlink("../..", root / "u");                      // up, relative
    fs::create_directory_symlink("..", root / "sub" / "p");                 // up to the root: inside
    fs::create_directory_symlink("../../..", root / "sub" / "e");           // out from below
    fs::create_symlink(outside / "missing", root / "d");                    // dangling
    fs::create_symlink("l", root / "l");                                    // a loop
    fs::create_directory_symlink(root / "sub", outside / "b");              // out and back in
    fs::create_directory_symlink(base, outside / "t");                      // out, then further out
    app.platform = &platform;
    std::string error;
    const auto canon = quarn::root_folder(app, error);
    if (!canon) fail("root_folder", error);
    root = *canon;
    before = snapshot(base, root);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

World& world() {
  static World w;
  return w;
}

bool is_error_text(const std::string& e) {
  if (e == "bad path" || e == "not found") return true;
  const auto open = e.rfind(" (os error ");
  return open != std::string::npos && open > 0 && e.back() == ')';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const bool create = (data[0] & 1) != 0;
  const std::string rel(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto parts = quarn::split_rel_path(rel);
  if (parts.has_value() != quarn::check_rel_path(rel)) fail("check and split disagree", rel);
  if (parts) {
    if (parts->empty() || parts->size() > 6) fail("component count", rel);
    for (const std::string& p : *parts) {
      if (p.empty() || p == "." || p == ".." || p.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
        fail("component", rel);
      }
    }
  }

  std::string error;
  const auto target = quarn::resolve_target(w.app, rel, create, error);
  const std::optional<fs::path> resolved = target ? std::optional<fs::path>(target->path) : std::nullopt;
  if (target && target->folder) {
    // The folder that the commands work in, wherever its names lead now.
    char held[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(target->folder.fd);
    const ssize_t n = ::readlink(link.c_str(), held, sizeof held);
    if (n <= 0 || !quarn::is_inside(fs::path(std::string(held, static_cast<std::size_t>(n))), w.root)) {
      fail("held folder outside", target->path.native());
    }
  }
  if (resolved) {
    if (!parts) fail("accepted a refused text", rel);
    if (!quarn::is_inside(*resolved, w.root)) fail("resolved outside", resolved->native());
    std::error_code ec;
    const fs::path parent = fs::canonical(resolved->parent_path(), ec);
    if (ec || !quarn::is_inside(parent, w.root)) fail("parent outside", resolved->native());
    struct stat st {};
    if (::lstat(resolved->c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) fail("final link accepted", resolved->native());
      const fs::path real = fs::canonical(*resolved, ec);
      if (ec || !quarn::is_inside(real, w.root)) fail("target outside", resolved->native());
    }
  } else if (!is_error_text(error)) {
    fail("unexpected error text", error);
  }

  if (create && parts) {
    if (snapshot(w.base, w.root) != w.before) fail("something appeared outside", rel);
    // Remove the folders this input made, deepest first; fixture folders are never empty.
    for (std::size_t k = parts->size() - 1; k >= 1; --k) {
      fs::path p = w.root;
      for (std::size_t j = 0; j < k; ++j) p /= (*parts)[j];
      ::rmdir(p.c_str());
    }
  }
  return 0;
}
