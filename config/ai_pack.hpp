// The AI pack manifest embedded at build time (the build setting QUARN_AI_PACK_FILE names it).
#pragma once
#include <string_view>

namespace quarn {

std::string_view ai_pack_manifest();

}  // namespace quarn
