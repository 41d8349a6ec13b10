// Arbitrary manifests through the pack reader: no crash; a refusal says why and leaves the pack it
// was given alone; an accepted pack reads back the same from both of its written forms (object and
// array of field values), and its download list holds the engine then each file, with two addresses.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "aiget/manifest.hpp"
#include "shell/request.hpp"

namespace {

using quarn::Json;
using quarn::Pack;
using quarn::PackFile;

bool same(const PackFile& a, const PackFile& b) {
  return a.as == b.as && a.url == b.url && a.sha256 == b.sha256 && a.size == b.size;
}

bool same(const Pack& a, const Pack& b) {
  if (a.pack != b.pack || a.mirror != b.mirror || !same(a.engine, b.engine) || a.files.size() != b.files.size())
    return false;
  for (std::size_t i = 0; i < a.files.size(); ++i)
    if (!same(a.files[i], b.files[i])) return false;
  return true;
}

Json as_object(const PackFile& f) { return {{"as", f.as}, {"url", f.url}, {"sha256", f.sha256}, {"size", f.size}}; }
Json as_array(const PackFile& f) { return Json::array({f.as, f.url, f.sha256, f.size}); }

// Writes the pack back in one form and checks that it reads as the same pack.
void check_reads_back(const Pack& p, bool object_form) {
  Json files = Json::array();
  for (const PackFile& f : p.files) files.push_back(object_form ? as_object(f) : as_array(f));
  Json doc = object_form
                 ? Json{{"pack", p.pack}, {"mirror", p.mirror}, {"engine", as_object(p.engine)}, {"files", files}}
                 : Json::array({p.pack, p.mirror, as_array(p.engine), files});
  Pack again;
  std::string error;
  if (!quarn::read_pack(doc.dump(), again, error) || !same(p, again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Pack before;
  before.pack = "untouched";
  before.files.push_back(PackFile{"x", "https://x.example/x", "ab", 1});
  Pack p = before;
  std::string error;
  if (!quarn::read_pack(in, p, error)) {
    if (error.empty() || !same(p, before)) std::abort();
    return 0;
  }
  check_reads_back(p, true);
  check_reads_back(p, false);
  auto list = quarn::download_list(p);
  if (list.size() != p.files.size() + 1 || list[0].target != quarn::k_engine_target) std::abort();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const PackFile& f = i == 0 ? p.engine : p.files[i - 1];
    if (list[i].urls.size() != 2 || list[i].urls[0] != f.url || list[i].sha256 != f.sha256) std::abort();
    if (i > 0 && list[i].target != f.as) std::abort();
  }
  return 0;
}
