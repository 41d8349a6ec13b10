/*
 * Turns the manifest's JSON text into a Pack, and a Pack into the list of downloads. read_pack
 * lets TreeBuilder gather the parser's events into a tree of Node; read_record then walks that
 * tree, matches items to fields and calls back for each field's value, with nested records going
 * the same way through read_file and read_files. The readers share one convention: false means the
 * reading stopped, with the reason in `error`. download_list and manifest_total work on a Pack
 * already read and check nothing again.
 */
#include "aiget/manifest.hpp"

#include <array>
#include <stdexcept>

#include "shell/json_value.hpp"

namespace quarn {

namespace {

// A JSON value as written: objects keep every key, duplicates included, so that the reader can
// refuse a field given twice (the ordinary JSON tree keeps only the last one).
struct Node {
  enum class Kind { scalar, object, array } kind = Kind::scalar;
  Json value;                     // scalar
  std::vector<std::string> keys;  // object: one key per item
  std::vector<Node> items;
};

// Receives nlohmann's SAX events, whose names and signatures the library fixes; answering true
// lets the parse go on. For {"a":[1]}, start_object makes the root, key stores "a", start_array
// adds an open array under that key, and the number lands in the array.
struct TreeBuilder {
  Node root;
  // The first entry points at `root` itself, so the builder must stay where it is during the
  // parse.
  std::vector<Node*> open;  // containers being filled; outer ones never move while inner ones grow
  std::string pending_key;
  std::string error;

  Node& add(Node&& n) {
    if (open.empty()) {
      root = std::move(n);
      return root;
    }
    Node& parent = *open.back();
    // The key goes in together with its item, so keys[k] names items[k]; read_record relies on
    // that pairing.
    if (parent.kind == Node::Kind::object) parent.keys.push_back(std::move(pending_key));
    parent.items.push_back(std::move(n));
    return parent.items.back();
  }
  bool scalar(Json v) {
    Node n;
    n.value = std::move(v);
    add(std::move(n));
    return true;
  }
  bool container(Node::Kind kind) {
    Node n;
    n.kind = kind;
    // The address stays good while the container is open: new nodes go only into the innermost
    // open container, so the vector that holds this one cannot grow until it is closed.
    open.push_back(&add(std::move(n)));
    return true;
  }

