// What the backend's own tests read back from it; the program does not use these.
#pragma once
#include <string>
#include <vector>

#include "shell/platform.hpp"

namespace quarn::gtk {

// The platform's save dialog as it is set up, read back from the chooser before it is shown:
// whether it asks before replacing a file, and which of `names` its selected filter shows. Needs
// init() and the main thread.
struct SaveChooserSetup {
  bool asks_before_replacing = false;
  std::vector<std::string> shown;
};
SaveChooserSetup read_save_chooser(const SaveDialog& dialog, const std::vector<std::string>& names);

}  // namespace quarn::gtk
