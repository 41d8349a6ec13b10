// What the subsystems need of the operating system and the desktop, behind one interface so that
// another backend (or a test double) can stand in.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace quarn {

enum class KnownFolder { documents, profile, downloads, roaming_data, local_data };

enum class DialogKind { info, warning };

struct SaveDialog {
  std::filesystem::path folder;  // where the dialog opens; empty for the dialog's default
  std::string file_name;         // suggested name
  std::string filter_name;       // one file-type filter, e.g. "PDF"
  std::string filter_extension;  // its extension without the dot, e.g. "pdf"
};

// Two buttons with their own labels: the affirmative one first, then the cancelling one.
using DialogButtons = std::pair<std::string, std::string>;

struct Platform {
  virtual ~Platform() = default;

  // The folder, or none when the system cannot name it. Data folders are not yet joined with the
  // application identifier.
  virtual std::optional<std::filesystem::path> known_folder(KnownFolder which) = 0;

  // External opener: open a URL or a path with the default handler; show a file selected in the
  // file manager. An error text, or none on success.
  virtual std::optional<std::string> open_external(const std::string& url_or_path) = 0;
  virtual std::optional<std::string> show_item(const std::filesystem::path& file) = 0;

  // Native dialogs without an owner window and without a loop of their own: each is shown on the
  // main thread, which goes on serving the window and other dialogs, and blocks the calling thread
  // until the user answers, so call them from a blocking-pool thread.
  // A backend without dialogs answers as if the user had cancelled.
  // The chosen path, or none when the user cancels.
  virtual std::optional<std::filesystem::path> save_dialog(const SaveDialog&) { return std::nullopt; }
  virtual std::optional<std::filesystem::path> folder_dialog(const std::string&) { return std::nullopt; }
  // A message with the default OK button, or with two labelled buttons; true when the
  // affirmative button was chosen (closing the dialog otherwise answers false).
  virtual bool message_dialog(const std::string&, const std::string&, DialogKind,
                              const std::optional<DialogButtons>&) {
    return false;
  }
};

}  // namespace quarn
