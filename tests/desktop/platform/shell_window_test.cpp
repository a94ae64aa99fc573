// The shell's application on the GTK backend: a second launch hands its link over to the
// running copy and brings the main window back; closing the main window hides it; the web
// logout clears cookies and storage; a written page may call its window's commands.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <future>

#include "bridge/webview_events.hpp"
#include "gtk_harness.hpp"
#include "loopback_server.hpp"
#include "platform/tray.hpp"
#include "shell/app_builder.hpp"
#include "shell/deep_links.hpp"
#include "shell/run_events.hpp"

// Runs the shell's application and plain test windows in a real GTK session and checks what
// reaches the windows, the pages and the callbacks. Test bodies drive the application through its
// handle, post GTK calls to the main thread, and poll with `wait_for` because the effects arrive
// later. Pages report back by key into a shared Recorder, and sign-in callbacks collect in a
// Completions; both are read under a mutex. The second-launch test also starts this same program
// again as a child process, which finds its id and link in environment variables.
extern char** environ;

namespace brisel::test {
namespace {

using support::json::Json;

// `run_second_copy` sets both variables for its child. The id also acts as the switch: without it
// the child test skips itself in an ordinary run.
constexpr const char* kSecondCopyId = "BRISEL_SECOND_COPY_ID";
constexpr const char* kSecondCopyLink = "BRISEL_SECOND_COPY_LINK";

// Runs only as the child of SecondLaunch below: a second copy with the same id.
TEST(SecondCopyChild, HandsItsArgumentsOver) {
  const char* id = std::getenv(kSecondCopyId);
  if (id == nullptr) GTEST_SKIP() << "runs as the second copy of SecondLaunch only";
  platform::AppBuilder builder;
  builder.application_id(id).data_dir(temp_dir("second-copy")).setup([](const platform::AppHandle& app) {
    // Becoming the primary copy means the hand-over failed: end at once.
    app.exit(3);
    return std::expected<void, std::string>{};
  });
  platform::gtk::GtkOptions options;
  options.handle_signals = false;
  options.watch_sleep = false;
  auto built = builder.build(platform::gtk::make_backend(options));
  ASSERT_TRUE(built.has_value());
  // The first argument stands in the place of the program path, so the link comes second, as in a
  // real launch. A status other than 0 fails this expectation, and the child then ends with
  // gtest's failure status, which `run_second_copy` hands back.
  EXPECT_EQ(built->run({}, {"/usr/bin/brisel-work-desktop", std::getenv(kSecondCopyLink)}), 0);
}

// Starts this test program as the second copy; gives its exit status, or -1 when it did
// not end in time (it is then killed).
int run_second_copy(const std::string& id, const std::string& link) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back(std::string(kSecondCopyId) + "=" + id);
  env_strings.push_back(std::string(kSecondCopyLink) + "=" + link);
  // Pointers are taken only after the last string has been added: a later `push_back` could move
  // the strings and leave these pointers dangling. The list must end in a null pointer.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Looked up in the spawned child before it loads the new program, where it still names this test
  // program.
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=SecondCopyChild.HandsItsArgumentsOver";
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Keeps the child's gtest output out of this run's own output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Negative results lie outside the range of exit codes: -2 means the child did not start, -1
  // that it was killed after 20 s, -3 that a signal ended it.
  if (spawned != 0) return -2;
  int status = 0;
  // WNOHANG makes each poll return at once. The poll that sees the child end also reaps it, so a
  // second wait is needed only after the kill below.
  const bool ended = wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20s);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// Sign-in callbacks in order of arrival. The completion adds to them from inside the application
// while the test body polls, so both sides hold `mutex`.
struct Completions {
  std::mutex mutex;
  std::vector<deep_link::AuthCallback> callbacks;
};

// Builds the shell's own application with a test id and data folder. Its extra plugin manages a
// SignInCompletion that only records the callback, so a test can compare exactly what the deep
// link was parsed into.
platform::AppBuilder shell_builder(const std::string& name, const std::shared_ptr<Completions>& completions) {
  auto builder = make_app_builder();
  builder.application_id(unique_app_id(name))
      .data_dir(temp_dir(name))
      .plugin({"test-completion", {}, [completions](const platform::AppHandle& app) -> std::expected<void, std::string> {
                 app.manage(std::make_shared<SignInCompletion>(
                     SignInCompletion{[completions](const platform::AppHandle&, deep_link::AuthCallback callback) {
                       std::lock_guard lock(completions->mutex);
                       completions->callbacks.push_back(std::move(callback));
                     }}));
                 return {};
               }});
  return builder;
}

TEST(SecondLaunch, HandsTheCallbackToTheRunningCopyWhichShowsItsWindow) {
  BRISEL_REQUIRE_TEST_SESSION();
  auto recorder = std::make_shared<Recorder>();
  auto completions = std::make_shared<Completions>();
  const std::string id = unique_app_id("second");
  auto builder = shell_builder("second", completions);
  // Replaces the id that `shell_builder` chose: the child is given this one, and a launch counts
  // as a second copy only when both ids are equal.
  builder.application_id(id);
  run_gtk_app(std::move(builder), recording_options(recorder, "second"), [&](const platform::AppHandle& app) {
    auto main = app.window("main");
    ASSERT_NE(main, nullptr);
    // Hidden first, so that the window being visible at the end can be put down to the second
    // launch.
    main->hide();
    ASSERT_TRUE(wait_for([&] { return !main->is_visible(); }));

    EXPECT_EQ(run_second_copy(id, "brisel-work://auth/callback?grant=G%2F1&state=S#f"), 0);
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard lock(completions->mutex);
      return !completions->callbacks.empty();
    }));
    {
      std::lock_guard lock(completions->mutex);
      // The values are passed on undecoded: `grant=G%2F1` stays "G%2F1" instead of becoming "G/1",
      // and the "#f" at the end of the link remains part of the state.
      EXPECT_EQ(completions->callbacks, (std::vector<deep_link::AuthCallback>{{"G%2F1", "S#f"}}));
    }
    EXPECT_TRUE(wait_for([&] { return main->is_visible(); }));
  }, shell::handle_run_event);
}

