/*
 * Answers the page's requests to list, read, write, delete and show entries of the working folder.
 * A handler first turns the page's path into a place under that folder, through root_folder,
 * resolve_path or resolve_target, and most then act on an open folder descriptor plus a name
 * rather than on the path again. Failures leave early through answer_error, so each way out of a
 * handler must give one answer and no more. No state is kept here between requests.
 */
#include "files/commands.hpp"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <filesystem>

#include "workdir/paths.hpp"
#include "workdir/piece.hpp"
#include "shell/app.hpp"
#include "shell/platform.hpp"
#include "shell/text.hpp"

namespace quarn {
namespace fs = std::filesystem;

namespace {

// Whole milliseconds since 1970, rounded down; 0 before 1970.
std::uint64_t millis_since_epoch(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  // Widened before the multiplication; the division drops the rest, so 1 s and 999999999 ns give
  // 1999.
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
}

// Appends valid UTF-8 text as a JSON string. Written by hand for the listing below: the library
// would want a value per entry, and it writes some control characters in their short forms.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    // As a signed char, a byte of a multi-byte character would be negative and pass for a control
    // character below.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += hex_encode({&u, 1});
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

void quarn_list(Request& req, const std::string& dir) {
  std::string error;
  const std::optional<fs::path> root = root_folder(*req.app, error);
  if (!root) return answer_error(req, error);
  fs::path folder = *root;
  if (!dir.empty()) {
    const std::optional<std::vector<std::string>> parts = split_rel_path(dir);
    if (!parts) return answer_error(req, "bad path");
    for (const std::string& part : *parts) folder /= part;
  }
  std::error_code ec;
  const fs::path canon = fs::canonical(folder, ec);
  // A folder that cannot be resolved, for example because it does not exist yet, is answered as an
  // empty list, not as an error.
  if (ec) return answer_json(req, Json::array());
  // split_rel_path judges the text only; a link on the way can still lead elsewhere, so the
  // resolved path is compared with the root too.
  if (!is_inside(canon, *root)) return answer_error(req, "bad path");

  int err = 0;
  UniqueFd folder_fd = open_inside(*root, canon, true, err);
  // Two calls can fail here: open_inside leaves its reason in `err`, fdopendir in errno, and the
  // error text below picks the one that applies.
  DIR* listing = folder_fd ? ::fdopendir(folder_fd.fd) : nullptr;
  if (listing == nullptr) return answer_error(req, io_error_text(folder_fd ? errno : err));
  // Released only after fdopendir succeeded; until then the descriptor still closes itself. The
  // number stays usable for fstatat up to closedir.
  const int fd = folder_fd.release();  // the listing owns it now
  // The answer is written straight as compact JSON text: a folder may hold a hundred thousand
  // entries, and a JSON object per entry costs more than the listing itself.
  Answer answer;
  answer.kind = Answer::Kind::json;
  std::string& out = answer.text;
  out += '[';
  while (const dirent* entry = ::readdir(listing)) {
    // Leaves out hidden names, and with them "." and "..".
    if (entry->d_name[0] == '.') continue;
    // Saves the stat for known links. Some file systems give no type here, so the mode is tested
    // again below.
    if (entry->d_type == DT_LNK) continue;
    // The listing carries no sizes or times: one stat per entry, relative to the open folder.
    struct stat st {};
    // An entry removed since readdir returned it is passed over, and the listing goes on.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    // The opening bracket is one character, so a longer text means an entry has already been
    // written.
    if (out.size() > 1) out += ',';
    out += "{\"name\":";
    // File names may be any bytes, while append_json_string needs valid UTF-8.
    append_json_string(out, utf8_lossy(entry->d_name));
    out += S_ISDIR(st.st_mode) ? ",\"dir\":true,\"size\":" : ",\"dir\":false,\"size\":";
    out += std::to_string(static_cast<std::uint64_t>(st.st_size));
    out += ",\"at\":";
    out += std::to_string(millis_since_epoch(st.st_mtim));
    out += '}';
  }
  out += ']';
  ::closedir(listing);
  send_answer(req.reply, std::move(answer));
}

void quarn_read(Request& req, const std::string& path, std::uint64_t at, std::uint64_t len) {
  std::string error;
  const std::optional<Target> target = resolve_target(*req.app, path, false, error);
  if (!target) return answer_error(req, error);
  // A target can come without an open folder: reading takes that as not found, writing as ENOTDIR,
  // and deleting as nothing left to do.
  if (!target->folder) return answer_error(req, "not found");
  // Non-blocking so that a FIFO cannot hold the window; only plain files are read.
  const UniqueFd file(
      ::openat(target->folder.fd, target->name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file) return answer_error(req, "not found");
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return answer_error(req, io_error_text(errno));
  // The type is taken from the open descriptor, so it belongs to the very file that is read.
  if (!S_ISREG(st.st_mode)) return answer_error(req, "not found");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The first test keeps `size - at` from wrapping below zero. With size 100, at 90 and len 50, n
  // is 10; at or past the end it is 0 and an empty range is answered.
  const std::uint64_t n = at >= size ? 0 : std::min({size - at, len, k_max_piece});
  answer_file_range(req, file.fd, at, static_cast<std::size_t>(n));
}

void quarn_write(Request& req) {
  // Body and headers are checked before resolve_target is called in its creating mode, so a
  // malformed request is refused first.
  if (std::optional<std::string> bad = piece_body_error(req.body)) return answer_error(req, *bad);
  const std::optional<std::string> path_header = header_text(req.headers, "x-quarn-path");
  if (!path_header) return answer_error(req, "no path");
  const std::string path = decode_form_path(*path_header);
  const std::optional<std::uint64_t> at = piece_offset(req.headers);
  if (!at) return answer_error(req, "no offset");
  const bool last = piece_is_last(req.headers);
  std::string error;
  const std::optional<Target> target = resolve_target(*req.app, path, true, error);
  if (!target) return answer_error(req, error);
  if (!target->folder) return answer_error(req, io_error_text(ENOTDIR));
  const std::optional<std::uint64_t> next =
      write_piece_at(target->folder.fd, target->name, *at, last, piece_bytes(req.body), error);
  if (!next) return answer_error(req, error);
  answer_json(req, *next);
}

void quarn_folder(Request& req) {
  std::string error;
  const std::optional<fs::path> root = root_folder(*req.app, error);
  if (!root) return answer_error(req, error);
  answer_json(req, utf8_lossy(root->native()));
}

void quarn_delete(Request& req, const std::string& path) {
  std::string error;
  const std::optional<Target> target = resolve_target(*req.app, path, false, error);
  if (!target) return answer_error(req, error);
  struct stat st {};
  // An entry that is already gone answers like a deleted one, so deleting twice is no error. Links
  // are not followed: the link itself is removed, not what it points to.
  if (!target->folder || ::fstatat(target->folder.fd, target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return answer_json(req, nullptr);
  }
  // AT_REMOVEDIR removes empty folders only; a folder with content fails and its error text is
  // answered.
  const int rc = ::unlinkat(target->folder.fd, target->name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
  if (rc != 0) return answer_error(req, io_error_text(errno));
  answer_json(req, nullptr);
}

void quarn_show(Request& req, const std::string& path) {
  std::string error;
  const std::optional<fs::path> target =
      path.empty() ? root_folder(*req.app, error) : resolve_path(*req.app, path, false, error);
  if (!target) return answer_error(req, error);
  std::error_code ec;
  std::optional<std::string> failed;
  // Folders are opened, anything else is shown as an item; an empty path means the working folder
  // itself.
  if (fs::is_directory(*target, ec)) {
    failed = req.app->platform->open_external(target->native());
  } else {
    failed = req.app->platform->show_item(fs::absolute(*target, ec));
  }
  if (failed) return answer_error(req, *failed);
  answer_json(req, nullptr);
}

}  // namespace quarn
