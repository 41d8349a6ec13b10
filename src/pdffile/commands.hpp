// The PDF commands. Arguments arrive decoded; each command answers exactly once.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "pdffile/opened.hpp"
#include "shell/request.hpp"

namespace quarn {

void quarn_pdf_read(Request& req, Opened& opened, std::optional<std::uint64_t> n, std::uint64_t at,
                    std::uint64_t len);
void quarn_pdf_count(Request& req, Opened& opened);
void quarn_pdf_opened(Request& req, Opened& opened, std::optional<std::uint64_t> n);
void quarn_pdf_reveal(Request& req, Opened& opened, std::optional<std::uint64_t> n);
void quarn_pdf_recent(Request& req);
void quarn_pdf_reopen(Request& req, Opened& opened, const std::string& rec);
void quarn_pdf_copy(Request& req, Opened& opened, std::optional<std::uint64_t> n);
void quarn_pdf_write(Request& req, Opened& opened);  // raw body, headers "x-quarn-n", "x-quarn-at", "x-quarn-last"
// Asynchronous: called on a runtime worker after its arguments were decoded there.
void quarn_pdf_save_as(Request&& req, std::optional<std::uint64_t> n, std::optional<std::string> name);

}  // namespace quarn
