/*
 * Runs the engine unpacking against real archives in temporary folders and checks which files land
 * on disk. The parameterised fixture builds an archive from a list of entries, passes it to
 * extract_engine and hands back its answer: nullopt for success, otherwise an error text. Its
 * tests run for both zip and tar.gz, so the two formats must give the same result. The plain tests
 * at the end prepare damaged, cut or missing inputs themselves.
 */
#include "aiget/engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "aiget/pack_fixture.hpp"
#include "support/test_app.hpp"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::ArcEntry;
using test::ArcKind;

// Lists one level only. With the error_code form a folder that cannot be opened yields an empty
// set instead of an exception, so an empty result does not prove that the folder exists.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A digest shorter than twelve characters is used whole, down to the bare prefix for an empty one.
TEST(EngineDirName, TakesTwelveDigestCharactersInLowerCase) {
  EXPECT_EQ(engine_dir_name("0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"), "e-0123456789ab");
  EXPECT_EQ(engine_dir_name("ABCDEFABCDEFABCDEF"), "e-abcdefabcdef");
  EXPECT_EQ(engine_dir_name("ABC12"), "e-abc12");
  EXPECT_EQ(engine_dir_name(""), "e-");
}

class Extract : public ::testing::TestWithParam<ArcKind> {
 protected:
  // Must stay the first member: the initialisers of archive and dest read tmp.path. The "ai"
  // folder is not made here, so extraction has to create the missing parents of dest as well.
  test::TempDir tmp;
  fs::path archive = tmp.path / "engine.zip.part";
  fs::path dest = tmp.path / "ai" / "e-0123456789ab";

  std::optional<std::string> extract(const std::vector<ArcEntry>& entries) {
    // A fatal assertion inside write_archive returns only from that helper, so the extraction
    // below still runs.
    test::write_archive(archive, GetParam(), entries);
    return extract_engine(archive, dest);
  }
};

TEST_P(Extract, WritesTheServerAndLibrariesFlatUnderTheirBaseNames) {
  auto err = extract({{"build/", ""},
                      {"build/bin/llama-server", "server"},
                      {"build/bin/libggml-cpu.so", "cpu"},
                      {"build/lib/libllama.so.0.1", "llama"},
                      {"build/bin/llama-cli", "cli"},
                      {"README.md", "readme"},
                      {"licenses/LICENSE", "mit"},
                      {"licenses/", ""}});
  ASSERT_EQ(err, std::nullopt);
  // Comparing the whole set also proves that the other program, the text files and the folders
  // were left out.
  EXPECT_EQ(names_in(dest), (std::set<std::string>{"llama-server", "libggml-cpu.so", "libllama.so.0.1"}));
  EXPECT_EQ(test::read_file(dest / "llama-server"), "server");
  EXPECT_EQ(test::read_file(dest / "libllama.so.0.1"), "llama");
  struct stat st {};
  ASSERT_EQ(::stat((dest / "llama-server").c_str(), &st), 0);
  // The fixture stores regular files with mode 0644, so this bit has to come from the extraction
  // and not from the archive.
  EXPECT_TRUE(st.st_mode & S_IXUSR) << "the server gets its execute bit";
  ASSERT_EQ(::stat((dest / "libggml-cpu.so").c_str(), &st), 0);
  EXPECT_FALSE(st.st_mode & S_IXUSR);
}

TEST_P(Extract, LaterDuplicatesWinAndCapitalsKeepTheirName) {
  // Both libx.so entries reduce to one base name, so the second overwrites the first. LIBY.SO
  // shows that the library ending matches in any case.
  auto err = extract({{"a/libx.so", "first"}, {"llama-server", "s"}, {"b/libx.so", "second"}, {"LIBY.SO", "y"}});
  ASSERT_EQ(err, std::nullopt);
  EXPECT_EQ(test::read_file(dest / "libx.so"), "second");
  EXPECT_EQ(test::read_file(dest / "LIBY.SO"), "y");
}

TEST_P(Extract, SkipsNamesWithCharactersOutsideThePlainSet) {
  // A refused name is skipped without failing the extraction. The accent is two UTF-8 bytes, both
  // outside ASCII.
  auto err = extract({{"llama-server", "s"},
                      {"my lib.so", "space"},
                      {"lib\xC3\xA9.so", "accent"},
                      {"lib:x.so", "colon"},
                      {"lib+x.so", "plus"},
                      {"lib_ok-1.2.so", "ok"}});
  ASSERT_EQ(err, std::nullopt);
  EXPECT_EQ(names_in(dest), (std::set<std::string>{"llama-server", "lib_ok-1.2.so"}));
}

TEST_P(Extract, NothingLandsOutsideTheEngineFolder) {
  // Paths are cut to their base name, with backslashes counted as separators too. Links survive
  // only when they point to a sibling: libok.so.1 is kept although its target comes later in the
  // archive, while the two links leading out of the folder are dropped.
  auto err = extract({{"../../llama-server", "s"},
                      {"/abs/path/libabs.so", "abs"},
                      {"..\\..\\libwin.so", "win"},
                      {"libln.so", "", "../../outside.so"},
                      {"libabs-ln.so", "", "/etc/passwd"},
                      {"libok.so.1", "", "libok.so.1.2"},
                      {"libok.so.1.2", "ok"}});
  ASSERT_EQ(err, std::nullopt);
  EXPECT_EQ(names_in(dest), (std::set<std::string>{"llama-server", "libabs.so", "libwin.so", "libok.so.1", "libok.so.1.2"}));
  // From dest, "../.." is tmp.path itself, so a server written under its stored path would show up
  // in this listing.
  EXPECT_EQ(names_in(tmp.path), (std::set<std::string>{"engine.zip.part", "ai"}));
  EXPECT_EQ(names_in(tmp.path / "ai"), (std::set<std::string>{"e-0123456789ab"}));
  EXPECT_TRUE(fs::is_symlink(dest / "libok.so.1"));
  EXPECT_EQ(test::read_file(dest / "libok.so.1"), "ok");
}

