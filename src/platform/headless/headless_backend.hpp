// A complete backend without a display, for tests. The main thread is the thread that
// calls run(); tests drive it from their own thread: they inject navigations, new-window
// requests, page loads, page commands, run events, second launches and links, and read
// back every window operation, evaluated script and spawned "open".
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app.hpp"
#include "platform/backend.hpp"

namespace brisel::platform::headless {

class HeadlessBackend;

class HeadlessWindow final : public Window, public std::enable_shared_from_this<HeadlessWindow> {
 public:
  HeadlessWindow(HeadlessBackend& backend, WindowSpec spec);

  [[nodiscard]] const std::string& label() const noexcept override { return label_; }
  void show() override;
  void hide() override;
  void unminimize() override;
  void set_focus() override;
  void withhold_keyboard() override;
  void center() override;
  void close() override;
  bool set_urgent(bool urgent) override;
  [[nodiscard]] bool set_badge_count(std::optional<std::int64_t> count) override;
  void evaluate_script(std::string script) override;
  void clear_browsing_data(std::function<void(bool)> cleared) override;
  void load_html(std::string html) override;
  void load_url(std::string url) override;
  // Recorded as the operation "notice <text>".
  void show_notice(std::string text) override;
  [[nodiscard]] std::string url() const override;
  [[nodiscard]] bool is_visible() const override;

  // What the tests read back. Operations are names such as "show", "set_focus", "eval",
  // "clear_browsing_data", in the order they were carried out on the main thread.
  [[nodiscard]] std::vector<std::string> operations() const;
  [[nodiscard]] std::vector<std::string> scripts() const;
  [[nodiscard]] bool minimized() const;
  [[nodiscard]] bool focused() const;
  [[nodiscard]] bool urgent() const;
  [[nodiscard]] bool closed() const;
  [[nodiscard]] std::optional<std::string> html() const;
  // Every address load_url was given, in order (the page's own navigations are not here).
  [[nodiscard]] std::vector<std::string> loaded_urls() const;
  [[nodiscard]] const WindowSpec& spec() const noexcept { return spec_; }

  // Test controls, main thread only (the backend's inject functions call them).
  void minimize_now();
  void set_url_now(std::string url);
  [[nodiscard]] bool written_by_app_now() const;

 private:
  void record(std::string op, std::function<void()> change = {});

  HeadlessBackend& backend_;
  const std::string label_;
  const WindowSpec spec_;
  mutable std::mutex mutex_;
  std::vector<std::string> operations_;
  std::vector<std::string> scripts_;
  std::string url_;
  std::optional<std::string> html_;
  std::vector<std::string> loaded_urls_;
  bool written_by_app_ = false;
  bool visible_ = false;
  bool minimized_ = false;
  bool focused_ = false;
  bool urgent_ = false;
  bool closed_ = false;
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend() = default;

  // --- Backend ---
  [[nodiscard]] int run(const BackendOptions& options, BackendEvents& events, std::vector<std::string> args) override;
  void quit(int code) override;
  void post_main(std::function<void()> fn) override;
  [[nodiscard]] bool on_main_thread() const override;
  [[nodiscard]] std::expected<std::shared_ptr<Window>, PlatformError> create_window(WindowSpec spec) override;
  [[nodiscard]] std::expected<void, PlatformError> open_external(std::string_view target,
                                                                 OpenFinished finished) override;

