// Test helpers for the AI pack: a loopback HTTPS file server with scriptable failures
// (tests/support/pack_server.py), archives built on the spot, and small file helpers.
#pragma once
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/http.hpp"
#include "shell/request.hpp"

namespace quarn::test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string sha256_hex(std::string_view data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Bytes that differ at every position of a file, so a misplaced range shows in the digest.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  std::uint32_t x = 2463534242u ^ seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Waits for a condition with a deadline instead of a fixed sleep.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

struct ArcEntry {
  std::string name;
  std::string data;
  std::string link;  // a symbolic link to this name when not empty
};

enum class ArcKind { zip, tar_gz };

// Writes an archive of the given entries. Names are stored as given (UTF-8 bytes).
inline void write_archive(const fs::path& path, ArcKind kind, const std::vector<ArcEntry>& entries) {
  archive* a = archive_write_new();
  if (kind == ArcKind::zip) {
    archive_write_set_format_zip(a);
    archive_write_set_options(a, "zip:compression=deflate");
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (!e.link.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link.c_str());
      archive_entry_set_perm(entry, 0777);
    } else if (!e.name.empty() && e.name.back() == '/') {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, 0644);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    archive_entry_set_mtime(entry, 1700000000, 0);
    EXPECT_GE(archive_write_header(a, entry), ARCHIVE_WARN) << archive_error_string(a);
    if (archive_entry_filetype(entry) == AE_IFREG && !e.data.empty())
      archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// The server runs once per test program; each test serves its files under a folder of its own.
struct PackServer {
  fs::path root;
  std::uint16_t port = 0;
  long pid = 0;
  FILE* pipe = nullptr;

  static PackServer& get() {
    static PackServer* s = [] {
      auto* srv = new PackServer;
      srv->start();
      return srv;
    }();
    return *s;
  }

  void start() {
    root = fs::temp_directory_path() / ("quarn-pack-server-" + std::to_string(::getpid()));
    fs::create_directories(root);
    std::string cmd = "exec python3 '" QUARN_SOURCE_DIR "/tests/support/pack_server.py' '" + root.string() + "'";
    pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    unsigned p = 0;
    ASSERT_EQ(std::fscanf(pipe, "%u %ld", &p, &pid), 2) << "the pack test server did not start";
    port = static_cast<std::uint16_t>(p);
    std::atexit([] {
      PackServer& s = get();
      ::kill(static_cast<pid_t>(s.pid), SIGTERM);
      ::pclose(s.pipe);
      std::error_code ec;
      fs::remove_all(s.root, ec);
    });
  }

  std::string ca() const { return (root / "tls" / "ca.pem").string(); }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
  void serve(const std::string& path, std::string_view data) const { write_file(root / "files" / path.substr(1), data); }

  std::string control(const std::string& what) const {
    HttpRequest req;
    req.url = url("/_control/" + what);
    req.ca_file = ca();
    std::string body;
    HttpResult r = http_fetch(req, [&](const HttpHead&, std::string_view b) {
      body.append(b);
      return true;
    });
    EXPECT_EQ(r.error, "");
    return body;
  }
  // The next requests "METHOD path" get these actions, one each.
  void script(const std::string& method, const std::string& path, const std::string& actions) const {
    control("script?key=" + method + "%20" + path + "&do=" + actions);
  }
  // Requests whose path starts with `prefix`, in order.
  std::vector<Json> log(const std::string& prefix) const {
    std::vector<Json> out;
    std::istringstream lines(control("log"));
    for (std::string line; std::getline(lines, line);) {
      Json j = Json::parse(line);
      if (j["path"].get<std::string>().starts_with(prefix)) out.push_back(j);
    }
    return out;
  }
};

}  // namespace quarn::test
