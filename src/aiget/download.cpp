#include "aiget/download.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "ai/folder.hpp"
#include "aiget/engine.hpp"
#include "aiget/folder.hpp"
#include "shell/fd.hpp"
#include "shell/http.hpp"
#include "shell/request.hpp"
#include "shell/text.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {

// How a run ends: a pause request, or an error text (empty when every file is in place).
struct RunEnd {
  bool paused = false;
  std::string error;
};

RunEnd paused() { return {true, {}}; }
RunEnd failed(std::string text) { return {false, std::move(text)}; }

std::string not_found(long status) { return "not found (" + std::to_string(status) + ")"; }

constexpr const char* k_bad_size = "bad size";

// The size of a ".part" file that is ours: a plain file under that name only. Anything else there (a
// link, a second name of another file, a pipe) counts as nothing and is replaced, never written.
std::uint64_t part_size(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The first byte that a "Content-Range" value ("bytes 100-199/200") names.
std::optional<std::uint64_t> content_range_start(std::string_view value) {
  std::string low = ascii_lower(value);
  std::string_view v(low);
  if (!v.starts_with("bytes")) return std::nullopt;
  v.remove_prefix(5);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  std::size_t dash = v.find('-');
  if (dash == std::string_view::npos || v.starts_with("+")) return std::nullopt;
  return content_length(v.substr(0, dash));
}

// Writes a small file under a temporary name, flushes it and renames it over `name`, so that the
// name holds the old or the new content after a power cut and a link there is replaced, not
// followed. The file system's error text, or none.
std::optional<std::string> replace_file(int dir, const std::string& name, std::string_view text) {
  const std::string temp = name + ".part";
  int err = 0;
  UniqueFd f = create_in_folder(dir, temp, err, 0644);
  if (!f) return io_error_text(err);
  if (auto e = write_all_at(f.fd, text.data(), text.size(), 0)) return e;
  if (::fsync(f.fd) != 0 || ::close(f.release()) != 0) return io_error_text(errno);
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return io_error_text(errno);
  return std::nullopt;
}

struct Run {
  const std::vector<GetFile>& list;
  const fs::path& folder;
  const Get& get;
  const DownloadSettings& settings;
  UniqueFd dir;  // the download folder, for writes that never follow a link in it
  std::vector<std::uint64_t> sizes;
  std::vector<std::vector<std::string>> order;  // per entry: the answering address first

  bool pausing() const { return get.progress->pausing.load(); }

  HttpRequest request(const std::string& method, const std::string& url) const {
    HttpRequest r;
    r.method = method;
    r.url = url;
    r.connect_timeout_s = settings.connect_timeout_s;
    r.read_timeout_s = settings.read_timeout_s;
    r.follow_redirects = true;
    r.buffer_size = k_body_buffer;
    r.ca_file = settings.ca_file;
    return r;
  }

  // Sizes one entry from the first address that answers a HEAD request with a usable length.
  std::optional<std::string> probe(std::size_t index) {
    const GetFile& file = list[index];
    std::string error = "no address";
    for (const std::string& url : file.urls) {
      HttpResult res = http_fetch(request("HEAD", url), [](const HttpHead&, std::string_view) { return true; });
      if (!res.error.empty()) {
        error = res.error;
        continue;
      }
      long status = res.head ? res.head->status : 0;
      if (status < 200 || status > 299) {
        error = not_found(status);
        continue;
      }
      auto value = header_value(*res.head, "content-length");
      auto size = value ? content_length(*value) : std::nullopt;
      if (!size || *size == 0) {
        error = "no size";
        continue;
      }
      sizes[index] = *size;
      std::vector<std::string> urls{url};
      for (const std::string& other : file.urls)
        if (other != url) urls.push_back(other);
      order[index] = std::move(urls);
      return std::nullopt;
    }
    return error;
  }

  std::uint64_t present(std::size_t index) const { return bytes_present(folder, list, sizes, index); }

  // One GET from `have` on, never writing past the probed size `size`. Answers the attempt's error
  // (empty on success) and whether a pause stopped it.
  RunEnd attempt(const std::string& url, const std::string& part, std::uint64_t have, std::uint64_t size,
                 std::uint64_t base) {
    HttpRequest req = request("GET", url);
    if (have > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");
    UniqueFd out;
    std::uint64_t written = 0;
    std::optional<RunEnd> stop;  // why this side ended the transfer
    auto halt = [&](RunEnd why) {
      stop = std::move(why);
      return false;
    };
    // Only the whole file (200) or the rest from `have` on (206) is taken; nothing of another answer
    // is written.
    auto check = [&](const HttpHead& head) {
      if (head.status != 200 && head.status != 206) return halt(failed(not_found(head.status)));
      if (head.status == 206) {
        auto range = header_value(head, "content-range");
        auto start = range ? content_range_start(*range) : std::nullopt;
        if (!start || *start != have) return halt(failed(k_bad_size));
      }
      return true;
    };
    // Opens the ".part" file at the answer's first bytes: continued after a 206, else made anew, so
    // that whatever else held the name (a link) keeps its content.
    auto open = [&](const HttpHead& head) {
      if (!check(head)) return false;
      bool append = head.status == 206 && have > 0;
      int err = 0;
      if (append) {
        out.reset(::openat(dir.fd, part.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!out) err = errno;
        else if (::fstat(out.fd, &st) != 0) err = errno;
        else if (!S_ISREG(st.st_mode) || st.st_nlink != 1) err = EMLINK;
        if (err) out.reset();
      } else {
        out = create_in_folder(dir.fd, part, err, 0644);
      }
      if (!out) return halt(failed(io_error_text(err)));
      written = append ? have : 0;
      if (pausing()) return halt(paused());
      return true;
    };
    HttpResult res = http_fetch(req, [&](const HttpHead& head, std::string_view bytes) {
      if (!out && !open(head)) return false;
      // A body longer than the probed size: the bytes past it are not kept.
      const bool over = bytes.size() > size - written;
      if (over) bytes = bytes.substr(0, static_cast<std::size_t>(size - written));
      if (auto err = write_all_at(out.fd, bytes.data(), bytes.size(), written)) return halt(failed(*err));
      written += bytes.size();
      get.progress->done.store(base + written);
      if (over) return halt(failed(k_bad_size));
      if (pausing()) return halt(paused());
      return true;
    });
    if (stop) return *stop;
    if (!res.error.empty()) return failed(res.error);
    if (!res.head) return failed(not_found(0));
    if (!out && !check(*res.head)) return *stop;  // an answer without a body
    return {};
  }

  // Brings one file's ".part" file to its probed size. Answers how the loop ended.
  RunEnd fetch(std::size_t index, std::uint64_t base) {
    const std::uint64_t size = sizes[index];
    const fs::path part = part_path(folder, list[index].target);
    const auto& urls = order[index];
    unsigned failures = 0;
    std::size_t attempt_no = 0;
    for (;;) {
      std::uint64_t have = part_size(part);
      if (have > size) {
        ::unlink(part.c_str());
        have = 0;
      }
      get.progress->done.store(base + have);
      if (have == size) return {};
      RunEnd r = attempt(urls[attempt_no % urls.size()], list[index].target + ".part", have, size, base);
      if (r.paused) return r;
      const bool grew = part_size(part) > have;
      // An answer that ends well but brings nothing would be asked again at once, for ever.
      if (r.error.empty() && !grew) r = failed(k_bad_size);
      if (!r.error.empty()) {
        failures = grew ? 0 : failures + 1;
        if (failures >= 5) return r;
        if (!grew) ++attempt_no;
        auto wait = settings.wait_unit * std::max(1u, failures);
        for (auto slept = std::chrono::milliseconds(0); slept < wait; slept += settings.wait_step) {
          if (pausing()) return paused();
          if (settings.sleep)
            settings.sleep(settings.wait_step);
          else
            std::this_thread::sleep_for(settings.wait_step);
        }
      } else {
        failures = 0;
      }
      if (pausing()) return paused();
    }
  }

  // Checks the digest of a complete ".part" file and puts the file in place, flushed to the disk
  // before it takes its name.
  RunEnd place(std::size_t index, std::uint64_t base) {
    const GetFile& file = list[index];
    const std::string part = file.target + ".part";
    UniqueFd f(::openat(dir.fd, part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f) return failed(io_error_text(errno));
    std::array<unsigned char, 32> digest{};
    std::string error;
    if (!sha256_fd(f.fd, digest, error)) return failed(error);
    if (!ascii_iequals(digest_hex(digest), file.sha256)) {
      ::unlinkat(dir.fd, part.c_str(), 0);
      get.progress->done.store(base);
      return failed("damaged file");
    }
    if (file.target == k_engine_target) {
      f.reset();
      std::string name = engine_dir_name(file.sha256);
      if (auto err = extract_engine(folder / part, folder / name)) return failed(*err);
      if (auto err = replace_file(dir.fd, k_engine_ok_file, name)) return failed(*err);
      ::unlinkat(dir.fd, part.c_str(), 0);
    } else {
      if (::fsync(f.fd) != 0) return failed(io_error_text(errno));
      f.reset();
      if (::renameat(dir.fd, part.c_str(), dir.fd, file.target.c_str()) != 0) return failed(io_error_text(errno));
    }
    if (::fsync(dir.fd) != 0) return failed(io_error_text(errno));
    return {};
  }

  RunEnd run() {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return failed(io_error_text(ec));
    dir.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return failed(io_error_text(errno));
    sizes.assign(list.size(), 0);
    order.assign(list.size(), {});
    for (std::size_t i = 0; i < list.size(); ++i)
      if (auto err = probe(i)) return failed(*err);
    std::uint64_t total = 0;
    for (std::uint64_t s : sizes) {
      if (s > k_max_pack - total) return failed("bad size");
      total += s;
    }
    if (total == 0) return failed("bad size");
    std::uint64_t done = 0;
    for (std::size_t i = 0; i < list.size(); ++i) done += present(i);
    get.progress->total.store(total);
    get.progress->done.store(done);

    for (std::size_t i = 0; i < list.size(); ++i) {
      if (is_pack_file_done(folder, list[i])) continue;
      std::uint64_t base = 0;
      for (std::size_t j = 0; j < list.size(); ++j)
        if (j != i) base += present(j);
      if (pausing()) return paused();
      RunEnd r = fetch(i, base);
      if (r.paused || !r.error.empty()) return r;
      r = place(i, base);
      if (!r.error.empty()) return r;
    }
    return {};
  }
};

}  // namespace

fs::path part_path(const fs::path& folder, const std::string& target) { return folder / (target + ".part"); }

std::uint64_t bytes_present(const fs::path& folder, const std::vector<GetFile>& list,
                            const std::vector<std::uint64_t>& sizes, std::size_t index) {
  if (is_pack_file_done(folder, list[index])) return sizes[index];
  return std::min(part_size(part_path(folder, list[index].target)), sizes[index]);
}

std::string digest_hex(const std::array<unsigned char, 32>& digest) { return hex_encode(digest); }

bool sha256_file(const fs::path& path, std::array<unsigned char, 32>& digest, std::string& error) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) {
    error = io_error_text(errno);
    return false;
  }
  return sha256_fd(f.fd, digest, error);
}

bool sha256_fd(int fd, std::array<unsigned char, 32>& digest, std::string& error) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    error = "SHA-256 is not available";
    return false;
  }
  std::vector<unsigned char> buf(k_hash_buffer, 0);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = io_error_text(errno);
      return false;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return true;
}

std::optional<std::uint64_t> content_length(std::string_view value) {
  for (char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

void download_pack(std::vector<GetFile> list, fs::path folder, Get get, DownloadSettings settings) {
  for (;;) {
    Run run{list, folder, get, settings, {}, {}, {}};
    RunEnd end = run.run();
    std::lock_guard<std::mutex> hold(*get.lock);
    if (end.paused) {
      // A "start" that came while this run was stopping: start over with a new run.
      if (get.resume->exchange(false)) {
        get.progress->pausing.exchange(false);
        continue;
      }
    } else if (!end.error.empty()) {
      std::lock_guard<std::mutex> text(get.error->lock);
      get.error->text = end.error;
    }
    get.resume->exchange(false);
    get.running->exchange(false);
    return;
  }
}

}  // namespace quarn
