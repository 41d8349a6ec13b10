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

// Large blocks of the index on huge pages. A fresh 4 KiB page costs here many times its share of a
// 2 MiB one, and huge pages fit only whole 2 MiB stretches of one mapping. A block of
// `huge_block_bytes(n)` bytes has a mapping of its own whose length, with the allocator's header,
// is whole stretches, which the kernel places on a 2 MiB boundary; `advise_huge_block` then
// covers the stretches that the header and the slack at the end share with the block too (a hint
// only: where the block lies elsewhere, at worst a neighbour's stretch may get huge pages as well).
inline constexpr std::size_t k_huge_stretch = std::size_t{2} << 20;
inline constexpr std::size_t k_block_slack = 4096;

inline std::size_t huge_block_bytes(std::size_t n) {
  return (n + k_block_slack + k_huge_stretch - 1) / k_huge_stretch * k_huge_stretch - k_block_slack;
}

inline void advise_huge_block(void* p, std::size_t n) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t from = at & ~(k_huge_stretch - 1);
  if (at - from >= k_block_slack) from += k_huge_stretch;
  std::uintptr_t to = (at + n + k_huge_stretch - 1) & ~(k_huge_stretch - 1);
  if (to - (at + n) > k_block_slack) to -= k_huge_stretch;
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// Room for at least `n` elements, on huge pages when it spans a stretch, asked for before anything
// touches it.
template <class T>
void reserve_huge(std::vector<T>& v, std::size_t n) {
  if (v.capacity() >= n) return;
  if (n * sizeof(T) < k_huge_stretch) {
    v.reserve(n);
    return;
  }
  v.reserve(huge_block_bytes(n * sizeof(T)) / sizeof(T));
  advise_huge_block(v.data(), v.capacity() * sizeof(T));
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
