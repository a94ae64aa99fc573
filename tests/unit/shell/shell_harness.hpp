// The shell's application (make_app_builder) on the headless backend, with a diagnostics
// log and a sign-in completion that records the callbacks it receives.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/diagnostics.hpp"
#include "support/polling.hpp"
#include "platform/headless/headless_backend.hpp"
#include "shell/app_builder.hpp"
#include "shell/deep_links.hpp"
#include "shell/run_events.hpp"

namespace brisel::test {

// Starts the real builder with one extra plugin that adds the log and, if wanted, the recording
// completion. Tests then drive the backend and read back callbacks, window operations and log
// lines.
struct ShellHarness {
  // Filled on the main thread and read by the test thread, so both lists are used under the mutex.
  // They grow together: entry i of the second holds the main window's operations as they were when
  // callback i arrived.
  struct Completed {
    std::mutex mutex;
    std::vector<deep_link::AuthCallback> callbacks;
    std::vector<std::vector<std::string>> main_ops_at_completion;
  };

  std::shared_ptr<DesktopDiagnostics> log = std::make_shared<DesktopDiagnostics>(std::nullopt);
  std::shared_ptr<Completed> completed = std::make_shared<Completed>();
  // Declared last and so destroyed first, before the log and the record that its plugin refers to.
  std::unique_ptr<platform::headless::HeadlessRunner> runner;

  // The arguments go to the runner like a command line, program name first. With with_completion
  // false no SignInCompletion is managed by this plugin.
  explicit ShellHarness(std::vector<std::string> args = {"brisel-work-desktop"}, bool with_completion = true) {
    auto builder = make_app_builder();
    builder.data_dir(std::filesystem::temp_directory_path() / "brisel-shell-test")
        .state_dir(std::filesystem::temp_directory_path() / "brisel-shell-test" / "state");
    std::weak_ptr<platform::headless::HeadlessBackend> backend_ref;
    builder.plugin({"test-services", {}, [this, with_completion](const platform::AppHandle& app)
                                             -> std::expected<void, std::string> {
                      app.manage(log);
                      if (with_completion) {
                        // The handlers keep their own reference to the record, so they don't
                        // depend on the harness pointer when they run.
                        auto sink = completed;
                        app.manage(std::make_shared<SignInCompletion>(SignInCompletion{
                            [sink](const platform::AppHandle& handle, deep_link::AuthCallback cb) {
                              // Posted behind whatever the main thread was asked to do before.
                              // The links of the first launch arrive before `runner` is
                              // assigned: reach the window through the handle.
                              handle.post_main([sink, handle, cb] {
                                std::lock_guard lock(sink->mutex);
                                sink->callbacks.push_back(cb);
                                auto main = std::dynamic_pointer_cast<platform::headless::HeadlessWindow>(
                                    handle.window("main"));
                                // Without a main window an empty list is stored, which keeps the
                                // two lists the same length.
                                sink->main_ops_at_completion.push_back(main ? main->operations()
                                                                            : std::vector<std::string>{});
                              });
                            }}));
                      }
                      return {};
                    }});
    runner = std::make_unique<platform::headless::HeadlessRunner>(std::move(builder), shell::handle_run_event, std::move(args));
  }

  platform::AppHandle app() const { return runner->app(); }
  platform::headless::HeadlessBackend& backend() const { return runner->backend(); }

  // Waits up to two seconds for the wanted number and then returns a copy of what has arrived,
  // which may be fewer, so callers still have to check the size. With the default of 0 it returns
  // after one sync.
  std::vector<deep_link::AuthCallback> callbacks(std::size_t expect_at_least = 0) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      // Done before the mutex is taken: the posted completion needs the same mutex on the main
      // thread and could not finish while this thread held it.
      backend().sync();
      {
        std::lock_guard lock(completed->mutex);
        if (completed->callbacks.size() >= expect_at_least || std::chrono::steady_clock::now() > deadline)
          return completed->callbacks;
      }
      // The lock is released by now, so a completion can add its entry during the pause.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // A missing window and a window without operations both give an empty list.
  std::vector<std::string> main_ops() const {
    backend().sync();
    auto w = backend().window("main");
    return w ? w->operations() : std::vector<std::string>{};
  }

  // Events with their fields as "event key=value ...".
  std::vector<std::string> events() const { return event_lines(*log); }
};

}  // namespace brisel::test
