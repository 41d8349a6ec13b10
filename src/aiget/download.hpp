// The AI pack download thread: size probes, resumable ranged downloads with mirror fallback,
// digest checks and placing each file in the download folder.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "aiget/manifest.hpp"
#include "aiget/records.hpp"

namespace quarn {

// How the thread waits and talks to the network. The program uses the defaults; tests shorten the
// waits, the read time-out, and trust their own certificate authority.
struct DownloadSettings {
  std::chrono::milliseconds wait_unit{2000};  // a wait is this times the failures in a row
  std::chrono::milliseconds wait_step{100};   // waits are cut into sleeps this long
  long connect_timeout_s = 30;
  long read_timeout_s = 60;   // for the answer's head, and again for each read of the body
  std::string ca_file;        // empty: the system's authorities
  // Called for each sleep of a wait; empty: the thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;
};

inline constexpr std::size_t k_body_buffer = 262144;
inline constexpr std::size_t k_hash_buffer = 1048576;
inline constexpr std::uint64_t k_max_pack = 12884901888ull;  // 12 GiB

// The body of the download thread; returns when its run (and any run a late "start" asked for)
// has ended. Its outcome is in `get` and in the folder.
void download_pack(std::vector<GetFile> list, std::filesystem::path folder, Get get,
                   DownloadSettings settings = {});

// folder/"{target}.part"
std::filesystem::path part_path(const std::filesystem::path& folder, const std::string& target);

// Bytes of entry `index` present in the folder: its size when it is in place, else its ".part"
// file's size capped at the probed size.
std::uint64_t bytes_present(const std::filesystem::path& folder, const std::vector<GetFile>& list,
                            const std::vector<std::uint64_t>& sizes, std::size_t index);

std::string digest_hex(const std::array<unsigned char, 32>& digest);

// SHA-256 of a file read in 1 MiB pieces; the digest, or the file system's error text.
bool sha256_file(const std::filesystem::path& path, std::array<unsigned char, 32>& digest, std::string& error);
// The same for an open file, read from its current position.
bool sha256_fd(int fd, std::array<unsigned char, 32>& digest, std::string& error);

// A "Content-Length" value as the size probe accepts it: visible ASCII, an unsigned decimal
// number (a leading "+" allowed) that fits 64 bits. Zero is returned as zero.
std::optional<std::uint64_t> content_length(std::string_view value);

}  // namespace quarn
