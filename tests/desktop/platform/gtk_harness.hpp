// Runs an application on the GTK backend on the test's main thread while a driver thread
// carries out the test: it posts to the main thread, polls with short bounded waits and
// ends the application when done.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge/webview_scripts.hpp"
#include "platform/app.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "support/session.hpp"

namespace brisel::test {

using namespace std::chrono_literals;

// Every page command "report" that reached the handler, and every "open".
struct Recorder {
  struct Report {
    std::string window;
    std::string url;
    support::json::Json args;
  };
  mutable std::mutex mutex;
  std::vector<Report> reports;
  std::vector<std::string> opened;
  std::vector<std::string> top_level_asked;  // URLs the navigation hook was asked about
  std::vector<std::string> page_loads;       // "started <url>" / "finished <url>"

  [[nodiscard]] std::vector<Report> all() const {
    std::lock_guard lock(mutex);
    return reports;
  }
  // The value of the last report whose "key" is the given one.
  [[nodiscard]] std::optional<support::json::Json> value(const std::string& key) const {
    std::lock_guard lock(mutex);
    for (auto it = reports.rbegin(); it != reports.rend(); ++it)
      if (it->args.is_object() && it->args.value("key", "") == key && it->args.contains("value"))
        return it->args["value"];
    return std::nullopt;
  }
  [[nodiscard]] std::vector<std::string> opens() const {
    std::lock_guard lock(mutex);
    return opened;
  }
  [[nodiscard]] std::vector<std::string> asked() const {
    std::lock_guard lock(mutex);
    return top_level_asked;
  }
  [[nodiscard]] std::vector<std::string> loads() const {
    std::lock_guard lock(mutex);
    return page_loads;
  }
};

// The default limit is one only a failing test reaches, however busy the machine.
template <class F>
bool wait_for(F&& condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline std::string unique_app_id(const std::string& name) {
  return "com.brisellabs.work.test." + name + "p" + std::to_string(::getpid());
}

// A folder of this test process, removed with everything in it when the process exits: a
// web view's data and an installed copy of the program run to hundreds of megabytes, and a
// suite run leaves none of it behind.
inline std::filesystem::path temp_dir(const std::string& name) {
  struct Owned {
    std::mutex mutex;
    std::set<std::filesystem::path> dirs;
    pid_t owner = ::getpid();
    ~Owned() {
      // A forked child that exits normally must not take its parent's folders with it.
      if (::getpid() != owner) return;
      for (const auto& dir : dirs) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
      }
    }
  };
  static Owned owned;
  auto dir = std::filesystem::temp_directory_path() / ("brisel-gtk-" + name + "-" + std::to_string(::getpid()));
  std::lock_guard lock(owned.mutex);
  // Process ids come round again within a run of the suite: a folder an earlier process of
  // this id left (it was killed) is not this one's to start with.
  if (owned.dirs.insert(dir).second) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::filesystem::create_directories(dir);
  return dir;
}

// A command handler that records "report" calls, admitted from every page of every window
// (unlike the product's commands); it replaces the builder's own command handler.
inline platform::AppBuilder& record_reports(platform::AppBuilder& builder, const std::shared_ptr<Recorder>& recorder) {
  return builder
      .command_admission([](std::string_view command, const config::CallingPage& page) {
        return command == "report" || config::command_admitted(command, page);
      })
      .on_page_command([recorder](const platform::AppHandle&, platform::CommandCall call, platform::Reply reply) {
        if (call.command != "report") return false;
        {
          std::lock_guard lock(recorder->mutex);
          recorder->reports.push_back({call.window_label, call.page_url, call.args});
        }
        reply.resolve(nullptr);
        return true;
      });
}

// A builder with the desktop flag plugin, the "report" command and a record of the page
// loads.
inline platform::AppBuilder recording_builder(const std::shared_ptr<Recorder>& recorder, const std::string& name) {
  platform::AppBuilder builder;
  builder.application_id(unique_app_id(name))
      .data_dir(temp_dir(name))
      .state_dir(temp_dir(name) / "state")
      .plugin({"desktop-auth-callback", {webview_events::desktop_flag_script()}, {}});
  record_reports(builder, recorder)
      .on_page_load([recorder](const platform::AppHandle&, const platform::PageLoad& load) {
        std::lock_guard lock(recorder->mutex);
        const char* phase = load.phase == platform::PageLoadPhase::Started    ? "started "
                            : load.phase == platform::PageLoadPhase::Finished ? "finished "
                                                                              : "failed ";
        recorder->page_loads.push_back(phase + load.url);
      });
  return builder;
}

inline platform::gtk::GtkOptions recording_options(const std::shared_ptr<Recorder>& recorder, const std::string& name) {
  platform::gtk::GtkOptions options;
  options.handle_signals = false;
  options.watch_sleep = false;
  options.web_data_dir = temp_dir(name) / "webkit";
  options.web_extension_dir = BRISEL_TEST_WEB_EXTENSION_DIR;
  options.opener = [recorder](std::string_view target) -> std::expected<void, platform::PlatformError> {
    std::lock_guard lock(recorder->mutex);
    recorder->opened.emplace_back(target);
    return {};
  };
  return options;
}

// Builds and runs the application on this thread; body runs on a driver thread and the
// application exits when it returns. Fails the test when the application does not start.
inline void run_gtk_app(platform::AppBuilder builder, platform::gtk::GtkOptions options,
                        const std::function<void(const platform::AppHandle&)>& body,
                        platform::RunEventHandler on_event = {}, std::vector<std::string> args = {"brisel-test"}) {
  auto built = builder.build(platform::gtk::make_backend(std::move(options)));
  ASSERT_TRUE(built.has_value());
  const platform::AppHandle app = built->handle();
  std::thread driver([&] {
    // The loop is up once the main thread runs what is posted to it.
    std::atomic<bool> up{false};
    app.post_main([&] { up = true; });
    // A start on a busy machine may take tens of seconds; only one that hangs waits this out.
    if (wait_for([&] { return up.load(); }, 60s))
      body(app);
    else
      ADD_FAILURE() << "the application did not start";
    app.exit(0);
  });
  const int status = built->run(std::move(on_event), std::move(args));
  driver.join();
  EXPECT_EQ(status, 0);
}

// "main" on the given page, with no navigation hook of the test's own.
inline platform::AppBuilder with_plain_main_window(platform::AppBuilder builder, std::string url) {
  builder.setup([url = std::move(url)](const platform::AppHandle& app) -> std::expected<void, std::string> {
    platform::WindowSpec spec;
    spec.label = "main";
    spec.title = "Brisel Work";
    spec.url = url;
    if (!app.build_window(spec)) return std::unexpected(std::string("no window"));
    return {};
  });
  return builder;
}

// "main" on the given page; the navigation hook records what it was asked, lets the page's
// own origin load, sends other web, mail and phone links to "open" and refuses every other
// scheme, as the product's policy does; new windows go to "open".
inline platform::AppBuilder with_main_window(platform::AppBuilder builder, const std::shared_ptr<Recorder>& recorder,
                                             std::string url, std::string own_origin) {
  builder.setup([recorder, url, own_origin](const platform::AppHandle& app) -> std::expected<void, std::string> {
    platform::WindowSpec spec;
    spec.label = "main";
    spec.title = "Brisel Work";
    spec.width = 900;
    spec.height = 600;
    spec.url = url;
    spec.on_navigation = [app, recorder, own_origin](const support::ParsedUrl& target) {
      const std::string& text = target.text;
      {
        std::lock_guard lock(recorder->mutex);
        recorder->top_level_asked.push_back(text);
      }
      if (text.rfind(own_origin + "/", 0) == 0) return true;
      const auto& scheme = target.scheme;
      if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") (void)app.open_external(text);
      return false;
    };
    spec.on_new_window = [app](const support::ParsedUrl& target) { (void)app.open_external(target.text); };
    if (auto built = app.build_window(spec); !built) return std::unexpected(built.error().message);
    return {};
  });
  return builder;
}

// A page-side helper: report(key, value) through the command channel.
inline constexpr const char* kReportScript =
    "<script>function report(k, v) { return window.__briselNative.invoke('report', {key: k, value: v}); }"
    "function beacon(k, v) { var i = new Image(); i.src = '/log?' + encodeURIComponent(k) + '=' + "
    "encodeURIComponent(String(v)); }</script>";

}  // namespace brisel::test
