/*
 * Runs the file commands against a real folder tree in a test directory and compares exact answer
 * texts, then looks at the disk to see what was changed or left alone. The fixture builds a root
 * the commands may work in and a folder outside it holding a secret. Its helpers pack arguments as
 * JSON, or as headers beside a raw body, and hand back the Outcome. Links, pipes and hard links
 * are planted in the root before the calls that must refuse or replace them. Within a test the
 * order of calls often matters, since a piece file left by one call is what the next offset is
 * checked against.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/test_app.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::Outcome;
using test::TestApp;

// 32 of these, 33554432 bytes, is the limit tested below both for one read slice and for one
// written piece.
constexpr std::size_t k_mib = 1024 * 1024;

// A file that can't be opened reads as an empty string, so an empty result doesn't prove that the
// file is there; the tests ask fs::exists or fs::file_size for that.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces old content. The stream is a temporary that closes at the end of the statement, so the
// content is in the file before the next line runs. The parent folder must already exist.
void spit(const fs::path& p, const std::string& content) {
  std::ofstream(p, std::ios::binary) << content;
}

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

struct Files : ::testing::Test {
  TestApp t;
  fs::path root;
  // Beside Documents and so not under root. Its secret.txt must still read "secret" after the
  // calls that try to reach it.
  fs::path outside;

  void SetUp() override {
    fs::create_directories(t.dir.path / "Documents" / "Quarn");
    // canonical() needs an existing path, hence the folder is made first. With links resolved,
    // root can be compared text for text with the paths the commands answer.
    root = fs::canonical(t.dir.path / "Documents" / "Quarn");
    outside = t.dir.path / "outside";
    fs::create_directories(outside);
    spit(outside / "secret.txt", "secret");
  }

  // dump() escapes the value, so a backslash or quote in a path reaches the command as part of the
  // path.
  Outcome with_path(const char* command, const std::string& key, const std::string& value) {
    return test::call_json(t, command, Json{{key, value}}.dump());
  }
  Outcome list(const std::string& dir) { return with_path("quarn_list", "dir", dir); }
  // Both numbers are unsigned 64-bit, which lets a test send UINT64_MAX as a plain JSON number.
  Outcome read(const std::string& path, std::uint64_t at, std::uint64_t len) {
    return test::call_json(t, "quarn_read", Json{{"path", path}, {"at", at}, {"len", len}}.dump());
  }
  Outcome write(Bytes body, Headers headers) { return test::call_raw(t, "quarn_write", std::move(body), std::move(headers)); }
  // The path goes into the header as it stands, while the command form-decodes it, so use this
  // only for names without '%', '+' or '&'. When `last` is false the header is left out
  // altogether, not sent as "0".
  Outcome piece(const std::string& path, std::uint64_t at, const std::string& body, bool last) {
    Headers h = {{"x-quarn-path", path}, {"x-quarn-at", std::to_string(at)}};
    if (last) h.push_back({"x-quarn-last", "1"});
    return write(bytes_of(body), std::move(h));
  }
};

// Uses EXPECT, so a failed row doesn't stop the loops that call this and the remaining rows still
// run.
void expect_error(const Outcome& o, const std::string& text) {
  EXPECT_EQ(o.answer.kind, Answer::Kind::error);
  EXPECT_EQ(o.answer.text, text);
}

void expect_json(const Outcome& o, const std::string& text) {
  EXPECT_EQ(o.answer.kind, Answer::Kind::json) << o.answer.text;
  EXPECT_EQ(o.answer.text, text);
}

// Sets access and modification time alike, on a link itself rather than its target. A failed
// ASSERT here leaves only this helper; the calling test goes on.
void set_mtime(const fs::path& p, std::int64_t sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// ---- quarn_list

TEST_F(Files, ListShowsPlainEntriesWithSizesAndTimes) {
  spit(root / "plan.pdf", "12345");
  // The fraction is cut, not rounded: 123999999 ns counts as 123 ms, giving 1700000000123.
  set_mtime(root / "plan.pdf", 1700000000, 123999999);
  fs::create_directory(root / "models");
  // Nothing may be created in `models` after this, as that would move its modification time.
  set_mtime(root / "models", 86400, 0);
  spit(root / "old.txt", "");
  // Expected as 0, not as -5000.
  set_mtime(root / "old.txt", -5, 0);  // before 1970
  // Names with a leading dot are left out of the answer, and so are the links below, even though
  // both point inside the root.
  spit(root / ".hidden", "x");
  fs::create_directory(root / ".cache");
  fs::create_symlink(root / "plan.pdf", root / "link.pdf");
  fs::create_directory_symlink(root / "models", root / "linkdir");
  // The lone 0xff byte isn't valid UTF-8, so the name is expected with U+FFFD in its place. The
  // time of 999999 ns is just short of a millisecond and comes out as 0.
  spit(root / "bad\xff.txt", "");
  set_mtime(root / "bad\xff.txt", 0, 999999);
  spit(root / "q\"uo\\te\n.txt", "");
  set_mtime(root / "q\"uo\\te\n.txt", 1, 0);

  const Outcome o = list("");
  ASSERT_EQ(o.answer.kind, Answer::Kind::json) << o.answer.text;
  // Holds as a test for compact output only while no listed name contains a space.
  EXPECT_EQ(o.answer.text.find(' '), std::string::npos);  // compact
  Json entries = Json::parse(o.answer.text);
  // Folder order is up to the file system, and arrays compare by position, so the entries are
  // sorted into the order of the expected list.
  std::sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
  // The size of a folder depends on the file system, so it is asked for here instead of being
  // written down.
  struct stat dir_stat {};
  ASSERT_EQ(::stat((root / "models").c_str(), &dir_stat), 0);
  const std::uint64_t dir_size = static_cast<std::uint64_t>(dir_stat.st_size);
  const Json expected = Json::parse(R"([
    {"name":"bad\ufffd.txt","dir":false,"size":0,"at":0},
    {"name":"models","dir":true,"size":)" + std::to_string(dir_size) + R"(,"at":86400000},
    {"name":"old.txt","dir":false,"size":0,"at":0},
    {"name":"plan.pdf","dir":false,"size":5,"at":1700000000123},
    {"name":"q\"uo\\te\n.txt","dir":false,"size":0,"at":1000}])");
  EXPECT_EQ(entries, expected);
  // keys in the order name, dir, size, at
  EXPECT_NE(o.answer.text.find(R"({"name":"plan.pdf","dir":false,"size":5,"at":1700000000123})"), std::string::npos);
}

TEST_F(Files, ListFoldersInsideAndRefusesTheWayOut) {
  fs::create_directories(root / "a" / "b");
  spit(root / "a" / "b" / "c.txt", "c");
  spit(root / "file.txt", "f");
  fs::create_directory_symlink(root / "a", root / "in");
  fs::create_directory_symlink(outside, root / "out");
  // Leads to the root's own parent: a link upwards is refused like one that leads elsewhere.
  fs::create_directory_symlink(t.dir.path / "Documents", root / "up");

  // A backslash counts as a separator, so a\b reaches a/b. A missing folder lists as empty,
  // whereas a plain file passes on the system's error.
  const struct {
    const char* dir;
    Answer::Kind kind;
    const char* text;
  } cases[] = {
      {"a\\b", Answer::Kind::json, R"([{"name":"c.txt","dir":false,"size":1,"at":)"},
      {"in/b", Answer::Kind::json, R"([{"name":"c.txt","dir":false,"size":1,"at":)"},  // followed: stays inside
      {"missing", Answer::Kind::json, "[]"},
      {"a/missing/deeper", Answer::Kind::json, "[]"},
      {"out", Answer::Kind::error, "bad path"},
      {"up", Answer::Kind::error, "bad path"},
      {"../outside", Answer::Kind::error, "bad path"},
      {"/tmp", Answer::Kind::error, "bad path"},
      {"file.txt", Answer::Kind::error, "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const Outcome o = list(c.dir);
    EXPECT_EQ(o.answer.kind, c.kind);
    // Only the start is compared, because the time of c.txt isn't fixed; those rows end right
    // before its value.
    EXPECT_EQ(o.answer.text.substr(0, std::string(c.text).size()), c.text);
  }
}

TEST_F(Files, ListAnswersTheRootErrorFirst) {
  t.platform.has_documents = false;
  // Both must be off: without Documents alone a root is still found, as the quarn_folder test
  // shows.
  t.platform.has_profile = false;
  expect_error(list(""), "no Documents folder");
}

// ---- quarn_read

TEST_F(Files, ReadAnswersSlices) {
  spit(root / "f.bin", "0123456789");
  // A slice past the end is shortened or empty, never an error: 8 with length 100 gives the two
  // bytes "89". In the last row the sum of offset and length doesn't fit 64 bits, and the answer
  // must still be empty.
  const struct {
    std::uint64_t at, len;
    const char* bytes;
  } cases[] = {
      {0, 10, "0123456789"}, {3, 4, "3456"}, {8, 100, "89"}, {10, 5, ""}, {11, 5, ""},
      {0, 0, ""},            {UINT64_MAX, UINT64_MAX, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    const Outcome o = read("f.bin", c.at, c.len);
    ASSERT_EQ(o.answer.kind, Answer::Kind::raw) << o.answer.text;
    const Bytes got = answer_bytes(o.answer);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.bytes);
  }
}

TEST_F(Files, ReadCapsOneSliceAt32MiB) {
  const fs::path big = root / "big.bin";
  spit(big, "");
  // Growing the file fills it with zero bytes, so the marker below is the only other byte in it.
  fs::resize_file(big, 40 * k_mib);
  {
    // Opened for reading as well, since out alone would empty the file. The block closes the
    // stream, and so flushes it, before the read.
    std::fstream f(big, std::ios::in | std::ios::out | std::ios::binary);
    // Index 33554431, the last byte of a full first slice; a cap one byte lower or higher would
    // not end on 'Z'.
    f.seekp(32 * k_mib - 1);
    f.put('Z');
  }
  const Outcome o = read("big.bin", 0, 100000000);
  ASSERT_EQ(o.answer.kind, Answer::Kind::raw) << o.answer.text;
  const Bytes got = answer_bytes(o.answer);
  ASSERT_EQ(got.size(), 33554432u);
  EXPECT_EQ(got.back(), 'Z');
  // Starting at 32 of 40 MiB leaves 8 MiB, so the rest can be fetched with a second call.
  EXPECT_EQ(answer_bytes(read("big.bin", 32 * k_mib, 100000000).answer).size(), 8 * k_mib);
}

TEST_F(Files, ReadRefusesWhatIsNotAPlainFileInside) {
  fs::create_directory(root / "folder");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);  // must not hang the window
  fs::create_symlink(outside / "secret.txt", root / "out.txt");
  fs::create_directory_symlink(outside, root / "out");
  // "not found" covers whatever isn't a plain file, "bad path" a path that leads out, even where a
  // file exists at its end. The empty path, which lists the root in quarn_list, names no file
  // here.
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"folder", "not found"},  {"pipe", "not found"},        {"missing.txt", "not found"},
      {"no/such/file", "not found"}, {"out.txt", "bad path"}, {"out/secret.txt", "bad path"},
      {"pipe/under-a-fifo", "not found"},
      {"../outside/secret.txt", "bad path"}, {"", "bad path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    expect_error(read(c.path, 0, 10), c.error);
  }
}

// ---- quarn_write

TEST_F(Files, WriteTwoPiecesThenTheTargetAppears) {
  spit(root / "plan.pdf", "old content");
  // The answer is the length of the piece file so far, which is the offset the next piece must
  // give: 6 here, then 6 + 5 = 11.
  expect_json(piece("plan.pdf", 0, "hello ", false), "6");
  EXPECT_EQ(slurp(root / "plan.pdf.part"), "hello ");
  EXPECT_EQ(slurp(root / "plan.pdf"), "old content");  // untouched until the last piece
  expect_json(piece("plan.pdf", 6, "world", true), "11");
  EXPECT_EQ(slurp(root / "plan.pdf"), "hello world");
  EXPECT_FALSE(fs::exists(root / "plan.pdf.part"));
}

TEST_F(Files, WriteKeepsThePieceFileHonest) {
  expect_json(piece("a.txt", 0, "abc", false), "3");
  // The piece file holds 3 bytes, so 4 would leave a gap.
  expect_error(piece("a.txt", 4, "x", false), "offset does not match");
  expect_json(piece("a.txt", 3, "def", false), "6");
  expect_error(piece("a.txt", 3, "def", false), "offset does not match");  // the same piece again
  EXPECT_EQ(slurp(root / "a.txt.part"), "abcdef");
  expect_json(piece("a.txt", 0, "Z", false), "1");  // offset 0 starts over
  EXPECT_EQ(slurp(root / "a.txt.part"), "Z");
  // Only offset 0 creates a piece file; at any other one it must exist already, even for a last
  // piece.
  expect_error(piece("never.txt", 5, "x", true), "No such file or directory (os error 2)");
}

TEST_F(Files, WriteOnlyAnExactOneFinishes) {
  for (const char* value : {"true", "01", "1 ", " 1", "", "yes"}) {
    SCOPED_TRACE(value);
    // Offset 0 starts over in each round, so the answer stays 1 and one byte is left for the call
    // after the loop.
    expect_json(write(bytes_of("x"), {{"x-quarn-path", "f.txt"}, {"x-quarn-at", "0"}, {"x-quarn-last", value}}), "1");
    EXPECT_FALSE(fs::exists(root / "f.txt"));
  }
  // Header names match in any case, and "+1" parses as 1, the length the loop left behind.
  expect_json(write(bytes_of("x"), {{"X-Quarn-Path", "f.txt"}, {"X-QUARN-AT", "+1"}, {"x-quarn-last", "1"}}), "2");
  EXPECT_EQ(slurp(root / "f.txt"), "xx");
}

TEST_F(Files, WriteDecodesTheFormEncodedPath) {
  // '+' becomes a space, a broken escape such as "%.t" stays as written, and an unescaped '&' ends
  // the path. Decoding comes before separators are handled, so %5C turns into a backslash and then
  // splits d from e.txt. The folders a and d don't exist beforehand; the write makes them.
  const struct {
    const char* header;
    const char* file;
  } cases[] = {
      {"a%2Fb%20c.txt", "a/b c.txt"},
      {"new+file.txt", "new file.txt"},
      {"Pl%C3%A4n.pdf", "Plän.pdf"},
      {"x%FF.txt", "x\xEF\xBF\xBD.txt"},
      {"100%25.txt", "100%.txt"},
      {"50%.txt", "50%.txt"},
      {"odd%2.txt", "odd%2.txt"},
      {"first.txt&p=second.txt", "first.txt"},
      {"k=v.txt", "k=v.txt"},
      {"d%5Ce.txt", "d/e.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    expect_json(write(bytes_of("ok"), {{"x-quarn-path", c.header}, {"x-quarn-at", "0"}, {"x-quarn-last", "1"}}), "2");
    EXPECT_EQ(slurp(root / c.file), "ok");
  }
}

TEST_F(Files, WriteAnswersItsChecksInOrder) {
  fs::create_directory_symlink(outside, root / "out");
  spit(root / "file.txt", "f");
  const Bytes big(32 * k_mib + 1, 'b');
  // Each row shows which check wins. The oversized body has no headers either, yet its size is
  // reported. An empty path without an offset gives "no offset", so the path itself is judged only
  // after the offset has parsed.
  const struct {
    Bytes body;
    Headers headers;
    const char* error;
  } cases[] = {
      {big, {}, "piece too big"},
      {bytes_of("x"), {{"x-quarn-at", "0"}}, "no path"},
      {bytes_of("x"), {{"x-quarn-path", "a\x80"}, {"x-quarn-at", "0"}}, "no path"},
      {bytes_of("x"), {{"x-quarn-path", "a.txt"}}, "no offset"},
      {bytes_of("x"), {{"x-quarn-path", ""}}, "no offset"},
      {bytes_of("x"), {{"x-quarn-path", ""}, {"x-quarn-at", "0"}}, "bad path"},
      {bytes_of("x"), {{"x-quarn-path", "..%2Fx"}, {"x-quarn-at", "0"}}, "bad path"},
      {bytes_of("x"), {{"x-quarn-path", "out%2Fnew%2Fx"}, {"x-quarn-at", "0"}}, "bad path"},
      {bytes_of("x"), {{"x-quarn-path", "out"}, {"x-quarn-at", "0"}}, "bad path"},
      {bytes_of("x"), {{"x-quarn-path", "file.txt%2Fx"}, {"x-quarn-at", "0"}}, "File exists (os error 17)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    expect_error(write(c.body, c.headers), c.error);
  }
  expect_error(test::call_json(t, "quarn_write", R"({"x-quarn-path":"a"})"), "raw body expected");
  // The row with out%2Fnew%2Fx must be refused before missing parent folders are made, or `new`
  // would appear outside.
  EXPECT_FALSE(fs::exists(outside / "new"));
}

TEST_F(Files, WriteRefusesOffsetsThatAreNotPlainNumbers) {
  // The last value is 2^64, one more than 64 bits hold; the loop below takes 2^64 - 1 as a number.
  for (const char* value : {"-1", "-12", "1e3", " 12", "12 ", "", "+", "-", "0x10", "18446744073709551616"}) {
    SCOPED_TRACE(value);
    expect_error(write(bytes_of("x"), {{"x-quarn-path", "a.txt"}, {"x-quarn-at", value}}), "no offset");
  }
  // Numbers that parse reach the offset rule, which needs a piece file.
  for (const char* value : {"+12", "0012", "18446744073709551615"}) {
    SCOPED_TRACE(value);
    expect_error(write(bytes_of("x"), {{"x-quarn-path", "a.txt"}, {"x-quarn-at", value}}),
                 "No such file or directory (os error 2)");
  }
}

TEST_F(Files, WriteEdgesOfTheBody) {
  // An empty last piece still finishes, so an empty file can be written with one call.
  expect_json(piece("empty.txt", 0, "", true), "0");
  EXPECT_TRUE(fs::exists(root / "empty.txt"));
  EXPECT_EQ(fs::file_size(root / "empty.txt"), 0u);

  // Exactly at the limit and accepted; the test of the checks' order sends one byte more and is
  // refused.
  Bytes max(32 * k_mib, 'm');
  expect_json(write(std::move(max), {{"x-quarn-path", "deep/er/max.bin"}, {"x-quarn-at", "0"}, {"x-quarn-last", "1"}}),
              "33554432");
  EXPECT_EQ(fs::file_size(root / "deep" / "er" / "max.bin"), 32 * k_mib);
}

TEST_F(Files, WriteNeverFollowsAPlantedPieceFile) {
  fs::create_symlink(outside / "secret.txt", root / "x.txt.part");
  // Offset 6 is the length of "secret", so the offset rule alone would let this through if the
  // link were followed.
  expect_error(piece("x.txt", 6, "more", true), "Too many levels of symbolic links (os error 40)");
  expect_json(piece("x.txt", 0, "mine", true), "4");  // starting over replaces the link itself
  EXPECT_EQ(slurp(root / "x.txt"), "mine");
  EXPECT_EQ(slurp(outside / "secret.txt"), "secret");
}

TEST_F(Files, WriteNeverWritesThroughAPlantedPieceFile) {
  ASSERT_EQ(::mkfifo((root / "p.txt.part").c_str(), 0600), 0);
  // The system gives this error when a pipe with no reader is opened for writing without waiting;
  // a waiting open would block the test.
  expect_error(piece("p.txt", 1, "x", true), "No such device or address (os error 6)");  // and no hang
  expect_json(piece("p.txt", 0, "x", true), "1");  // starting over replaces it
  EXPECT_EQ(slurp(root / "p.txt"), "x");

  // A hard link is an ordinary file to open, so refusing symbolic links doesn't catch it; the
  // error is about its link count. Offset 6 again fits the content.
  fs::create_hard_link(outside / "secret.txt", root / "h.txt.part");
  expect_error(piece("h.txt", 6, "more", false), "Too many links (os error 31)");
  // Starting over must put a new file under the name. Emptying the old one would empty secret.txt
  // too, as both names share the same content.
  expect_json(piece("h.txt", 0, "new", false), "3");
  EXPECT_EQ(slurp(outside / "secret.txt"), "secret");
}

// ---- quarn_folder

TEST_F(Files, FolderAnswersTheRootAsText) {
  expect_json(test::call_json(t, "quarn_folder", "{}"), Json(root.native()).dump());
  t.platform.has_documents = false;
  // Without Documents the root is Quarn directly in the test directory. Only the parent goes
  // through canonical(), so this line doesn't depend on Quarn existing when it is evaluated.
  // Arguments of null do as well as an empty object.
  expect_json(test::call_json(t, "quarn_folder", "null"), Json((fs::canonical(t.dir.path) / "Quarn").native()).dump());
}

// ---- quarn_delete

TEST_F(Files, DeleteFilesAndEmptyFoldersOnly) {
  spit(root / "f.txt", "f");
  fs::create_directories(root / "empty");
  fs::create_directories(root / "full");
  spit(root / "full" / "x", "x");
  fs::create_symlink(outside / "secret.txt", root / "link.txt");
  // The rows run in order: the second f.txt relies on the first having removed it. A missing last
  // name counts as done, but a missing parent folder is "not found". A path that runs through a
  // plain file also answers null, and must leave that file in place.
  const struct {
    const char* path;
    Answer::Kind kind;
    const char* text;
  } cases[] = {
      {"f.txt", Answer::Kind::json, "null"},
      {"f.txt", Answer::Kind::json, "null"},  // already gone
      {"empty", Answer::Kind::json, "null"},
      {"never/was/here", Answer::Kind::error, "not found"},
      {"never.txt", Answer::Kind::json, "null"},
      {"full/x/under-a-file", Answer::Kind::json, "null"},
      {"full", Answer::Kind::error, "Directory not empty (os error 39)"},
      {"link.txt", Answer::Kind::error, "bad path"},
      {"../outside/secret.txt", Answer::Kind::error, "bad path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Outcome o = with_path("quarn_delete", "path", c.path);
    EXPECT_EQ(o.answer.kind, c.kind);
    EXPECT_EQ(o.answer.text, c.text);
  }
  EXPECT_FALSE(fs::exists(root / "f.txt"));
  EXPECT_FALSE(fs::exists(root / "empty"));
  EXPECT_TRUE(fs::exists(root / "full" / "x"));
  EXPECT_EQ(slurp(outside / "secret.txt"), "secret");
}

// ---- quarn_show

TEST_F(Files, ShowOpensFoldersAndRevealsFiles) {
  spit(root / "f.txt", "f");
  fs::create_directories(root / "sub");
  fs::create_directory_symlink(outside, root / "out");
  expect_json(with_path("quarn_show", "path", ""), "null");
  expect_json(with_path("quarn_show", "path", "sub"), "null");
  expect_json(with_path("quarn_show", "path", "f.txt"), "null");
  // A missing file isn't an error here: it is still handed to show_item, as the list of shown
  // paths below confirms.
  expect_json(with_path("quarn_show", "path", "gone.txt"), "null");
  expect_error(with_path("quarn_show", "path", "out"), "bad path");
  expect_error(with_path("quarn_show", "path", "out/secret.txt"), "bad path");
  // Folders go to open_external as text, everything else to show_item as a path. Both lists are in
  // call order, and the refused paths must appear in neither.
  EXPECT_EQ(t.platform.opened, (std::vector<std::string>{root.native(), (root / "sub").native()}));
  EXPECT_EQ(t.platform.shown, (std::vector<fs::path>{root / "f.txt", root / "gone.txt"}));
}

TEST_F(Files, ShowPassesTheOpenersError) {
  struct Failing : test::TestPlatform {
    std::optional<std::string> open_external(const std::string&) override { return "no file manager"; }
    std::optional<std::string> show_item(const fs::path&) override { return "no file manager either"; }
  } failing;
  failing.base = t.platform.base;
  // The app holds just a pointer, so `failing` has to stay alive for the calls below.
  t.app.platform = &failing;
  spit(root / "f.txt", "f");
  // The empty path is the root folder and takes the open_external way, f.txt the show_item way;
  // the two different texts show which one answered.
  expect_error(with_path("quarn_show", "path", ""), "no file manager");
  expect_error(with_path("quarn_show", "path", "f.txt"), "no file manager either");
}

}  // namespace
}  // namespace quarn
