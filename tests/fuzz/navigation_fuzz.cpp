// Addresses and download names from the page: the policy must never crash, and what it lets in
// must hold up to the allow-list's own rule.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "main/navigation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = quarn::parse_url(text)) {
    bool allowed = quarn::is_allowed_url(*url, "quarn.example");
    if (allowed && url->scheme == "https") {
      bool listed = false;
      for (auto domain : quarn::allow_list("quarn.example")) {
        std::string dotted = "." + std::string(domain);
        listed |= url->host == domain ||
                  (url->host.size() > dotted.size() && url->host.compare(url->host.size() - dotted.size(), dotted.size(), dotted) == 0);
      }
      if (!listed) std::abort();
    }
    if (url->scheme == "http" && allowed) std::abort();
    if (url->host.find_first_of("/?#@") != std::string::npos) std::abort();
  }
  std::string name = quarn::download_file_name(text);
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
    std::abort();
  return 0;
}
