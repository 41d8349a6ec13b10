#include "update/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "config/context.hpp"
#include "shell/app.hpp"
#include "shell/fd.hpp"
#include "shell/request.hpp"
#include "shell/semver.hpp"
#include "shell/text.hpp"
#include "update/minisign.hpp"
#include "update/records.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_elf_magic = "\x7F" "ELF";
constexpr const char* k_bad_format = "invalid updater binary format";
constexpr const char* k_not_in_archive = "binary for the current target not found in the archive";

std::string_view strip_v(std::string_view s) {
  while (s.starts_with('v')) s.remove_prefix(1);
  return s;
}

bool same_version(std::string_view a, std::string_view b) {
  a = strip_v(a);
  b = strip_v(b);
  auto va = parse_semver(a), vb = parse_semver(b);
  if (va && vb) return compare(*va, *vb) == 0;
  return a == b;
}

std::optional<std::string> make_temp_folder(const fs::path& parent, fs::path& out) {
  std::string tmpl = (parent / "quarn-update-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return io_error_text(errno);
  out = tmpl;
  return std::nullopt;
}

// The installer's new folder: removed with all it holds unless the road keeps it, so that a failed
// write (a full disk above all) leaves nothing that would fill the disk for the next attempt too.
struct NewFolder {
  fs::path path;
  NewFolder() = default;
  NewFolder(const NewFolder&) = delete;
  NewFolder& operator=(const NewFolder&) = delete;
  ~NewFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

std::optional<std::string> open_installer(const fs::path& path, UniqueFd& fd) {
  fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700));
  if (!fd) return io_error_text(errno);
  return std::nullopt;
}

// Opens a new executable file in a new folder below parent.
std::optional<std::string> create_installer(const fs::path& parent, const std::string& name, NewFolder& folder,
                                            fs::path& path, UniqueFd& fd) {
  if (auto err = make_temp_folder(parent, folder.path)) return err;
  path = folder.path / name;
  return open_installer(path, fd);
}

// Gives the package's unnamed file the installer's name, so that the package is on disk once, not
// twice. Impossible for a file whose name is gone (it cannot be linked again) or on another file
// system; the caller then copies. Linking by an open file's own name needs no capability, unlike
// linking the descriptor itself.
bool link_package(int package_fd, const fs::path& path) {
  return ::fchmod(package_fd, 0700) == 0 &&
         ::linkat(AT_FDCWD, fd_path(package_fd).c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

std::optional<std::string> finish_file(UniqueFd& fd) {
  int rc = ::close(fd.release());
  if (rc != 0) return io_error_text(errno);
  return std::nullopt;
}

// The entry's own file name, or a fixed one when it has none that can be used.
std::string entry_file_name(const char* entry_path) {
  std::string name = entry_path ? fs::path(entry_path).filename().string() : std::string();
  if (name.empty() || name == "." || name == "..") return "quarn-installer";
  return name;
}

InstallerFile from_zip(std::span<const std::uint8_t> package, const fs::path& parent, NewFolder& folder) {
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK)
    return {{}, archive_error_string(a.get()) ? archive_error_string(a.get()) : k_bad_format};
  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return {{}, k_not_in_archive};
    if (rc < ARCHIVE_WARN) return {{}, archive_error_string(a.get()) ? archive_error_string(a.get()) : k_bad_format};
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    // Only the first bytes decide; the rest streams to the file.
    char magic[4];
    std::size_t have = 0;
    while (have < sizeof magic) {
      la_ssize_t n = archive_read_data(a.get(), magic + have, sizeof magic - have);
      if (n < 0) return {{}, archive_error_string(a.get()) ? archive_error_string(a.get()) : k_bad_format};
      if (n == 0) break;
      have += static_cast<std::size_t>(n);
    }
    if (std::string_view(magic, have) != k_elf_magic) continue;
    InstallerFile out;
    UniqueFd fd;
    if (auto err = create_installer(parent, entry_file_name(archive_entry_pathname(entry)), folder, out.path, fd))
      return {{}, *err};
    if (auto err = write_all_at(fd.fd, magic, have, 0)) return {{}, *err};
    std::uint64_t written = have;
    std::vector<char> buf(1 << 16);
    while (true) {
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return {{}, archive_error_string(a.get()) ? archive_error_string(a.get()) : k_bad_format};
      if (n == 0) break;
      if (auto err = write_all_at(fd.fd, buf.data(), static_cast<std::size_t>(n), written)) return {{}, *err};
      written += static_cast<std::uint64_t>(n);
    }
    if (auto err = finish_file(fd)) return {{}, *err};
    return out;
  }
}