  bool null() { return scalar(nullptr); }
  bool boolean(bool v) { return scalar(v); }
  bool number_integer(Json::number_integer_t v) { return scalar(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return scalar(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return scalar(v); }
  bool string(Json::string_t& v) { return scalar(std::move(v)); }
  bool binary(Json::binary_t&) { return scalar(nullptr); }  // not produced by the text reader
  bool start_object(std::size_t) { return container(Node::Kind::object); }
  bool key(Json::string_t& k) {
    pending_key = std::move(k);
    return true;
  }
  bool end_object() {
    open.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return container(Node::Kind::array); }
  bool end_array() {
    open.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The case is picked out by the library's wording; a message worded otherwise is passed on
    // whole.
    std::string what = ex.what();
    // Anything but white space after the value.
    error = what.find("expected end of input") != std::string::npos ? "trailing characters" : what;
    return false;
  }
};

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::object: return "map";
    case Node::Kind::array: return "sequence";
    default: return describe_json(n.value);
  }
}

bool read_text(const Node& n, std::string& out, std::string& error) {
  // Objects and arrays must not reach json_text: their `value` is a default null and would be
  // described as such.
  if (n.kind == Node::Kind::scalar) return json_text(n.value, out, error);
  error = "invalid type: " + describe(n) + ", expected a string";
  return false;
}

bool read_u64(const Node& n, std::uint64_t& out, std::string& error) {
  if (n.kind == Node::Kind::scalar) return json_u64(n.value, out, error);
  error = "invalid type: " + describe(n) + ", expected u64";
  return false;
}

std::string invalid_length(std::size_t index, const char* shape, std::size_t fields) {
  return "invalid length " + std::to_string(index) + ", expected " + shape + " with " +
         std::to_string(fields) + " elements";
}

// Reads a record given as an object (fields by name, unknown names skipped, each name at most
// once) or as an array (fields in order). `read_field` reads field i; `required` says which
// fields must be there; an array may stop after the last required field.
template <std::size_t N, class ReadField>
bool read_record(const Node& n, const char* shape, const std::array<const char*, N>& names,
                 const std::array<bool, N>& required, ReadField read_field, std::string& error) {
  if (n.kind == Node::Kind::object) {
    // Tracks known names only, so an unknown key may repeat freely. A repeated known one is
    // refused before its second value is read.
    std::array<bool, N> seen{};
    for (std::size_t k = 0; k < n.items.size(); ++k) {
      std::size_t i = 0;
      while (i < N && n.keys[k] != names[i]) ++i;
      if (i == N) continue;
      if (seen[i]) {
        error = std::string("duplicate field `") + names[i] + "`";
        return false;
      }
      seen[i] = true;
      if (!read_field(i, n.items[k], error)) return false;
    }
    // Runs after all items, so a bad value is reported ahead of a missing field, and missing
    // fields are reported in the order of `names`.
    for (std::size_t i = 0; i < N; ++i) {
      if (required[i] && !seen[i]) {
        error = std::string("missing field `") + names[i] + "`";
        return false;
      }
    }
    return true;
  }
  if (n.kind == Node::Kind::array) {
    for (std::size_t i = 0; i < N; ++i) {
      // For a PackFile, three items are enough and leave `size` at 0; with two, the loop stops at
      // i = 2 and reports "invalid length 2, expected struct PackFile with 4 elements".
      if (i >= n.items.size()) {
        if (!required[i]) continue;
        error = invalid_length(i, shape, N);
        return false;
      }
      if (!read_field(i, n.items[i], error)) return false;
    }
    // Surplus items are refused only here, after the fields have been read, so an error in a field
    // comes first.
    if (n.items.size() > N) {
      error = "trailing characters";
      return false;
    }
    return true;
  }
  error = "invalid type: " + describe(n) + ", expected " + shape;
  return false;
}

bool read_file(const Node& n, PackFile& out, std::string& error) {
  static constexpr std::array<const char*, 4> names{"as", "url", "sha256", "size"};
  // Even where `as` may be left out by name, the array form needs an item in its place, since
  // fields there go by position.
  static constexpr std::array<bool, 4> required{false, true, true, false};
  return read_record(n, "struct PackFile", names, required,
                     [&](std::size_t i, const Node& v, std::string& err) {
                       switch (i) {
                         case 0: return read_text(v, out.as, err);
                         case 1: return read_text(v, out.url, err);
                         case 2: return read_text(v, out.sha256, err);
                         default: return read_u64(v, out.size, err);
                       }
                     },
                     error);
}

bool read_files(const Node& n, std::vector<PackFile>& out, std::string& error) {
  if (n.kind != Node::Kind::array) {
    error = "invalid type: " + describe(n) + ", expected a sequence";
    return false;
  }
  out.clear();
  for (const Node& item : n.items) {
    PackFile f;
    if (!read_file(item, f, error)) return false;
    out.push_back(std::move(f));
  }
  return true;
}

}  // namespace

bool read_pack(std::string_view text, Pack& out, std::string& error) {
  TreeBuilder tree;
  // The last argument makes the parse strict: the whole text must be one value. parse_error has
  // then left the reason in the builder.
  if (!Json::sax_parse(text, &tree, Json::input_format_t::json, true)) {
    error = tree.error.empty() ? "unreadable manifest" : tree.error;
    return false;
  }
  static constexpr std::array<const char*, 4> names{"pack", "mirror", "engine", "files"};
  static constexpr std::array<bool, 4> required{true, true, true, true};
  // Filled on the side and moved out only on success, so a failed read leaves the caller's `out`
  // as it was.
  Pack pack;
  bool ok = read_record(tree.root, "struct Pack", names, required,
                        [&](std::size_t i, const Node& v, std::string& err) {
                          switch (i) {
                            case 0: return read_text(v, pack.pack, err);
                            case 1: return read_text(v, pack.mirror, err);
                            case 2: return read_file(v, pack.engine, err);
                            default: return read_files(v, pack.files, err);
                          }
                        },
                        error);
  if (ok) out = std::move(pack);
  return ok;
}

// Counts characters, not bytes, so a character is not cut in half: for "aéb" and n = 2, i goes to
// 1 and then to 3, past both bytes of "é".
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    ++i;  // past the lead byte, then past its continuation bytes
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

GetFile download_entry(const std::string& mirror, const PackFile& file, std::string target,
                       const std::string& mirror_name) {
  return GetFile{{file.url, mirror + "/" + mirror_name}, std::move(target), file.sha256};
}

std::vector<GetFile> download_list(const Pack& pack) {
  std::vector<GetFile> list;
  // The engine's own `as` plays no part: its target is fixed, and its mirror name comes from the
  // digest, so "0123456789abcdef" gives "engine-0123456789ab.zip" directly under the mirror
  // address. Model files lie one level deeper, under the pack label.
  list.push_back(download_entry(pack.mirror, pack.engine, k_engine_target,
                                "engine-" + first_chars(pack.engine.sha256, 12) + ".zip"));
  for (const PackFile& f : pack.files)
    list.push_back(download_entry(pack.mirror, f, f.as, pack.pack + "/" + f.as));
  return list;
}

std::uint64_t manifest_total(const Pack& pack) {
  std::uint64_t total = pack.engine.size;
  // An entry without a size adds 0, the default in PackFile, so the total can be lower than what
  // is really downloaded.
  for (const PackFile& f : pack.files) total += f.size;
  return total;
}

}  // namespace quarn
