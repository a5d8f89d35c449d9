/*
 * Turns the dispatcher's callback answers into blocking calls: exchange() passes a callback that
 * fulfils a promise and waits on its future, and send(), call_text() and call() are layers over
 * it.
 */
#include "command_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "core/shared_state.hpp"
#include "core/task_pool.hpp"

namespace testing_support {

CommandHarness::CommandHarness(const std::string& data_subdir)
    : data_dir_(data_subdir.empty() ? home_.path() : home_.path() / data_subdir) {
  app_.set_data_dir(data_dir_);
  app_.states().manage_defaults();
}

CommandHarness::~CommandHarness() { app_.tasks().wait_idle(std::chrono::seconds(30)); }

CommandHarness::Exchange CommandHarness::exchange(const std::string& name, Payload payload) {
  // The callback holds a share of the promise, so it stays valid however long the callback is
  // kept.
  auto promise = std::make_shared<std::promise<commands::Answer>>();
  auto future = promise->get_future();
  commands::Call c{name, std::move(payload),
                   [promise](commands::Answer a) { promise->set_value(std::move(a)); }};
  Exchange out;
  out.known = dispatcher_.invoke_handler(c);
  // An unknown name is never answered, so get() would block forever.
  if (!out.known) return out;
  // A zero wait only polls. It must come before get(), which blocks and leaves the future invalid.
  out.answered_in_call = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  out.answer = future.get();
  return out;
}

std::optional<commands::Answer> CommandHarness::send(const std::string& name, Payload payload) {
  auto e = exchange(name, std::move(payload));
  if (!e.known) return std::nullopt;
  return std::move(e.answer);
}

commands::Answer CommandHarness::call_text(const std::string& name, const std::string& args) {
  auto answer = send(name, args);
  EXPECT_TRUE(answer.has_value()) << name << " is not a command";
  // EXPECT_TRUE does not stop the function, so the empty optional must not be dereferenced.
  if (!answer) return std::unexpected(name + " is not a command");
  return std::move(*answer);
}

commands::Answer CommandHarness::call(const std::string& name, const Json& args) {
  return call_text(name, args.dump());
}

}  // namespace testing_support
