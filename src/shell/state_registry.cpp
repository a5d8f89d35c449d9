/*
 * Fills a registry with default-constructed shared objects, one for each listed type. A second
 * call on the same registry throws at the first entry, because that type name is already managed.
 */
#include "shell/state_registry.hpp"

#include "state.hpp"

namespace shell {

void register_default_state(StateRegistry& r) {
  r.manage(std::make_shared<state::DownloadProgress>());
  r.manage(std::make_shared<state::DownloadState>());
  r.manage(std::make_shared<commands::upload::CancelFlag>());
  r.manage(std::make_shared<state::DownloadCancelFlag>());
  r.manage(std::make_shared<state::CompressionCancelFlag>());
  r.manage(std::make_shared<state::LargeUploadCancelFlag>());
  r.manage(std::make_shared<state::LargeUploadPauseFlag>());
}

}  // namespace shell
