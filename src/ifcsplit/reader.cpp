// The model reader: header lines, then one byte-level state machine over the data section that
// records instance spans, type names and references without keeping the text.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "ifcsplit/fileio.hpp"
#include "ifcsplit/reader.hpp"
#include "ifcsplit/scan.hpp"
#include "ifcsplit/text.hpp"
#include "shell/request.hpp"

namespace quarn {

using ifc::trim_white_space;
namespace {

using namespace ifc;

bool is_ws(UChar32 c) { return u_isUWhiteSpace(c); }

// Whether one header line (line end included) is the line that opens the data section.
bool is_data_line(std::string_view line) {
  std::u32string cps = decode_utf8_lossy(line);
  std::size_t end = cps.size();
  while (end > 0 && is_ws(static_cast<UChar32>(cps[end - 1]))) --end;
  std::size_t begin = 0;
  while (begin < end && is_ws(static_cast<UChar32>(cps[begin]))) ++begin;
  static constexpr char32_t data[] = U"DATA;";
  if (end - begin == 5) {
    bool same = true;
    for (std::size_t i = 0; i < 5; ++i) {
      char32_t c = cps[begin + i];
      if (c >= U'a' && c <= U'z') c -= 32;
      if (c != data[i]) same = false;
    }
    if (same) return true;
  }
  return end >= 5 && std::equal(cps.begin() + static_cast<std::ptrdiff_t>(end - 5),
                                cps.begin() + static_cast<std::ptrdiff_t>(end), data);
}

bool header_starts_right(std::string_view header) {
  const auto n = static_cast<std::int32_t>(header.size());  // at most the header limit plus a line end
  std::int32_t pos = 0;
  while (pos < n) {
    std::int32_t next = pos;
    UChar32 c;
    U8_NEXT(header.data(), next, n, c);
    if (c < 0 || !is_ws(c)) break;
    pos = next;
  }
  return header.substr(static_cast<std::size_t>(pos)).starts_with("ISO-10303-21");
}

// Collects header lines. A line ends at a line feed, or at a carriage return that no line feed
// follows: some writers end lines with a lone carriage return.
struct HeaderScan {
  std::string& header;
  std::size_t line_start = 0;
  bool pending_cr = false;
  bool done = false;
  const char* error = nullptr;

  // Ends the line that runs to the current end of `header`.
  void end_line() {
    pending_cr = false;
    if (header.size() > k_header_limit) {
      error = k_header_too_long;
      return;
    }
    if (is_data_line(std::string_view(header).substr(line_start))) done = true;
    line_start = header.size();
  }

  // Consumes bytes until the header is complete or the chunk ends; answers bytes consumed.
  std::size_t feed(const char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n && !done && !error) {
      if (pending_cr) {
        if (p[i] == '\n') {
          header.push_back('\n');
          ++i;
        }
        end_line();
        continue;
      }
      // Copy up to the next line end in one go.
      const char* q = p + i;
      std::size_t rest = n - i;
      std::size_t room = k_header_limit + 1 - std::min(header.size(), k_header_limit + 1);
      std::size_t span = std::min(rest, room);
      std::size_t k = 0;
      while (k < span && q[k] != '\n' && q[k] != '\r') ++k;
      header.append(q, k);
      i += k;
      if (header.size() > k_header_limit) {
        error = k_header_too_long;
        break;
      }
      if (k == rest) break;
      char c = p[i++];
      header.push_back(c);
      if (c == '\n') end_line();
      else pending_cr = true;
    }
    return i;
  }

  // The file ended: a partial line is still a line.
  void finish() {
    if (done || error) return;
    if (header.size() > line_start || pending_cr) end_line();
    if (!done && !error) error = k_no_data_section;
  }
};

// The data-section state machine. Registers survive between chunks.
struct DataScan {
  enum class State : std::uint8_t { outside, number, type, body };
  IfcModel& model;
  std::vector<std::uint32_t> numbers;  // instance number of each entity, for the table
  std::uint32_t max_number = 0;
  bool any_number = false;
  const char* error = nullptr;

  State state = State::outside;
  std::uint8_t comment = 0;  // 0 normal, 1 after "/", 2 in comment, 3 in comment after "*"
  std::uint32_t number = 0;
  bool digit_seen = false;
  char type_buf[k_type_name_limit] = {};
  std::size_t type_len = 0;
  std::int64_t depth = 0;
  bool in_string = false;
  bool pending = false;
  std::uint32_t ref_value = 0;
  std::int64_t ref_depth = 0;
  std::uint64_t start = 0;
  std::size_t refs_start = 0;
  bool line_feed_before = false;  // the byte before the current instance's "#" is a line feed
  std::uint64_t last_semi = 0;    // offset of the last completed instance's ";"
  unsigned char last_fed = 0;     // the last byte of the previous chunk

