#include "commands/invocation.hpp"

namespace commands::history {

void bind(Binder&) {}

}  // namespace commands::history
