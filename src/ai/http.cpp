/*
 * Sends one HTTP request to the local engine and turns the bytes that come back into a body or an
 * error text. The path is connect, set the receive timeout, send head and body, read to the end,
 * then parse, with chunked bodies decoded on the way. Reading to the end relies on the head's
 * "Connection: close", which asks the server to close after its answer. No state outlives a
 * request, and an empty optional means success.
 */
#include "ai/http.hpp"

#include <unicode/uchar.h>


#include "shell/net.hpp"
#include "shell/text.hpp"
#include "shell/utf8.hpp"

namespace quarn {

namespace {

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// An unsigned number in `base` with an optional leading "+", no other sign, no white space.
template <class T>
std::optional<T> parse_unsigned(std::u32string_view s, unsigned base) {
  // Only one plus is dropped: in "++5" the second one fails as a digit, and a lone "+" leaves
  // nothing to parse.
  if (!s.empty() && s.front() == U'+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  const T max = static_cast<T>(~T(0));
  for (char32_t c : s) {
    // The range test comes before the narrowing cast; without it U+0131 would be cut to 0x31 and
    // pass as the digit 1.
    int digit = c < 0x80 ? hex_digit_value(static_cast<char>(c)) : -1;
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    auto d = static_cast<unsigned>(digit);
    // Tests for overflow before multiplying. With 16 bits and base 10, 6553 followed by 5 gives
    // 65535, while a following 6 is refused because (65535 - 6) / 10 is 6552.
    if (value > (max - d) / base) return std::nullopt;
    value = static_cast<T>(value * base + d);
  }
  return value;
}

constexpr std::string_view k_crlf = "\r\n";
constexpr std::size_t k_short_answer_limit = 1 << 20;

// A body's memory file is one the kernel sends from (sendfile), whatever its size.
std::optional<std::string> send_body(const UniqueFd& s, const Body& body) {
  if (!body.file) return send_all(s, std::string_view(reinterpret_cast<const char*>(body.raw.data()), body.raw.size()));
  int err = 0;
  if (copy_range(body.file.fd, 0, s.fd, body.file_size, err) == body.file_size) return std::nullopt;
  // A short copy with err still zero has no system error to report, so a fixed text is returned.
  return err ? io_error_text(err) : std::string(k_fill_whole_buffer);
}

}  // namespace

std::string engine_request_head(std::string_view method, std::string_view path, std::string_view key,
                                std::size_t body_length) {
  std::string head;
  head.append(method).append(" ").append(path).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ");
  head.append(key).append("\r\nContent-Type: application/json\r\nContent-Length: ");
  head.append(std::to_string(body_length)).append("\r\nConnection: close\r\n\r\n");
  return head;
}

std::optional<std::string> decode_chunked(std::string_view rest, Bytes& out) {
  out.clear();
  // Each round takes one size line and its data. In "5\r\nhello\r\n0\r\n\r\n" the first round
  // appends "hello" and leaves "0\r\n\r\n", whose zero size ends the loop.
  while (rest.size() >= 2) {
    std::size_t eol = rest.find(k_crlf);
    if (eol == std::string_view::npos) break;
    std::u32string line = decode_utf8_lossy(rest.substr(0, eol));
    std::u32string_view size_text(line);
    // Anything after a semicolon is a chunk extension and is dropped: "1a;x=y" gives 1a, which is
    // 26 bytes.
    size_text = trim(size_text.substr(0, size_text.find(U';')));
    auto size = parse_unsigned<std::uint64_t>(size_text, 16);
    if (!size) return "bad chunk";
    if (*size == 0) break;
    std::string_view after = rest.substr(eol + 2);
    if (after.size() < *size) break;  // a cut-off chunk is left out
    out.insert(out.end(), after.begin(), after.begin() + static_cast<std::ptrdiff_t>(*size));
    // The substr below throws when its start lies past the end, so the two bytes after the data
    // must be there first.
    if (after.size() - *size < 2) break;
    rest = after.substr(static_cast<std::size_t>(*size) + 2);
  }
  return std::nullopt;
}

std::optional<std::string> parse_engine_answer(std::string_view answer, Bytes& body) {
  std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string_view::npos) return "no answer";
  // Header names may come in any case, so the head is lowered before the search for the chunked
  // header.
  std::string head = ascii_lower(utf8_lossy(answer.substr(0, end)));

  // The status is the second white-space separated piece of the head.
  std::u32string cps = decode_utf8_lossy(head);
  std::u32string_view rest(cps);
  std::optional<std::uint16_t> status;
  // In "HTTP/1.1 200 OK" the first round passes over the version and the second parses 200. A
  // missing second piece leaves the status empty.
  for (int piece = 0; piece < 2; ++piece) {
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    std::size_t n = 0;
    while (n < rest.size() && !is_space(rest[n])) ++n;
    if (n == 0) break;
    if (piece == 1) status = parse_unsigned<std::uint16_t>(rest.substr(0, n), 10);
    rest.remove_prefix(n);
  }
  if (!status) return "no status";

  std::string_view raw = answer.substr(end + 4);
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    if (auto err = decode_chunked(raw, body)) return err;
  } else {
    body.assign(raw.begin(), raw.end());
  }
  // The status is judged after decoding, so a malformed chunked body reports "bad chunk" whatever
  // the status. Clearing keeps an error page from reaching the caller as a reply.
  if (*status != 200) {
    body.clear();
    return "engine " + std::to_string(*status);
  }
  return std::nullopt;
}

std::optional<std::string> engine_request(std::uint16_t port, std::string_view key, std::string_view method,
                                          std::string_view path, const Body& body, unsigned read_timeout_s,
                                          Bytes& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
  UniqueFd s;
  std::string error;
  switch (connect_loopback(port, k_engine_connect_timeout_ms, s, error)) {
    case ConnectError::none: break;
    case ConnectError::timed_out: return "connection timed out";
    case ConnectError::other: return error;
  }
  if (auto err = set_receive_timeout(s, read_timeout_s)) return err;
  if (auto err = send_all(s, engine_request_head(method, path, key, body_size(body)))) return err;
  if (auto err = send_body(s, body)) return err;
  std::string answer;
  // Without a deadline only the receive timeout set above bounds the wait, so a long reply may go
  // on as long as data keeps arriving.
  if (auto err = deadline ? receive_to_end(s, answer, *deadline, k_short_answer_limit) : receive_to_end(s, answer))
    return err;
  return parse_engine_answer(answer, out);
}

}  // namespace quarn