  // Recently seen type names, so that most instances skip the hash map.
  struct CacheSlot {
    std::uint8_t len = 0xff;
    std::uint16_t index = 0;
    char bytes[k_type_name_limit] = {};
  };
  std::unique_ptr<CacheSlot[]> cache{new CacheSlot[256]};

  explicit DataScan(IfcModel& m) : model(m) {}

  // The type buffer is zero beyond `type_len`, so names hash and compare as whole words.
  static std::uint64_t word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }
  std::size_t cache_slot() const {
    std::uint64_t h = type_len;
    for (std::size_t i = 0; i < type_len; i += 8) h = (h ^ word(type_buf + i)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 56);
  }

  void close_ref() {
    pending = false;
    if (ref_value >= 1 && ref_value <= k_ref_number)
      model.refs.push_back(ref_value | (ref_depth >= 2 ? k_nested_ref : 0u));
  }

  bool type_of(std::uint16_t& type_idx) {
    const std::string_view t(type_buf, type_len);
    CacheSlot& slot = cache[cache_slot()];
    if (slot.len == type_len) {
      bool same = true;
      for (std::size_t i = 0; i < type_len; i += 8) same &= word(slot.bytes + i) == word(type_buf + i);
      if (same) {
        type_idx = slot.index;
        return true;
      }
    }
    std::string key(t);
    auto it = model.type_index.find(key);
    if (it != model.type_index.end()) {
      type_idx = it->second;
    } else {
      if (model.type_names.size() > 0xffff) return false;
      type_idx = static_cast<std::uint16_t>(model.type_names.size());
      model.type_names.push_back(utf8_lossy(t));
      model.type_index.emplace(std::move(key), type_idx);
    }
    slot.len = static_cast<std::uint8_t>(type_len);
    slot.index = type_idx;
    std::memcpy(slot.bytes, type_buf, sizeof type_buf);
    return true;
  }

  void complete(std::uint64_t semi_offset) {
    std::uint16_t type_idx;
    if (!type_of(type_idx)) {
      error = k_model_too_large;
      return;
    }
    std::uint64_t length = semi_offset - start + 1;
    std::size_t count = model.refs.size() - refs_start;
    if (length > 0xffffffffu || model.refs.size() > 0xffffffffu || model.entities.size() >= 0xfffffffeu) {
      error = k_model_too_large;
      return;
    }
    if (!model.entities.empty() && line_feed_before && start == last_semi + 2) model.entities.back().joined = true;
    last_semi = semi_offset;
    model.entities.push_back(IfcEntity{start, static_cast<std::uint32_t>(length),
                                       static_cast<std::uint32_t>(refs_start),
                                       static_cast<std::uint32_t>(count), type_idx});
    numbers.push_back(number);
    if (!any_number || number > max_number) max_number = number;
    any_number = true;
  }

  void begin_instance(std::uint64_t offset, unsigned char before) {
    line_feed_before = before == '\n';
    state = State::number;
    start = offset;
    refs_start = model.refs.size();
    number = 0;
    digit_seen = false;
    std::memset(type_buf, 0, type_len);
    type_len = 0;
    depth = 0;
    in_string = false;
    pending = false;
  }

  // The usual start of an instance, "#123=TYPE(" without white space, in one step; anything else
  // is left to the byte states. `p` is at the "#"; returns where scanning goes on.
  const unsigned char* instance_head(const unsigned char* p, const unsigned char* end) {
    if (end - p < 80) return p + 1;
    const unsigned char* q = p + 1;
    std::uint64_t v = 0;
    const std::size_t digits = leading_digits8(q, v);
    q += digits;
    if (digits == 8) {
      while (q < p + 11 && is_digit(*q)) v = v * 10 + (*q++ - '0');
    }
    if (q == p + 1 || q == p + 11 || *q != '=') return p + 1;
    number = v > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(v);
    digit_seen = true;
    ++q;
    state = State::type;
    const TypeMasks m = classify_type64(q);
    if (!m.paren) return q;
    const auto k = static_cast<std::size_t>(std::countr_zero(m.paren));
    const std::uint64_t before = (std::uint64_t{1} << k) - 1;
    if (m.space & before) return q;
    std::memcpy(type_buf, q, k);
    if (m.lower & before) {
      for (std::size_t i = 0; i < k; ++i) {
        if (type_buf[i] >= 'a' && type_buf[i] <= 'z') type_buf[i] = static_cast<char>(type_buf[i] - 32);
      }
    }
    type_len = k;
    state = State::body;
    depth = 1;
    return q + k + 1;
  }