TEST_P(Extract, AFileReplacesALinkOfItsNameWithoutWritingThroughIt) {
  test::write_file(tmp.path / "victim", "keep");
  fs::create_directories(dest);
  // Opening libv.so for writing would follow this link and overwrite victim, so the old link has
  // to be removed first.
  fs::create_symlink(tmp.path / "victim", dest / "libv.so");
  ASSERT_EQ(extract({{"llama-server", "s"}, {"libv.so", "new"}}), std::nullopt);
  EXPECT_EQ(test::read_file(tmp.path / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(dest / "libv.so"));
  EXPECT_EQ(test::read_file(dest / "libv.so"), "new");
}

TEST_P(Extract, WithoutTheServerThereIsNoEngine) {
  struct Case {
    const char* what;
    std::vector<ArcEntry> entries;
    // Files that stay in dest even though the extraction reports a failure.
    std::set<std::string> written;
  };
  const Case cases[] = {
      {"libraries only", {{"bin/libggml.so", "g"}, {"bin/README", "r"}}, {"libggml.so"}},
      {"nothing wanted", {{"readme.txt", "r"}, {"llama-cli", "c"}}, {}},
      // Linux names are case-sensitive: the server is looked for under its exact name.
      {"server in capitals", {{"LLAMA-SERVER", "s"}}, {"LLAMA-SERVER"}},
      {"server in a skipped name", {{"llama server", "s"}}, {}},
  };
  for (const auto& c : cases) {
    // The cases share dest, so leftovers of one would spoil the listing of the next.
    fs::remove_all(dest);
    EXPECT_EQ(extract(c.entries), std::string("no engine in the pack")) << c.what;
    // Needed beside the listing, which is empty for a missing folder too.
    EXPECT_TRUE(fs::is_directory(dest)) << c.what;
    EXPECT_EQ(names_in(dest), c.written) << c.what;
  }
}

// The returned text becomes part of the test name, where only letters, digits and underscores are
// allowed.
INSTANTIATE_TEST_SUITE_P(Formats, Extract, ::testing::Values(ArcKind::zip, ArcKind::tar_gz),
                         [](const ::testing::TestParamInfo<ArcKind>& p) { return p.param == ArcKind::zip ? "zip" : "tar_gz"; });

TEST(ExtractEngine, ADamagedEntryFailsWithTheReadersTextAndKeepsEarlierFiles) {
  test::TempDir tmp;
  // This variable hides libarchive's type of the same name, hence the leading colons where the
  // writer is declared.
  fs::path archive = tmp.path / "engine.zip.part";
  fs::path dest = tmp.path / "e-x";
  std::string payload = test::pattern(100000, 7);
  // Stored entries keep their bytes as they are, so the test can damage one.
  {
    ::archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_options(a, "zip:compression=store");
    archive_write_open_filename(a, archive.c_str());
    for (auto [name, data] : {std::pair<const char*, std::string>{"libfirst.so", "first"},
                              {"llama-server", payload}}) {
      archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, name);
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
      archive_write_header(a, e);
      archive_write_data(a, data.data(), data.size());
      archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
  }
  std::string bytes = test::read_file(archive);
  auto at = bytes.find(payload.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  // Offset 5000 lies well inside the 100000 byte payload, so the zip headers stay intact. XOR with
  // a nonzero value is sure to change the byte while the length stays the same, which leaves the
  // checksum to reveal the damage.
  bytes[at + 5000] = static_cast<char>(bytes[at + 5000] ^ 0x55);
  test::write_file(archive, bytes);

  auto err = extract_engine(archive, dest);
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("CRC"), std::string::npos) << *err;
  EXPECT_EQ(test::read_file(dest / "libfirst.so"), "first");
}

TEST(ExtractEngine, UnreadableInputsAnswerTheirErrorTexts) {
  test::TempDir tmp;
  EXPECT_EQ(extract_engine(tmp.path / "missing.part", tmp.path / "e-1"),
            std::string("No such file or directory (os error 2)"));
  test::write_file(tmp.path / "junk.part", test::pattern(5000));
  auto err = extract_engine(tmp.path / "junk.part", tmp.path / "e-2");
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(*err, "no engine in the pack");
  EXPECT_FALSE(err->empty());
  // A cut archive: its end (the zip's central directory, the tar's last blocks) is missing.
  test::write_archive(tmp.path / "whole.part", ArcKind::tar_gz,
                      {{"llama-server", test::pattern(200000, 3)}});
  std::string whole = test::read_file(tmp.path / "whole.part");
  // The pattern hardly compresses, so half of the file ends in the middle of the server's data.
  test::write_file(tmp.path / "cut.part", whole.substr(0, whole.size() / 2));
  err = extract_engine(tmp.path / "cut.part", tmp.path / "e-3");
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(*err, "no engine in the pack");
  // The destination cannot be made: a file stands in the way.
  test::write_file(tmp.path / "file", "x");
  err = extract_engine(tmp.path / "whole.part", tmp.path / "file" / "e-4");
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("(os error"), std::string::npos) << *err;
}

}  // namespace
}  // namespace quarn
