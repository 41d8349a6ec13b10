// The request contract shared by all commands: what a page request carries and how it is answered.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/fd.hpp"

namespace quarn {

// Answers keep object keys in insertion order, so each command writes them in its own order.
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

struct App;

// `n` zero bytes for a buffer that is about to be filled; a large one on huge pages, as touching fresh
// memory a small page at a time costs more than filling it.
Bytes zeroed_bytes(std::size_t n);

// A request body is either JSON or raw bytes (byte buffers, typed arrays and arrays travel raw).
struct Body {
  bool is_raw = false;
  Json json;  // null when absent
  Bytes raw;
  // A raw body may stay in the sealed memory file it arrived in (`raw` then stays empty): a command
  // that writes it to a file or a socket has the kernel copy it there, so it never needs fresh memory.
  UniqueFd file;
  std::size_t file_size = 0;
};

// A raw body's size, whichever way the body holds it.
std::size_t body_size(const Body& body);

struct Header {
  std::string name;   // as sent; compared without regard to case
  std::string value;  // raw bytes of the value
};
using Headers = std::vector<Header>;

struct Answer {
  enum class Kind { json, raw, error };
  Kind kind = Kind::json;
  std::string text;  // compact JSON text for json, the error text for error
  Bytes raw;         // for raw
  // A raw answer may hold its bytes in a sealed memory file instead (`raw` then stays empty): the
  // read commands have the kernel fill one straight from the file they read.
  UniqueFd file;
  std::size_t file_size = 0;
};

// A raw answer's bytes, whichever way the answer holds them.
Bytes answer_bytes(const Answer& answer);

// The answer channel. Copies share one slot: the first answer is delivered, later ones are dropped.
struct Reply {
  struct Slot {
    std::atomic<bool> used{false};
    std::function<void(Answer&&)> sink;
  };
  std::shared_ptr<Slot> slot;
};

Reply make_reply(std::function<void(Answer&&)> sink);
// Delivers the answer unless one was delivered already; answers whether this one went out.
bool send_answer(const Reply& reply, Answer&& answer);

struct Request {
  std::string command;
  Body body;
  Headers headers;
  Reply reply;
  App* app = nullptr;
};

// The body as the bridge received it: JSON text or raw bytes. JSON text that does not parse counts
// as an object without keys, so the command answers its usual missing-argument error.
Body body_from_wire(bool is_json, Bytes&& data);
// A raw body left in the sealed memory file it arrived in, of `size` bytes (checked already).
Body body_from_file(UniqueFd file, std::size_t size);

// The bridge takes a request body of at most this many bytes; the commands' own limits lie below it.
inline constexpr std::size_t k_max_body = 80u << 20;
// A JSON body carries a command's arguments (paths, names and numbers; binary data travels raw). It is
// parsed on the main thread, which a body of many small values holds for many times its size: a
// longer one is refused before it is read whole or parsed.
inline constexpr std::size_t k_max_json_body = 64u << 10;
inline constexpr const char* k_body_too_big = "piece too big";

// A body on its way in: what has arrived, the size the page stated for it, if any, and the most that
// is taken of its kind.
struct BodyProgress {
  std::size_t arrived = 0;
  std::optional<std::size_t> stated;
  std::size_t limit = k_max_body;
};
// Whether to refuse the body, and with which text: more than its limit or than the stated size
// ("piece too big"), or, once it has ended, less than the stated size (k_fill_whole_buffer).
std::optional<std::string_view> body_refusal(const BodyProgress& body, bool ended);
// How far the buffer may grow for the next read of `read` bytes: with what has arrived (doubling),
// never from the stated size, so a page that claims much and sends little makes the program hold
// no more than it sent; one byte past the bound is enough to see it crossed.
std::size_t body_capacity(std::size_t arrived, std::size_t capacity, std::size_t read);

void answer_json(const Request& req, const Json& value);
void answer_raw(const Request& req, Bytes&& bytes);
// Answers the `n` bytes of the file `fd` at offset `at` as a raw answer in a memory file; "failed to
// fill whole buffer" when the file ends before them, or the failure's text.
void answer_file_range(const Request& req, int fd, std::uint64_t at, std::size_t n);
void answer_error(const Request& req, std::string text);

// The value of a request header as text: first occurrence wins, names compare case-insensitively,
// and a value with any byte other than tab or printable ASCII counts as absent.
std::optional<std::string> header_text(const Headers& headers, std::string_view name);

// Display text of an I/O failure: "{message} (os error {code})" for a system error.
std::string io_error_text(int os_error);
std::string io_error_text(const std::error_code& ec);
inline constexpr const char* k_fill_whole_buffer = "failed to fill whole buffer";
inline constexpr const char* k_write_whole_buffer = "failed to write whole buffer";
// The answer of a command that takes raw bytes when the body is JSON.
inline constexpr const char* k_raw_body_expected = "raw body expected";
// The answer, at once, of a request that would wait behind too many others of its kind.
inline constexpr const char* k_too_many_requests = "too many requests";

}  // namespace quarn