  // Body bytes, a 64-byte block at a time. Only quotes, "#" and ";" stop the walk; parentheses
  // are counted from the masks, outside strings. Returns where it stopped: at the end, after a
  // completed instance, or within the last 63 bytes, which the byte loop takes.
  template <bool Hw>
  [[gnu::always_inline]] const unsigned char* body_blocks(const unsigned char* p, const unsigned char* end,
                                                           const unsigned char* begin,
                                   std::uint64_t base) {
    while (end - p >= 64) {
      const BlockMasks bm = classify64(p);
      std::size_t from = 0;  // `depth` holds for this position of the block
      auto depth_to = [&](std::size_t to) {
        if (to > from) {
          const std::uint64_t r = bit_range(from, to);
          depth += count_bits<Hw>(bm.open & r) - count_bits<Hw>(bm.close & r);
        }
        from = to;
      };
      std::uint64_t m = bm.events;
      std::size_t next = 64;  // where the next block starts, relative to p
      while (m) {
        const auto i = static_cast<std::size_t>(std::countr_zero(m));
        depth_to(i);
        const unsigned char c = p[i];
        std::size_t after = i + 1;
        if (c == '\'') {
          const std::uint64_t later = i == 63 ? 0 : bm.quote & (~std::uint64_t{0} << (i + 1));
          if (later) {
            after = static_cast<std::size_t>(std::countr_zero(later)) + 1;
          } else {
            const void* z = std::memchr(p + 64, '\'', static_cast<std::size_t>(end - p - 64));
            if (!z) {
              in_string = true;
              return end;
            }
            after = static_cast<std::size_t>(static_cast<const unsigned char*>(z) - p) + 1;
          }
        } else if (c == '#') {
          const unsigned char* j = p + i + 1;
          std::uint32_t v = 0;
          std::size_t k = 8;
          if (end - j >= 8) {
            std::uint64_t w;
            k = leading_digits8(j, w);
            j += k;
            v = static_cast<std::uint32_t>(w);  // eight digits always fit
          }
          if (k == 8) {
            while (j < end && is_digit(*j)) v = add_digit(v, *j++);
          }
          ref_value = v;
          ref_depth = depth;
          if (j == end) {
            pending = true;
            return end;
          }
          close_ref();
          after = static_cast<std::size_t>(j - p);
        } else if (depth <= 0) {  // ";"
          complete(base + static_cast<std::uint64_t>(p + i - begin));
          state = State::outside;
          comment = 0;
          return p + i + 1;
        }
        if (after >= 64) {  // the string or the digits run past the block: no parenthesis left in it
          next = after;
          from = 64;
          break;
        }
        from = after;
        m &= ~std::uint64_t{0} << after;
      }
      depth_to(64);
      p += next;
    }
    return p;
  }

  // Scans p[0, n) whose first byte lies at file offset `base`.
  void feed(const unsigned char* p, std::size_t n, std::uint64_t base) {
    static const bool hw = __builtin_cpu_supports("popcnt");
    if (hw) feed_popcnt(p, n, base);
    else feed_with<false>(p, n, base);
    if (n) last_fed = p[n - 1];
  }

  // The same machine compiled for processors with POPCNT, which the parenthesis counts lean on.
  [[gnu::target("popcnt")]] void feed_popcnt(const unsigned char* p, std::size_t n, std::uint64_t base) {
    feed_with<true>(p, n, base);
  }

