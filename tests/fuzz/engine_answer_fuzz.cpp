// Answers of the inference server and "engine.ok" texts: parsing must never crash, a decoded body is
// never longer than what arrived, and a folder name that passes holds only safe characters.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ai/folder.hpp"
#include "ai/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quarn::Bytes body;
  if (!quarn::parse_engine_answer(text, body) && body.size() > size) std::abort();
  if (!quarn::decode_chunked(text, body) && body.size() > size) std::abort();
  if (auto name = quarn::engine_dir_from_text(text)) {
    if (name->size() < 2 || name->compare(0, 2, "e-") != 0) std::abort();
    for (char c : *name)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) std::abort();
  }
  return 0;
}
