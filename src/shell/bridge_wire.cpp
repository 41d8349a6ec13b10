/*
 * Parses the page's request text and judges a body's memory file from its seals and size, without
 * touching the descriptor itself.
 */
#include "shell/bridge_wire.hpp"

#include <fcntl.h>

namespace quarn {

std::optional<InvokeCall> parse_invoke_call(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which is no object and so
  // ends in none.
  nlohmann::json v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (!v.is_object()) return std::nullopt;
  auto key = v.find("k"), command = v.find("c"), headers = v.find("h"), raw = v.find("r");
  if (key == v.end() || !key->is_string() || command == v.end() || !command->is_string()) return std::nullopt;
  InvokeCall call;
  call.key = key->get<std::string>();
  call.command = command->get<std::string>();
  call.raw = raw != v.end() && raw->is_boolean() && raw->get<bool>();
  if (headers != v.end() && headers->is_object())
    for (auto& [name, value] : headers->items())
      if (value.is_string()) call.headers.push_back({name, value.get<std::string>()});
  return call;
}

BodyFileFault body_file_fault(int seals, std::int64_t size) {
  constexpr int needed = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  // The sign is tested first because -1 has every bit set and would pass the mask.
  if (seals < 0 || (seals & needed) != needed || size < 0) return BodyFileFault::unsealed;
  if (static_cast<std::uint64_t>(size) > k_max_body) return BodyFileFault::too_big;
  return BodyFileFault::none;
}

}  // namespace quarn