  template <bool Hw>
  [[gnu::always_inline]] void feed_with(const unsigned char* p, std::size_t n, std::uint64_t base) {
    const unsigned char* const begin = p;
    const unsigned char* const end = p + n;
    while (p < end && !error) {
      switch (state) {
        case State::outside: {
          while (p < end) {
            unsigned char c = *p;
            if (comment == 0) {
              if (c == '#') {
                begin_instance(base + static_cast<std::uint64_t>(p - begin), p > begin ? p[-1] : last_fed);
                p = instance_head(p, end);
                break;
              }
              if (c == '/') comment = 1;
              ++p;
            } else if (comment == 1) {
              if (c == '*') {
                comment = 2;
                ++p;
              } else {
                comment = 0;  // handled again as normal
              }
            } else if (comment == 2) {
              const void* star = std::memchr(p, '*', static_cast<std::size_t>(end - p));
              if (!star) {
                p = end;
              } else {
                p = static_cast<const unsigned char*>(star) + 1;
                comment = 3;
              }
            } else {
              if (c == '/') comment = 0;
              else if (c != '*') comment = 2;
              ++p;
            }
          }
          break;
        }
        case State::number: {
          while (p < end) {
            unsigned char c = *p++;
            if (is_digit(c)) {
              number = add_digit(number, c);
              digit_seen = true;
            } else if (c == '=' && digit_seen) {
              state = State::type;
              break;
            } else if (!is_space(c)) {
              state = State::outside;
              comment = 0;
              break;
            }
          }
          break;
        }
        case State::type: {
          while (p < end) {
            unsigned char c = *p++;
            if (c == '(') {
              state = State::body;
              depth = 1;
              break;
            }
            if (is_space(c)) continue;
            if (type_len < k_type_name_limit)
              type_buf[type_len++] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
          }
          break;
        }
        case State::body: {
          if (!pending && !in_string) {
            p = body_blocks<Hw>(p, end, begin, base);
            if (state != State::body || p == end) break;
          }
          while (p < end) {
            if (pending) {
              while (p < end && is_digit(*p)) ref_value = add_digit(ref_value, *p++);
              if (p == end) break;
              close_ref();
            }
            if (in_string) {
              const void* q = std::memchr(p, '\'', static_cast<std::size_t>(end - p));
              if (!q) {
                p = end;
                break;
              }
              p = static_cast<const unsigned char*>(q) + 1;
              in_string = false;
              continue;
            }
            while (p < end && k_byte_classes.body[*p] == k_plain) ++p;
            if (p == end) break;
            unsigned char c = *p++;
            switch (k_byte_classes.body[c]) {
              case k_quote: in_string = true; break;
              case k_hash:
                pending = true;
                ref_value = 0;
                ref_depth = depth;
                break;
              case k_open: ++depth; break;
              case k_close: --depth; break;
              default:  // ";"
                if (depth <= 0) {
                  complete(base + static_cast<std::uint64_t>(p - 1 - begin));
                  state = State::outside;
                  comment = 0;
                }
                break;
            }
            if (state != State::body) break;
          }
          break;
        }
      }
    }
  }

  // Asks for huge pages on the 2 MiB stretches of the table that the numbers touch in every
  // 4 KiB page, which are filled whole anyway; gaps that sparse numbering leaves stay unbacked.
  void advise_filled_stretches(std::uint32_t* table, std::size_t slots) const {
    constexpr std::uintptr_t page = 4096, huge = std::uintptr_t{2} << 20, per_huge = huge / page;
    const auto base = reinterpret_cast<std::uintptr_t>(table);
    const std::uintptr_t first = (base + huge - 1) & ~(huge - 1);
    const std::uintptr_t end = (base + slots * sizeof(std::uint32_t)) & ~(huge - 1);
    if (end <= first) return;
    std::vector<std::uint8_t> seen((end - first) / page);
    for (const std::uint32_t n : numbers) {
      const std::uintptr_t at = base + std::uintptr_t{n} * sizeof(std::uint32_t);
      if (at >= first && at < end) seen[(at - first) / page] = 1;
    }
    std::uintptr_t run = 0;  // start of the current run of filled stretches
    for (std::uintptr_t h = first; h <= end; h += huge) {
      const std::uint8_t* pages = seen.data() + (h - first) / page;
      const bool filled = h < end && std::all_of(pages, pages + per_huge, [](std::uint8_t b) { return b != 0; });
      if (filled && !run) run = h;
      if (!filled && run) {
        advise_huge_pages(reinterpret_cast<void*>(run), h - run);
        run = 0;
      }
    }
  }

  // Builds the dense table once the largest number is known.
  void build_table(std::uint64_t file_size) {
    if (error || !any_number) return;
    std::uint64_t slots = std::uint64_t{max_number} + 1;
    // The table costs four bytes a slot; refuse numbering far sparser than the file could fill.
    std::uint64_t bound = std::max<std::uint64_t>(std::uint64_t{1} << 24, file_size * 16);
    if (slots > bound) {
      error = k_model_too_large;
      return;
    }
    auto* mem = static_cast<std::uint32_t*>(std::calloc(static_cast<std::size_t>(slots), sizeof(std::uint32_t)));
    if (!mem) {
      error = k_model_too_large;
      return;
    }
    advise_filled_stretches(mem, static_cast<std::size_t>(slots));
    model.id_table.slots.reset(mem);
    model.id_table.count = static_cast<std::size_t>(slots);
    for (std::size_t i = 0; i < numbers.size(); ++i) mem[numbers[i]] = static_cast<std::uint32_t>(i + 1);
    std::vector<std::uint32_t>().swap(numbers);
  }
};

