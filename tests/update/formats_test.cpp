// The updater's readers and writers of outside data: Base64, minisign files (made by the minisign
// tool), the release answer, the endpoint address and the download's size and titles.
#include <gtest/gtest.h>

#include <sstream>

#include "update/base64.hpp"
#include "update/check.hpp"
#include "update/fixture.hpp"
#include "update/install.hpp"
#include "update/minisign.hpp"

namespace quarn {
namespace {

using test::base64_encode;

// Covers both results of the decoder: bytes with an empty error, or an error that names the fault.
// Offsets and symbol values count bytes, not characters, so an accented letter is reported by its
// first UTF-8 byte, 195. White space is refused like any other foreign symbol, including a final
// line feed.
TEST(Base64, DecodesCanonicalTextAndNamesEachFault) {
  struct Case {
    std::string text, bytes, error;
  };
  // The length in the message leaves out trailing padding: both "Zm9vY" and "Zm9vY===" report 5.
  // An equals sign with more symbols after it is an invalid symbol, not bad padding. The
  // last-symbol faults are about leftover bits: "Zh==" holds 12 bits for one byte, and 'h' is 33,
  // binary 100001, whose low four bits should be zero. In "Zm9=" two bits are left over, and '9'
  // is 61, binary 111101, which ends in 01.
  const Case cases[] = {
      {"", "", ""},
      {"Zg==", "f", ""},
      {"Zm8=", "fo", ""},
      {"Zm9v", "foo", ""},
      {"+/+/", "\xFB\xFF\xBF", ""},
      {"Zm9v!A==", "", "Invalid symbol 33, offset 4."},
      {"Zm 9v", "", "Invalid symbol 32, offset 2."},
      {"Zm9v\n", "", "Invalid symbol 10, offset 4."},
      {"Zm9v\xC3\xA9", "", "Invalid symbol 195, offset 4."},
      {"Zg=a", "", "Invalid symbol 61, offset 2."},
      {"Zg==Zg==", "", "Invalid symbol 61, offset 2."},
      {"Zm9vY", "", "Invalid input length: 5"},
      {"Zm9vY===", "", "Invalid input length: 5"},
      {"Zg", "", "Invalid padding"},
      {"Zg=", "", "Invalid padding"},
      {"Zm9v=", "", "Invalid padding"},
      {"Zm8==", "", "Invalid padding"},
      {"=", "", "Invalid padding"},
      {"Zh==", "", "Invalid last symbol 104 ('h') at offset 1, decoded as 33."},
      {"Zm9=", "", "Invalid last symbol 57 ('9') at offset 2, decoded as 61."},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    EXPECT_EQ(r.error, c.error) << c.text;
    // The bytes are compared on success alone; what a failed decode leaves in them is not fixed
    // here.
    if (c.error.empty()) {
      EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), c.bytes) << c.text;
    }
  }
}

// The lengths 0 to 69 pass through all three padding forms many times. The encoder is OpenSSL's,
// so the decoder is held against independent work and not against its own mirror image.
TEST(Base64, RoundTripsEveryLength) {
  std::string data;
  for (int n = 0; n < 70; ++n) {
    auto r = base64_decode(base64_encode(data));
    ASSERT_TRUE(r.ok()) << n << ": " << r.error;
    EXPECT_EQ(std::string(r.bytes.begin(), r.bytes.end()), data);
    // The conversion keeps the low eight bits, which spreads the values: 200, 237, then 274 stored
    // as 18. Many of them lie above 127 and so test sign handling too.
    data.push_back(static_cast<char>(n * 37 + 200));
  }
}

// The fixture is built anew for each test, but the key pairs belong to the whole program, so the
// slow key generation happens once.
struct Minisign : ::testing::Test {
  const test::SigningKey* key = &test::signing_key(0);
  const test::SigningKey* other = &test::signing_key(1);
  // Gives a view and no copy, so the string must outlive the use. A temporary such as `data + "!"`
  // is fine inside one call because it lives until the end of the full expression.
  static std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
};

