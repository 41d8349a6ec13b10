// The working-folder file commands. Arguments arrive decoded; each command answers exactly once.
#pragma once
#include <cstdint>
#include <string>

#include "shell/request.hpp"

namespace quarn {

void quarn_list(Request& req, const std::string& dir);
void quarn_read(Request& req, const std::string& path, std::uint64_t at, std::uint64_t len);
void quarn_write(Request& req);  // raw body, headers "x-quarn-path", "x-quarn-at", "x-quarn-last"
void quarn_folder(Request& req);
void quarn_delete(Request& req, const std::string& path);
void quarn_show(Request& req, const std::string& path);

}  // namespace quarn