InstallerFile bare_installer(std::span<const std::uint8_t> package, const fs::path& parent, int package_fd,
                             NewFolder& folder) {
  if (auto err = make_temp_folder(parent, folder.path)) return {{}, *err};
  InstallerFile out{folder.path / "quarn-installer", {}};
  if (package_fd >= 0 && link_package(package_fd, out.path)) return out;
  UniqueFd fd;
  if (auto err = open_installer(out.path, fd)) return {{}, *err};
  if (auto err = write_all_at(fd.fd, package.data(), package.size(), 0)) return {{}, *err};
  if (auto err = finish_file(fd)) return {{}, *err};
  return out;
}

void fail(App& app, const std::optional<WindowHandle>& window, const std::optional<std::string>& saved_title,
          std::string error) {
  if (window && saved_title && window->set_title) window->set_title(*saved_title);
  Upd& upd = state<Upd>(app.records);
  std::lock_guard lk(upd.lock);
  upd.status.state = "error";
  upd.status.error = std::move(error);
}

}  // namespace

std::optional<std::uint64_t> package_size(const HttpHead& head) {
  auto value = header_value(head, "content-length");
  if (!value) return std::nullopt;
  for (char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  std::string_view s = *value;
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::uint64_t title_value(std::uint64_t received, std::optional<std::uint64_t> size) {
  if (size && *size != 0) {
    // received × 100 without overflow for any 64-bit count.
    __extension__ using wide = unsigned __int128;
    wide pct = static_cast<wide>(received) * 100 / *size;
    return pct > 100 ? 100 : static_cast<std::uint64_t>(pct);
  }
  return received / 1048576;
}

std::string progress_title(std::string_view product, std::uint64_t value, std::optional<std::uint64_t> size) {
  bool percent = size && *size != 0;
  return std::string(product) + " \xC2\xB7 Updating\xE2\x80\xA6 " + std::to_string(value) + (percent ? " %" : " MB");
}

std::string installing_title(std::string_view product) {
  return std::string(product) + " \xC2\xB7 Installing the update\xE2\x80\xA6";
}

std::string verify_package(std::string_view pubkey_base64, std::string_view signature_base64,
                           std::span<const std::uint8_t> package, std::string_view offered_version) {
  auto key = decode_minisign_key(pubkey_base64);
  if (!key.value) return key.error;
  auto sig = decode_minisign_signature(signature_base64);
  if (!sig.value) return sig.error;
  if (auto err = verify_minisign(*key.value, *sig.value, package); !err.empty()) return err;
  // The trusted comment is covered by the global signature, so its version can be believed.
  std::string_view comment = sig.value->trusted_comment;
  while (true) {
    std::size_t tab = comment.find('\t');
    std::string_view part = comment.substr(0, tab);
    if (part.starts_with("version:")) {
      std::string_view signed_version = part.substr(8);
      if (same_version(signed_version, offered_version)) return {};
      return "The update was signed for version " + std::string(signed_version) +
             " but the update endpoint announced version " + std::string(offered_version) +
             ". The endpoint response may have been tampered with to force installing a different release.";
    }
    if (tab == std::string_view::npos) return {};
    comment.remove_prefix(tab + 1);
  }
}

InstallerFile write_installer(std::span<const std::uint8_t> package, const fs::path& parent, int package_fd) {
  std::string_view head(reinterpret_cast<const char*>(package.data()), std::min<std::size_t>(package.size(), 4));
  NewFolder folder;
  InstallerFile out{{}, k_bad_format};
  if (head == k_elf_magic)
    out = bare_installer(package, parent, package_fd, folder);
  else if (head.size() == 4 && head[0] == 'P' && head[1] == 'K' &&
           ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6) || (head[2] == 7 && head[3] == 8)))
    out = from_zip(package, parent, folder);
  if (out.error.empty()) folder.path.clear();  // kept: the installer is in it
  return out;
}

void DownloadProgress::piece(std::optional<std::uint64_t> size, std::size_t length) {
  received += length;
  Upd& upd = state<Upd>(app->records);
  {
    std::lock_guard lk(upd.lock);
    upd.status.done = received;
    upd.status.total = size.value_or(0);
  }
  if (!window || !window->set_title) return;
  std::uint64_t value = title_value(received, size);
  if (value == shown) return;
  shown = value;
  window->set_title(progress_title(product, value, size));
}

namespace {

// The package as it arrives: a file without a name, so that no package size is held in memory and
// none of it stays behind, however the program ends (a signal or a crash mid-download included).
struct PackageFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  std::string write_error;
  void discard() { fd.reset(); }
  bool append(std::string_view bytes) {
    if (auto err = write_all_at(fd.fd, bytes.data(), bytes.size(), size)) {
      write_error = std::move(*err);
      return false;
    }
    size += bytes.size();
    return true;
  }
};

