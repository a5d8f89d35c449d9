#pragma once
// The seven shared state objects of the process, one typed slot each. Each is managed once
// (at start-up, in the specified order) and then handed to the commands that need it.
#include <memory>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

#include "core/state.hpp"

namespace core {

class SharedState {
 public:
  // Throws when the type is already managed: "state for type '{}' is already being managed".
  template <class T>
  void manage(std::shared_ptr<T> object) {
    auto& slot = std::get<std::shared_ptr<T>>(slots_);
    if (slot)
      throw std::logic_error(fmt::format("state for type '{}' is already being managed", T::kTypeName));
    slot = std::move(object);
  }

  // The managed object of type T; throws when none was managed yet.
  template <class T>
  std::shared_ptr<T> get() const {
    const auto& slot = std::get<std::shared_ptr<T>>(slots_);
    if (!slot)
      throw std::logic_error(fmt::format("state not managed for field on command: {}", T::kTypeName));
    return slot;
  }

  // Manages the seven objects in their start-up order.
  void manage_defaults() {
    manage(std::make_shared<state::DownloadProgress>());
    manage(std::make_shared<state::DownloadState>());
    manage(std::make_shared<commands::upload::CancelFlag>());
    manage(std::make_shared<state::DownloadCancelFlag>());
    manage(std::make_shared<state::CompressionCancelFlag>());
    manage(std::make_shared<state::LargeUploadCancelFlag>());
    manage(std::make_shared<state::LargeUploadPauseFlag>());
  }

 private:
  std::tuple<std::shared_ptr<state::DownloadProgress>, std::shared_ptr<state::DownloadState>,
             std::shared_ptr<commands::upload::CancelFlag>, std::shared_ptr<state::DownloadCancelFlag>,
             std::shared_ptr<state::CompressionCancelFlag>, std::shared_ptr<state::LargeUploadCancelFlag>,
             std::shared_ptr<state::LargeUploadPauseFlag>>
      slots_;
};

}  // namespace core
