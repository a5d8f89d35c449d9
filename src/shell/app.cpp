/*
 * Supplies the application handle's working defaults and forwards store and event requests to
 * whatever override or sink is set at that moment.
 */
#include "shell/app.hpp"

#include <chrono>

#include "platform/launcher.hpp"
#include "platform/paths.hpp"

namespace shell {

App::App()
    : tasks_(&TaskPool::shared()),
      processors_([] { return platform::logical_processor_count(); }),
      clock_([] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      }),
      launcher_(std::make_shared<platform::DesktopLauncher>()) {}

std::expected<std::filesystem::path, std::string> App::data_dir() const {
  // store() resolves its folder here on each call, so an override set later applies to the next
  // store opened.
  if (data_dir_override_) return *data_dir_override_;
  return platform::app_data_dir();
}

std::expected<std::shared_ptr<Store>, std::string> App::store(const std::string& file_name) const {
  auto dir = data_dir();
  if (!dir) return std::unexpected(dir.error());
  return open_store(*dir, file_name);
}

std::expected<void, std::string> App::emit(const std::string& event, const Json& payload) const {
  // Without a sink the event is dropped and reported as success.
  if (!events_) return {};
  return events_->emit(event, payload);
}

}  // namespace shell
