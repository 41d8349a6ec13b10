/*
 * Turns incoming bytes into a Body and carries a command's result back to whoever asked. Each
 * answer function packs an Answer and hands it to send_answer, where the slot shared by all copies
 * of a Reply lets a single one through. Body and Answer hold raw bytes in a vector or a memory
 * file, and the helpers that read them look at the file first.
 */
#include "shell/request.hpp"

#include <algorithm>
#include <cstring>

#include "shell/fd.hpp"
#include "shell/text.hpp"

namespace quarn {

Reply make_reply(std::function<void(Answer&&)> sink) {
  Reply r;
  r.slot = std::make_shared<Reply::Slot>();
  r.slot->sink = std::move(sink);
  return r;
}

bool send_answer(const Reply& reply, Answer&& answer) {
  // The exchange tests and sets the flag in one step, so of two threads answering together one
  // gets through. An empty sink still uses up the slot and returns true.
  if (!reply.slot || reply.slot->used.exchange(true)) return false;
  if (reply.slot->sink) reply.slot->sink(std::move(answer));
  return true;
}

Bytes zeroed_bytes(std::size_t n) {
  Bytes b;
  b.reserve(n);
  // Must come between reserve and resize: the memory exists by now, but resize is what first
  // touches its pages.
  advise_huge_pages(b.data(), n);
  b.resize(n);
  return b;
}

Body body_from_wire(bool is_json, Bytes&& data) {
  Body b;
  if (!is_json) {
    b.is_raw = true;
    b.raw = std::move(data);
    return b;
  }
  // The last argument turns exceptions off, so bad or empty text comes back as a discarded value.
  b.json = Json::parse(data.begin(), data.end(), nullptr, false);
  if (b.json.is_discarded()) b.json = Json::object();
  return b;
}

Body body_from_file(UniqueFd file, std::size_t size) {
  Body b;
  b.is_raw = true;
  b.file = std::move(file);
  b.file_size = size;
  return b;
}

std::size_t body_size(const Body& body) { return body.file ? body.file_size : body.raw.size(); }

std::optional<std::string_view> body_refusal(const BodyProgress& body, bool ended) {
  if (body.arrived > body.limit || (body.stated && body.arrived > *body.stated)) return k_body_too_big;
  if (ended && body.stated && body.arrived < *body.stated) return k_fill_whole_buffer;
  return std::nullopt;
}

std::size_t body_capacity(std::size_t arrived, std::size_t capacity, std::size_t read) {
  if (arrived < capacity) return capacity;
  // With 65536 bytes arrived in a full buffer of 65536 and a read of 4096, the doubling wins:
  // 131072. From an empty buffer the read size wins: 4096.
  return std::min(k_max_body + 1, std::max(capacity * 2, arrived + read));
}

void answer_json(const Request& req, const Json& value) {
  Answer a;
  a.kind = Answer::Kind::json;
  // Invalid UTF-8 in a string becomes U+FFFD; the default handler would throw.
  a.text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  send_answer(req.reply, std::move(a));
}

void answer_raw(const Request& req, Bytes&& bytes) {
  Answer a;
  a.kind = Answer::Kind::raw;
  a.raw = std::move(bytes);
  send_answer(req.reply, std::move(a));
}

void answer_file_range(const Request& req, int fd, std::uint64_t at, std::size_t n) {
  if (n == 0) return answer_raw(req, {});
  int err = 0;
  UniqueFd file = memory_file_from(fd, at, n, err);
  // No file and err still 0 means the source ended early.
  if (!file) return answer_error(req, err ? io_error_text(err) : k_fill_whole_buffer);
  Answer a;
  a.kind = Answer::Kind::raw;
  a.file = std::move(file);
  a.file_size = n;
  send_answer(req.reply, std::move(a));
}

Bytes answer_bytes(const Answer& answer) {
  if (!answer.file) return answer.raw;
  Bytes out(answer.file_size);
  int err = 0;
  out.resize(read_full_at(answer.file.fd, out.data(), out.size(), 0, err));
  return out;
}

void answer_error(const Request& req, std::string text) {
  Answer a;
  a.kind = Answer::Kind::error;
  a.text = std::move(text);
  send_answer(req.reply, std::move(a));
}

std::optional<std::string> header_text(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    // The first matching name decides: if its value is refused, a later duplicate is not tried.
    if (!ascii_iequals(h.name, name)) continue;
    for (unsigned char c : h.value)
      if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
    return h.value;
  }
  return std::nullopt;
}

std::string io_error_text(int os_error) {
  char buf[256];
  // The GNU strerror_r returns the message, which may or may not live in buf.
  const char* msg = strerror_r(os_error, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(os_error) + ")";
}

std::string io_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return io_error_text(ec.value());
  return ec.message();
}

}  // namespace quarn
