/*
 * Looks up a local page by exact path and unpacks its Brotli data into a string, 4096 bytes at a
 * time.
 */
#include "main/assets.hpp"

#include <brotli/decode.h>

#include <cstdint>

namespace quarn {

std::optional<std::string> serve_asset(const Context& ctx, std::string_view path) {
  for (const auto& a : ctx.assets) {
    if (a.path != path) continue;
    std::string out;
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return std::nullopt;
    // The decoder advances both across rounds, so they are set once, outside the loop.
    std::size_t avail_in = a.brotli.size();
    const std::uint8_t* next_in = a.brotli.data();
    BrotliDecoderResult r;
    do {
      std::uint8_t buf[4096];
      std::size_t avail_out = sizeof buf;
      std::uint8_t* next_out = buf;
      r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    // Data cut short ends the loop asking for more input, and the partial text is dropped.
    if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace quarn
