#include "ai/import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "ai/commands.hpp"
#include "ai/folder.hpp"
#include "config/context.hpp"
#include "shell/app.hpp"
#include "shell/fd.hpp"
#include "shell/platform.hpp"
#include "shell/runtime.hpp"

namespace quarn {

namespace fs = std::filesystem;

std::string import_dialog_title(const App& app) {
  const auto& name = app.context->config.product_name;
  return (name ? *name : std::string("Quarn")) + " \xC2\xB7 ai";
}

namespace {

// Where each imported file waits in the own folder until every copy is complete.
constexpr std::string_view k_import_suffix = ".import";

// Copies the plain file `name` of the source into `temp` in the own folder, with its permission bits
// (the server's execute bit), flushed to the disk. `skipped` when it is not a plain file after all.
std::optional<std::string> copy_to_temp(int source, int own, const std::string& name, const std::string& temp,
                                        bool& skipped) {
  UniqueFd in(::openat(source, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in && errno == ELOOP) {
    skipped = true;
    return std::nullopt;
  }
  if (!in || ::fstat(in.fd, &st) != 0) return io_error_text(errno);
  if (!S_ISREG(st.st_mode)) {
    skipped = true;
    return std::nullopt;
  }
  int err = 0;
  UniqueFd out = create_in_folder(own, temp, err, 0600);
  if (!out) return io_error_text(err);
  if (::fchmod(out.fd, st.st_mode & 0777) != 0) return io_error_text(errno);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (copy_range(in.fd, 0, out.fd, size, err) != size) return io_error_text(err ? err : EIO);
  if (::fsync(out.fd) != 0 || ::close(out.release()) != 0) return io_error_text(errno);
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> pick_ai_folder(App& app) {
  auto chosen = app.platform->folder_dialog(import_dialog_title(app));
  if (!chosen || chosen->empty()) return std::nullopt;
  return chosen;
}

std::optional<std::string> import_ai_folder(App& app, const fs::path& chosen, const fs::path& own) {
  // The pack itself, or the folder above it.
  fs::path source = is_file(chosen / k_model_file) ? chosen : chosen / k_ai_dir;
  if (!is_ai_folder(source)) return "not the ai folder";

  // One import at a time: each clears what an earlier one left and renames its files into place,
  // which must never meet another import's files. A second one waits for the first.
  static std::mutex one_at_a_time;
  std::lock_guard importing(one_at_a_time);
  stop_engine(app);
  std::error_code ec;
  fs::create_directories(own, ec);
  if (ec) return io_error_text(ec);
  UniqueFd own_dir(::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own_dir) return io_error_text(errno);
  UniqueFd source_dir(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!source_dir) return io_error_text(errno);

  // The plain files at the top of the source; its folders, links, pipes and devices stay behind.
  std::vector<std::string> names;
  fs::directory_iterator it(source, ec);
  if (ec) return io_error_text(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_error_text(ec);
    std::error_code kind_ec;
    if (!fs::is_regular_file(it->symlink_status(kind_ec)) || kind_ec) continue;
    if (it->path().filename().string().ends_with(k_import_suffix)) continue;
    fs::path target = own / it->path().filename();
    // Picking the own folder (or a link to it) leaves its files as they are.
    if (std::error_code same_ec; fs::equivalent(it->path(), target, same_ec)) continue;
    // A folder in the way would fail the move after the copies; it fails the import before them.
    if (fs::is_directory(fs::symlink_status(target, kind_ec))) return io_error_text(EISDIR);
    names.push_back(it->path().filename().string());
  }

  // What an import cut off by the end of the program left behind.
  for (fs::directory_iterator old(own, ec); !ec && old != fs::directory_iterator(); old.increment(ec)) {
    std::error_code kind_ec;
    if (old->path().filename().string().ends_with(k_import_suffix) && old->is_regular_file(kind_ec))
      ::unlinkat(own_dir.fd, old->path().filename().c_str(), 0);
  }

  // All or nothing: every file is copied under a temporary name first, and only when all of them
  // are complete do they take the place of the old ones. A failure leaves the old pack as it was.
  std::vector<std::pair<std::string, std::string>> copied;  // name, temporary name
  auto drop_temps = [&] {
    for (const auto& [name, temp] : copied) ::unlinkat(own_dir.fd, temp.c_str(), 0);
  };
  for (const std::string& name : names) {
    std::string temp = name + std::string(k_import_suffix);
    bool skipped = false;
    auto err = copy_to_temp(source_dir.fd, own_dir.fd, name, temp, skipped);
    if (err || !skipped) copied.emplace_back(name, temp);
    if (err) {
      drop_temps();
      return err;
    }
  }
  // A chat during the copy may have started a server from the old files. The renames happen with
  // the slot held, so no server starts meanwhile, and whatever server ran before them is stopped:
  // the next chat starts one from the new files.
  std::optional<std::string> failed;
  stop_engine(app, [&] {
    for (std::size_t i = 0; i < copied.size(); ++i) {
      const auto& [name, temp] = copied[i];
      if (::renameat(own_dir.fd, temp.c_str(), own_dir.fd, name.c_str()) != 0) {
        failed = io_error_text(errno);
        copied.erase(copied.begin(), copied.begin() + static_cast<std::ptrdiff_t>(i));
        drop_temps();
        return;
      }
    }
  });
  if (failed) return failed;
  if (::fsync(own_dir.fd) != 0) return io_error_text(errno);
  return std::nullopt;
}

namespace {

void answer_readiness(Request& req) {
  Answer a;
  a.kind = Answer::Kind::json;
  a.text = readiness_json(ai_readiness(*req.app));
  send_answer(req.reply, std::move(a));
}

}  // namespace

void quarn_ai_add(Request&& req) {
  auto own = own_ai_folder(*req.app);
  if (!own) return answer_error(req, "no folder");
  auto shared = std::make_shared<Request>(std::move(req));
  App& app = *shared->app;
  // Only the picker takes the dialogs' turn; the copy after it, however long, does not keep other
  // commands from their dialogs.
  const bool asked = blocking_then<std::optional<fs::path>>(
      *app.runtime, *app.dialogs, [&app] { return pick_ai_folder(app); },
      [&app, shared, own = *own](std::optional<fs::path> chosen) {
        if (!chosen) return answer_readiness(*shared);
        blocking_then<std::optional<std::string>>(
            *app.runtime, [&app, chosen = std::move(*chosen), own] { return import_ai_folder(app, chosen, own); },
            [shared](std::optional<std::string> error) {
              if (error) return answer_error(*shared, *error);
              answer_readiness(*shared);
            });
      });
  // Another dialog is open: this ask ends as a cancelled one, changing nothing.
  if (!asked) answer_readiness(*shared);
}

}  // namespace quarn
