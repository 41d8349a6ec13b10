/*
 * Turns the text of minisign key and signature files into fixed-size records and checks data
 * against them with OpenSSL. The decode functions remove an outer Base64 layer and pass the text
 * to the parse functions, which split it into lines and decode the Base64 fields in them. A parse
 * stops at the first broken rule and returns its error text. The records then go to
 * verify_minisign, which keeps no state between calls.
 */
#include "update/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "shell/utf8.hpp"
#include "update/base64.hpp"

namespace quarn {

namespace {

constexpr std::string_view k_untrusted = "untrusted comment: ";
constexpr std::string_view k_trusted = "trusted comment: ";

// Lines split at line feeds, each without a final carriage return. A final line feed ends the last
// line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the buffer behind `text`, which must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

template <class T>
Parsed<T> failed(std::string error) {
  return {std::nullopt, std::move(error)};
}

bool ed25519_verify(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 64> sig,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument stays null because Ed25519 does its own hashing and rejects a separate
  // one.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // A mismatch gives 0 and other errors may be negative, so only exactly 1 counts as verified.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 || len != 64)
    return std::nullopt;
  return out;
}

}  // namespace

Parsed<MinisignKey> parse_minisign_key(std::string_view file_text) {
  auto lines = lines_of(file_text);
  if (lines.size() < 2 || !lines[0].starts_with(k_untrusted)) return failed<MinisignKey>(k_minisign_bad_encoding);
  // Blank lines may follow the key line; other trailing text rejects the file.
  for (std::size_t i = 2; i < lines.size(); ++i)
    if (!trim_end(lines[i]).empty()) return failed<MinisignKey>(k_minisign_bad_encoding);
  auto raw = base64_decode(trim_end(lines[1]));
  if (!raw.ok()) return failed<MinisignKey>(raw.error);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the fixed offsets below rely on this
  // check.
  if (raw.bytes.size() != 42) return failed<MinisignKey>(k_minisign_bad_encoding);
  if (raw.bytes[0] != 'E' || raw.bytes[1] != 'd') return failed<MinisignKey>(k_minisign_bad_algorithm);
  MinisignKey key;
  std::copy_n(raw.bytes.begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw.bytes.begin() + 10, 32, key.key.begin());
  return {key, {}};
}

Parsed<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  using R = MinisignSignature;
  auto lines = lines_of(file_text);
  if (lines.size() < 4 || !lines[0].starts_with(k_untrusted) || !lines[2].starts_with(k_trusted))
    return failed<R>(k_minisign_bad_encoding);
  for (std::size_t i = 4; i < lines.size(); ++i)
    if (!trim_end(lines[i]).empty()) return failed<R>(k_minisign_bad_encoding);
  auto raw = base64_decode(trim_end(lines[1]));
  if (!raw.ok()) return failed<R>(raw.error);
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  if (raw.bytes.size() != 74) return failed<R>(k_minisign_bad_encoding);
  R sig;
  if (raw.bytes[0] == 'E' && raw.bytes[1] == 'D')
    sig.prehashed = true;
  else if (raw.bytes[0] != 'E' || raw.bytes[1] != 'd')
    return failed<R>(k_minisign_bad_algorithm);
  std::copy_n(raw.bytes.begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw.bytes.begin() + 10, 64, sig.signature.begin());
  // Kept untrimmed, unlike the Base64 lines: trailing blanks are part of the bytes that the global
  // signature covers.
  sig.trusted_comment = std::string(lines[2].substr(k_trusted.size()));
  auto global = base64_decode(trim_end(lines[3]));
  if (!global.ok()) return failed<R>(global.error);
  if (global.bytes.size() != 64) return failed<R>(k_minisign_bad_encoding);
  std::copy_n(global.bytes.begin(), 64, sig.global_signature.begin());
  return {sig, {}};
}

Parsed<MinisignKey> decode_minisign_key(std::string_view base64) {
  auto raw = base64_decode(base64);
  if (!raw.ok()) return failed<MinisignKey>(raw.error);
  std::string text(raw.bytes.begin(), raw.bytes.end());
  // Text that the lossy conversion changes was not valid UTF-8.
  if (utf8_lossy(text) != text) return failed<MinisignKey>(k_minisign_bad_encoding);
  return parse_minisign_key(text);
}

Parsed<MinisignSignature> decode_minisign_signature(std::string_view base64) {
  auto raw = base64_decode(base64);
  if (!raw.ok()) return failed<MinisignSignature>(raw.error);
  std::string text(raw.bytes.begin(), raw.bytes.end());
  if (utf8_lossy(text) != text) return failed<MinisignSignature>(k_minisign_not_text);
  return parse_minisign_signature(text);
}

std::string verify_minisign(const MinisignKey& key, const MinisignSignature& sig, std::span<const std::uint8_t> data) {
  // The id is only a label that gives a clearer error early; a match proves nothing until both
  // signatures verify.
  if (key.key_id != sig.key_id) return k_minisign_other_key;
  bool good = false;
  if (sig.prehashed) {
    auto digest = blake2b512(data);
    // Here the signed message is the 64-byte digest; a failed digest leaves `good` false.
    good = digest && ed25519_verify(key.key, sig.signature, *digest);
  } else {
    good = ed25519_verify(key.key, sig.signature, data);
  }
  if (!good) return k_minisign_verify_failed;
  // The global signature covers the 64 raw signature bytes followed directly by the comment, so a
  // 10-byte comment gives a 74-byte message. This ties the comment to this very signature.
  std::vector<std::uint8_t> global(sig.signature.begin(), sig.signature.end());
  global.insert(global.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!ed25519_verify(key.key, sig.global_signature, global)) return k_minisign_verify_failed;
  return {};
}

}  // namespace quarn
