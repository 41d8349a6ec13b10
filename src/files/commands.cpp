// Interim bodies until the working-folder commands are built.
#include "files/commands.hpp"

namespace quarn {

void quarn_list(Request& req, const std::string&) { answer_error(req, "quarn_list is not built yet"); }
void quarn_read(Request& req, const std::string&, std::uint64_t, std::uint64_t) {
  answer_error(req, "quarn_read is not built yet");
}
void quarn_write(Request& req) { answer_error(req, "quarn_write is not built yet"); }
void quarn_folder(Request& req) { answer_error(req, "quarn_folder is not built yet"); }
void quarn_delete(Request& req, const std::string&) { answer_error(req, "quarn_delete is not built yet"); }
void quarn_show(Request& req, const std::string&) { answer_error(req, "quarn_show is not built yet"); }

}  // namespace quarn
