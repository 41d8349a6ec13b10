#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "workdir/piece.hpp"
#include "support/test_app.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;

TEST(PieceHeaders, NumbersAreUnsignedDecimalsOnly) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"+12", 12},
      {"0012", 12},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-12", std::nullopt},
      {"++1", std::nullopt},
      {"1e3", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_piece_number(text), value) << text;
}

TEST(PieceHeaders, LastOnlyForExactlyOne) {
  EXPECT_TRUE(piece_is_last({{"X-Quarn-Last", "1"}}));
  EXPECT_TRUE(piece_is_last({{"x-quarn-last", "1"}, {"x-quarn-last", "0"}}));  // the first counts
  for (const char* value : {"0", "01", "1 ", "true", "", "\x31\x80"}) {
    EXPECT_FALSE(piece_is_last({{"x-quarn-last", value}})) << value;
  }
  EXPECT_FALSE(piece_is_last({}));
  EXPECT_EQ(piece_offset({{"x-quarn-at", "1\x01"}}), std::nullopt);
  EXPECT_EQ(piece_offset({{"x-quarn-at", "7"}}), 7u);
}

TEST(PieceBody, RawAndAtMost32MiB) {
  Body json;
  EXPECT_EQ(piece_body_error(json), "raw body expected");
  Body raw;
  raw.is_raw = true;
  EXPECT_EQ(piece_body_error(raw), std::nullopt);
  raw.raw.resize(k_max_piece);
  EXPECT_EQ(piece_body_error(raw), std::nullopt);
  raw.raw.resize(k_max_piece + 1);
  EXPECT_EQ(piece_body_error(raw), "piece too big");
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A failed rename keeps the piece file; the same last piece cannot be sent again, but an empty last
// piece at the piece file's length finishes the write.
TEST(WritePiece, AFailedRenameCanBeFinishedWithAnEmptyLastPiece) {
  test::TempDir dir;
  const fs::path target = dir.path / "Plan.pdf";
  fs::create_directories(target / "in-the-way");
  std::string error;
  EXPECT_EQ(write_piece(target, 0, false, span_of("%PDF-1.7 "), error), 9u);
  EXPECT_EQ(write_piece(target, 9, true, span_of("body"), error), std::nullopt);
  EXPECT_EQ(error, "Is a directory (os error 21)");
  EXPECT_EQ(slurp(dir.path / "Plan.pdf.part"), "%PDF-1.7 body");
  EXPECT_EQ(write_piece(target, 9, true, span_of("body"), error), std::nullopt);
  EXPECT_EQ(error, "offset does not match");
  fs::remove_all(target);
  EXPECT_EQ(write_piece(target, 13, true, {}, error), 13u);
  EXPECT_EQ(slurp(target), "%PDF-1.7 body");
  EXPECT_FALSE(fs::exists(dir.path / "Plan.pdf.part"));
}

TEST(WritePiece, MissingFolderAnswersTheSystemText) {
  test::TempDir dir;
  std::string error;
  EXPECT_EQ(write_piece(dir.path / "no" / "x.pdf", 0, true, span_of("x"), error), std::nullopt);
  EXPECT_EQ(error, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quarn
