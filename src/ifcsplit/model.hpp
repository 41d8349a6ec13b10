// The in-memory index of an IFC model: where each instance lies in the file, its type and the
// instance numbers it references. The instances' text stays in the file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shell/fd.hpp"

namespace quarn {

struct IfcEntity {
  std::uint64_t start = 0;       // offset of the leading "#"
  std::uint32_t length = 0;      // bytes from the "#" through the ";"
  std::uint32_t refs_start = 0;  // first word in IfcModel::refs
  std::uint32_t refs_count = 0;
  std::uint16_t type = 0;        // index in IfcModel::type_names
  bool joined = false;           // the next entity follows this one's ";" after a single line feed
};

// Reference word: low 31 bits the instance number, bit 31 set for a reference inside a list or
// nested parentheses.
inline constexpr std::uint32_t k_nested_ref = 0x80000000u;
inline constexpr std::uint32_t k_ref_number = 0x7fffffffu;

// Dense instance-number table. Zero-filled memory comes straight from the allocator, so the pages
// of number ranges that a model leaves unused cost address space only.
struct IdTable {
  struct Free {
    void operator()(std::uint32_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint32_t[], Free> slots;
  std::size_t count = 0;

  std::size_t size() const { return count; }
  std::uint32_t operator[](std::size_t n) const { return slots[n]; }
  std::uint32_t& operator[](std::size_t n) { return slots[n]; }
};

// Room for `n` elements, asked for on huge pages before anything touches it: the index's large
// arrays are filled whole, and here a fresh 4 KiB page costs several times its share of a 2 MiB one.
template <class T>
void reserve_huge(std::vector<T>& v, std::size_t n) {
  if (v.capacity() >= n) return;
  v.reserve(n);
  advise_huge_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

struct IfcModel {
  std::string header;  // the file's bytes through the line that ends the header
  std::vector<IfcEntity> entities;
  std::vector<std::uint32_t> refs;
  std::vector<std::string> type_names;
  std::unordered_map<std::string, std::uint16_t> type_index;
  IdTable id_table;  // instance number -> entity index + 1, 0 for none
};

inline std::span<const std::uint32_t> entity_refs(const IfcModel& m, std::uint32_t entity) {
  const IfcEntity& e = m.entities[entity];
  return {m.refs.data() + e.refs_start, e.refs_count};
}

inline const std::string& type_name(const IfcModel& m, std::uint32_t entity) {
  return m.type_names[m.entities[entity].type];
}

// The entity index that an instance number or reference word resolves to.
inline std::optional<std::uint32_t> resolve_ref(const IfcModel& m, std::uint32_t word) {
  std::uint32_t n = word & k_ref_number;
  if (n >= m.id_table.size() || m.id_table[n] == 0) return std::nullopt;
  return m.id_table[n] - 1;
}

// A number read from an instance's text. Only 1 to 2^31-1 can be a reference; anything else
// stays unresolved rather than wrapping onto another instance.
inline std::optional<std::uint32_t> resolve_number(const IfcModel& m, std::uint64_t n) {
  if (n == 0 || n > k_ref_number) return std::nullopt;
  return resolve_ref(m, static_cast<std::uint32_t>(n));
}

}  // namespace quarn
