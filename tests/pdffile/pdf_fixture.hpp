// A test program with PDFs on disk: helpers to list PDFs, reach the two list files and call commands.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pdffile/lists.hpp"
#include "pdffile/opened.hpp"
#include "pdffile/targets.hpp"
#include "support/test_app.hpp"

// Its own namespace: other fixtures have helpers of the same names.
namespace quarn::pdf_test {

using namespace quarn::test;
namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

struct PdfApp : TestApp {
  fs::path docs = fs::canonical(dir.path / "Documents");

  // Each test starts as a new run would, with nothing made or kept by a test before it in the same
  // process.
  PdfApp() {
    forget_made_this_run();
    forget_kept_made_list();
  }

  Opened& opened() { return state<Opened>(app.records); }
  // Sets the opened list, as the command line would.
  void open(std::vector<fs::path> paths) {
    std::lock_guard lk(opened().lock);
    opened().paths = std::move(paths);
  }
  std::vector<fs::path> opened_now() {
    std::lock_guard lk(opened().lock);
    return opened().paths;
  }
  fs::path lists_folder() const { return platform.base / ".local" / "share" / context.config.identifier; }
  fs::path recent_file() const { return lists_folder() / "recent-pdf.json"; }
  fs::path made_file() const { return lists_folder() / "made-pdf.json"; }
  // A PDF with some content in the documents folder.
  fs::path pdf(const std::string& name, std::string_view content = "%PDF-1.7\n%%EOF\n") {
    write_file(docs / name, content);
    return docs / name;
  }
};

// The answer as the page sees it: JSON text, raw bytes as text, or "error: " and the text.
inline std::string seen(const Outcome& o) {
  switch (o.answer.kind) {
    case Answer::Kind::json: return o.answer.text;
    case Answer::Kind::raw: {
      const Bytes bytes = answer_bytes(o.answer);
      return std::string(bytes.begin(), bytes.end());
    }
    case Answer::Kind::error: return "error: " + o.answer.text;
  }
  return {};
}

// A JSON array of path strings, as the list files hold them.
inline std::string path_array(const std::vector<fs::path>& paths) {
  Json a = Json::array();
  for (const auto& p : paths) a.push_back(p.native());
  return a.dump();
}

}  // namespace quarn::pdf_test
