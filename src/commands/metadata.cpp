#include "commands/invocation.hpp"

namespace commands::metadata {

void bind(Binder&) {}

}  // namespace commands::metadata
