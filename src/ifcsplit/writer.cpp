#include "ifcsplit/writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ifcsplit/fileio.hpp"
#include "ifcsplit/names.hpp"
#include "ifcsplit/reader.hpp"
#include "shell/request.hpp"

namespace quarn {
namespace {

struct StoreyFile {
  BufferedWriter out;
  std::string part;        // names inside the output folder
  std::string final_name;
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
// is cut with one separating comma; one outside any list becomes "$", the unset value, so the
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
        // One separating comma goes with the reference: the one after it, else the one before
        // it, wherever the exporter wrapped the line. The white space around it stays, so the
        // record keeps its line breaks.
        cut = true;
        std::size_t k = j;
        while (k < n && is_blank(p[k])) ++k;
        if (k < n && p[k] == ',') {
          out.append(p + j, k - j);
          j = k + 1;
        } else {
          std::size_t q = out.size();
          while (q > 0 && is_blank(out[q - 1])) --q;
          if (q > 0 && out[q - 1] == ',') out.erase(q - 1, 1);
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
  b.read_cap = ec ? k_copy_read_buffer
                  : static_cast<std::size_t>(std::min<std::uint64_t>(k_copy_read_buffer, size + 1));
  b.write_cap = ec ? k_write_buffer
                   : static_cast<std::size_t>(std::min<std::uint64_t>(
                         k_write_buffer, size + model.entities.size() + k_trailer.size() + 1));
  return b;
}

namespace {

// Creates the ".part" files of batch `batch` in `files` and copies the batch's instances into them,
// leaving them open with their buffers not yet flushed.
bool copy_batch(const std::filesystem::path& model_path, int out_dir, const IfcModel& model,
                const IfcGrouping& grouping, const std::vector<std::string>& names,
                const std::vector<std::uint32_t>& counts, std::size_t batch, BatchBuffers& buffers,
                std::vector<StoreyFile>& files, std::string& error) {
  const std::size_t first = batch * k_batch_groups;
  const std::size_t last = std::min(grouping.groups.size(), first + k_batch_groups);
  if (first >= last) return true;
  batch_masks(model, grouping, batch, buffers.masks);
  const std::vector<std::uint32_t>& masks = buffers.masks;

  if (buffers.write_slots < last - first) {
    // One block on huge pages for the files of a batch: a 2 MiB page holds eight buffers, and
    // fresh memory here costs mostly per page touched.
    buffers.write_slots = std::min(k_batch_groups, grouping.groups.size());
    const std::size_t bytes = buffers.write_slots * buffers.write_cap;
    buffers.write.reset(new char[bytes]);
    advise_huge_pages(buffers.write.get(), bytes);
  }
  files.reserve(last - first);
  for (std::size_t g = first; g < last; ++g) {
    std::string file = storey_file_name(g, names[g]);
    std::string part = file + ".part";
    int err = 0;
    UniqueFd h = create_in_folder(out_dir, part, err);
    if (!h) {
      error = io_text(err);
      return false;
    }
    char* buffer = buffers.write.get() + (g - first) * buffers.write_cap;
    files.push_back(StoreyFile{BufferedWriter(std::move(h), buffer, buffers.write_cap),
                               std::move(part), file, Piece{file, names[g], counts[g], 0}});
    files.back().out.write(model.header);
  }

  UniqueFd in(::open(model_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    error = io_text(errno);
    return false;
  }
  advise_sequential(in.fd);
  if (!buffers.read) {
    buffers.read.reset(new char[buffers.read_cap]);
  }
  ForwardReader reader(in.fd, buffers.read.get(), buffers.read_cap);
  auto read_failed = [&] {
    error = reader.err ? io_text(reader.err) : k_fill_whole_buffer;
    return false;
  };
  auto write_failed = [&](const StoreyFile& f) {
    if (!f.out.err) return false;
    error = io_text(f.out.err);
    return true;
  };
  std::string spanning;  // a relationship that straddles two fills of the buffer
  std::string rewritten;
  const auto count = static_cast<std::uint32_t>(model.entities.size());
  for (std::uint32_t e = 0; e < count; ++e) {
    const std::uint32_t mask = masks[e];
    if (!mask) continue;
    const IfcEntity& ent = model.entities[e];
    if (entity_has(model, grouping, e, k_type_relation)) {
      reader.skip_to(ent.start);
      if (!reader.fill()) return read_failed();
      std::string_view text;
      if (reader.len - reader.pos >= ent.length) {
        text = std::string_view(reader.buf + reader.pos, ent.length);
        reader.pos += ent.length;
      } else {
        spanning.clear();
        while (spanning.size() < ent.length) {
          if (!reader.fill()) return read_failed();
          const std::size_t take = std::min<std::size_t>(ent.length - spanning.size(), reader.len - reader.pos);
          spanning.append(reader.buf + reader.pos, take);
          reader.pos += take;
        }
        text = spanning;
      }
      for (std::uint32_t bits = mask; bits; bits &= bits - 1) {
        StoreyFile& f = files[static_cast<std::size_t>(std::countr_zero(bits))];
        if (!rewrite_into(text, model, grouping, masks, bits & (~bits + 1), rewritten)) continue;
        f.out.write(rewritten);
        f.out.put('\n');
        if (write_failed(f)) return false;
      }
      continue;
    }
    // Unchanged entities bound for the same files that lie back to back in the model, one line
    // feed apart, are written as one piece: the same bytes as one entity and line feed at a time.
    std::uint32_t run_last = e;
    while (run_last + 1 < count && model.entities[run_last].joined && masks[run_last + 1] == mask &&
           !entity_has(model, grouping, run_last + 1, k_type_relation))
      ++run_last;
    const IfcEntity& tail = model.entities[run_last];
    const std::uint64_t from = ent.start;
    const std::uint64_t length = tail.start + tail.length - from;
    e = run_last;
    reader.skip_to(from);
    for (std::uint64_t left = length; left > 0;) {
      if (!reader.fill()) return read_failed();
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, reader.len - reader.pos));
      for (std::uint32_t bits = mask; bits; bits &= bits - 1) {
        StoreyFile& f = files[static_cast<std::size_t>(std::countr_zero(bits))];
        f.out.write(reader.buf + reader.pos, take);
        if (write_failed(f)) return false;
      }
      reader.pos += take;
      left -= take;
    }
    for (std::uint32_t bits = mask; bits; bits &= bits - 1) {
      StoreyFile& f = files[static_cast<std::size_t>(std::countr_zero(bits))];
      f.out.put('\n');
      if (write_failed(f)) return false;
    }
  }
  return true;
}

// Ends each file of a copied batch in group order: the trailer, the size, the move to its name.
bool finish_batch(int out_dir, std::vector<StoreyFile>& files, std::vector<Piece>& pieces, std::string& error) {
  for (StoreyFile& f : files) {
    f.out.write(k_trailer);
    struct stat st {};
    const bool flushed = f.out.flush();
    if (flushed && ::fstat(f.out.file.fd, &st) != 0) f.out.err = errno;
    if (!flushed || !f.out.close()) {
      error = io_text(f.out.err);
      return false;
    }
    f.piece.bytes = static_cast<std::uint64_t>(st.st_size);
    if (::renameat(out_dir, f.part.c_str(), out_dir, f.final_name.c_str()) != 0) {
      error = io_text(errno);
      return false;
    }
    pieces.push_back(std::move(f.piece));
  }
  return true;
}

// Batches run two at a time, on this thread and one more, each with buffers of its own; a batch's
// files are finished only once every earlier batch has finished, so the moves keep group order and
// a failure leaves on disk what one batch after another would have left. A batch that started
// beside one that failed takes its ".part" files away again: they would never have existed.
struct BatchTurns {
  std::mutex lock;
  std::condition_variable turn;
  std::size_t next = 0;      // the batch that the next free thread takes
  std::size_t finished = 0;  // batches finished, in order
  bool failed = false;
  std::string error;
  std::exception_ptr thrown;
};

void take_batches(const std::filesystem::path& model_path, int out_dir, const IfcModel& model,
                  const IfcGrouping& grouping, const std::vector<std::string>& names,
                  const std::vector<std::uint32_t>& counts, BatchTurns& turns, std::vector<Piece>& pieces) {
  BatchBuffers buffers = make_batch_buffers(model_path, model);
  const std::size_t batches = batch_count(grouping);
  for (;;) {
    std::size_t b = 0;
    {
      std::lock_guard<std::mutex> held(turns.lock);
      if (turns.failed || turns.next >= batches) return;
      b = turns.next++;
    }
    std::vector<StoreyFile> files;
    std::string error;
    bool ok = copy_batch(model_path, out_dir, model, grouping, names, counts, b, buffers, files, error);
    std::unique_lock<std::mutex> held(turns.lock);
    turns.turn.wait(held, [&] { return turns.failed || turns.finished == b; });
    if (turns.failed) {
      held.unlock();
      std::vector<std::string> parts;
      for (StoreyFile& f : files) parts.push_back(f.part);
      files.clear();
      for (const std::string& part : parts) ::unlinkat(out_dir, part.c_str(), 0);
      return;
    }
    if (ok) ok = finish_batch(out_dir, files, pieces, error);
    if (ok) {
      ++turns.finished;
    } else {
      turns.failed = true;
      turns.error = error;
    }
    turns.turn.notify_all();
    if (!ok) return;
  }
}

// The same, where an exception (memory running out) ends the run like a failure and is thrown
// again once both threads have stopped.
void run_batches(const std::filesystem::path& model_path, int out_dir, const IfcModel& model,
                 const IfcGrouping& grouping, const std::vector<std::string>& names,
                 const std::vector<std::uint32_t>& counts, BatchTurns& turns, std::vector<Piece>& pieces) {
  try {
    take_batches(model_path, out_dir, model, grouping, names, counts, turns, pieces);
  } catch (...) {
    std::lock_guard<std::mutex> held(turns.lock);
    if (!turns.thrown) turns.thrown = std::current_exception();
    turns.failed = true;
    turns.turn.notify_all();
  }
}

}  // namespace

bool write_batch(const std::filesystem::path& model_path, int out_dir, const IfcModel& model,
                 const IfcGrouping& grouping, const std::vector<std::string>& names,
                 const std::vector<std::uint32_t>& counts, std::size_t batch, BatchBuffers& buffers,
                 std::vector<Piece>& pieces, std::string& error) {
  std::vector<StoreyFile> files;
  return copy_batch(model_path, out_dir, model, grouping, names, counts, batch, buffers, files, error) &&
         finish_batch(out_dir, files, pieces, error);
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
  // Every file is made and moved inside this one folder, whatever becomes of its path meanwhile.
  const UniqueFd dir(::open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    error = io_text(errno);
    return std::nullopt;
  }
  const std::vector<std::uint32_t> counts = element_counts(*model, grouping);
  std::vector<Piece> pieces;
  pieces.reserve(grouping.groups.size());
  BatchTurns turns;
  std::vector<std::thread> helpers;
  const std::size_t threads = std::min(k_batch_threads, batch_count(grouping));
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back([&] { run_batches(model_path, dir.fd, *model, grouping, names, counts, turns, pieces); });
    } catch (const std::system_error&) {
      break;  // fewer threads, or this one alone
    }
  }
  run_batches(model_path, dir.fd, *model, grouping, names, counts, turns, pieces);
  for (std::thread& t : helpers) t.join();
  if (turns.thrown) std::rethrow_exception(turns.thrown);
  if (turns.failed) {
    error = turns.error;
    return std::nullopt;
  }
  return pieces;
}

}  // namespace quarn
