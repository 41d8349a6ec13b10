// The small HTTP/1.1 client that talks to the inference server over loopback: one request per
// connection, the whole answer read until the server closes, plain or chunked bodies.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/request.hpp"

namespace quarn {

inline constexpr int k_engine_connect_timeout_ms = 2000;

std::string engine_request_head(std::string_view method, std::string_view path, std::string_view key,
                                std::size_t body_length);

// The chunked body decoded; complete chunks before a cut-off one count, trailers are ignored.
// "bad chunk" for a size line that is not a hexadecimal number of at most 64 bits.
std::optional<std::string> decode_chunked(std::string_view body, Bytes& out);

// A whole answer as read from the server: its body when the status is 200, else "no answer",
// "no status", "bad chunk" or "engine {status}".
std::optional<std::string> parse_engine_answer(std::string_view answer, Bytes& body);

// One request: the body of a 200 answer in `out`, or an error text ("connection timed out", the
// system's text, or one of parse_engine_answer's). The request's body goes as the page's request
// holds it: a body left in its memory file is sent from the file by the kernel, never copied here.
// `read_timeout_s` bounds each wait for data; a `deadline`, when given, the whole answer, which may
// then be at most 1 MiB (a short status answer).
std::optional<std::string> engine_request(std::uint16_t port, std::string_view key, std::string_view method,
                                          std::string_view path, const Body& body, unsigned read_timeout_s,
                                          Bytes& out,
                                          std::optional<std::chrono::steady_clock::time_point> deadline = {});

}  // namespace quarn
