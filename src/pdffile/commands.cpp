// Interim bodies until the PDF commands are built.
#include "pdffile/commands.hpp"

namespace quarn {

void quarn_pdf_read(Request& req, Opened&, std::optional<std::uint64_t>, std::uint64_t, std::uint64_t) {
  answer_error(req, "quarn_pdf_read is not built yet");
}
void quarn_pdf_count(Request& req, Opened&) { answer_error(req, "quarn_pdf_count is not built yet"); }
void quarn_pdf_opened(Request& req, Opened&, std::optional<std::uint64_t>) {
  answer_error(req, "quarn_pdf_opened is not built yet");
}
void quarn_pdf_reveal(Request& req, Opened&, std::optional<std::uint64_t>) {
  answer_error(req, "quarn_pdf_reveal is not built yet");
}
void quarn_pdf_recent(Request& req) { answer_error(req, "quarn_pdf_recent is not built yet"); }
void quarn_pdf_reopen(Request& req, Opened&, const std::string&) {
  answer_error(req, "quarn_pdf_reopen is not built yet");
}
void quarn_pdf_copy(Request& req, Opened&, std::optional<std::uint64_t>) {
  answer_error(req, "quarn_pdf_copy is not built yet");
}
void quarn_pdf_write(Request& req, Opened&) { answer_error(req, "quarn_pdf_write is not built yet"); }
void quarn_pdf_save_as(Request&& req, std::optional<std::uint64_t>, std::optional<std::string>) {
  answer_error(req, "quarn_pdf_save_as is not built yet");
}

}  // namespace quarn
