#include "ifcsplit/writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <system_error>

#include "ifcsplit/fileio.hpp"
#include "ifcsplit/names.hpp"
#include "ifcsplit/reader.hpp"
#include "shell/request.hpp"

namespace quarn {
namespace {

struct StoreyFile {
  BufferedWriter out;
  std::filesystem::path part;
  std::filesystem::path final_path;
  Piece piece;
};

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// The bytes the rewrite looks at; runs of all others are copied as they stand.
constexpr std::array<bool, 256> k_rewrite_stop = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : {'\'', '#', '(', ')', ','}) t[c] = true;
  return t;
}();

// Writes the relationship's text for the file of `bit` into `out`. A foreign reference in a list
// is cut with one neighbouring comma; one outside any list becomes "$", the unset value, so the
// record keeps its number of attributes. Answers false when the relationship is to be left out
// of the file: a cut left every list attribute empty, so it relates nothing there.
bool rewrite_into(std::string_view text, const IfcModel& model, const IfcGrouping& grouping,
                  const std::vector<std::uint32_t>& masks, std::uint32_t bit, std::string& out) {
  out.clear();
  std::uint64_t depth = 0;     // parentheses open outside strings; 1 is the instance's own level
  bool fresh = false;          // at the instance's level, nothing but white space since the last comma
  bool in_list = false;        // inside an attribute that is a list
  bool list_entry = false;     // that list still holds something
  bool any_list = false, any_entry = false, cut = false;
  const char* const p = text.data();
  const std::size_t n = text.size();
  // Something other than white space or a comma: an entry of the open list, or the end of a
  // fresh attribute's start.
  auto solid = [&] {
    if (depth >= 2) {
      list_entry = list_entry || in_list;
    } else {
      fresh = false;
    }
  };
  // Whether a byte that is not white space would change anything just now.
  auto watching = [&] { return depth >= 2 ? in_list && !list_entry : fresh; };
  std::size_t i = 0;
  while (i < n) {
    std::size_t j = i;
    while (j < n && !k_rewrite_stop[static_cast<unsigned char>(p[j])]) ++j;
    if (j > i) {
      if (watching() && std::any_of(p + i, p + j, [](char b) { return !is_blank(b); })) solid();
      out.append(p + i, j - i);
      i = j;
      if (i == n) break;
    }
    const char c = p[i];
    if (c == '\'') {
      // A whole string at once; a doubled apostrophe inside it just starts the next one.
      solid();
      const void* close = std::memchr(p + i + 1, '\'', n - i - 1);
      const std::size_t end = close ? static_cast<std::size_t>(static_cast<const char*>(close) - p) + 1 : n;
      out.append(p + i, end - i);
      i = end;
    } else if (c == '#' && i != 0) {
      j = i + 1;
      std::uint64_t value = 0;
      while (j < n && p[j] >= '0' && p[j] <= '9') {
        value = std::min<std::uint64_t>(value * 10 + static_cast<unsigned>(p[j] - '0'), 0xffffffffu);
        ++j;
      }
      if (j == i + 1 || !is_foreign_ref(model, grouping, masks, bit, value)) {
        out.append(p + i, j - i);
        solid();
      } else if (depth < 2) {
        out.push_back('$');
        fresh = false;
      } else {
        cut = true;
        if (j < n && p[j] == ',') {
          ++j;
        } else if (!out.empty() && out.back() == ',') {
          out.pop_back();
        }
      }
      i = j;
    } else {
      out.push_back(c);
      ++i;
      if (c == '(') {
        if (depth == 1 && fresh) {
          in_list = true;
          list_entry = false;
          any_list = true;
        } else {
          solid();
        }
        fresh = ++depth == 1;
      } else if (c == ')') {
        if (depth > 0) --depth;
        if (depth == 1 && in_list) {
          any_entry = any_entry || list_entry;
          in_list = false;
        }
      } else if (c == ',') {
        if (depth == 1) fresh = true;
      } else {
        solid();  // the "#" that starts the instance
      }
    }
  }
  if (in_list) any_entry = any_entry || list_entry;
  return !(cut && any_list && !any_entry);
}

