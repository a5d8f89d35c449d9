/*
 * Gives the application handle its working defaults and resolves data folder, stores and page
 * events through whatever has been set on it. The folder is looked up on each call, so a later
 * set_data_dir affects new store calls but not stores already handed out.
 */
#include "core/app.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace core {

App::App()
    : tasks_(&TaskPool::shared()),
      processors_([] {
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        // sysconf answers -1 when it cannot tell, which becomes one processor.
        return n > 0 ? static_cast<unsigned>(n) : 1u;
      }),
      clock_([] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      }),
      sleeper_([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

std::expected<std::filesystem::path, std::string> App::data_dir() const {
  if (data_dir_override_) return *data_dir_override_;
  if (data_dir_source_) return data_dir_source_();
  return std::unexpected(std::string("no application data folder is configured"));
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

}  // namespace core
