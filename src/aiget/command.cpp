#include "aiget/command.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "ai/commands.hpp"
#include "ai/folder.hpp"
#include "aiget/folder.hpp"
#include "aiget/manifest.hpp"
#include "config/ai_pack.hpp"
#include "config/context.hpp"
#include "shell/app.hpp"
#include "shell/fd.hpp"
#include "shell/request.hpp"

namespace quarn {

namespace fs = std::filesystem;

namespace {

GetReply off() { return {"off", 0, 0, {}}; }

void pause(const Get& get, const fs::path& own) {
  std::lock_guard<std::mutex> hold(*get.lock);
  get.resume->exchange(false);
  get.progress->pausing.store(true);
  // The marker keeps the pause across restarts; failing to write it changes nothing now. Only its
  // presence counts, so nothing is written: not through a link planted there, and no wait on a pipe.
  std::error_code ec;
  fs::create_directories(own, ec);
  UniqueFd marker(
      ::open((own / k_paused_marker).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
}

void start(const Get& get, const fs::path& own, const std::vector<GetFile>& list, const fs::path& folder,
           const DownloadSettings& settings) {
  ::unlink((own / k_paused_marker).c_str());
  std::lock_guard<std::mutex> hold(*get.lock);
  {
    std::lock_guard<std::mutex> text(get.error->lock);
    get.error->text.clear();
  }
  get.progress->pausing.store(false);
  if (get.running->exchange(true)) {
    // The running thread sees this when its run ends, and starts over if it was stopping.
    get.resume->exchange(true);
    return;
  }
  get.resume->exchange(false);
  try {
    std::thread(download_pack, list, folder, get, settings).detach();
  } catch (const std::system_error& e) {
    // No thread: nothing runs, and the page sees why.
    get.running->exchange(false);
    std::lock_guard<std::mutex> text(get.error->lock);
    get.error->text = io_error_text(e.code());
  }
}

}  // namespace

Json get_reply_value(const GetReply& reply) {
  Json j = Json::object();
  j["state"] = reply.state;
  j["done"] = reply.done;
  j["total"] = reply.total;
  j["error"] = reply.error;
  return j;
}

GetReply ai_get(const Get& get, const std::string& action, const GetSetup& setup) {
  // 1. Only the four editions offer the local AI.
  if (std::find(k_edition_identifiers.begin(), k_edition_identifiers.end(), setup.identifier) ==
      k_edition_identifiers.end())
    return off();
  // 2. Folders.
  if (!setup.own || !setup.found) return off();
  const fs::path& own = *setup.own;
  const fs::path& found = *setup.found;
  // 3. Manifest.
  Pack pack;
  std::string why;
  if (!read_pack(setup.manifest, pack, why)) return off();
  // 4. Download list and manifest total.
  std::vector<GetFile> list = download_list(pack);
  const std::uint64_t total = manifest_total(pack);
  // 5. Ready: nothing else matters.
  auto complete = [&] {
    return is_ai_folder(found) && is_file(found / k_mmproj_file) && is_pack_file_done(found, list[0]);
  };
  if (complete()) return {"ready", total, total, {}};
  const bool found_ready = is_ai_folder(found);
  // 6. An incomplete pack in a ready folder is completed there.
  const fs::path& folder = found_ready ? found : own;
  // 7. Action.
  if (action == "pause") pause(get, own);
  if (action == "start") start(get, own, list, folder, setup.settings);
  // 8. Error text.
  std::string error;
  {
    std::lock_guard<std::mutex> text(get.error->lock);
    error = get.error->text;
  }
  // 9. State.
  const std::uint64_t f = std::min(folder_size(folder), total);
  const bool pausing = get.progress->pausing.load();
  if (get.running->load()) {
    std::uint64_t q = get.progress->total.load();
    std::uint64_t p = get.progress->done.load();
    if (q == 0) {
      p = f;
      q = total;
    }
    const char* state = pausing ? (error.empty() ? "paused" : "error") : "getting";
    return {state, p, q, error};
  }
  // A run that ended since the check above may have put the last file in place: that is "ready",
  // not an idle state.
  if (complete()) return {"ready", total, total, {}};
  if (!error.empty()) return {"error", f, total, error};
  if (pausing || is_file(own / k_paused_marker)) return {"paused", f, total, error};
  return {"none", f, total, error};
}

void quarn_ai_get(Request& req, const std::string& action) {
  App& app = *req.app;
  GetSetup setup;
  setup.identifier = app.context ? app.context->config.identifier : std::string();
  setup.manifest = ai_pack_manifest();
  setup.own = own_ai_folder(app);
  setup.found = find_ai_folder(app);
  answer_json(req, get_reply_value(ai_get(state<Get>(app.records), action, setup)));
}

}  // namespace quarn
