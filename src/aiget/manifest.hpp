// The pack manifest embedded in the program, its reader, and the download list built from it.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

struct PackFile {
  std::string as;      // name in the AI folder; not used for the engine
  std::string url;     // first download address
  std::string sha256;  // expected digest as written in the manifest
  std::uint64_t size = 0;  // only for progress before a run has sized the pack
};

struct Pack {
  std::string pack;    // version label, part of the model files' mirror address
  std::string mirror;  // mirror base address without a trailing "/"
  PackFile engine;
  std::vector<PackFile> files;
};

// Reads a manifest: a JSON object, or an array of the field values in field order. Unknown keys
// are skipped. On failure answers false with the reason ("missing field `url`", ...).
bool read_pack(std::string_view text, Pack& out, std::string& error);

// One entry of the download list.
struct GetFile {
  std::vector<std::string> urls;  // the manifest address, then the mirror address
  std::string target;             // "engine.zip" for the engine archive, else the entry's `as`
  std::string sha256;
};

inline constexpr const char* k_engine_target = "engine.zip";

GetFile download_entry(const std::string& mirror, const PackFile& file, std::string target,
                       const std::string& mirror_name);

// The engine archive first, then the model files in manifest order.
std::vector<GetFile> download_list(const Pack& pack);

// The engine's size plus every model file's size, as the manifest states them.
std::uint64_t manifest_total(const Pack& pack);

// The first `n` characters of a UTF-8 text (all of it when it is shorter).
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace quarn