// A status tray whose host shows the icon, which can bring a hidden window back.
class HostedTray final : public platform::StatusTray {
 public:
  std::expected<std::shared_ptr<platform::TrayMenu>, platform::PlatformError> create_menu(
      const std::vector<platform::MenuEntry>&) override {
    return std::unexpected(platform::PlatformError{"no menu here"});
  }
  std::expected<platform::TrayPlacement, platform::PlatformError> show_icon(const platform::AppHandle&,
                                                                             platform::TrayIconSpec,
                                                                             std::shared_ptr<platform::TrayMenu>) override {
    return platform::TrayPlacement{true};
  }
  // This answer puts the close test in the case where a hidden window can still be reached, so
  // closing hides it instead of quitting.
  [[nodiscard]] bool host_present() const override { return true; }
};

// While the icon can bring it back (without a host, closing quits: NoStatusBarHost).
TEST(MainWindow, CloseHidesItAndTheApplicationKeepsRunning) {
  BRISEL_REQUIRE_TEST_SESSION();
  auto recorder = std::make_shared<Recorder>();
  auto completions = std::make_shared<Completions>();
  auto builder = shell_builder("close", completions);
  builder.plugin({"test-tray", {}, [](const platform::AppHandle& app) -> std::expected<void, std::string> {
                    // Registered under the interface type, not as HostedTray, so that code asking
                    // for a StatusTray finds it.
                    app.manage<platform::StatusTray>(std::make_shared<HostedTray>());
                    return {};
                  }});
  run_gtk_app(std::move(builder), recording_options(recorder, "close"), [&](const platform::AppHandle& app) {
    auto main = app.window("main");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(wait_for([&] { return main->is_visible(); }));
    // The same request a window manager's close button makes.
    std::promise<bool> asked;
    // GTK may only be used from the main thread, so the search is posted there and the promise
    // brings its result back. The captured locals stay valid because the body waits on the future
    // before going on.
    app.post_main([&] {
      bool found = false;
      GList* list = gtk_window_list_toplevels();
      for (GList* l = list; l != nullptr; l = l->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), "Brisel Work") == 0) {
          // Asks the window to close, which the application may answer by hiding it; destroying
          // the window directly would bypass that choice.
          gtk_window_close(GTK_WINDOW(l->data));
          found = true;
        }
      }
      // Frees only the list; the windows in it still belong to GTK.
      g_list_free(list);
      asked.set_value(found);
    });
    ASSERT_TRUE(asked.get_future().get());
    ASSERT_TRUE(wait_for([&] { return !main->is_visible(); }));
    // The same object under the same label shows that the window was hidden and kept, not replaced
    // by a new one.
    EXPECT_EQ(app.window("main"), main) << "the main window was destroyed";
    webview_events::focus_main_window(app);
    EXPECT_TRUE(wait_for([&] { return main->is_visible(); }));
  }, shell::handle_run_event);
}

