// A stand-in for the desktop's platform layer, shared by the tests, the fuzz targets and the
// benchmarks: known folders below one base folder, a recording opener and scripted dialogs.
#pragma once
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/platform.hpp"

namespace quarn::test {

struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// The file's content once a child has put it in place (by a rename), waiting up to a minute.
std::string read_when_there(const std::filesystem::path& file);

struct TestPlatform : Platform {
  std::filesystem::path base;  // known folders live below it
  std::filesystem::path documents() const { return base / "Documents"; }
  bool has_documents = true;
  bool has_profile = true;
  bool has_local_data = true;
  std::vector<std::string> opened;  // what open_external was asked to open
  std::vector<std::filesystem::path> shown;
  std::optional<std::filesystem::path> known_folder(KnownFolder which) override;
  std::optional<std::string> open_external(const std::string& url_or_path) override;
  std::optional<std::string> show_item(const std::filesystem::path& file) override;

  // Scripted dialogs: each call records what was asked and takes the next scripted answer
  // (cancel / false when the script has run out).
  struct MessageAsked {
    std::string title, text;
    DialogKind kind;
    std::optional<DialogButtons> buttons;
  };
  std::mutex dialog_lock;
  std::deque<std::optional<std::filesystem::path>> save_answers, folder_answers;
  std::deque<bool> message_answers;
  std::vector<SaveDialog> save_asked;
  std::vector<std::string> folder_asked;
  std::vector<MessageAsked> message_asked;
  std::optional<std::filesystem::path> save_dialog(const SaveDialog& dialog) override;
  std::optional<std::filesystem::path> folder_dialog(const std::string& title) override;
  bool message_dialog(const std::string& title, const std::string& text, DialogKind kind,
                      const std::optional<DialogButtons>& buttons) override;
};

}  // namespace quarn::test