  // --- Test controls, from any thread but the main one; each waits until the main thread
  // has carried the injection out (bounded by a few seconds). ---
  [[nodiscard]] bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Runs everything posted to the main thread so far.
  void sync();
  // The top-level navigation hook's answer; an allowed navigation becomes the window's URL.
  // None when the window is missing or the URL is not absolute.
  [[nodiscard]] std::optional<bool> navigate(std::string_view label, std::string_view url);
  // A frame inside the window's page navigates: that is the page's own business, so the
  // hook is not asked and the window keeps its URL. False when the window is missing.
  [[nodiscard]] bool navigate_frame(std::string_view label, std::string_view url);
  void request_new_window(std::string_view label, std::string_view url);
  // Failed carries why; a Started load becomes the window's URL.
  void page_load(std::string_view label, PageLoadPhase phase, std::string_view url,
                 LoadFailure failure = LoadFailure::None);
  // Sends a page command as the window's top frame would; none when no answer came.
  [[nodiscard]] std::optional<CommandAnswer> invoke(std::string_view label, std::string_view command,
                                                    support::json::Json args = support::json::Json::object());
  // The raw page message, for malformed messages.
  [[nodiscard]] std::optional<CommandAnswer> send_message(std::string_view label, std::string_view message);
  // Delivers a run event; true when the handler prevented it. A close that is not
  // prevented closes the window.
  bool run_event(RunEvent event);
  void second_launch(std::vector<std::string> args, std::string cwd);
  void minimize(std::string_view label);

  // Read-back.
  [[nodiscard]] std::shared_ptr<HeadlessWindow> window(std::string_view label) const;
  [[nodiscard]] std::vector<std::string> opened() const;
  [[nodiscard]] std::vector<std::string> init_scripts() const;
  [[nodiscard]] std::optional<std::string> setup_error() const;
  [[nodiscard]] std::optional<int> exit_code() const;
  // Makes the next "open" calls fail to start.
  void fail_open(bool fail);
  // The exit status the next openers end with (0 unless set), told on the main thread.
  void open_exit_status(int status);
  // While held, openers that start do not end (as one waiting on a file manager that hangs)
  // until release_openers(), which ends every one held with its status.
  void hold_openers(bool hold);
  void release_openers();
  // Every launcher badge asked for, in order (none: removed), and the one shown now.
  [[nodiscard]] std::vector<std::optional<std::int64_t>> badge_requests() const;
  [[nodiscard]] std::optional<std::int64_t> badge() const;
  // Makes the next badge requests fail, as a desktop without a session bus would.
  void fail_badge(bool fail);

  // For HeadlessWindow.
  void window_closed(const std::string& label);
  [[nodiscard]] bool badge_requested(std::optional<std::int64_t> count);

 private:
  // Runs fn on the main thread and waits for it.
  bool on_main_wait(std::function<void()> fn);

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread::id main_thread_;
  bool ready_ = false;
  bool quit_ = false;
  std::optional<int> exit_code_;
  std::optional<std::string> setup_error_;
  BackendEvents* events_ = nullptr;
  std::vector<std::string> init_scripts_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows_;
  std::vector<std::string> opened_;
  bool fail_open_ = false;
  int open_exit_status_ = 0;
  bool hold_openers_ = false;
  std::vector<std::pair<OpenFinished, int>> held_openers_;
  std::vector<std::optional<std::int64_t>> badges_;
  std::optional<std::int64_t> badge_;
  bool fail_badge_ = false;
};

// Runs an application on the headless backend on a thread of its own for the length of
// a test; the destructor asks it to exit and joins.
class HeadlessRunner {
 public:
  explicit HeadlessRunner(AppBuilder builder, RunEventHandler on_event = {},
                          std::vector<std::string> args = {"brisel-work-desktop"});
  HeadlessRunner(const HeadlessRunner&) = delete;
  HeadlessRunner& operator=(const HeadlessRunner&) = delete;
  ~HeadlessRunner();

  [[nodiscard]] AppHandle app() const { return app_; }
  [[nodiscard]] HeadlessBackend& backend() const { return *backend_; }
  [[nodiscard]] bool started() const { return started_; }
  // Waits for the loop to end and gives its exit status.
  int join();
  // After join(): whether the application asked to be started again.
  [[nodiscard]] bool restart_requested() const { return built_ && built_->restart_requested(); }

 private:
  std::shared_ptr<HeadlessBackend> backend_;
  std::optional<App> built_;
  AppHandle app_;
  std::thread thread_;
  int status_ = -1;
  bool started_ = false;
};

}  // namespace brisel::platform::headless
