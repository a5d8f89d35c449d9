/*
 * Carries the process from an unconfigured App to a running window host, or to an exit status with
 * a reason on standard error. run_application configures the App, builds the context on a separate
 * thread, adds the checked deployment and hands all of it to the host. run_check goes through the
 * same context and deployment steps without an App or a window, and returns its status instead of
 * exiting.
 */
#include "shell/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "core/log.hpp"
#include "platform/launcher.hpp"
#include "platform/paths.hpp"
#include "services/backend/deployment.hpp"
#include "shell/deployment_check.hpp"

namespace shell {

const std::vector<std::string>& facility_names() {
  static const std::vector<std::string> names = {"log", "store", "upload", "opener", "http", "fs", "dialog"};
  return names;
}

void configure(core::App& app) {
  app.set_data_dir_source(platform::app_data_dir);
  app.set_launcher(std::make_shared<platform::DesktopLauncher>());
  for (const auto& name : facility_names()) {
    if (name == "log") {
      // Only the log facility has work to do here. Without a log folder the file is not opened and
      // start-up carries on.
      if (auto dir = platform::app_log_dir()) core::log::open_file(*dir, platform::kProductName);
    }
  }
  app.states().manage_defaults();
}

namespace {

// Result slot shared with the builder thread. It needs no lock because the starting thread reads
// it only after the join; `error` has a meaning only while `context` is empty.
struct ContextJob {
  std::optional<Context> context;
  std::string error;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception leaving a thread's start function would terminate the process, so a failure is
  // carried back as text.
  try {
    job->context = build_generated_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

}  // namespace

Context build_context_on_big_stack() {
  constexpr std::size_t kStack = 8 * 1024 * 1024;
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStack);
  pthread_t thread;
  // `job` lives on this stack frame, which is sound because the function joins the thread before
  // reading it or returning. pthread_create returns its error number and does not set errno, hence
  // strerror(rc) below.
  int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(1);
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n", job.error.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

std::expected<Json, std::string> load_page_deployment(const Context& context) {
  auto deployment = services::backend::load_deployment();
  if (!deployment) return std::unexpected(deployment.error());
  return page_deployment(*deployment, context.csp);
}

void run_application(std::unique_ptr<WindowHost> host) {
  static core::App app;  // lives for the whole process, with everything commands hold of it
  try {
    configure(app);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::exit(1);
  }
  // Constructed after `app`, so at exit it is destroyed first, while the App it refers to still
  // exists.
  static commands::Dispatcher dispatcher(app);
  Context context = build_context_on_big_stack();
  auto deployment = load_page_deployment(context);
  if (!deployment) {
    std::fprintf(stderr, "corvane: %s\n", deployment.error().c_str());
    std::exit(1);
  }
  // Must be set before run, which receives the context as const.
  context.page_deployment = std::move(*deployment);
  // std::exit does not unwind this frame, so `context` and `host` are not destroyed on the way
  // out. A return from run gives status 1 whatever the result.
  auto result = host->run(app, dispatcher, context);
  std::fprintf(stderr, "error while running the shell application: %s\n",
               result ? "the event loop ended" : result.error().c_str());
  std::exit(1);
}

int run_check() {
  Context context = build_context_on_big_stack();
  // Loaded here and not through load_page_deployment because the success message needs the file's
  // name. A usable `deployment` implies that `file` holds a value, so reading it below is valid.
  auto file = services::backend::load_deployment();
  auto deployment = file ? page_deployment(*file, context.csp) : std::unexpected(file.error());
  if (!deployment) {
    std::fprintf(stderr, "corvane: %s\n", deployment.error().c_str());
    return 1;
  }
  std::printf("%s %s: the page and the deployment settings of %s are usable\n", context.product_name.c_str(),
              context.version.c_str(), file->file.c_str());
  return 0;
}

}  // namespace shell
