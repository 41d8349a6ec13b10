// Feeds arbitrary bytes to the model reader, the grouping and one batch of the storey file writer,
// inside a throw-away folder: no input may crash, hang or exhaust memory. The scan must also give
// the same index however the input is cut into chunks.
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "ifcsplit/fileio.hpp"
#include "ifcsplit/grouping.hpp"
#include "ifcsplit/reader.hpp"
#include "ifcsplit/names.hpp"
#include "ifcsplit/writer.hpp"

namespace fs = std::filesystem;
using namespace quarn;

namespace {

// Made on the first call and used again for every input, so whatever one input leaves here is
// still there for the next.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "ifc-split-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

void same_index(const IfcModel& a, const IfcModel& b) {
  if (a.header != b.header || a.refs != b.refs || a.entities.size() != b.entities.size()) std::abort();
  for (std::size_t i = 0; i < a.entities.size(); ++i) {
    // Types are compared by name and not by number, so two scans that number the types differently
    // still agree.
    const IfcEntity& x = a.entities[i];
    const IfcEntity& y = b.entities[i];
    if (x.start != y.start || x.length != y.length || x.refs_start != y.refs_start || x.refs_count != y.refs_count || x.joined != y.joined ||
        a.type_names[x.type] != b.type_names[y.type])
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const fs::path model_path = work_dir() / "m.ifc";
  const fs::path out = work_dir() / "out";
  {
    // Mode "wb" cuts off the previous input's model; an empty input therefore leaves an empty
    // file, and the write is skipped.
    std::FILE* f = std::fopen(model_path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
  }
  std::string error;
  auto model = read_ifc_model(model_path, error);
  std::string chunk_error;
  // With a cut every 7 bytes even a short entity such as "#1=IFCWALL(" is spread over two chunks,
  // so the scan has to carry its state across.
  auto chunked = read_ifc_bytes(bytes, chunk_error, 7);
  // Both readings must agree on refusal as well, down to the error text.
  if (model.has_value() != chunked.has_value() || error != chunk_error) std::abort();
  if (!model) return 0;
  same_index(*model, *chunked);
  // Frees the second index before the grouping and writing take memory of their own.
  chunked.reset();

  const IfcGrouping grouping = group_storeys(*model);
  if (grouping.groups.size() > k_max_groups) std::abort();
  int err = 0;
  FileHandle names_file = open_for_read(model_path, err);
  if (!names_file) std::abort();
  std::vector<std::string> names;
  // The names follow the order of the groups, so a name and its group share one index; a group's
  // value is itself an index into the entities.
  for (std::uint32_t root : grouping.groups) names.push_back(read_group_name(names_file.get(), model->entities[root]));
  const auto counts = element_counts(*model, grouping);

  std::error_code ec;
  // Storey files of an earlier input would otherwise remain. Errors are ignored here because the
  // open below fails if the folder is missing.
  fs::remove_all(out, ec);
  fs::create_directories(out, ec);
  std::vector<Piece> pieces;
  BatchBuffers buffers = make_batch_buffers(model_path, *model);
  UniqueFd dir(::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) std::abort();
  // A model that was read and grouped must also be writable, so a failure ends the run just as a
  // crash would.
  if (!write_batch(model_path, dir.fd, *model, grouping, names, counts, 0, buffers, pieces, error)) std::abort();
  for (const Piece& p : pieces) {
    // file_size throws when the file is missing, so a piece that was named but not written ends
    // the run as well.
    if (fs::file_size(out / p.file) != p.bytes) std::abort();
  }
  return 0;
}
