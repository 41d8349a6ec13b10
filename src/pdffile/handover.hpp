// A second start of the program hands its command line over to the running one.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "shell/single_instance.hpp"

namespace quarn {

struct App;

// On the main thread: the PDFs among `args` (relative ones taken in `cwd`, the second start's
// folder) join the recent list and the opened list, the window "main" comes forward, and the page
// learns the PDFs' numbers through `window.__quarnPdfMore`.
// `activation_token` is the second start's own (empty when the desktop gave it none); the focus is
// given with it.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd,
                        const std::string& activation_token = {});

// Second starts that arrive before the set-up step has run (the service serves from before the
// window exists) are held, then handed over after it in the order they came, so that they find the
// window and the lists as set-up leaves them. Used on the main thread only.
struct HeldHandOvers {
  bool set_up = false;
  std::vector<HandOver> held;
};
// Hands the start over now, or holds it while set-up has not run.
void hand_over_or_hold(App& app, HeldHandOvers& gate, HandOver start);
// Called once set-up has run: every held start in order; later ones go straight through.
void release_hand_overs(App& app, HeldHandOvers& gate);

// The page call for the given numbers.
std::string pdf_more_script(const std::vector<std::uint64_t>& numbers);

}  // namespace quarn
