// Building AI folders on disk for the tests.
#pragma once
#include <filesystem>
#include <fstream>
#include <string>

#include "ai/folder.hpp"
#include "support/test_app.hpp"

namespace quarn::test {

inline void put_file(const std::filesystem::path& p, const std::string& content = "x") {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// The local data folder of the test platform.
inline std::filesystem::path local_data(const TestApp& t) { return t.platform.base / ".local" / "share"; }
inline std::filesystem::path edition_ai(const TestApp& t, const std::string& id) {
  return local_data(t) / id / k_ai_dir;
}

// A ready folder: a top-level engine and a model, optionally a projector.
inline void make_ready(const std::filesystem::path& folder, bool vision = false) {
  put_file(folder / k_engine_exe_name);
  put_file(folder / k_model_file);
  if (vision) put_file(folder / k_mmproj_file);
}

}  // namespace quarn::test
