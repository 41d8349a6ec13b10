// Verification of minisign signatures (Ed25519, plain or over a BLAKE2b-512 prehash), with the
// error texts that the update status passes on to the page.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quarn {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the data; "Ed": the data itself
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

template <class T>
struct Parsed {
  std::optional<T> value;
  std::string error;  // set when value is empty
};

inline constexpr const char* k_minisign_bad_encoding = "Invalid encoding in minisign data";
inline constexpr const char* k_minisign_bad_algorithm = "Unexpected signature algorithm";
inline constexpr const char* k_minisign_verify_failed = "The signature verification failed";
inline constexpr const char* k_minisign_other_key =
    "The signature was created with a different key than the one provided";
inline constexpr const char* k_minisign_not_text =
    "The signature could not be decoded as text; it must be the contents of the update package's "
    ".sig file";

// The text of a public key file: an untrusted comment line, then the key line.
Parsed<MinisignKey> parse_minisign_key(std::string_view file_text);
// The text of a signature file: untrusted comment, signature line, trusted comment, global signature.
Parsed<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// The same, each file given as the Base64 form of its whole text (as the configuration holds the
// key and the update answer the signature).
Parsed<MinisignKey> decode_minisign_key(std::string_view base64);
Parsed<MinisignSignature> decode_minisign_signature(std::string_view base64);

// Key identifier, signature over the data and global signature over signature and trusted
// comment. An error text, or empty when the data verifies.
std::string verify_minisign(const MinisignKey& key, const MinisignSignature& sig, std::span<const std::uint8_t> data);

}  // namespace quarn
