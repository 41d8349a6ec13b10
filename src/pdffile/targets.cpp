#include "pdffile/targets.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "pdffile/commands.hpp"
#include "pdffile/lists.hpp"
#include "pdffile/opened.hpp"
#include "shell/app.hpp"
#include "shell/platform.hpp"
#include "shell/runtime.hpp"
#include "shell/text.hpp"
#include "shell/utf8.hpp"

namespace quarn {
namespace fs = std::filesystem;

namespace {

// The paths reserved in this run. Not a record of the store: it belongs to this module alone.
struct MadeThisRun {
  std::mutex lock;
  std::vector<fs::path> paths;
};

MadeThisRun& made() {
  static MadeThisRun list;
  return list;
}

bool occupied(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Report.docx becomes Report.pdf, Report becomes Report.pdf; Report.PDF stays.
fs::path with_pdf_extension(const fs::path& path) {
  const std::optional<std::string> name = file_name(path);
  if (!name || has_pdf_extension(path)) return path;
  const std::size_t dot = name->rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? *name : name->substr(0, dot);
  return parent_folder(path).value_or(fs::path()) / (stem + ".pdf");
}

Json opened_ref_json(std::uint64_t n, const std::string& name) { return Json{{"n", n}, {"name", name}}; }

// The stem of a source PDF and the folder it lies in, or the error text.
struct Source {
  fs::path path;
  fs::path folder;
  std::string stem;
};

std::optional<Source> source_of(const fs::path& path, std::string& error) {
  std::optional<fs::path> folder = parent_folder(path);
  if (!folder) {
    error = "no folder";
    return std::nullopt;
  }
  std::optional<std::string> stem = file_stem_text(path);
  if (!stem) {
    error = "no name";
    return std::nullopt;
  }
  return Source{path, std::move(*folder), std::move(*stem)};
}

// Save-as after the dialog: which path to reserve for the choice, or the error text.
std::optional<fs::path> target_for_choice(App& app, Opened& opened, const Source& source, fs::path choice,
                                          std::string& error) {
  choice = with_pdf_extension(choice);
  std::vector<fs::path> entries;
  {
    std::lock_guard lk(opened.lock);
    entries = opened.paths;
  }
  // A PDF that was only opened (or the source itself) is never overwritten: a free name beside it
  // is reserved instead. The dialog gives the path as the user reached it (a bookmark, a linked
  // folder), so the file itself is compared, not the spelling.
  bool refused = same_file(choice, source.path);
  for (std::size_t i = 0; i < entries.size() && !refused; ++i)
    refused = same_file(entries[i], choice) && !is_made_pdf(app, entries[i]) && !is_made_pdf(app, choice);
  if (!refused) return choice;
  const std::string stem = file_stem_text(choice).value_or(source.stem);
  const std::optional<fs::path> folder = parent_folder(choice);
  if (!folder) {
    error = "no folder";
    return std::nullopt;
  }
  std::optional<fs::path> free = free_pdf_name(*folder, stem);
  if (!free) error = "no free name";
  return free;
}

}  // namespace

bool made_this_run(const fs::path& path) {
  MadeThisRun& list = made();
  std::lock_guard lk(list.lock);
  return std::any_of(list.paths.begin(), list.paths.end(), [&](const fs::path& p) { return same_path(p, path); });
}

void add_made_this_run(const fs::path& path) {
  MadeThisRun& list = made();
  std::lock_guard lk(list.lock);
  list.paths.push_back(path);
}

void forget_made_this_run() {
  MadeThisRun& list = made();
  std::lock_guard lk(list.lock);
  list.paths.clear();
}

std::optional<fs::path> free_pdf_name(const fs::path& folder, std::string_view stem) {
  for (int i = 1; i <= 999; ++i) {
    std::string name(stem);
    name += i == 1 ? std::string(" - Quarn.pdf") : " - Quarn " + std::to_string(i) + ".pdf";
    fs::path candidate = folder / name;
    if (!occupied(candidate) && !made_this_run(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> clean_suggested_name(std::string_view name) {
  std::u32string kept;
  for (const char32_t c : decode_utf8_lossy(name)) {
    if (std::u32string_view(U"\\/:*?\"<>|").find(c) != std::u32string_view::npos) continue;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    kept.push_back(c);
  }
  std::string text(trim_white_space(encode_utf8(kept)));
  while (text.size() >= 4 && text.compare(text.size() - 4, 4, ".pdf") == 0) text.resize(text.size() - 4);
  text = std::string(trim_white_space(text));
  if (text.empty()) return std::nullopt;
  return text + ".pdf";
}

std::optional<fs::path> ask_save_path(App& app, const fs::path& folder, const std::string& suggested) {
  if (!app.platform) return std::nullopt;
  std::optional<fs::path> chosen = app.platform->save_dialog(SaveDialog{folder, suggested, "PDF", "pdf"});
  if (chosen && chosen->empty()) return std::nullopt;
  return chosen;
}

void quarn_pdf_copy(Request& req, Opened& opened, std::optional<std::uint64_t> n) {
  const std::optional<fs::path> path = opened_path(opened, n);
  if (!path) return answer_error(req, "no file");
  if (is_made_pdf(*req.app, *path)) return answer_json(req, opened_ref_json(n.value_or(0), file_name_text(*path)));
  std::string error;
  const std::optional<Source> source = source_of(*path, error);
  if (!source) return answer_error(req, error);
  std::optional<fs::path> target = free_pdf_name(source->folder, source->stem);
  if (!target) return answer_error(req, "no free name");
  add_made_this_run(*target);
  std::uint64_t number = 0;
  {
    std::lock_guard lk(opened.lock);
    number = opened.paths.size();
    opened.paths.push_back(*target);
  }
  answer_json(req, opened_ref_json(number, file_name_text(*target)));
}

void quarn_pdf_save_as(Request&& req, std::optional<std::uint64_t> n, std::optional<std::string> name) {
  App& app = *req.app;
  Opened& opened = state<Opened>(app.records);
  const std::optional<fs::path> path = opened_path(opened, n);
  if (!path) return answer_error(req, "no file");
  std::string error;
  std::optional<Source> source = source_of(*path, error);
  if (!source) return answer_error(req, error);

  std::optional<std::string> suggested = name ? clean_suggested_name(*name) : std::nullopt;
  if (!suggested) {
    const std::optional<fs::path> free = free_pdf_name(source->folder, source->stem);
    suggested = free ? file_name_text(*free) : source->stem + " - Quarn.pdf";
  }

  // The dialog blocks a pool thread; the rest goes on on a worker, holding no lock meanwhile.
  auto request = std::make_shared<Request>(std::move(req));
  auto from = std::make_shared<Source>(std::move(*source));
  const bool asked = blocking_then<std::optional<fs::path>>(
      *app.runtime, *app.dialogs,
      [&app, from, suggested = *suggested] { return ask_save_path(app, from->folder, suggested); },
      [&app, &opened, request, from](std::optional<fs::path> choice) {
        if (!choice) return answer_json(*request, nullptr);
        std::string err;
        const std::optional<fs::path> target = target_for_choice(app, opened, *from, std::move(*choice), err);
        if (!target) return answer_error(*request, err);
        add_made_this_run(*target);
        const std::uint64_t number = add_opened(opened, {*target}).front();
        answer_json(*request, opened_ref_json(number, file_name_text(*target)));
      });
  // Another dialog is open: this ask ends as a cancelled one.
  if (!asked) answer_json(*request, nullptr);
}

}  // namespace quarn
