/*
 * Checks how the AI pack manifest is read and turned into downloads. read_pack fills a Pack from
 * JSON text or returns false with an error text; download_list and manifest_total then work on
 * that Pack alone. The first tests use small manifests written in place, and the last one reads
 * the manifest from the source tree and the one built into the program.
 */
#include "aiget/manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "config/ai_pack.hpp"

namespace quarn {
namespace {

const char* k_file = R"({"as":"model.gguf","url":"https://m.example/a","sha256":"ab","size":5})";

// The files text is pasted in unchecked, so callers can pass broken entries. The engine leaves out
// "as" and "size", which makes each use cover their defaults too.
std::string pack_with(const std::string& files) {
  return R"({"pack":"1","mirror":"https://mirror.example/ai","engine":{"url":"https://e.example/e.tar.gz","sha256":"0123456789abcdef"},"files":)" +
         files + "}";
}

TEST(PackManifest, ReadsObjectAndArrayForms) {
  struct Case {
    const char* what;
    std::string text;
  };
  // In the array form the position decides the field: pack, mirror, engine, files, and inside a
  // file as, url, sha256, size. The engine array stops after three values, so a missing size at
  // the end is accepted.
  const Case cases[] = {
      {"object", pack_with(std::string("[") + k_file + "]")},
      {"array of field values",
       R"(["1","https://mirror.example/ai",["","https://e.example/e.tar.gz","0123456789abcdef"],[["model.gguf","https://m.example/a","ab",5]]])"},
      {"unknown keys skipped, duplicates inside them too",
       R"({"note":{"x":1,"x":2},"pack":"1","mirrorNote":"n","mirror":"https://mirror.example/ai","engine":{"name":"e","url":"https://e.example/e.tar.gz","sha256":"0123456789abcdef"},"files":[{"name":"m","name":"n","as":"model.gguf","url":"https://m.example/a","sha256":"ab","size":5}]})"},
      {"white space around", "\r\n " + pack_with(std::string("[") + k_file + "]") + " \r\n\t"},
  };
  for (const auto& c : cases) {
    // A fresh Pack for each case, so no value can be left over from the one before.
    Pack p;
    std::string err;
    ASSERT_TRUE(read_pack(c.text, p, err)) << c.what << ": " << err;
    EXPECT_EQ(p.pack, "1") << c.what;
    EXPECT_EQ(p.mirror, "https://mirror.example/ai") << c.what;
    // The object forms omit this field and the array form gives it as empty text; both must read
    // the same.
    EXPECT_EQ(p.engine.as, "") << c.what;
    EXPECT_EQ(p.engine.size, 0u) << c.what;
    EXPECT_EQ(p.engine.sha256, "0123456789abcdef") << c.what;
    ASSERT_EQ(p.files.size(), 1u) << c.what;
    EXPECT_EQ(p.files[0].as, "model.gguf") << c.what;
    EXPECT_EQ(p.files[0].url, "https://m.example/a") << c.what;
    EXPECT_EQ(p.files[0].size, 5u) << c.what;
  }
}

TEST(PackManifest, RefusesBrokenManifestsWithTheReadersTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Repeated known keys are errors, unlike repeated unknown ones. Arrays that are too short report
  // the full count of 4 although size may be left out, and a fifth value counts as trailing
  // characters. Sizes are not converted: "5" and 1.5 have the wrong type, while -1 is an integer
  // out of range.
  const Case cases[] = {
      {R"({"mirror":"m","engine":{"url":"u","sha256":"s"},"files":[]})", "missing field `pack`"},
      {R"({"pack":"1","mirror":"m","engine":{"url":"u","sha256":"s"}})", "missing field `files`"},
      {pack_with(R"([{"as":"a","sha256":"s"}])"), "missing field `url`"},
      {pack_with(R"([{"as":"a","url":"u"}])"), "missing field `sha256`"},
      {R"({"pack":"1","pack":"2","mirror":"m","engine":{"url":"u","sha256":"s"},"files":[]})", "duplicate field `pack`"},
      {pack_with(R"([{"url":"u","sha256":"s","url":"v"}])"), "duplicate field `url`"},
      {R"(["1","m"])", "invalid length 2, expected struct Pack with 4 elements"},
      {R"(["1","m",["a"],[]])", "invalid length 1, expected struct PackFile with 4 elements"},
      {R"(["1","m",["a","u"],[]])", "invalid length 2, expected struct PackFile with 4 elements"},
      {R"(["1","m",["a","u","s",1,"extra"],[]])", "trailing characters"},
      {R"("pack")", "invalid type: string \"pack\", expected struct Pack"},
      {R"({"pack":"1","mirror":"m","engine":"u","files":[]})", "invalid type: string \"u\", expected struct PackFile"},
      {R"({"pack":"1","mirror":"m","engine":{"url":"u","sha256":"s"},"files":{}})", "invalid type: map, expected a sequence"},
      {R"({"pack":1,"mirror":"m","engine":{"url":"u","sha256":"s"},"files":[]})", "invalid type: integer `1`, expected a string"},
      {pack_with(R"([{"url":"u","sha256":"s","size":"5"}])"), "invalid type: string \"5\", expected u64"},
      {pack_with(R"([{"url":"u","sha256":"s","size":-1}])"), "invalid value: integer `-1`, expected u64"},
      {pack_with(R"([{"url":"u","sha256":"s","size":1.5}])"), "invalid type: floating point `1.5`, expected u64"},
      {pack_with(R"([{"url":"u","sha256":null}])"), "invalid type: null, expected a string"},
      {pack_with("[]") + "x", "trailing characters"},
      {pack_with("[]") + "{}", "trailing characters"},
  };
  for (const auto& c : cases) {
    Pack p;
    std::string err;
    EXPECT_FALSE(read_pack(c.text, p, err)) << c.text;
    // The texts are compared in full, so any change of wording in the reader shows up here.
    EXPECT_EQ(err, c.error) << c.text;
  }
  // For plain syntax errors the wording is left open; there only has to be some text.
  for (const char* text : {"", "{", "{\"pack\":}", "[1,]"}) {
    Pack p;
    std::string err;
    EXPECT_FALSE(read_pack(text, p, err)) << text;
    EXPECT_FALSE(err.empty()) << text;
  }
}

// The engine comes first, then the files in manifest order. Each entry tries its own address
// before the mirror.
TEST(PackManifest, BuildsTheDownloadListWithMirrorNames) {
  Pack p;
  p.pack = "7";
  p.mirror = "https://mirror.example/ai";
  p.engine = {"", "https://e.example/engine.tar.gz", "ABCDEF0123456789ffff", 10};
  p.files = {{"model.gguf", "https://m.example/model", "aa", 1u << 31}, {"mmproj.gguf", "https://m.example/proj", "bb", 1u << 31}};
  auto list = download_list(p);
  ASSERT_EQ(list.size(), 3u);
  // The target name is fixed, even though the address ends in .tar.gz.
  EXPECT_EQ(list[0].target, "engine.zip");
  // The mirror name takes the first twelve digest characters with their case kept, whereas
  // engine_dir_name turns them to lower case.
  EXPECT_EQ(list[0].urls, (std::vector<std::string>{"https://e.example/engine.tar.gz",
                                                     "https://mirror.example/ai/engine-ABCDEF012345.zip"}));
  EXPECT_EQ(list[0].sha256, "ABCDEF0123456789ffff");
  EXPECT_EQ(list[1].target, "model.gguf");
  // Files lie on the mirror under the pack number, here 7, followed by their target name.
  EXPECT_EQ(list[1].urls[1], "https://mirror.example/ai/7/model.gguf");
  EXPECT_EQ(list[2].urls, (std::vector<std::string>{"https://m.example/proj", "https://mirror.example/ai/7/mmproj.gguf"}));
  // 64-bit sums: the pack is larger than 4 GiB.
  EXPECT_EQ(manifest_total(p), 10u + (2ull << 31));

  p.engine.sha256 = "abc";  // shorter than 12 characters: all of it
  EXPECT_EQ(download_list(p)[0].urls[1], "https://mirror.example/ai/engine-abc.zip");
}

TEST(PackManifest, TheShippedManifestReadsAndKeepsItsForm) {
  // Binary mode keeps the line ends as stored. A file that cannot be opened gives empty text,
  // which the assertion below catches.
  std::ifstream in(QUARN_SOURCE_DIR "/config/ai-pack.json", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find("\r\n"), std::string::npos);
  // The first line feed must directly follow the first carriage return; later lines are not
  // examined.
  EXPECT_EQ(text.find("\n", 0) - 1, text.find("\r\n"));  // CRLF line ends
  EXPECT_NE(text.back(), '\n');
  Pack p;
  std::string err;
  ASSERT_TRUE(read_pack(text, p, err)) << err;
  EXPECT_EQ(p.pack, "1");
  EXPECT_TRUE(p.mirror.starts_with("https://"));
  EXPECT_TRUE(p.mirror.ends_with(".example/storage/v1/object/public/downloads/ai"));
  EXPECT_TRUE(p.engine.url.ends_with("/ggml-org/llama.cpp/releases/download/b12823/llama-b12823-bin-ubuntu-vulkan-x64.tar.gz"));
  ASSERT_EQ(p.files.size(), 2u);
  EXPECT_EQ(p.files[0].as, "model.gguf");
  EXPECT_EQ(p.files[0].size, 2526080992u);
  EXPECT_EQ(p.files[1].as, "mmproj.gguf");
  EXPECT_EQ(p.files[1].size, 851251744u);
  // The engine is a PackFile like the others, so one loop covers all three downloads.
  for (const PackFile* f : {&p.engine, &p.files[0], &p.files[1]}) {
    EXPECT_TRUE(f->url.starts_with("https://")) << f->url;
    // A SHA-256 digest is 32 bytes, so 64 hex digits.
    EXPECT_EQ(f->sha256.size(), 64u);
  }
  // Whatever manifest this build embeds reads too.
  Pack embedded;
  EXPECT_TRUE(read_pack(ai_pack_manifest(), embedded, err)) << err;
}

}  // namespace
}  // namespace quarn
