// The four process-wide records, registered in their fixed order: Opened, Ai, Get, Upd.
#pragma once
#include <filesystem>
#include <vector>

#include "shell/records.hpp"

namespace quarn {

void register_records(RecordStore& store, std::vector<std::filesystem::path> opened);

}  // namespace quarn
