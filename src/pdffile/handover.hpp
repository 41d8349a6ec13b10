// A second start of the program hands its command line over to the running one.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace quarn {

struct App;

// On the main thread: the PDFs among `args` (relative ones taken in `cwd`, the second start's
// folder) join the recent list and the opened list, the window "main" comes forward, and the page
// learns the PDFs' numbers through `window.__quarnPdfMore`.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

// The page call for the given numbers.
std::string pdf_more_script(const std::vector<std::uint64_t>& numbers);

}  // namespace quarn