// The whole package, mapped for reading.
struct MappedPackage {
  void* data = nullptr;
  std::size_t size = 0;
  MappedPackage() = default;
  MappedPackage(const MappedPackage&) = delete;
  MappedPackage& operator=(const MappedPackage&) = delete;
  ~MappedPackage() {
    if (data) ::munmap(data, size);
  }
  std::span<const std::uint8_t> bytes() const {
    return data ? std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size)
                : std::span<const std::uint8_t>();
  }
};

std::optional<std::string> open_package(const fs::path& parent, bool unnamed, UniqueFd& out) {
  if (unnamed) out.reset(::open(parent.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (out) return std::nullopt;
  // A file system without unnamed files: a named one, whose name goes at once.
  std::string name = (parent / "quarn-update-XXXXXX").string();
  out.reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!out) return io_error_text(errno);
  ::unlink(name.c_str());
  return std::nullopt;
}

std::optional<std::string> map_package(const PackageFile& file, MappedPackage& out) {
  if (file.size == 0) return std::nullopt;
  if (file.size > std::numeric_limits<std::size_t>::max()) return io_error_text(EFBIG);
  void* p = ::mmap(nullptr, static_cast<std::size_t>(file.size), PROT_READ, MAP_PRIVATE, file.fd.fd, 0);
  if (p == MAP_FAILED) return io_error_text(errno);
  out.data = p;
  out.size = static_cast<std::size_t>(file.size);
  return std::nullopt;
}

bool allows_programs(const fs::path& folder) {
  struct statvfs vfs {};
  return ::statvfs(folder.c_str(), &vfs) == 0 && !(vfs.f_flag & ST_NOEXEC);
}

// A folder of this user alone: made 0700 when missing; refused when it is anything else, or when
// the folder that holds it belongs to someone else (who could swap it).
bool private_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {}, up {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 077) == 0 && ::stat(dir.parent_path().c_str(), &up) == 0 && up.st_uid == ::getuid();
}

// The files that running processes run, as device and inode: also those whose name is gone.
std::set<std::pair<dev_t, ino_t>> running_executables() {
  std::set<std::pair<dev_t, ino_t>> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st {};
    if (::stat(("/proc/" + pid + "/exe").c_str(), &st) == 0) out.emplace(st.st_dev, st.st_ino);
  }
  return out;
}

// A name that mkdtemp made from the installer folder's template.
bool installer_folder_name(std::string_view name) {
  constexpr std::string_view prefix = "quarn-update-";
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 6) return false;
  for (char c : name.substr(prefix.size()))
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

// The names in the open folder `dir`.
std::vector<std::string> names_in(int dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(fd_path(dir), ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  return out;
}

}  // namespace