std::string io_text(int err) { return io_error_text(err); }

}  // namespace

std::optional<std::string> rewrite_relation(std::string_view text, const IfcModel& model,
                                            const IfcGrouping& grouping, const std::vector<std::uint32_t>& masks,
                                            std::uint32_t bit) {
  std::string out;
  out.reserve(text.size());
  if (!rewrite_into(text, model, grouping, masks, bit, out)) return std::nullopt;
  return out;
}

BatchBuffers make_batch_buffers(const std::filesystem::path& model_path, const IfcModel& model) {
  // Relationships only get shorter, so no file outgrows the model plus a line end per instance.
  BatchBuffers b;
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(model_path, ec);
  b.read_cap = ec ? k_read_buffer : static_cast<std::size_t>(std::min<std::uint64_t>(k_read_buffer, size + 1));
  b.write_cap = ec ? k_write_buffer
                   : static_cast<std::size_t>(std::min<std::uint64_t>(
                         k_write_buffer, size + model.entities.size() + k_trailer.size() + 1));
  return b;
}

bool write_batch(const std::filesystem::path& model_path, const std::filesystem::path& out_dir,
                 const IfcModel& model, const IfcGrouping& grouping, const std::vector<std::string>& names,
                 const std::vector<std::uint32_t>& counts, std::size_t batch, BatchBuffers& buffers,
                 std::vector<Piece>& pieces, std::string& error) {
  const std::size_t first = batch * k_batch_groups;
  const std::size_t last = std::min(grouping.groups.size(), first + k_batch_groups);
  if (first >= last) return true;
  batch_masks(model, grouping, batch, buffers.masks);
  const std::vector<std::uint32_t>& masks = buffers.masks;

  std::vector<StoreyFile> files;
  files.reserve(last - first);
  for (std::size_t g = first; g < last; ++g) {
    std::string file = storey_file_name(g, names[g]);
    std::filesystem::path final_path = out_dir / file;
    std::filesystem::path part = out_dir / (file + ".part");
    int err = 0;
    FileHandle h = create_for_write(part, err);
    if (!h) {
      error = io_text(err);
      return false;
    }
    const std::size_t slot = g - first;
    // Small pages here: many files write only part of their buffer, and whole huge pages for
    // them cost more than the faults they save.
    if (buffers.write.size() <= slot) buffers.write.emplace_back(new char[buffers.write_cap]);
    files.push_back(StoreyFile{BufferedWriter(std::move(h), buffers.write[slot].get(), buffers.write_cap), part,
                               final_path, Piece{file, names[g], counts[g], 0}});
    files.back().out.write(model.header);
  }

  int err = 0;
  FileHandle in = open_for_read(model_path, err);
  if (!in) {
    error = io_text(err);
    return false;
  }
  advise_sequential(in.get());
  if (!buffers.read) {
    buffers.read.reset(new char[buffers.read_cap]);
    advise_huge_pages(buffers.read.get(), buffers.read_cap);
  }
  ForwardReader reader(in.get(), buffers.read.get(), buffers.read_cap);
  std::string spanning;  // an entity that straddles two fills of the buffer
  std::string rewritten;
  // Writes one entity's text, or several adjacent ones joined by their single line feeds, to the
  // files of `mask`, each followed by a line feed.
  auto emit = [&](std::string_view text, std::uint32_t mask, bool relation) {
    for (std::uint32_t bits = mask; bits; bits &= bits - 1) {
      const std::uint32_t bit = bits & (~bits + 1);
      StoreyFile& f = files[static_cast<std::size_t>(std::countr_zero(bits))];
      if (relation) {
        if (!rewrite_into(text, model, grouping, masks, bit, rewritten)) continue;
        f.out.write(rewritten);
      } else {
        f.out.write(text);
      }
      f.out.put('\n');
      if (f.out.err) {
        error = io_text(f.out.err);
        return false;
      }
    }
    return true;
  };
  // Unchanged entities bound for the same files, which follow each other in the reader's buffer
  // with one line feed between them, are written as one piece: the same bytes in fewer calls.
  const char* run = nullptr;
  std::size_t run_len = 0;
  std::uint32_t run_mask = 0;
  const auto count = static_cast<std::uint32_t>(model.entities.size());
  for (std::uint32_t e = 0; e < count; ++e) {
    const std::uint32_t mask = masks[e];
    if (!mask) continue;
    const IfcEntity& ent = model.entities[e];
    const bool relation = entity_has(model, grouping, e, k_type_relation);
    if (run_len) {
      if (!relation && mask == run_mask && ent.start == reader.offset() + 1 &&
          reader.len - reader.pos > ent.length && reader.buf[reader.pos] == '\n') {
        run_len += 1 + ent.length;
        reader.pos += 1 + ent.length;
        continue;
      }
      // Written before the reader moves on, while the bytes are still in its buffer.
      if (!emit(std::string_view(run, run_len), run_mask, false)) return false;
      run_len = 0;
    }
    // Pass over the bytes before the entity by reading them.
    while (reader.offset() < ent.start) {
      if (!reader.fill()) break;
      std::uint64_t skip = std::min<std::uint64_t>(ent.start - reader.offset(), reader.len - reader.pos);
      reader.pos += static_cast<std::size_t>(skip);
    }
    if (reader.offset() != ent.start) {
      error = reader.err ? io_text(reader.err) : k_fill_whole_buffer;
      return false;
    }
    std::string_view text;
    if (!reader.fill()) {
      error = reader.err ? io_text(reader.err) : k_fill_whole_buffer;
      return false;
    }
    if (reader.len - reader.pos >= ent.length) {
      text = std::string_view(reader.buf + reader.pos, ent.length);
      reader.pos += ent.length;
      if (!relation) {
        run = text.data();
        run_len = text.size();
        run_mask = mask;
        continue;
      }
    } else {
      spanning.clear();
      while (spanning.size() < ent.length) {
        if (!reader.fill()) {
          error = reader.err ? io_text(reader.err) : k_fill_whole_buffer;
          return false;
        }
        std::size_t take = std::min<std::size_t>(ent.length - spanning.size(), reader.len - reader.pos);
        spanning.append(reader.buf + reader.pos, take);
        reader.pos += take;
      }
      text = spanning;
    }
    if (!emit(text, mask, relation)) return false;
  }
  if (run_len && !emit(std::string_view(run, run_len), run_mask, false)) return false;
  in.reset();

  for (StoreyFile& f : files) {
    f.out.write(k_trailer);
    if (!f.out.close()) {
      error = io_text(f.out.err);
      return false;
    }
    std::error_code ec;
    f.piece.bytes = std::filesystem::file_size(f.part, ec);
    if (!ec) std::filesystem::rename(f.part, f.final_path, ec);
    if (ec) {
      error = io_error_text(ec);
      return false;
    }
    pieces.push_back(std::move(f.piece));
  }
  return true;
}

