// Start-up. The desktop window and its event loop come with the GTK backend; until then the program
// assembles its context and exits.
#include <cstdio>

#include "config/context.hpp"

int main() {
  quarn::Context ctx = quarn::build_context();
  std::printf("%s %s\n", ctx.config.product_name.value_or("Quarn").c_str(), quarn::to_string(ctx.config.version).c_str());
  return 0;
}
