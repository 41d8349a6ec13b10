// Small exchange files for the splitter's tests, and the real models in tests/data/ifc.
#pragma once
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "ifcsplit/reader.hpp"

namespace quarn::test {

inline std::string ifc_header(std::string_view eol = "\n") {
  std::string h;
  for (std::string_view line : {"ISO-10303-21;", "HEADER;", "FILE_DESCRIPTION((''),'2;1');",
                                "FILE_SCHEMA(('IFC2X3'));", "ENDSEC;", "DATA;"}) {
    h += line;
    h += eol;
  }
  return h;
}

// A complete file around `data`, whose lines end in "\n" unless told otherwise.
inline std::string ifc_file(std::string_view data, std::string_view eol = "\n") {
  std::string s = ifc_header(eol);
  s += data;
  s += "ENDSEC;";
  s += eol;
  s += "END-ISO-10303-21;";
  s += eol;
  return s;
}

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::filesystem::path real_models_dir() {
  return std::filesystem::path(QUARN_SOURCE_DIR) / "tests" / "data" / "ifc";
}

// The path of a real model; a test that needs a missing one fails naming the file and its folder.
inline std::filesystem::path real_model(std::string_view name) {
  const std::filesystem::path p = real_models_dir() / name;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec))
    ADD_FAILURE() << "test model missing: " << name << " in " << real_models_dir().string();
  return p;
}

// Every real model, in name order; an empty list and a failure naming the folder when it is missing.
inline std::vector<std::filesystem::path> real_models() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(real_models_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".ifc") out.push_back(it->path());
  }
  if (ec || out.empty()) ADD_FAILURE() << "test models missing: no .ifc file in " << real_models_dir().string();
  std::sort(out.begin(), out.end());
  return out;
}

// The instance number written at the start of an entity's text.
inline std::uint64_t instance_number(std::string_view text) {
  std::uint64_t n = 0;
  for (std::size_t i = 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) n = n * 10 + (text[i] - '0');
  return n;
}

inline std::string_view entity_text(std::string_view file, const IfcEntity& e) {
  return file.substr(static_cast<std::size_t>(e.start), e.length);
}

// Entity index of instance `number`, or -1.
inline long long entity_of(const IfcModel& m, std::uint32_t number) {
  auto e = resolve_ref(m, number);
  return e ? static_cast<long long>(*e) : -1;
}

}  // namespace quarn::test