std::optional<std::vector<Piece>> split_ifc(const std::filesystem::path& model_path,
                                            const std::filesystem::path& out_dir, std::string& error) {
  std::optional<IfcModel> model = read_ifc_model(model_path, error);
  if (!model) return std::nullopt;
  const IfcGrouping grouping = group_storeys(*model);

  int err = 0;
  FileHandle names_file = open_for_read(model_path, err);
  if (!names_file) {
    error = io_text(err);
    return std::nullopt;
  }
  std::vector<std::string> names;
  names.reserve(grouping.groups.size());
  for (std::uint32_t root : grouping.groups) names.push_back(read_group_name(names_file.get(), model->entities[root]));

  std::error_code ec;
  std::filesystem::create_directories(out_dir, ec);
  if (ec) {
    error = io_error_text(ec);
    return std::nullopt;
  }
  const std::vector<std::uint32_t> counts = element_counts(*model, grouping);
  std::vector<Piece> pieces;
  pieces.reserve(grouping.groups.size());
  BatchBuffers buffers = make_batch_buffers(model_path, *model);
  for (std::size_t b = 0; b < batch_count(grouping); ++b) {
    if (!write_batch(model_path, out_dir, *model, grouping, names, counts, b, buffers, pieces, error))
      return std::nullopt;
  }
  return pieces;
}

}  // namespace quarn
