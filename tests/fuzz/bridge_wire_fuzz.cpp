// The request text that the bridge's web-process extension hands on from the page, and the seals and
// size of a body's memory file: nothing there may crash the program, and what parses keeps its shape.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "shell/bridge_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto call = quarn::parse_invoke_call(text)) {
    for (const auto& h : call->headers)
      if (h.name.size() + h.value.size() > size) std::abort();
  }
  if (size >= 12) {
    int seals = 0;
    std::int64_t length = 0;
    std::memcpy(&seals, data, sizeof seals);
    std::memcpy(&length, data + 4, sizeof length);
    auto fault = quarn::body_file_fault(seals, length);
    if (fault == quarn::BodyFileFault::none && (length < 0 || static_cast<std::uint64_t>(length) > quarn::k_max_body))
      std::abort();
  }
  return 0;
}
