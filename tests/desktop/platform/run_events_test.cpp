// Run events that come from the desktop on the GTK backend: a window gaining and losing
// focus, and SIGTERM, which asks the application to exit like a quit does.
#include <gtk/gtk.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <mutex>
#include <variant>

#include "gtk_harness.hpp"

namespace brisel::test {
namespace {

// Turns focus changes and exit requests into short text lines and checks them against what each
// test causes: moving focus between two windows, or sending SIGTERM. The run event handler writes
// the lines through `add`, while the test body polls `has` or reads a copy from `all`. The mutex
// covers each access, as events can arrive while another thread is polling. Event kinds other than
// these two leave no line, so an exit with code 0 is stored as "exit 0" and a resume is not
// stored.
struct Seen {
  std::mutex mutex;
  std::vector<std::string> events;

  void add(const platform::RunEvent& event) {
    std::string line;
    if (const auto* focus = std::get_if<platform::FocusChanged>(&event))
      line = "focus " + focus->label + (focus->focused ? " gained" : " lost");
    else if (const auto* exit = std::get_if<platform::ExitRequested>(&event))
      line = "exit " + std::to_string(exit->code);
    else
      return;
    std::lock_guard lock(mutex);
    events.push_back(line);
  }
  [[nodiscard]] bool has(const std::string& line) {
    std::lock_guard lock(mutex);
    return std::find(events.begin(), events.end(), line) != events.end();
  }
  [[nodiscard]] std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return events;
  }
};

platform::AppBuilder two_windows(const std::shared_ptr<Recorder>& recorder, const std::string& name) {
  auto builder = recording_builder(recorder, name);
  builder.setup([](const platform::AppHandle& app) -> std::expected<void, std::string> {
    for (const char* label : {"main", "incoming-call"}) {
      platform::WindowSpec spec;
      spec.label = label;
      spec.title = label;
      spec.html = "<p></p>";
      // Neither window asks for focus when it is built, so the focus test moves it with its own
      // `set_focus` calls.
      spec.focus = false;
      if (!app.build_window(spec)) return std::unexpected(std::string("no window"));
    }
    return {};
  });
  return builder;
}

TEST(RunEvents, FocusMovingBetweenWindowsReachesTheHandler) {
  BRISEL_REQUIRE_TEST_SESSION();
  auto recorder = std::make_shared<Recorder>();
  auto seen = std::make_shared<Seen>();
  run_gtk_app(
      two_windows(recorder, "focus"), recording_options(recorder, "focus"),
      [&](const platform::AppHandle& app) {
        app.window("main")->set_focus();
        // "main" must hold the focus before it moves on; otherwise there would be no loss to
        // record for it.
        ASSERT_TRUE(wait_for([&] { return seen->has("focus main gained"); })) << testing::PrintToString(seen->all());
        app.window("incoming-call")->set_focus();
        ASSERT_TRUE(wait_for([&] { return seen->has("focus incoming-call gained"); }))
            << testing::PrintToString(seen->all());
        // Checked without waiting: the loss has to be recorded by the time the other window's gain
        // is seen.
        EXPECT_TRUE(seen->has("focus main lost")) << testing::PrintToString(seen->all());
      },
      [seen](const platform::AppHandle&, const platform::RunEvent& event, platform::RunEventControl&) {
        seen->add(event);
      });
}

TEST(RunEvents, SigtermAsksTheApplicationToExit) {
  BRISEL_REQUIRE_TEST_SESSION();
  auto recorder = std::make_shared<Recorder>();
  auto seen = std::make_shared<Seen>();
  auto options = recording_options(recorder, "sigterm");
  options.handle_signals = true;
  auto builder = two_windows(recorder, "sigterm");
  auto built = builder.build(platform::gtk::make_backend(std::move(options)));
  ASSERT_TRUE(built.has_value());
  // `run` blocks this thread until the application exits, so the signal has to come from another
  // one.
  std::thread driver([app = built->handle()] {
    std::atomic<bool> up{false};
    // Posted work runs once the main loop does. A SIGTERM sent before the backend handles it would
    // end the whole test program.
    app.post_main([&] { up = true; });
    if (wait_for([&] { return up.load(); }, 20s)) ::kill(::getpid(), SIGTERM);
  });
  const int status = built->run([seen](const platform::AppHandle&, const platform::RunEvent& event,
                                       platform::RunEventControl&) { seen->add(event); },
                                {"brisel-test"});
  driver.join();
  EXPECT_EQ(status, 0);
  const auto all = seen->all();
  // Exactly one request is expected, so a signal reported twice fails here even though its code is
  // right.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& e) { return e.starts_with("exit"); }), 1);
  EXPECT_TRUE(seen->has("exit 0"));
}

}  // namespace
}  // namespace brisel::test
