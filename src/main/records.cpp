#include "main/records.hpp"

#include "ai/commands.hpp"
#include "ai/records.hpp"
#include "aiget/records.hpp"
#include "pdffile/opened.hpp"
#include "shell/app.hpp"
#include "shell/process.hpp"
#include "shell/single_instance.hpp"
#include "update/records.hpp"

namespace quarn {

void register_records(RecordStore& store, std::vector<std::filesystem::path> opened) {
  auto list = std::make_shared<Opened>();
  list->paths = std::move(opened);
  manage(store, std::move(list));
  manage(store, std::make_shared<Ai>());
  manage(store, std::make_shared<Get>());
  manage(store, std::make_shared<Upd>());
  // From the first sign of ending no later start is taken in, and the inference server must not
  // outlive the program. A start that was confirmed but never reached the page runs by itself.
  ExitSteps steps;
  steps.first_sign = [](App&) { stop_answering_second_starts(); };
  steps.run = [](App& app) {
    stop_answering_second_starts();
    close_engine(app);
  };
  steps.call_off = [](App& app) {
    reopen_engine(app);
    answer_second_starts_again();
  };
  steps.last = [](App&) { run_by_themselves(finish_serving(), this_program()); };
  manage(store, std::make_shared<ExitSteps>(std::move(steps)));
}

}  // namespace quarn
