// The chat relay: the engine slot `Ai`, filled on the first chat, reused while its server runs and
// the found AI folder still names the same executable, replaced otherwise.
#pragma once
#include <optional>
#include <string>

#include "ai/engine.hpp"
#include "shell/request.hpp"

namespace quarn {

struct App;

inline constexpr std::size_t k_max_chat_body = 25'165'824;  // 24 MiB

struct ChatBounds {
  StartBounds start;
  unsigned reply_timeout_s = 900;  // each wait for data from the server
};

// Runs on a blocking-pool thread. The server's reply body in `reply`, or an error text. The body is
// sent as it is held: its bytes, or its memory file.
std::optional<std::string> chat_with_engine(App& app, Body body, Bytes& reply, const ChatBounds& bounds = {});

}  // namespace quarn
