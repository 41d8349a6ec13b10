/*
 * Replaces the desktop with folders under one base, lists of what was opened or shown, and dialogs
 * answered from a script. A test fills the answer queues before the code under test runs and reads
 * the recorded questions afterwards.
 */
#include "support/test_platform.hpp"

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

namespace quarn::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  path = fs::temp_directory_path() / ("quarn-test-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(path);
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing; an exception leaving a
  // destructor would end the test program.
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::string read_when_there(const fs::path& file) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(file) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // If the wait ran out, opening fails and the result is an empty string, so the caller's
  // comparison fails and nothing is thrown.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::optional<fs::path> TestPlatform::known_folder(KnownFolder which) {
  switch (which) {
    case KnownFolder::documents:
      if (!has_documents) return std::nullopt;
      return documents();
    case KnownFolder::profile:
      if (!has_profile) return std::nullopt;
      return base;
    case KnownFolder::downloads: return base / "Downloads";
    case KnownFolder::roaming_data: return base / ".local" / "share";
    // This is the same folder as roaming_data, but only this case can be made to fail.
    case KnownFolder::local_data:
      if (!has_local_data) return std::nullopt;
      return base / ".local" / "share";
  }
  return std::nullopt;
}

std::optional<std::string> TestPlatform::open_external(const std::string& url_or_path) {
  opened.push_back(url_or_path);
  return std::nullopt;
}

std::optional<std::string> TestPlatform::show_item(const fs::path& file) {
  shown.push_back(file);
  return std::nullopt;
}

namespace {
template <class T>
T next_answer(std::deque<T>& answers, T none) {
  if (answers.empty()) return none;
  T answer = std::move(answers.front());
  answers.pop_front();
  return answer;
}
}  // namespace

std::optional<fs::path> TestPlatform::save_dialog(const SaveDialog& dialog) {
  // One lock spans the record and the answer, so with dialogs on several threads the nth question
  // still gets the nth answer.
  std::lock_guard lk(dialog_lock);
  save_asked.push_back(dialog);
  // T is spelled out because std::nullopt alone would deduce a type that conflicts with the
  // queue's.
  return next_answer<std::optional<fs::path>>(save_answers, std::nullopt);
}

std::optional<fs::path> TestPlatform::folder_dialog(const std::string& title) {
  std::lock_guard lk(dialog_lock);
  folder_asked.push_back(title);
  return next_answer<std::optional<fs::path>>(folder_answers, std::nullopt);
}

bool TestPlatform::message_dialog(const std::string& title, const std::string& text, DialogKind kind,
                                  const std::optional<DialogButtons>& buttons) {
  std::lock_guard lk(dialog_lock);
  message_asked.push_back({title, text, kind, buttons});
  return next_answer(message_answers, false);
}

}  // namespace quarn::test
