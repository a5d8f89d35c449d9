#pragma once
// Keeps at most one object per state type, looked up by the type's full name.
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

namespace shell {

class StateRegistry {
 public:
  // Throws when the type is already managed: "state for type '{}' is already being managed".
  template <class T>
  void manage(std::shared_ptr<T> object) {
    auto [it, fresh] = objects_.try_emplace(T::kTypeName, std::shared_ptr<void>(object));
    if (!fresh)
      throw std::logic_error(
          fmt::format("state for type '{}' is already being managed", T::kTypeName));
  }

  // The managed object of type T; throws when none was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = objects_.find(T::kTypeName);
    if (it == objects_.end())
      throw std::logic_error(fmt::format("state not managed for field on command: {}", T::kTypeName));
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  std::map<std::string, std::shared_ptr<void>> objects_;
};

// Registers the seven state objects in their start-up order.
void register_default_state(StateRegistry& registry);

}  // namespace shell