// Goes through both signature forms with one package. For each, the untouched package passes, and
// then one thing at a time is changed: a bit of the data, its length, the key, and the trusted
// comment.
TEST_F(Minisign, VerifiesBothFormsOfTheToolAndRejectsEveryChange) {
  // The literal is split because a hex escape takes in every hex digit that follows: written
  // together, the E of "ELF" would become part of \x7F.
  const std::string data = "the package \x7F" "ELF\n" + std::string(100000, 'x');
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string sig = key->sign(data, "timestamp:1\tversion:1.6.0", legacy);
    // verify_package answers with an empty string on success and otherwise with the text of the
    // fault.
    EXPECT_EQ(verify_package(key->public_key_base64(), sig, bytes(data), "1.6.0"), "");
    auto parsed = decode_minisign_signature(sig);
    ASSERT_TRUE(parsed.value);
    EXPECT_EQ(parsed.value->prehashed, !legacy);
    EXPECT_EQ(parsed.value->trusted_comment, "timestamp:1\tversion:1.6.0");

    std::string tampered = data;
    // Flips one bit and keeps the length, so nothing but the signature can notice.
    tampered[5] ^= 1;
    EXPECT_EQ(verify_package(key->public_key_base64(), sig, bytes(tampered), "1.6.0"),
              "The signature verification failed");
    EXPECT_EQ(verify_package(key->public_key_base64(), sig, bytes(data + "!"), "1.6.0"),
              "The signature verification failed");
    // The wrong key has a message of its own, distinct from that for damaged data.
    EXPECT_EQ(verify_package(other->public_key_base64(), sig, bytes(data), "1.6.0"),
              "The signature was created with a different key than the one provided");

    // A trusted comment changed after signing breaks the global signature.
    std::string file = std::string(reinterpret_cast<const char*>(base64_decode(sig).bytes.data()),
                                   base64_decode(sig).bytes.size());
    auto at = file.find("version:1.6.0");
    ASSERT_NE(at, std::string::npos);
    // 13 is the length of "version:1.6.0". The call below offers 1.6.1 to agree with the edited
    // comment, so the version rule is satisfied and the failure must come from the global
    // signature.
    file.replace(at, 13, "version:1.6.1");
    EXPECT_EQ(verify_package(key->public_key_base64(), base64_encode(file), bytes(data), "1.6.1"),
              "The signature verification failed");
  }
}

// The trusted comment is covered by the signature, while the offered version comes from the
// endpoint, so comparing them ties the two together. A genuine signature for another release is
// refused even though the package itself verifies.
TEST_F(Minisign, TrustedVersionMustMatchTheOfferedOne) {
  const std::string data = "package";
  struct Case {
    std::string comment, offered;
    bool ok;
  };
  // The comment is split at tabs and the first part beginning with "version:" is used. With no
  // such part there is nothing to compare and the package passes. "1.6" is not a semantic version,
  // so it is compared as text and differs from "1.6.0".
  const Case cases[] = {
      {"timestamp:1\tversion:1.6.0", "1.6.0", true},
      {"version:v1.6.0", "1.6.0", true},
      {"version:1.6.0+build.2", "1.6.0", true},  // build metadata plays no part in the order
      {"version:1.6.0\tversion:1.6.1", "1.6.0", true},  // the first part decides
      {"file:version:1.6.1", "1.6.0", true},  // a part must begin with the prefix
      {"timestamp:1\tfile:pkg", "1.6.0", true},
      {"version:next", "next", true},  // not semantic versions: compared as text
      {"version:1.6.1", "1.6.0", false},
      {"version:1.5.9", "1.6.0", false},  // an older release: a downgrade
      {"version:1.6.0-rc.1", "1.6.0", false},
      {"version:1.6", "1.6.0", false},
  };
  for (const auto& c : cases) {
    std::string sig = key->sign(data, c.comment);
    std::string err = verify_package(key->public_key_base64(), sig, bytes(data), c.offered);
    if (c.ok) {
      EXPECT_EQ(err, "") << c.comment;
    } else {
      // Drops the eight characters of "version:", which works because each failing case begins
      // with it. The message repeats the signed version as written, so "version:1.6" is reported
      // as 1.6.
      auto signed_version = c.comment.substr(8);
      EXPECT_EQ(err, "The update was signed for version " + signed_version +
                         " but the update endpoint announced version " + c.offered +
                         ". The endpoint response may have been tampered with to force installing a different "
                         "release.")
          << c.comment;
    }
  }
}

