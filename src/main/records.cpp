#include "main/records.hpp"

#include "ai/commands.hpp"
#include "ai/records.hpp"
#include "aiget/records.hpp"
#include "pdffile/opened.hpp"
#include "shell/app.hpp"
#include "update/records.hpp"

namespace quarn {

void register_records(RecordStore& store, std::vector<std::filesystem::path> opened) {
  auto list = std::make_shared<Opened>();
  list->paths = std::move(opened);
  manage(store, std::move(list));
  manage(store, std::make_shared<Ai>());
  manage(store, std::make_shared<Get>());
  manage(store, std::make_shared<Upd>());
  // The inference server must not outlive the program.
  manage(store, std::make_shared<ExitSteps>(ExitSteps{close_engine, reopen_engine}));
}

}  // namespace quarn
