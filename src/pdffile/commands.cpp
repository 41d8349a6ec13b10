/*
 * Answers the page's requests about opened PDFs, which it names by number rather than by path; the
 * numbers are resolved against the shared Opened record. Reading, counting, describing and
 * revealing leave the files alone. quarn_pdf_write changes one, piece by piece, and updates the
 * made and recent lists at the end. Failed checks return at once with their answer, which keeps it
 * to one answer per request.
 */
#include "pdffile/commands.hpp"

#include <sys/stat.h>

#include "pdffile/lists.hpp"
#include "shell/app.hpp"
#include "shell/platform.hpp"
#include "shell/utf8.hpp"
#include "workdir/piece.hpp"

namespace quarn {
namespace fs = std::filesystem;

void quarn_pdf_read(Request& req, Opened& opened, std::optional<std::uint64_t> n, std::uint64_t at,
                    std::uint64_t len) {
  std::string error;
  std::optional<PdfSlice> slice = pdf_slice(opened, n, at, len, error);
  if (!slice) return answer_error(req, error);
  // A file that became shorter since its size was read cannot fill the slice.
  answer_file_range(req, slice->file.fd, slice->at, slice->count);
}

void quarn_pdf_count(Request& req, Opened& opened) {
  std::size_t count = 0;
  {
    // The lock covers just the read of the size, so no other user of the list waits while the
    // answer is sent.
    std::lock_guard lk(opened.lock);
    count = opened.paths.size();
  }
  answer_json(req, count);
}

void quarn_pdf_opened(Request& req, Opened& opened, std::optional<std::uint64_t> n) {
  const std::optional<fs::path> path = opened_path(opened, n);
  struct stat st {};
  // An unknown number and a file that has since vanished both give null, not an error. stat
  // follows links, so the size is that of the target.
  if (!path || ::stat(path->c_str(), &st) != 0) return answer_json(req, nullptr);
  const std::optional<std::string> name = file_name(*path);
  if (!name) return answer_json(req, nullptr);
  answer_json(req, Json{{"name", utf8_lossy(*name)}, {"size", static_cast<std::uint64_t>(st.st_size)}});
}

void quarn_pdf_reveal(Request& req, Opened& opened, std::optional<std::uint64_t> n) {
  const std::optional<fs::path> path = opened_path(opened, n);
  if (!path) return answer_error(req, "no file");
  std::error_code ec;
  std::optional<std::string> failed;
  // A PDF that is gone falls back to opening its folder, and "no folder" is left for when that is
  // missing too. Passing ec makes a failed lookup read as false instead of throwing.
  if (fs::is_regular_file(*path, ec)) {
    failed = req.app->platform->show_item(*path);
  } else if (const std::optional<fs::path> folder = parent_folder(*path); folder && fs::is_directory(*folder, ec)) {
    failed = req.app->platform->open_external(utf8_lossy(folder->native()));
  } else {
    return answer_error(req, "no folder");
  }
  if (failed) return answer_error(req, *failed);
  answer_json(req, nullptr);
}

void quarn_pdf_write(Request& req, Opened& opened) {
  // The checks down to the signature test come before write_piece, so a refused piece leaves the
  // target untouched.
  if (std::optional<std::string> bad = piece_body_error(req.body)) return answer_error(req, *bad);
  const std::optional<std::uint64_t> at = piece_offset(req.headers);
  if (!at) return answer_error(req, "no offset");
  const bool last = piece_is_last(req.headers);
  const std::optional<std::string> n_text = header_text(req.headers, "x-quarn-n");
  const std::optional<std::uint64_t> n = n_text ? parse_piece_number(*n_text) : std::nullopt;
  const std::optional<fs::path> target = opened_path(opened, n);
  if (!target) return answer_error(req, "no file");
  // Only a file the program reserved may be written: never a PDF that was merely opened.
  if (!is_made_pdf(*req.app, *target)) return answer_error(req, "not a copy");
  const PieceBytes body = piece_bytes(req.body);
  // The signature can be tested only in the piece at offset 0; a piece at offset 4096, for
  // example, skips this test.
  if (*at == 0 && !piece_starts_with(body, "%PDF-")) return answer_error(req, "not a PDF");
  std::string error;
  const std::optional<std::uint64_t> next = write_piece(*target, *at, last, body, error);
  if (!next) return answer_error(req, error);
  // Listing waits for the last piece, so an unfinished copy is not added to the recent list.
  // add_made ignores a path that was not made in this run.
  if (last) {
    add_made(*req.app, *target);
    add_recent(*req.app, {*target});
  }
  answer_json(req, *next);
}

}  // namespace quarn