// Starts from a genuine key and signature and damages one piece per case, so each error can be
// traced to that piece. The data is correct throughout.
TEST_F(Minisign, MalformedKeysAndSignaturesAreNamed) {
  const std::string data = "package";
  const std::string good_sig = key->sign(data);
  const std::string good_key = key->public_key_base64();
  auto key_file = test::read_text(key->dir.path / "key.pub");
  auto sig_file = std::string(reinterpret_cast<const char*>(base64_decode(good_sig).bytes.data()),
                              base64_decode(good_sig).bytes.size());
  auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
  };
  auto kl = lines(key_file), sl = lines(sig_file);
  // A key file has a comment line and the key. A signature file has an untrusted comment, the
  // signature, the trusted comment and the global signature. The indexes used below rest on this
  // order.
  ASSERT_EQ(kl.size(), 2u);
  ASSERT_EQ(sl.size(), 4u);
  auto raw_key = base64_decode(kl[1]).bytes;
  auto raw_sig = base64_decode(sl[1]).bytes;
  // The first two bytes of a decoded key or signature name its algorithm. `raw` is taken by value,
  // so raw_key and raw_sig stay intact for the other cases.
  auto with_alg = [](std::vector<std::uint8_t> raw, const char* alg) {
    raw[0] = static_cast<std::uint8_t>(alg[0]);
    raw[1] = static_cast<std::uint8_t>(alg[1]);
    return base64_encode(std::string(raw.begin(), raw.end()));
  };
  auto join = [](std::vector<std::string> l) {
    std::string s;
    for (auto& x : l) s += x + "\n";
    return s;
  };
  struct Case {
    const char* what;
    std::string key, sig, error;
  };
  // Replaces one line of the genuine file and encodes the whole again. The outer Base64 is
  // therefore sound, and a fault must come from the line inside.
  auto sig_lines = [&](int i, std::string v) {
    auto l = sl;
    l[static_cast<std::size_t>(i)] = v;
    return base64_encode(join(l));
  };
  auto key_lines = [&](int i, std::string v) {
    auto l = kl;
    l[static_cast<std::size_t>(i)] = v;
    return base64_encode(join(l));
  };
  // Base64 is used twice, around the whole file and inside its lines, and a fault at either level
  // gives the decoder's own message. Valid Base64 of the wrong size is a different error: "AAAA"
  // decodes to three bytes, too few for a signature. Cutting the last character of good_sig breaks
  // the padding whether or not it ended in an equals sign.
  const Case cases[] = {
      {"key not Base64", "RWQ!", good_sig, "Invalid symbol 33, offset 3."},
      {"signature not Base64", good_key, "AAAAA", "Invalid input length: 5"},
      {"signature bad last symbol", good_key, "Zh==", "Invalid last symbol 104 ('h') at offset 1, decoded as 33."},
      {"signature bad padding", good_key, good_sig.substr(0, good_sig.size() - 1), "Invalid padding"},
      {"signature not text", good_key, base64_encode("\xFF\xFE\n"), k_minisign_not_text},
      {"key line not Base64", key_lines(1, "RW*"), good_sig, "Invalid symbol 42, offset 2."},
      {"key line short", key_lines(1, "RWQ="), good_sig, k_minisign_bad_encoding},
      {"key without comment line", base64_encode(kl[1] + "\n"), good_sig, k_minisign_bad_encoding},
      {"key comment without prefix", key_lines(0, "comment: x"), good_sig, k_minisign_bad_encoding},
      {"key of another algorithm", key_lines(1, with_alg(raw_key, "EC")), good_sig, k_minisign_bad_algorithm},
      {"signature of another algorithm", good_key, sig_lines(1, with_alg(raw_sig, "Ex")), k_minisign_bad_algorithm},
      {"signature without trusted comment", good_key, base64_encode(sl[0] + "\n" + sl[1] + "\n"), k_minisign_bad_encoding},
      {"trusted comment without prefix", good_key, sig_lines(2, "comment: x"), k_minisign_bad_encoding},
      {"global signature short", good_key, sig_lines(3, "AAAA"), k_minisign_bad_encoding},
      {"global signature not Base64", good_key, sig_lines(3, "AA.A"), "Invalid symbol 46, offset 2."},
      {"signature line short", good_key, sig_lines(1, "AAAA"), k_minisign_bad_encoding},
      {"extra line", good_key, base64_encode(sig_file + "more\n"), k_minisign_bad_encoding},
      {"empty key", "", good_sig, k_minisign_bad_encoding},
      {"empty signature", good_key, "", k_minisign_bad_encoding},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verify_package(c.key, c.sig, bytes(data), "1.5.0"), c.error) << c.what;
  // Carriage returns and a missing final line feed are read like the tool's own files.
  auto crlf = sl;
  // getline has already removed the line feeds, so join() writes each line with both characters at
  // its end.
  for (auto& l : crlf) l += "\r";
  std::string crlf_text = join(crlf);
  // Removes the last line feed alone, so the text ends in a carriage return.
  crlf_text.pop_back();
  EXPECT_EQ(verify_package(good_key, base64_encode(crlf_text), bytes(data), "1.5.0"), "");
}

