// The working-folder commands driven with arbitrary path texts (and, for writes, arbitrary header
// values) over a working folder full of links that lead out of it. Nothing outside may change,
// nothing read or listed may come from outside, and nothing shown may lie outside.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files/commands.hpp"
#include "workdir/paths.hpp"
#include "shell/app.hpp"
#include "support/test_platform.hpp"

namespace {

namespace fs = std::filesystem;

// Stands in the files outside the working folder; the beginning of this text in a raw answer means
// that a read got through a link.
constexpr const char* k_secret = "outside-secret-content";
// No entry that reset() makes has this name, only files outside, so a listing that shows it went
// through a link.
constexpr const char* k_secret_name = "outside-only-name";

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// Every name outside the working folder with its size and content.
std::string snapshot(const fs::path& base, const fs::path& root) {
  std::string all;
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
    // The working folder is skipped with all that lies below it, because the commands may change
    // what is in there.
    if (it->path() == root) {
      it.disable_recursion_pending();
      continue;
    }
    std::string line = it->path().native();
    // is_regular_file follows links, so the second test keeps a link from being read as if it were
    // its target; a link counts by its path alone.
    if (it->is_regular_file() && !it->is_symlink()) {
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      line += "=" + s.str();
    }
    lines.push_back(line);
  }
  // Directory iteration has no fixed order, so two snapshots compare equal only once their lines
  // are sorted.
  std::sort(lines.begin(), lines.end());
  for (const auto& l : lines) all += l + "\n";
  return all;
}

// One folder tree for the whole run: the working folder, and around it things that must stay as
// they are. The app points at the platform member, so a World must not be copied or moved. The
// snapshot in before stays valid because reset() changes entries of the working folder alone.
struct World {
  fs::path base;
  fs::path root;
  quarn::test::TestPlatform platform;
  quarn::App app;
  std::string before;

  World() {
    std::string tmpl = (fs::temp_directory_path() / "quarn-files-fuzz-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so tmpl holds the real path only after
    // this call.
    if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp", tmpl);
    base = tmpl;
    platform.base = base;
    const fs::path outside = base / "outside";
    fs::create_directories(outside / "deep");
    // A sibling whose name begins with the working folder's name: a check that compared plain text
    // prefixes would take it for a part of "Quarn".
    fs::create_directories(platform.documents() / "QuarnX");
    std::ofstream(outside / k_secret_name) << k_secret;
    std::ofstream(outside / "deep" / k_secret_name) << k_secret;
    std::ofstream(outside / "s.part") << k_secret;
    std::ofstream(platform.documents() / "QuarnX" / k_secret_name) << k_secret;
    app.platform = &platform;
    root = platform.documents() / "Quarn";
    fs::create_directories(root);
    // canonical fails on a path that does not exist, so the folder has to be made first.
    root = fs::canonical(root);
    reset();
    before = snapshot(base, root);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  // The working folder afresh: plain entries and links in every direction.
  void reset() {
    std::error_code ec;
    // remove_all deletes a link itself and not what it points to, so the clearing leaves the
    // outside tree alone.
    fs::remove_all(root, ec);
    const fs::path outside = base / "outside";
    fs::create_directories(root / "sub" / "inner");
    std::ofstream(root / "f") << "inside";
    std::ofstream(root / "sub" / "g") << "inside";
    fs::create_directory_symlink(outside, root / "o");
    fs::create_symlink(outside / k_secret_name, root / "os");
    fs::create_symlink(outside / "s.part", root / "s.part");  // a planted piece file
    fs::create_symlink(outside / k_secret_name, root / "f.part");
    fs::create_directory_symlink(root / "sub", root / "i");
    fs::create_directory_symlink(platform.documents() / "QuarnX", root / "x");
    // A relative link starts from the folder that holds it: from the root, two steps up reach the
    // parent of the documents folder, and the link "e" in "sub" needs three steps for the same
    // place.
    fs::create_directory_symlink("../..", root / "u");
    fs::create_directory_symlink("../../..", root / "sub" / "e");
    // The target is missing on purpose: a write that followed the link would create it, and the
    // snapshot would then show a new name.
    fs::create_symlink(outside / "missing", root / "d");
    fs::create_symlink("l", root / "l");
  }
};

World& world() {
  static World w;
  return w;
}

}  // namespace

// The first byte picks the command, the second sets its options, and the rest is the path text,
// which may be empty or hold NUL bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  World& w = world();
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  quarn::Answer answer;
  quarn::Request req;
  req.app = &w.app;
  req.reply = quarn::make_reply([&answer](quarn::Answer&& a) { answer = std::move(a); });
  // The platform outlives one input, so its records are emptied here; otherwise a path from an
  // earlier input would be blamed on this one.
  w.platform.opened.clear();
  w.platform.shown.clear();

  switch (data[0] % 6) {
    case 0: quarn::quarn_list(req, text); break;
    case 1: quarn::quarn_read(req, text, data[1], 1 << 20); break;
    case 2:
    case 3: {
      req.body.is_raw = true;
      req.body.raw.assign(data, data + std::min<std::size_t>(size, 16));
      // An odd byte gives "0", an even one its half, and bit 1 adds the last-piece header: 6 sends
      // "3" with the header, 4 sends "2" without it.
      const std::string at = (data[1] & 1) ? "0" : std::to_string(data[1] >> 1);
      req.headers = {{"x-quarn-path", text}, {"x-quarn-at", at}};
      if (data[1] & 2) req.headers.push_back({"x-quarn-last", "1"});
      quarn::quarn_write(req);
      break;
    }
    case 4: quarn::quarn_delete(req, text); break;
    case 5: quarn::quarn_show(req, text); break;
  }

  const quarn::Bytes read_back = answer.kind == quarn::Answer::Kind::raw ? quarn::answer_bytes(answer) : quarn::Bytes();
  // Looks for the first 14 characters of the secret, so a read that was cut short after them is
  // caught too.
  if (std::string(read_back.begin(), read_back.end()).find("outside-secret") != std::string::npos) {
    fail("read from outside", text);
  }
  if (answer.text.find(k_secret_name) != std::string::npos) fail("listed outside", text);
  for (const auto& p : w.platform.opened) {
    if (!quarn::is_inside(fs::path(p), w.root)) fail("opened outside", p);
  }
  for (const auto& p : w.platform.shown) {
    if (!quarn::is_inside(p, w.root)) fail("shown outside", p.native());
  }
  // Values 2 to 4 are the writes and the delete. After them the tree outside is compared and the
  // working folder rebuilt, so the next input does not start from their leftovers.
  if (data[0] % 6 >= 2 && data[0] % 6 <= 4) {
    if (snapshot(w.base, w.root) != w.before) fail("changed outside", text);
    w.reset();
  }
  return 0;
}
