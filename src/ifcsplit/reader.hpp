// The model reader: one forward pass over the file that builds the model's index.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ifcsplit/model.hpp"

namespace quarn {

inline constexpr std::size_t k_read_buffer = 8u << 20;
inline constexpr std::size_t k_header_limit = 1u << 20;
inline constexpr std::size_t k_type_name_limit = 64;

inline constexpr const char* k_no_data_section = "not an IFC file (no DATA section)";
inline constexpr const char* k_header_too_long = "not an IFC file (header too long)";
inline constexpr const char* k_not_ifc = "not an IFC file";
// A model whose records or instance-number table do not fit the index's widths.
inline constexpr const char* k_model_too_large = "IFC model too large";

// Reads the model in one forward pass. On failure answers nothing and sets `error` to the text.
std::optional<IfcModel> read_ifc_model(const std::filesystem::path& path, std::string& error);

// The same scan over bytes in memory, handed over `chunk` bytes at a time.
std::optional<IfcModel> read_ifc_bytes(std::string_view bytes, std::string& error,
                                       std::size_t chunk = static_cast<std::size_t>(-1));

}  // namespace quarn
