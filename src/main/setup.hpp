// Editions and the set-up step that opens the window "main" (other code reaches it through
// shell/window.hpp).
#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/window.hpp"

namespace quarn {

struct App;

enum class EditionKind { document, main, review, materials, generic };

struct Edition {
  EditionKind kind;
  std::vector<std::string_view> product_names;  // empty for the generic edition
  std::string_view start_path;
  std::string_view title;
  std::string_view marker_template;  // "{}" stands for the version
  std::optional<std::string_view> identifier;
};

extern const std::array<Edition, 5> k_editions;  // document, main, review, materials, generic

// Byte-for-byte match of the whole name; anything else, or no name, is the generic edition.
const Edition& choose_edition(const std::optional<std::string>& product_name);
std::string marker_script(const Edition& edition, std::string_view version);
std::string start_page(std::string_view maker_host, const Edition& edition);

// Runs once on the loop's first turn: chooses the edition and builds the window "main". An error
// text when the window cannot be built.
std::optional<std::string> setup_app(App& app);

}  // namespace quarn
