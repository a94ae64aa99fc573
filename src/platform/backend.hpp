// The port a windowing backend implements (GTK for the product, headless for tests), and
// the sink through which it reports what happened back to the framework.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/events.hpp"
#include "platform/window.hpp"

namespace brisel::platform {

struct PlatformError {
  std::string message;
};

// Implemented by the framework. Backends call it on the main thread only.
class BackendEvents {
 public:
  virtual ~BackendEvents() = default;

  // The loop is running and this is the first (primary) copy: run the setup. An error
  // ends the loop with a failure status.
  [[nodiscard]] virtual std::expected<void, std::string> on_ready(std::vector<std::string> args) = 0;
  // A second launch handed its arguments (program path first) and working directory over.
  virtual void on_second_launch(std::vector<std::string> args, std::string cwd) = 0;
  virtual void on_run_event(const RunEvent& event, RunEventControl& control) = 0;
  virtual void on_page_load(const PageLoad& load) = 0;
  // A message from the top frame of a window's page. written_by_app: the page is a
  // document the application wrote in place and has not navigated away from.
  virtual void on_page_message(std::string_view window_label, std::string_view page_url, bool written_by_app,
                               std::string_view message, Reply reply) = 0;
  // The window is gone; drop it from the registry.
  virtual void on_window_destroyed(std::string_view label) = 0;
};

// Settings a backend needs to build and run.
struct BackendOptions {
  std::string application_id;            // also the single-instance name
  std::vector<std::string> init_scripts;  // top frame only, before the page's own scripts
  // Where a backend whose single instance needs the session bus keeps its lock when there
  // is no bus (InstanceClaim); none: a launch without a bus runs on its own.
  std::optional<std::filesystem::path> instance_dir;
};

using OpenFinished = std::function<void(std::expected<void, PlatformError>)>;

class Backend {
 public:
  virtual ~Backend() = default;

  // Runs the main loop on the calling thread until quit(); the result is the exit status.
  [[nodiscard]] virtual int run(const BackendOptions& options, BackendEvents& events, std::vector<std::string> args) = 0;
  virtual void quit(int code) = 0;

  // FIFO: functions run on the main thread in the order they were posted, from any thread.
  virtual void post_main(std::function<void()> fn) = 0;
  [[nodiscard]] virtual bool on_main_thread() const = 0;

  // Main thread only.
  [[nodiscard]] virtual std::expected<std::shared_ptr<Window>, PlatformError> create_window(WindowSpec spec) = 0;

  // From any thread: starts, ahead of need, the web process that windows of this
  // WindowSpec::web_process name run in, and keeps one running for them (started again if
  // it dies) until the loop ends. Nothing in a backend without web processes.
  virtual void prepare_web_process(std::string_view /*name*/) {}

  // The system's "open" for a URL or path: started, never awaited. An error means it could
  // not be started. `finished`, when given, is called on the main thread once the opener has
  // ended: success for exit status 0, else what it ended with (an opener that starts but
  // finds nothing to open the target with exits non-zero).
  [[nodiscard]] virtual std::expected<void, PlatformError> open_external(std::string_view target,
                                                                         OpenFinished finished) = 0;
};

}  // namespace brisel::platform
