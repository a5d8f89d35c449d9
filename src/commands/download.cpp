#include "commands/invocation.hpp"

namespace commands::download {

void bind(Binder&) {}

}  // namespace commands::download