// Reading is strict about types but tolerant of extras: unknown keys are ignored and null counts
// as absent for notes and pub_date, whereas a number for notes or an unreadable date rejects the
// whole answer.
TEST(ReleaseAnswer, AcceptsTheDocumentedFormsOnly) {
  struct Case {
    const char* body;
    std::optional<std::string> version;  // none: rejected
    std::string url;
  };
  // "version" wins over "name", which serves when the former is missing. Leading small v's are all
  // removed, so "vv1.6.0" reads as 1.6.0, but a capital V is refused. An answer without
  // "platforms" needs both url and signature at the top. An empty "platforms" object is accepted
  // here and merely has no entry to pick.
  const Case cases[] = {
      {R"({"version":"1.6.0","url":"https://h/p","signature":"s"})", "1.6.0", "https://h/p"},
      {R"({"version":"v1.6.0","url":"u","signature":"s"})", "1.6.0", "u"},
      {R"({"version":"vv1.6.0","url":"u","signature":"s"})", "1.6.0", "u"},
      {R"({"name":"1.6.0-rc.1","url":"u","signature":"s"})", "1.6.0-rc.1", "u"},
      {R"({"version":"1.6.0","name":"x","url":"u","signature":"s","other":[1]})", "1.6.0", "u"},
      {R"({"version":"1.6.0","notes":null,"pub_date":null,"url":"u","signature":"s"})", "1.6.0", "u"},
      {R"({"version":"1.6.0","pub_date":"2026-12-17T09:00:00Z","url":"u","signature":"s"})", "1.6.0", "u"},
      {R"({"version":"1.6.0","platforms":{}})", "1.6.0", ""},
      {R"({"version":"1.6","url":"u","signature":"s"})", std::nullopt, ""},
      {R"({"version":"V1.6.0","url":"u","signature":"s"})", std::nullopt, ""},
      {R"({"version":160,"url":"u","signature":"s"})", std::nullopt, ""},
      {R"({"url":"u","signature":"s"})", std::nullopt, ""},
      {R"({"version":"1.6.0","signature":"s"})", std::nullopt, ""},
      {R"({"version":"1.6.0","url":"u"})", std::nullopt, ""},
      {R"({"version":"1.6.0","notes":5,"url":"u","signature":"s"})", std::nullopt, ""},
      {R"({"version":"1.6.0","pub_date":"yesterday","url":"u","signature":"s"})", std::nullopt, ""},
      {R"({"version":"1.6.0","platforms":[]})", std::nullopt, ""},
      {R"(["1.6.0"])", std::nullopt, ""},
      {R"({"version":"1.6.0",)", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = read_release(c.body);
    // Stops the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(r.has_value(), c.version.has_value()) << c.body;
    if (!r) continue;
    EXPECT_EQ(to_string(r->version), *c.version) << c.body;
    // With "platforms" the address belongs to an entry, so the top-level one is compared only
    // without it.
    if (!r->has_platforms) {
      EXPECT_EQ(r->top.url, c.url) << c.body;
    }
  }
}

// A damaged entry does not spoil the rest: when the bundle entry lacks its signature, the plain
// one is taken.
TEST(ReleaseAnswer, PicksTheBundleEntryThenThePlainOne) {
  struct Case {
    const char* platforms;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {R"({"linux-x86_64":{"url":"plain","signature":"s"},"linux-x86_64-appimage":{"url":"bundle","signature":"s"}})",
       "bundle"},
      {R"({"linux-x86_64":{"url":"plain","signature":"s"}})", "plain"},
      {R"({"linux-x86_64-appimage":{"url":"bundle"},"linux-x86_64":{"url":"plain","signature":"s"}})", "plain"},
      {R"({"linux-aarch64":{"url":"other","signature":"s"}})", std::nullopt},
      {R"({"windows-x86_64":{"url":"other","signature":"s"}})", std::nullopt},
      {R"({"linux-x86_64":"https://x"})", std::nullopt},
      // Keys are matched whole: one that merely begins or ends like the wanted one is another platform.
      {R"({"linux-x86_64-deb":{"url":"deb","signature":"s"}})", std::nullopt},
      {R"({"linux-x86_64-appimage-old":{"url":"old","signature":"s"},"linux-x86_64":{"url":"plain","signature":"s"}})",
       "plain"},
      {R"({"linux-x86":{"url":"short","signature":"s"},"linux-x86_64-app":{"url":"short","signature":"s"}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_release(std::string(R"({"version":"2.0.0","platforms":)") + c.platforms + "}");
    // Each of these answers must still be readable, including those whose entries are unusable, so
    // finding no platform is a separate result from a rejected answer.
    ASSERT_TRUE(r) << c.platforms;
    auto entry = pick_platform(*r);
    ASSERT_EQ(entry.has_value(), c.url.has_value()) << c.platforms;
    if (entry) {
      EXPECT_EQ(entry->url, *c.url);
    }
  }
}

// The separator may be T, t or a space and the zone Z or z, or an offset with a colon. Second 60
// is allowed for leap seconds. Days follow the calendar: 29 February exists in 2024 but not in
// 2025. A point needs digits after it, and trailing text is refused.
TEST(ReleaseAnswer, ReadsRfc3339DateTimes) {
  for (const char* good : {"2026-12-17T09:00:00Z", "2026-12-17t09:00:00z", "2026-12-17 09:00:00Z",
                           "2024-02-29T23:59:60.123456+05:30", "2026-01-31T00:00:00-00:00"})
    EXPECT_TRUE(is_rfc3339(good)) << good;
  for (const char* bad : {"", "2026-12-17", "2026-12-17T09:00:00", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
                          "2026-12-17T24:00:00Z", "2026-12-17T09:00:00.Z", "2026-12-17T09:00:00+0530",
                          "2026-12-17T09:00:00Z ", "26-12-17T09:00:00Z", "2026-12-17T09:60:00Z"})
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

TEST(Endpoint, FillsPlainAndPercentEncodedPlaceholders) {
  SemVer v = *parse_semver("1.5.0-rc.1+b7");
  EXPECT_EQ(endpoint_address("https://quarn.example/api/desktop/update/{{target}}-velmo/{{arch}}/{{current_version}}",
                             *parse_semver("1.5.0")),
            "https://quarn.example/api/desktop/update/linux-velmo/x86_64/1.5.0");
  // %7B and %7D are the encoded braces. Each occurrence is filled, even two side by side, and the
  // value goes in as it is: the plus sign of the build metadata is not percent-encoded.
  EXPECT_EQ(endpoint_address("https://h/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/"
                             "%7B%7Bbundle_type%7D%7D?b={{bundle_type}}&v={{current_version}}{{current_version}}",
                             v),
            "https://h/linux/x86_64/1.5.0-rc.1+b7/appimage?b=appimage&v=1.5.0-rc.1+b71.5.0-rc.1+b7");
}

// The result is a size or none, and none covers both an absent header and an unusable one.
// 18446744073709551615 is the largest 64-bit value; one more is refused and does not wrap to 0. A
// leading plus is accepted, a minus is not.
TEST(Download, SizeFromContentLength) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> size;
  };
  const Case cases[] = {
      {"3000000", 3000000},   {"+12", 12},   {"0", 0},     {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt}, {"12a", std::nullopt}, {"a", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt},    {"-1", std::nullopt}, {"1 2", std::nullopt}, {"1\x80", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    HttpHead head;
    // The absent case adds no header, which differs from the case that adds one with an empty
    // value.
    if (c.value) head.headers.emplace_back("content-length", *c.value);
    EXPECT_EQ(package_size(head), c.size) << c.value.value_or("(absent)");
  }
}

// With a known size the number is a percentage rounded down: 29999 of 3000000 is just under 1 and
// gives 0. It stops at 100 when more arrives than was announced. The cases near UINT64_MAX would
// go wrong if the byte count were simply multiplied by 100 in 64 bits.
TEST(Download, TitleNumbersAndTexts) {
  EXPECT_EQ(title_value(0, 3000000), 0u);
  EXPECT_EQ(title_value(29999, 3000000), 0u);
  EXPECT_EQ(title_value(30000, 3000000), 1u);
  EXPECT_EQ(title_value(3000000, 3000000), 100u);
  EXPECT_EQ(title_value(9000000, 3000000), 100u);
  EXPECT_EQ(title_value(UINT64_MAX, UINT64_MAX - 1), 100u);
  EXPECT_EQ(title_value(UINT64_MAX / 2, UINT64_MAX), 49u);
  // An unknown or zero size gives whole units of 1048576 bytes instead, so 2097151 is still 1 and
  // 2097152 is 2.
  EXPECT_EQ(title_value(2097151, std::nullopt), 1u);
  EXPECT_EQ(title_value(2097152, 0), 2u);
  // The second argument is the number from title_value, not a byte count. The third merely decides
  // the unit: a percent sign for a real size, MB for none or zero.
  EXPECT_EQ(progress_title("Quarn Velm", 42, 100), "Quarn Velm \xC2\xB7 Updating\xE2\x80\xA6 42 %");
  EXPECT_EQ(progress_title("Quarn Velm", 2, std::nullopt), "Quarn Velm \xC2\xB7 Updating\xE2\x80\xA6 2 MB");
  EXPECT_EQ(progress_title("Quarn", 0, 0), "Quarn \xC2\xB7 Updating\xE2\x80\xA6 0 MB");
  EXPECT_EQ(installing_title("Quarn Velm"), "Quarn Velm \xC2\xB7 Installing the update\xE2\x80\xA6");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(599), "<unknown status code>");
}

}  // namespace
}  // namespace quarn
