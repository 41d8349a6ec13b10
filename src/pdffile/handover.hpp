// A second start of the program hands its command line over to the running one.
#pragma once
#include <cstdint>
#include <functional>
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

// The single-instance service serves from before the window exists, but the starts it confirms
// are taken only once set-up has run: until then they wait in the service, in the order they came,
// so that they find the window and the lists as set-up leaves them. Used on the main thread only.
struct HandOverGate {
  bool set_up = false;
};
using TakeHandOvers = std::function<std::vector<HandOver>()>;
// Hands over every start the service has confirmed, once set-up has run; before, it takes none.
void hand_over_confirmed(App& app, const HandOverGate& gate, const TakeHandOvers& take = take_hand_overs);
// Called once set-up has run: every start that waited, in order; later ones go straight through.
void release_hand_overs(App& app, HandOverGate& gate, const TakeHandOvers& take = take_hand_overs);

// The page call for the given numbers.
std::string pdf_more_script(const std::vector<std::uint64_t>& numbers);

}  // namespace quarn
