// Interim body until the split command is built.
#include "ifcsplit/command.hpp"

namespace quarn {

void quarn_ifc_split(Request&& req, std::string) { answer_error(req, "quarn_ifc_split is not built yet"); }

}  // namespace quarn
