#include "commands/invocation.hpp"

namespace commands::files {

void bind(Binder&) {}

}  // namespace commands::files