void remove_earlier_installers(const fs::path& parent) {
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  std::optional<std::set<std::pair<dev_t, ino_t>>> running;
  for (const std::string& name : names_in(dir.fd)) {
    struct stat st {};
    if (!installer_folder_name(name) || ::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
      continue;
    UniqueFd folder(::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) continue;
    if (!running) running = running_executables();
    const std::vector<std::string> inside = names_in(folder.fd);
    if (std::any_of(inside.begin(), inside.end(), [&](const std::string& inner) {
          struct stat in {};
          return ::fstatat(folder.fd, inner.c_str(), &in, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(in.st_mode) &&
                 running->contains({in.st_dev, in.st_ino});
        }))
      continue;
    std::error_code ec;
    fs::remove_all(parent / name, ec);  // removes the links inside, never what they lead to
  }
}

std::optional<fs::path> installer_parent(const std::string& identifier, const fs::path& temp, std::string& error) {
  std::error_code ec;
  fs::path tmp = temp.empty() ? fs::temp_directory_path(ec) : temp;
  if (!ec && allows_programs(tmp)) return tmp;
  if (ec) error = io_error_text(ec);
  // The temporary folder may be mounted without the right to run programs; the user's runtime
  // folder and then the cache folder usually are not. The program's cache folder is the web
  // view's as well, which makes it readable by everyone: the installer gets a private folder of
  // its own inside it.
  std::vector<fs::path> others;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/')
    others.push_back(fs::path(runtime) / identifier);
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/')
    others.push_back(fs::path(cache) / identifier / "update");
  else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    others.push_back(fs::path(home) / ".cache" / identifier / "update");
  for (const fs::path& folder : others)
    if (private_folder(folder) && allows_programs(folder)) return folder;
  // Nothing better: the temporary folder, whose refusal then names the cause.
  if (!ec) return tmp;
  return std::nullopt;
}

void install_update(App& app, OfferedUpdate update) {
  const Config& config = app.context->config;
  const std::string product = config.product_name.value_or("Quarn");
  Upd& upd = state<Upd>(app.records);
  {
    std::lock_guard lk(upd.lock);
    upd.status.state = "getting";
    upd.status.error.clear();
    upd.status.done = 0;
    upd.status.total = 0;
  }
  std::optional<WindowHandle> window = main_window(app);
  std::optional<std::string> saved_title;
  if (window && window->title) saved_title = window->title();

  // Insecure transport is off in this build: a package offered over anything but https is never
  // asked for.
  if (!ascii_lower(std::string_view(update.url).substr(0, 8)).starts_with("https://"))
    return fail(app, window, saved_title, "the update package address is not https");

  const UpdService& service = upd_service(app);
  std::string folder_error;
  const std::optional<fs::path> parent = installer_parent(config.identifier, service.temp_folder, folder_error);
  if (!parent) return fail(app, window, saved_title, std::move(folder_error));
  // Earlier installers go first: the package needs their room.
  remove_earlier_installers(*parent);
  PackageFile package;
  if (auto err = open_package(*parent, service.unnamed_package_file, package.fd))
    return fail(app, window, saved_title, std::move(*err));

  HttpRequest req;
  req.url = update.url;
  req.headers = {{"Accept", "application/octet-stream"}};
  req.user_agent = k_updater_user_agent;
  req.ca_file = service.ca_file;
  req.connect_timeout_s = service.connect_timeout_s;
  req.read_timeout_s = service.stall_time_s;
  req.low_speed_bytes = service.package_min_speed;
  req.https_redirects_only = true;

  DownloadProgress progress{&app, window, product};
  std::optional<long> bad_status;
  bool too_large = false;
  HttpResult res = http_fetch(req, [&](const HttpHead& head, std::string_view bytes) {
    if (head.status < 200 || head.status > 299) {
      bad_status = head.status;
      return false;
    }
    if (bytes.empty()) return true;
    // A package past the bound would only fill the folder (memory, where that is a tmpfs); one
    // that announces such a size is refused before a byte of it is kept.
    const std::optional<std::uint64_t> size = package_size(head);
    if ((size && *size > service.package_max_bytes) || bytes.size() > service.package_max_bytes - package.size) {
      too_large = true;
      return false;
    }
    progress.piece(size, bytes.size());
    return package.append(bytes);
  });
  // A body-less answer never reaches the sink; its status comes with the head. A redirect that
  // could not be followed (to plain http, or in a loop) is the client's failure, with its text.
  if (!bad_status && res.error.empty() && res.head && (res.head->status < 200 || res.head->status > 299))
    bad_status = res.head->status;
  if (bad_status) {
    fail(app, window, saved_title,
         "`Download request failed with status: " + std::to_string(*bad_status) + " " +
             std::string(reason_phrase(*bad_status)) + "`");
    return;
  }
  if (too_large) {
    package.discard();
    return fail(app, window, saved_title,
                "the update package is larger than " + std::to_string(service.package_max_bytes) + " bytes");
  }
  if (!package.write_error.empty()) return fail(app, window, saved_title, std::move(package.write_error));
  if (!res.error.empty() || !res.head) {
    fail(app, window, saved_title, res.error.empty() ? "no answer from the update host" : res.error);
    return;
  }

  {
    std::lock_guard lk(upd.lock);
    upd.status.state = "installing";
  }
  if (window && window->set_title) window->set_title(installing_title(product));

  InstallerFile file;
  {
    MappedPackage mapped;
    if (auto err = map_package(package, mapped)) return fail(app, window, saved_title, std::move(*err));
    std::string pubkey = config.updater.value("pubkey", std::string());
    if (auto err = verify_package(pubkey, update.signature, mapped.bytes(), update.version); !err.empty()) {
      fail(app, window, saved_title, std::move(err));
      return;
    }
    file = write_installer(mapped.bytes(), *parent, package.fd.fd);
  }
  if (!file.error.empty()) {
    fail(app, window, saved_title, std::move(file.error));
    return;
  }
  // The installer may be the package's own file, and a file that is open for writing cannot be run.
  package.discard();
  // The process ends without the exit event, so its exit steps run here, before the installer
  // starts: a start of the program (the installer's own above all) must find no running instance
  // to hand over to, and the inference server must not stand beside the one the new version starts.
  const ExitSteps& exit_steps = state<ExitSteps>(app.records);
  exit_steps.run(app);
  // The clean-up before exit: nothing this process buffered may be lost.
  std::fflush(nullptr);
  if (auto err = service.start(file.path, {k_installer_passive, k_installer_update})) {
    // The process goes on after all, without the installer.
    exit_steps.call_off(app);
    std::error_code ec;
    fs::remove_all(file.path.parent_path(), ec);
    fail(app, window, saved_title, std::move(*err));
    return;
  }
  exit_steps.last(app);
  service.end_process();
}

}  // namespace quarn