void reserve_for(IfcModel& m, DataScan& scan, std::uint64_t size) {
  // Typical models average 60 to 100 bytes an instance and two references each; capacity that is
  // never written costs address space only.
  std::uint64_t inst = size / 40 + 16;
  std::uint64_t refs = size / 16 + 16;
  if (inst > (std::uint64_t{1} << 25)) inst = std::uint64_t{1} << 25;
  if (refs > (std::uint64_t{1} << 26)) refs = std::uint64_t{1} << 26;
  m.entities.reserve(static_cast<std::size_t>(inst));
  scan.numbers.reserve(static_cast<std::size_t>(inst));
  m.refs.reserve(static_cast<std::size_t>(refs));
  advise_huge_pages(m.entities.data(), m.entities.capacity() * sizeof(IfcEntity));
  advise_huge_pages(scan.numbers.data(), scan.numbers.capacity() * sizeof(std::uint32_t));
  advise_huge_pages(m.refs.data(), m.refs.capacity() * sizeof(std::uint32_t));
}

// The whole reader over a stream of chunks: header lines first, then the data section.
struct ModelScan {
  IfcModel model;
  HeaderScan head{model.header};
  DataScan data{model};
  bool in_header = true;
  std::uint64_t offset = 0;
  const char* error = nullptr;

  explicit ModelScan(std::uint64_t size_hint) { reserve_for(model, data, size_hint); }
  ModelScan(const ModelScan&) = delete;
  ModelScan& operator=(const ModelScan&) = delete;

  void header_done() {
    in_header = false;
    if (!header_starts_right(model.header)) error = k_not_ifc;
  }

  bool feed(const char* p, std::size_t n) {
    std::size_t used = 0;
    if (in_header) {
      used = head.feed(p, n);
      if (head.error) error = head.error;
      else if (head.done) header_done();
    }
    if (!error && !in_header && used < n) {
      data.feed(reinterpret_cast<const unsigned char*>(p) + used, n - used, offset + used);
      error = data.error;
    }
    offset += n;
    return !error;
  }

  bool finish() {
    if (in_header) {
      head.finish();
      if (head.error) error = head.error;
      else header_done();
    }
    if (!error) {
      data.build_table(offset);
      error = data.error;
    }
    return !error;
  }
};

}  // namespace

namespace {

std::optional<IfcModel> read_file_model(const std::filesystem::path& path, std::string& error) {
  int err = 0;
  FileHandle f = open_for_read(path, err);
  if (!f) {
    error = io_error_text(err);
    return std::nullopt;
  }
  advise_sequential(f.get());
  std::error_code ec;
  std::uint64_t size = std::filesystem::file_size(path, ec);
  auto scan = std::make_unique<ModelScan>(ec ? 0 : size);
  // A small model needs no more buffer than its own size.
  const std::size_t cap =
      ec ? k_read_buffer : static_cast<std::size_t>(std::min<std::uint64_t>(k_read_buffer, size + 1));
  std::unique_ptr<char[]> buf(new char[cap]);
  advise_huge_pages(buf.get(), cap);
  for (;;) {
    std::size_t n = read_full(f.get(), buf.get(), cap, err);
    if (err) {
      error = io_error_text(err);
      return std::nullopt;
    }
    if (!scan->feed(buf.get(), n)) break;
    if (n < cap) break;
  }
  if (scan->error || !scan->finish()) {
    error = scan->error;
    return std::nullopt;
  }
  return std::move(scan->model);
}

}  // namespace

std::optional<IfcModel> read_ifc_model(const std::filesystem::path& path, std::string& error) {
  // The index grows with the model; a model too big for this machine's memory is refused like
  // one beyond the records' widths, not left to end the program.
  try {
    return read_file_model(path, error);
  } catch (const std::bad_alloc&) {
    error = k_model_too_large;
    return std::nullopt;
  }
}

std::optional<IfcModel> read_ifc_bytes(std::string_view bytes, std::string& error, std::size_t chunk) {
  auto scan = std::make_unique<ModelScan>(bytes.size());
  if (chunk == 0) chunk = 1;
  for (std::size_t at = 0; at < bytes.size() && !scan->error; at += chunk)
    scan->feed(bytes.data() + at, std::min(chunk, bytes.size() - at));
  if (scan->error || !scan->finish()) {
    error = scan->error;
    return std::nullopt;
  }
  return std::move(scan->model);
}

}  // namespace quarn
