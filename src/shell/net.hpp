// Loopback TCP: a free port, and a connected socket with timeouts. Failures are the system's
// error texts.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/fd.hpp"

namespace quarn {

// A port that the system gives a listener on 127.0.0.1:0; the listener is closed again.
std::optional<std::string> free_loopback_port(std::uint16_t& port);

enum class ConnectError { none, timed_out, other };
// Connects to 127.0.0.1:port, giving up after `timeout_ms`. On `other`, `error` holds the text.
ConnectError connect_loopback(std::uint16_t port, int timeout_ms, UniqueFd& out, std::string& error);

// Every later read waits at most this long for data.
std::optional<std::string> set_receive_timeout(const UniqueFd& s, unsigned seconds);
// Writes all of `data`; a peer that has gone away is an error, not a signal.
std::optional<std::string> send_all(const UniqueFd& s, std::string_view data);
// Reads until the peer closes; interrupted reads are retried, any other failure (a timeout
// included) is an error even when part of the answer has arrived.
std::optional<std::string> receive_to_end(const UniqueFd& s, std::string& out);
// The same, ending with the system's timeout text when the whole answer has not arrived by
// `deadline`, however the peer spaces its bytes, and with the system's text for a message too long
// once more than `limit` bytes came.
std::optional<std::string> receive_to_end(const UniqueFd& s, std::string& out,
                                          std::chrono::steady_clock::time_point deadline, std::size_t limit);

}  // namespace quarn
