// What the subsystems need of the operating system and the desktop, behind one interface so that
// another backend (or a test double) can stand in.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace quarn {

enum class KnownFolder { documents, profile, downloads, roaming_data, local_data };

struct Platform {
  virtual ~Platform() = default;

  // The folder, or none when the system cannot name it. Data folders are not yet joined with the
  // application identifier.
  virtual std::optional<std::filesystem::path> known_folder(KnownFolder which) = 0;

  // External opener: open a URL or a path with the default handler; show a file selected in the
  // file manager. An error text, or none on success.
  virtual std::optional<std::string> open_external(const std::string& url_or_path) = 0;
  virtual std::optional<std::string> show_item(const std::filesystem::path& file) = 0;
};

}  // namespace quarn
