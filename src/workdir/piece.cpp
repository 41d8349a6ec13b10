#include "workdir/piece.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "shell/fd.hpp"

namespace quarn {
namespace fs = std::filesystem;

std::optional<std::string> piece_body_error(const Body& body) {
  if (!body.is_raw) return std::string(k_raw_body_expected);
  if (body_size(body) > k_max_piece) return std::string("piece too big");
  return std::nullopt;
}

PieceBytes piece_bytes(const Body& body) {
  if (!body.file) return PieceBytes(body.raw);
  PieceBytes piece;
  piece.file = body.file.fd;
  piece.file_size = body.file_size;
  return piece;
}

bool piece_starts_with(const PieceBytes& piece, std::string_view prefix) {
  if (piece.size() < prefix.size()) return false;
  if (piece.file < 0) return std::equal(prefix.begin(), prefix.end(), piece.data.begin());
  std::string head(prefix.size(), '\0');
  int err = 0;
  return read_full_at(piece.file, head.data(), head.size(), 0, err) == head.size() && head == prefix;
}

std::optional<std::uint64_t> parse_piece_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint64_t> piece_offset(const Headers& headers) {
  const std::optional<std::string> text = header_text(headers, "x-quarn-at");
  if (!text) return std::nullopt;
  return parse_piece_number(*text);
}

bool piece_is_last(const Headers& headers) {
  const std::optional<std::string> text = header_text(headers, "x-quarn-last");
  return text && *text == "1";
}

std::optional<std::uint64_t> write_piece(const fs::path& target, std::uint64_t at, bool last,
                                         const PieceBytes& body, std::string& error) {
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    error = io_error_text(errno);
    return std::nullopt;
  }
  return write_piece_at(dir.fd, target.filename().native(), at, last, body, error);
}

std::optional<std::uint64_t> write_piece_at(int folder_fd, const std::string& name, std::uint64_t at,
                                            bool last, const PieceBytes& body, std::string& error) {
  const std::string part = name + ".part";
  // Never follow a link in place of the piece file, and never wait on a FIFO planted there.
  constexpr int k_flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (at == 0) {
    // Starting over makes a new piece file rather than emptying the old one in place: whatever
    // else shares the old one (a hard link planted there) keeps its content.
    if (::unlinkat(folder_fd, part.c_str(), 0) != 0 && errno != ENOENT) {
      error = io_error_text(errno);
      return std::nullopt;
    }
  }
  UniqueFd file(at == 0 ? ::openat(folder_fd, part.c_str(), k_flags | O_CREAT | O_EXCL, 0666)
                  : ::openat(folder_fd, part.c_str(), k_flags));
  if (!file) {
    error = io_error_text(errno);
    return std::nullopt;
  }
  if (at != 0) {
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) {
      error = io_error_text(errno);
      return std::nullopt;
    }
    // A piece file is ours alone; one with another name elsewhere would carry the write there.
    if (st.st_nlink > 1) {
      error = io_error_text(EMLINK);
      return std::nullopt;
    }
    if (static_cast<std::uint64_t>(st.st_size) != at) {
      error = "offset does not match";
      return std::nullopt;
    }
  }
  int err = 0;
  const std::size_t put = body.file >= 0 ? copy_range_at(body.file, 0, file.fd, at, body.file_size, err)
                                         : write_full_at(file.fd, body.data.data(), body.data.size(), at, err);
  if (put != body.size()) {
    error = err ? io_error_text(err) : k_write_whole_buffer;
    // A first piece that did not arrive whole leaves no piece file behind: no later piece can
    // follow it, and the page starts over at 0.
    if (at == 0) {
      file.reset();
      ::unlinkat(folder_fd, part.c_str(), 0);
    }
    return std::nullopt;
  }
  if (last) {
    if (::fsync(file.fd) != 0) {
      error = io_error_text(errno);
      return std::nullopt;
    }
    file.reset();
    if (::renameat(folder_fd, part.c_str(), folder_fd, name.c_str()) != 0) {
      error = io_error_text(errno);
      return std::nullopt;
    }
  }
  return at + body.size();
}

}  // namespace quarn
