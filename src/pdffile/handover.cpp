/*
 * Feeds the command lines of later starts into the running program. Confirmed starts stay in the
 * service until release_hand_overs opens the gate; then they pass one by one through
 * on_second_instance, which updates the lists, raises the window and tells the page.
 */
#include "pdffile/handover.hpp"

#include <cstdint>
#include <filesystem>

#include "pdffile/lists.hpp"
#include "pdffile/opened.hpp"
#include "pdffile/opened_args.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

namespace quarn {

// For 3 and 4 the call ends in ([3,4]); and the && makes it do nothing on a page that has not
// defined the function.
std::string pdf_more_script(const std::vector<std::uint64_t>& numbers) {
  std::string list;
  for (const std::uint64_t n : numbers) {
    if (!list.empty()) list += ',';
    list += std::to_string(n);
  }
  return "window.__quarnPdfMore && window.__quarnPdfMore([" + list + "]);";
}

void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd,
                        const std::string& activation_token) {
  std::vector<std::filesystem::path> pdfs = pdf_paths_from_args(args, cwd);
  // Rewritten even when no PDF came.
  add_recent(app, pdfs);
  // Noted now, because the move below gives the paths away.
  const bool any = !pdfs.empty();
  const std::vector<std::uint64_t> numbers = add_opened(state<Opened>(app.records), std::move(pdfs));
  const std::optional<WindowHandle> window = main_window(app);
  // The PDFs are already listed by now, so they are kept even without a window.
  if (!window) return;
  if (window->unminimize) window->unminimize();
  if (window->show) window->show();
  if (!activation_token.empty() && window->focus_with_token) window->focus_with_token(activation_token);
  else if (window->focus) window->focus();
  if (any && window->eval_script) window->eval_script(pdf_more_script(numbers));
}

void hand_over_confirmed(App& app, const HandOverGate& gate, const TakeHandOvers& take) {
  if (!gate.set_up) return;
  for (const HandOver& h : take()) on_second_instance(app, h.args, h.cwd, h.activation_token);
}

void release_hand_overs(App& app, HandOverGate& gate, const TakeHandOvers& take) {
  // Must come first, or the call below would return without taking anything.
  gate.set_up = true;
  hand_over_confirmed(app, gate, take);
}

}  // namespace quarn
