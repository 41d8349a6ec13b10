// The storey file writer: one complete exchange file per group, 32 groups per read of the model.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ifcsplit/grouping.hpp"
#include "ifcsplit/model.hpp"

namespace quarn {

struct Piece {
  std::string file;  // name inside the output folder
  std::string name;  // decoded group name, empty when there is none
  std::uint32_t elements = 0;
  std::uint64_t bytes = 0;
};

// The copy pass's buffers are small on purpose: 32 write buffers and the read buffer then stay in
// the processor's caches, so the copies into them and the kernel's copies out of them run at cache
// speed; with 4 MiB write buffers (128 MiB touched) the split took about twice as long.
inline constexpr std::size_t k_write_buffer = 256u << 10;
inline constexpr std::size_t k_copy_read_buffer = 256u << 10;
// Batches written at once, each on a thread of its own with its own buffers and masks.
inline constexpr std::size_t k_batch_threads = 2;
inline constexpr std::string_view k_trailer = "ENDSEC;\nEND-ISO-10303-21;\n";

// Splits the model at `model_path` into `out_dir`. On failure sets `error` to the text the page
// receives; files finished before the failure stay.
std::optional<std::vector<Piece>> split_ifc(const std::filesystem::path& model_path,
                                            const std::filesystem::path& out_dir, std::string& error);

// The copy pass's buffers, kept for the whole run: one for reading, one per file of a batch (all
// in one block, `write_cap` bytes each), and the batch masks.
struct BatchBuffers {
  std::size_t read_cap = 0;
  std::size_t write_cap = 0;
  std::size_t write_slots = 0;
  std::unique_ptr<char[]> read;
  std::unique_ptr<char[]> write;
  std::vector<std::uint32_t> masks;
};

// Buffers sized for this model: never larger than what its files can hold.
BatchBuffers make_batch_buffers(const std::filesystem::path& model_path, const IfcModel& model);

// Writes the files of one batch into the open folder `out_dir` and appends their pieces. `names` and `counts` are per group.
bool write_batch(const std::filesystem::path& model_path, int out_dir, const IfcModel& model,
                 const IfcGrouping& grouping, const std::vector<std::string>& names, const std::vector<std::uint32_t>& counts,
                 std::size_t batch, BatchBuffers& buffers,
                 std::vector<Piece>& pieces, std::string& error);

// A relationship's text for the file of `bit`: references that `is_foreign_ref` marks are cut from
// lists, together with one separating comma, and become "$" outside lists. Nothing when the cut
// empties every list: the relationship is then left out of the file.
std::optional<std::string> rewrite_relation(std::string_view text, const IfcModel& model,
                                            const IfcGrouping& grouping, const std::vector<std::uint32_t>& masks,
                                            std::uint32_t bit);

}  // namespace quarn