TEST(MainWindow, WebLogoutClearsCookiesAndStorage) {
  BRISEL_REQUIRE_TEST_SESSION();
  LoopbackServer web;
  // Reports what the page can still read, under its own path and query as the key. Loading
  // /check?round=1 thus gives a report named "/check?round=1", and each address can be waited for
  // separately.
  const std::string check = std::string("<!doctype html><meta charset=utf-8>") + kReportScript + R"(<script>
beacon('check', location.search);
report(location.pathname + location.search, {cookie: document.cookie, local: localStorage.getItem('k'),
                                             session: sessionStorage.getItem('k')});
</script>)";
  // Reports "stored" only after both writes, so once the test has seen that key there is something
  // for the logout to clear.
  web.page("/app", std::string("<!doctype html><meta charset=utf-8>") + kReportScript + R"(<script>
document.cookie = 'session=abc; path=/; max-age=3600';
localStorage.setItem('k', 'v');
report('stored', document.cookie);
</script>)");
  // Answers the paths that have no page of their own, which here covers both the login page and
  // the /check rounds.
  web.fallback(check);
  auto recorder = std::make_shared<Recorder>();
  auto builder = with_plain_main_window(recording_builder(recorder, "logout"), web.origin() + "/app");
  run_gtk_app(std::move(builder), recording_options(recorder, "logout"), [&](const platform::AppHandle& app) {
    ASSERT_TRUE(wait_for([&] { return recorder->value("stored").has_value(); }));
    EXPECT_EQ(recorder->value("stored"), Json("session=abc"));
    webview_events::logout_web_session(app, 50ms);
    // The page posts the logout with its cookie, then shows the signed-out login.
    ASSERT_TRUE(wait_for([&] { return recorder->value("/login?desktop_signed_out=1").has_value(); })) << [&] {
      std::string seen;
      for (const auto& r : web.requests()) seen += r.method + " " + r.target + "\n";
      for (const auto& l : recorder->loads()) seen += l + "\n";
      return seen;
    }();
    bool posted = false;
    for (const auto& r : web.requests())
      if (r.method == "POST" && r.target == "/api/v1/auth/logout") posted = r.cookie == "session=abc";
    EXPECT_TRUE(posted) << [&] {
      std::string seen;
      for (const auto& r : web.requests()) seen += r.method + " " + r.target + " cookie=" + r.cookie + "\n";
      return seen;
    }();
    // Once cleared, a fresh page sees neither the cookie nor the storage.
    Json empty = {{"cookie", ""}, {"local", nullptr}, {"session", nullptr}};
    int round = 0;
    // Clearing may finish after the login page has loaded, so the check repeats. Each round has a
    // new number and therefore a new key, so a report from an earlier round that still saw the
    // cookie cannot be mistaken for the current one.
    const bool cleared = wait_for([&] {
      const std::string key = "/check?round=" + std::to_string(++round);
      app.window("main")->evaluate_script("location.replace('" + key + "');");
      wait_for([&] { return recorder->value(key).has_value(); }, 2s);
      return recorder->value(key) == empty;
    }, 10s);
    EXPECT_TRUE(cleared);
  });
}

TEST(WrittenPage, MayCallItsWindowsCommandsAndHasTheFlag) {
  BRISEL_REQUIRE_TEST_SESSION();
  auto recorder = std::make_shared<Recorder>();
  platform::AppBuilder builder = recording_builder(recorder, "written");
  builder.setup([](const platform::AppHandle& app) -> std::expected<void, std::string> {
    platform::WindowSpec spec;
    spec.label = "incoming-call";
    spec.title = "Incoming call";
    spec.width = 420;
    spec.height = 268;
    spec.resizable = false;
    spec.center = true;
    spec.always_on_top = true;
    spec.html = std::string("<!doctype html><meta charset=utf-8>") + kReportScript + R"(<script>
report('flag', typeof window.__BRISEL_DESKTOP__);
window.__briselNative.invoke('accept_incoming_call', {callId: 'c1', channelId: 'h1'})
  .then(function (v) { report('accept', v); }, function (e) { report('accept', 'rejected: ' + e); });
window.__briselNative.invoke('desktop_report_attention', {})
  .then(function (v) { report('attention', v); }, function (e) { report('attention', 'rejected: ' + e); });
</script><button>Answer</button>)";
    if (!app.build_window(spec)) return std::unexpected(std::string("no window"));
    return {};
  });
  // accept_incoming_call reaches this handler; the recording one answers the rest.
  builder.on_page_command([recorder](const platform::AppHandle&, platform::CommandCall call, platform::Reply reply) {
    std::lock_guard lock(recorder->mutex);
    if (call.command == "report") {
      recorder->reports.push_back({call.window_label, call.page_url, call.args});
    } else {
      recorder->reports.push_back({call.window_label, call.page_url, {{"key", call.command}, {"value", call.args}}});
    }
    // Resolves the page's promise with null, which the page then reports as "accept". The command
    // was stored before this, so it is already there once "accept" has arrived.
    reply.resolve(nullptr);
    return true;
  });
  run_gtk_app(std::move(builder), recording_options(recorder, "written"), [&](const platform::AppHandle&) {
    // Tests that the reports are present, not what they hold: the value of "accept" is null, yet
    // it counts as arrived.
    ASSERT_TRUE(wait_for([&] { return recorder->value("accept") && recorder->value("attention"); }));
    EXPECT_EQ(recorder->value("flag"), Json("object"));
    EXPECT_EQ(recorder->value("accept"), Json(nullptr));
    EXPECT_EQ(recorder->value("accept_incoming_call"), (Json{{"callId", "c1"}, {"channelId", "h1"}}));
    // The handler above would have resolved this call with null, so the rejection shows that it
    // was refused before reaching the handler.
    EXPECT_EQ(recorder->value("attention"), Json("rejected: " + std::string(platform::kCommandNotAllowed)));
  });
}

