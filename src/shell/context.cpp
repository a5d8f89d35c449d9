#include "shell/context.hpp"

namespace shell {

Context build_generated_context() {
  Context c;
  c.windows.push_back(WindowConfig{});
  return c;
}

}  // namespace shell
