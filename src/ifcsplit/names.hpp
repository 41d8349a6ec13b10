// Group names from the model file and the file names made from them.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "ifcsplit/model.hpp"

namespace quarn {

inline constexpr std::size_t k_name_read_limit = 4096;
inline constexpr std::size_t k_file_name_chars = 40;

// The root's Name attribute (its third argument) decoded; empty when it is not a quoted string or
// cannot be read.
std::string read_group_name(std::FILE* model_file, const IfcEntity& root);
// The same from an instance's text already in memory.
std::string group_name_from_text(std::string_view instance);

std::string decode_step_text(std::string_view inside);
// The text between the first and the last byte of a quoted string.
std::string_view quoted_text(std::string_view quoted, std::size_t length);
std::string clean_file_name(std::string_view name);
std::string storey_file_name(std::size_t group, std::string_view name);

}  // namespace quarn
