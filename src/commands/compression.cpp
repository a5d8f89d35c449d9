#include "commands/invocation.hpp"

namespace commands::compression {

void bind(Binder&) {}

}  // namespace commands::compression