TEST(WindowOperations, CenterUrgencyAndVisibilityReachTheWindow) {
  BRISEL_REQUIRE_TEST_SESSION();
  auto recorder = std::make_shared<Recorder>();
  platform::AppBuilder builder = recording_builder(recorder, "operations");
  builder.setup([](const platform::AppHandle& app) -> std::expected<void, std::string> {
    platform::WindowSpec spec;
    spec.label = "incoming-call";
    spec.title = "Incoming call";
    spec.width = 420;
    spec.height = 268;
    spec.resizable = false;
    spec.html = "<p>call</p>";
    if (!app.build_window(spec)) return std::unexpected(std::string("no window"));
    return {};
  });
  run_gtk_app(std::move(builder), recording_options(recorder, "operations"), [&](const platform::AppHandle& app) {
    auto call = app.window("incoming-call");
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->url(), "about:blank");
    call->center();
    call->set_urgent(true);
    struct WindowState {
      int x = 0, y = 0, width = 0, height = 0;
      bool urgent = false;
    };
    // Reads the window's state on the main thread and blocks until it is there, so it must not be
    // called from the main thread itself. If no window has the title, the zeros of a fresh
    // WindowState come back.
    auto read = [&] {
      std::promise<WindowState> seen;
      app.post_main([&] {
        WindowState s;
        GList* list = gtk_window_list_toplevels();
        for (GList* l = list; l != nullptr; l = l->next) {
          GtkWindow* w = GTK_WINDOW(l->data);
          if (g_strcmp0(gtk_window_get_title(w), "Incoming call") != 0) continue;
          gtk_window_get_position(w, &s.x, &s.y);
          gtk_window_get_size(w, &s.width, &s.height);
          s.urgent = gtk_window_get_urgency_hint(w) != FALSE;
        }
        g_list_free(list);
        seen.set_value(s);
      });
      return seen.get_future().get();
    };
    GdkRectangle area{};
    std::promise<GdkRectangle> workarea;
    app.post_main([&] {
      // A display need not have a primary monitor; the first one is used then. The work area
      // leaves out space taken by panels, so its origin may differ from 0,0.
      gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default()) != nullptr
                                   ? gdk_display_get_primary_monitor(gdk_display_get_default())
                                   : gdk_display_get_monitor(gdk_display_get_default(), 0),
                               &area);
      workarea.set_value(area);
    });
    area = workarea.get_future().get();
    WindowState seen;
    // The window manager may move the window some time after `center`, so the position is read
    // again until it fits. In a work area of 1280x800 at 0,0, a 420x268 window belongs at x =
    // (1280 - 420) / 2 = 430 and y = (800 - 268) / 2 = 266; one pixel either way allows for
    // rounding.
    const bool centred = wait_for([&] {
      seen = read();
      return std::abs(seen.x - (area.x + (area.width - seen.width) / 2)) <= 1 &&
             std::abs(seen.y - (area.y + (area.height - seen.height) / 2)) <= 1;
    }, 5s);
    EXPECT_TRUE(centred) << seen.x << "," << seen.y << " in " << area.width << "x" << area.height;
    // Uses the state from the last poll above, by which time the urgency request made before it
    // has to have taken effect.
    EXPECT_TRUE(seen.urgent);
    call->hide();
    EXPECT_TRUE(wait_for([&] { return !call->is_visible(); }));
    call->show();
    EXPECT_TRUE(wait_for([&] { return call->is_visible(); }));
    call->close();
    // The application must forget the label once the window is closed. `call` still holds its own
    // pointer, so the lookup by label is what shows it.
    EXPECT_TRUE(wait_for([&] { return app.window("incoming-call") == nullptr; }));
  });
}

}  // namespace
}  // namespace brisel::test
