// What the bridge's fast transport carries between the program and its web-process extension: the
// page's request text, the checks on a body's memory file, and the kinds of answer. Plain data, so
// the parsing can be tested and fuzzed without the web engine.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/request.hpp"

namespace quarn {

// Bumped whenever the messages below change: an extension of another version offers no entry, and
// the page uses the custom scheme.
inline constexpr std::uint32_t k_wire_version = 3;
// Parameters "(sss)": the sending document's origin, the command and the request text below. The
// command travels on its own as well, so that a refusal made before anything parses the text can
// name it; once parsed, the text's command is the one judged and run.
inline constexpr const char* k_invoke_message = "quarn-invoke";
// The extension's initialization data, "(uttssas)": the wire version, the bridge's bound on a body and
// on a JSON body, the text for one beyond them, the refusal text ("{}" standing for the command), and
// the origins that may call from the window "main". The extension refuses what the program would
// refuse for these reasons before it posts anything.
inline constexpr const char* k_extension_data_type = "(uttssas)";
// No command has a longer name: the program refuses one without naming it, as the message channel
// does, and the extension refuses it before sending.
inline constexpr std::size_t k_max_command = 4096;
// The request text carries the key, the command and a few short headers (paths and numbers): one
// longer than this is "piece too big", refused before anything parses it.
inline constexpr std::size_t k_max_request_text = 64u << 10;

// The answer's parameters are "(uay)": the kind and the JSON or error text in UTF-8; a raw answer's
// bytes come as one sealed memory file (none for zero bytes).
enum class WireKind : std::uint32_t { json = 0, raw = 1, error = 2 };

// The request text the bridge script writes: {"k": key, "c": command, "h": {name: value}, "r": raw}.
struct InvokeCall {
  std::string key;
  std::string command;
  Headers headers;   // values that are not text are left out
  bool raw = false;  // the body is raw bytes, else JSON text
};

// The call, or none when the text is not such an object (an unknown member is ignored).
std::optional<InvokeCall> parse_invoke_call(std::string_view text);

// Why a body's descriptor is refused, from its seals (F_GET_SEALS, negative when it has none: not a
// memory file) and its size: the refusal (true) when it could still change under the reader, "piece
// too big" (false) over the bridge's bound; none when it is sound.
enum class BodyFileFault { none, unsealed, too_big };
BodyFileFault body_file_fault(int seals, std::int64_t size);

}  // namespace quarn
