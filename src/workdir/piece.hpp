// Writing a whole file in pieces: each piece lands in "<target>.part" at the offset it names, and
// the last one moves the piece file onto the target in one rename.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/request.hpp"

namespace quarn {

// The most a page sends or receives in one piece: 32 MiB.
inline constexpr std::uint64_t k_max_piece = std::uint64_t{32} << 20;

// A piece's bytes: those at `data`, or the first `file_size` bytes of the sealed memory file `file`
// the body arrived in, which the kernel copies into the piece file without passing them through here.
struct PieceBytes {
  std::span<const std::uint8_t> data;
  int file = -1;
  std::size_t file_size = 0;
  PieceBytes() = default;
  PieceBytes(std::span<const std::uint8_t> bytes) : data(bytes) {}  // NOLINT: a span is a piece as it is
  std::size_t size() const { return file >= 0 ? file_size : data.size(); }
};

// The piece a raw body holds; it refers to the body, which must outlive it.
PieceBytes piece_bytes(const Body& body);

// Whether the piece begins with `prefix`; false when it is shorter or its file cannot be read.
bool piece_starts_with(const PieceBytes& piece, std::string_view prefix);

// "raw body expected" or "piece too big" when the body cannot be a piece, else none.
std::optional<std::string> piece_body_error(const Body& body);

// An unsigned decimal: ASCII digits after at most one leading "+", no other character, no overflow.
std::optional<std::uint64_t> parse_piece_number(std::string_view text);

// The offset from header "x-quarn-at"; none means "no offset".
std::optional<std::uint64_t> piece_offset(const Headers& headers);

// Header "x-quarn-last" is exactly "1".
bool piece_is_last(const Headers& headers);

// Writes one piece and, for the last, moves the piece file onto the target. Answers the offset of
// the next piece, or sets `error` to "offset does not match" or an I/O error text.
std::optional<std::uint64_t> write_piece(const std::filesystem::path& target, std::uint64_t at,
                                         bool last, const PieceBytes& body,
                                         std::string& error);

// The same for the target `name` in the open folder `folder_fd` (which may be a path-only descriptor).
std::optional<std::uint64_t> write_piece_at(int folder_fd, const std::string& name, std::uint64_t at,
                                            bool last, const PieceBytes& body,
                                            std::string& error);

}  // namespace quarn
