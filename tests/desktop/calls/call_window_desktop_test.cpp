// The incoming-call window of the product on the GTK backend in the test session: a call
// pushed over the realtime link maps a small window above the main one while the ringtone
// sounds on the null sink, a click on its Answer button reaches the local service, silences
// the ring and opens the call in the main window; the badge goes out on the session bus for
// the desktop file.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <gio/gio.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>

#include "../shell/product_harness.hpp"
#include "auth/secure_store.hpp"
#include "calls/commands.hpp"
#include "calls/overlay.hpp"
#include "dock/dock.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "realtime/client.hpp"
#include "shell/page_commands.hpp"
#include "shell/run_events.hpp"
#include "tray/session_actions.hpp"
#include "support/notify_monitor.hpp"
#include "support/private_bus.hpp"
#include "support/processes.hpp"
#include "support/session.hpp"
#include "support/signal.hpp"
#include "support/sink_recorder.hpp"
#include "window_manager.hpp"

namespace brisel::test {
namespace {

constexpr double kRingNotes[] = {523.25, 659.25, 783.99, 1046.50};

std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// A top-level X window as xwininfo lists the root's children.
struct XWindow {
  std::string id;
  std::string name;
  int width = 0, height = 0, x = 0, y = 0;
};

// Every named child of the root window, bottom-most first (the stacking order).
std::vector<XWindow> stacking() {
  std::vector<XWindow> out;
  std::istringstream lines(output_of("xwininfo -root -children"));
  const std::regex row(R"re(^\s+(0x[0-9a-f]+) "([^"]*)": \([^)]*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+))re");
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    out.push_back({m[1], m[2], std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[6])});
  }
  std::reverse(out.begin(), out.end());  // xwininfo lists the top-most first
  return out;
}

std::optional<XWindow> x_window(const std::string& name) {
  for (const auto& w : stacking())
    if (w.name == name) return w;
  return std::nullopt;
}

// Index in the stacking order, higher is above; -1 when not listed.
int stack_position(const std::string& name) {
  const auto all = stacking();
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].name == name) return static_cast<int>(i);
  return -1;
}

// A whole turn of the ringtone (its notes take 0.64 s of every 1.64 s).
constexpr auto kRingTurn = 1'900ms;
// Longer than a turn: a quiet stretch shorter than this could fall between two runs of the
// notes and pass while the ring goes on.
constexpr auto kQuietSpan = 1'800ms;
// How long a sound may take to reach the monitor, or to leave it, on a busy machine; the
// ring's cap (50 s from the call) is longer than any wait of a test before it and this.
constexpr auto kSoundLimit = kSoundArrivalLimit;

bool heard(SinkRecorder& recorder) {
  const auto stretch = recorder.find_stretch(kRingTurn, kSoundLimit, [](const auto& s) {
    return notes_heard(s, {kRingNotes[0], kRingNotes[1], kRingNotes[2], kRingNotes[3]});
  });
  return !stretch.empty() && notes_heard(stretch, {kRingNotes[0], kRingNotes[1], kRingNotes[2], kRingNotes[3]});
}

// Quiet for longer than a turn, starting from now, within a few seconds.
bool falls_silent(SinkRecorder& recorder) {
  return quiet(recorder.find_stretch(kQuietSpan, kSoundLimit, quiet, recorder.mark()));
}

bool falls_silent() {
  SinkRecorder recorder(test_sink());
  return falls_silent(recorder);
}

// The launcher-entry signals seen on the session bus, from a connection of the test's own.
class LauncherWatch {
 public:
  struct Update {
    std::string uri;
    std::int64_t count = -1;
    bool visible = false;
    bool urgent = false;
  };

  LauncherWatch() {
    bus_ = test::open_private_bus(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    if (bus_ == nullptr) return;
    const std::string interface(platform::gtk::kLauncherEntryInterface);
    subscription_ =
        g_dbus_connection_signal_subscribe(bus_, nullptr, interface.c_str(), "Update", nullptr, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &LauncherWatch::on_signal, this, nullptr);
    // The match rule is in place once the bus has answered a call made after it.
    GVariant* id =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (id != nullptr) g_variant_unref(id);
  }
  LauncherWatch(const LauncherWatch&) = delete;
  LauncherWatch& operator=(const LauncherWatch&) = delete;
  ~LauncherWatch() {
    if (bus_ == nullptr) return;
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  [[nodiscard]] std::vector<Update> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }

 private:
  static void on_signal(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                        gpointer data) {
    auto* self = static_cast<LauncherWatch*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv})"))) return;
    const char* uri = nullptr;
    GVariant* properties = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
    Update update{uri, -1, false, false};
    g_variant_lookup(properties, "count", "x", &update.count);
    gboolean visible = FALSE;
    g_variant_lookup(properties, "count-visible", "b", &visible);
    update.visible = visible != FALSE;
    gboolean urgent = FALSE;
    g_variant_lookup(properties, "urgent", "b", &urgent);
    update.urgent = urgent != FALSE;
    g_variant_unref(properties);
    std::lock_guard lock(self->mutex_);
    self->updates_.push_back(update);
  }

  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  mutable std::mutex mutex_;
  std::vector<Update> updates_;
};

// Page commands: the product's, plus "report", which a test evaluates in the call window to
// read its page back.
struct Reports {
  std::mutex mutex;
  std::map<std::string, support::json::Json> values;
  std::optional<support::json::Json> value(const std::string& key) {
    std::lock_guard lock(mutex);
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
};

platform::AppBuilder with_reports(platform::AppBuilder builder, const std::shared_ptr<Reports>& reports) {
  builder
      .command_admission([](std::string_view command, const config::CallingPage& page) {
        return command == "report" || config::command_admitted(command, page);
      })
      .on_page_command([reports](const platform::AppHandle& app, platform::CommandCall call, platform::Reply reply) {
        if (call.command != "report") return shell::dispatch_page_command(app, std::move(call), std::move(reply));
        {
          std::lock_guard lock(reports->mutex);
          reports->values[call.args.value("key", "")] = call.args.value("value", support::json::Json());
        }
        reply.resolve(nullptr);
        return true;
      });
  return builder;
}

// Where the call window's parts are, from its top-left corner: the two buttons, 52 px high
// above the status line, and a place on its text, which is neither.
constexpr int kAnswerX = 307, kRejectX = 113, kButtonY = 194;
constexpr int kTextX = 60, kTextY = 40;
// The window's place, centred on the 1920x1080 screen.
constexpr int kCallWindowX = (1920 - 420) / 2, kCallWindowY = (1080 - 268) / 2;

// The person moves to the call window: a press on its text, no button.
void press_on_text(const std::string& window_id) {
  (void)output_of("xdotool mousemove --window " + window_id + " --sync " + std::to_string(kTextX) + " " +
                  std::to_string(kTextY) + " click 1");
}

class CallWindowDesktop : public ::testing::Test {
 public:
  // The focus hand-off test's body, with or without a window manager of the test's own.
  void run_handed_on(bool window_manager);

 protected:
  void SetUp() override {
    if (!in_test_session()) GTEST_SKIP() << "needs the test session";
    service_ = start_service_at_build_ports();
    user_ = *service_->demo_user();
    auto seed = service_->desktop_state(user_.user_id);
    seed.important_total = 4;
    service_->set_desktop_state(user_.user_id, seed);
  }

  // The product, signed in through the web application's pages as a user would.
  void run_signed_in(const std::string& name, const std::function<void(const platform::AppHandle&)>& body,
                     const std::function<void(shell::ShellOptions&)>& adjust = {}) {
    const std::string profile = "calls-" + name;
    std::filesystem::remove_all(temp_dir(profile));
    shell::ShellOptions options;
    options.make_store = [] { return std::make_unique<auth::MemorySecureStore>(); };
    if (adjust) adjust(options);
    run_gtk_app(
        with_reports(product("calls-" + name, profile, std::move(options)), reports_), product_gtk_options(profile),
        [&](const platform::AppHandle& app) {
          auto auth = app.state<auth::AuthManager>();
          ASSERT_TRUE(auth);
          ASSERT_TRUE(wait_for(
              [&] {
                const auto pending = auth->pending_login();
                const auto path = page_path(app);
                return pending && path.starts_with("/login?next=") && path.find(pending->state) != std::string::npos;
              },
              90s))  // the start and the first pages' loads: tens of seconds on a busy machine
              << page_path(app);
          ASSERT_TRUE(act_until(app, "/login", "document.querySelector('form').submit()", [&] {
            return page_path(app).starts_with("/desktop/authorize?");
          })) << page_path(app);
          ASSERT_TRUE(act_until(app, "/desktop/authorize", "document.getElementById('approve').click()",
                                [&] { return auth->state() == auth::SessionState::SignedIn; }));
          ASSERT_TRUE(wait_for([&] { return page_path(app) == "/dashboard"; })) << page_path(app);
          body(app);
        },
        shell::handle_run_event);
  }

  // A call rings: the service pushes it over the product's realtime link; waits for the
  // ring to start and the window to be visible.
  std::string ring(const platform::AppHandle& app, std::optional<std::string> caller = "Grace Hopper",
                   std::optional<std::string> shown = std::nullopt) {
    const std::string channel = "channel-7";
    EXPECT_TRUE(wait_for(
        [&] {
          auto link = app.state<realtime::RealtimeClient>();
          return link && link->state() == realtime::ConnectionState::Connected;
        },
        20s));
    const auto rang = [&] {
      auto log = app.state<DesktopDiagnostics>();
      const auto lines = log ? event_lines(*log) : std::vector<std::string>{};
      return std::ranges::count(lines, std::string("call.ring_audio mode=video status=Started"));
    };
    const auto before = rang();
    const auto id = service_->ring(user_.user_id, {"", channel, caller, "video"});
    EXPECT_TRUE(wait_for([&] { return rang() > before; }));
    EXPECT_TRUE(wait_for([&] {
      auto w = app.window("incoming-call");
      return w && w->is_visible();
    }));
    // A window that showed another call shows this one once its page has loaded.
    EXPECT_TRUE(wait_for([&] {
      return read_call_page(app, "caller", "document.querySelector('.title').textContent") ==
             support::json::Json(shown.value_or(caller.value_or("Someone")));
    }));
    return id;
  }

  // Evaluates `expression` in the call window and waits for its value.
  std::optional<support::json::Json> read_call_page(const platform::AppHandle& app, const std::string& key,
                                                    const std::string& expression,
                                                    std::chrono::milliseconds limit = 5s) {
    auto w = app.window("incoming-call");
    if (!w) return std::nullopt;
    {
      std::lock_guard lock(reports_->mutex);
      reports_->values.erase(key);
    }
    w->evaluate_script("window.__briselNative.invoke('report', {key: '" + key + "', value: " + expression + "});");
    // A page replaced meanwhile never answers: the limit is how long a caller may lose.
    wait_for([&] { return reports_->value(key).has_value(); }, limit);
    return reports_->value(key);
  }

  // The page's buttons answer clicks: its guard against clicks meant for something else has
  // passed.
  bool armed(const platform::AppHandle& app) {
    return read_call_page(app, "armed", "document.querySelector('.accept').getAttribute('aria-disabled')") ==
           support::json::Json("false");
  }

  // The person moves to the window with a press on its text, which gives it the keyboard,
  // and Tab takes them to Reject.
  void move_to_reject(const platform::AppHandle& app, const std::string& window, bool window_manager) {
    press_on_text(window);
    if (window_manager) {
      EXPECT_TRUE(wait_for([&] { return active_window_title() == "Incoming call"; }, 10s)) << active_window_title();
    } else {
      EXPECT_TRUE(wait_for([&] { return read_call_page(app, "focus", "document.hasFocus()") == support::json::Json(true); }));
    }
    (void)output_of("xdotool key --delay 100 Tab");
    EXPECT_TRUE(wait_for([&] {
      return read_call_page(app, "focused", "document.activeElement && document.activeElement.textContent") ==
             support::json::Json("Reject");
    }));
  }
  // ... and Return there rejects the call, whose window goes.
  void reject_from_the_keyboard(const platform::AppHandle& app, const std::string& window, const std::string& id,
                                bool window_manager) {
    move_to_reject(app, window, window_manager);
    // A window manager's focus change may show the page anew, which guards its buttons
    // again: the key is pressed once they answer, as a person would see them answer.
    EXPECT_TRUE(wait_for([&] { return armed(app); }));
    (void)output_of("xdotool key Return");
    EXPECT_TRUE(wait_for([&] { return service_->call_state(id) == devservice::CallState::Declined; }));
    EXPECT_TRUE(wait_for([&] { return app.window("incoming-call") == nullptr; }));
  }

  std::unique_ptr<devservice::Service> service_;
  devservice::SeededUser user_;
  std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
};


TEST_F(CallWindowDesktop, RingingCallShowsAboveTheMainWindowAndAnswerOpensTheCall) {
  LauncherWatch launcher;
  run_signed_in("answer", [&](const platform::AppHandle& app) {
    // The signed-in state put the important count on the launcher, for the desktop file.
    EXPECT_TRUE(wait_for([&] {
      for (const auto& u : launcher.updates())
        if (u.uri == "application://com.brisellabs.work.desktop" && u.count == 4 && u.visible) return true;
      return false;
    }));

    const auto id = ring(app);
    auto window = x_window("Incoming call");
    ASSERT_TRUE(window) << output_of("xwininfo -root -children");
    EXPECT_EQ(window->width, 420);
    EXPECT_EQ(window->height, 268);
    ASSERT_GE(stack_position("Brisel Work"), 0) << output_of("xwininfo -root -children");
    EXPECT_GT(stack_position("Incoming call"), stack_position("Brisel Work"));
    EXPECT_NE(output_of("xprop -id " + window->id + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);
    // Centred on the 1920x1080 screen.
    EXPECT_NEAR(window->x, (1920 - 420) / 2, 2);
    EXPECT_NEAR(window->y, (1080 - 268) / 2, 2);
    EXPECT_EQ(read_call_page(app, "title", "document.querySelector('.title').textContent"),
              support::json::Json("Grace Hopper"));
    EXPECT_EQ(read_call_page(app, "meta", "document.querySelector('.meta').textContent"),
              support::json::Json("Video call"));
    const auto shot = temp_dir("calls-shots") / "incoming-call.png";
    (void)output_of("import -window " + window->id + " " + shot.string());
    std::printf("call window screenshot: %s\n", shot.c_str());

    SinkRecorder recorder(test_sink());
    EXPECT_TRUE(heard(recorder)) << "the ringtone is not heard";

    // The user clicks Answer (the right-hand button, 52 px high above the status line), once
    // the window has been up long enough to be seen.
    EXPECT_TRUE(wait_for([&] { return armed(app); }));
    (void)output_of("xdotool mousemove --sync " + std::to_string(window->x + kAnswerX) + " " +
                    std::to_string(window->y + kButtonY) + " click 1");
    // Back where the session's pointer starts: a window later mapped under it would take the
    // focus from it.
    (void)output_of("xdotool mousemove --sync 960 540");
    EXPECT_TRUE(wait_for([&] { return service_->call_state(id) == devservice::CallState::Accepted; }));
    EXPECT_EQ(service_->requests_to("POST", "/api/v1/calls/" + id + "/accept").size(), 1U);
    EXPECT_TRUE(falls_silent(recorder)) << "the ring goes on";
    EXPECT_TRUE(wait_for([&] { return page_path(app) == "/calls/channel-7?callId=" + id; })) << page_path(app);
    EXPECT_TRUE(wait_for([&] { return app.window("incoming-call") == nullptr && !x_window("Incoming call"); }));
    EXPECT_TRUE(has_event(app, "webview.navigate target=calls"));
  });
}

TEST_F(CallWindowDesktop, TheWindowManagersCloseOrEscapeDismissesTheCallHereAlone) {
  const std::vector<std::pair<std::string, std::function<void(const XWindow&)>>> ways = {
      {"window manager close", [](const XWindow& w) { EXPECT_TRUE(send_window_manager_close(w.id)); }},
      {"Escape",
       [](const XWindow& w) {
         press_on_text(w.id);
         (void)output_of("xdotool windowfocus --sync " + w.id + " key Escape");
       }},
  };
  run_signed_in("dismiss", [&](const platform::AppHandle& app) {
    for (const auto& [how, close] : ways) {
      SCOPED_TRACE(how);
      const auto id = ring(app);
      const auto window = x_window("Incoming call");
      ASSERT_TRUE(window) << output_of("xwininfo -root -children");
      SinkRecorder recorder(test_sink());
      ASSERT_TRUE(heard(recorder)) << "the ringtone is not heard";
      close(*window);
      EXPECT_TRUE(wait_for([&] { return app.window("incoming-call") == nullptr && !x_window("Incoming call"); }));
      EXPECT_TRUE(falls_silent(recorder)) << "the ring goes on after its window was closed";
      EXPECT_FALSE(app.state<calls::CallOverlayManager>()->active_call());
      EXPECT_TRUE(has_event(app, "call.window_dismissed"));
      // The call goes on for the user's other devices.
      EXPECT_EQ(service_->call_state(id), devservice::CallState::Ringing);
      EXPECT_TRUE(service_->requests_to("POST", "/api/v1/calls/" + id + "/decline").empty());
      EXPECT_TRUE(service_->requests_to("POST", "/api/v1/calls/" + id + "/accept").empty());
      EXPECT_TRUE(app.window("main"));
    }
  });
}

TEST_F(CallWindowDesktop, AWindowLeftByAFailedRejectGoesWhenTheRingsCapEnds) {
  // Long enough that a loaded machine has shown the window and failed the reject well
  // before it: the checks below tell the cap's end from the steps before it.
  constexpr auto kCap = 20s;
  run_signed_in(
      "capped",
      [&](const platform::AppHandle& app) {
        // The cap counts from the frame, which comes after this: a loaded machine may take
        // seconds to show the window and start the ring.
        const auto rang_at = std::chrono::steady_clock::now();
        const auto id = ring(app);
        service_->script("POST", "/api/v1/calls/" + id + "/decline",
                         devservice::ScriptedAnswer::failing(devservice::Fault::Reset));
        app.window("incoming-call")->evaluate_script("document.querySelector(\"[data-action='decline']\").click();");
        EXPECT_TRUE(wait_for([&] {
          return read_call_page(app, "status", "document.querySelector('.status').textContent") ==
                 support::json::Json(std::string(calls::kDeclineFailed));
        }));
        // The window stays for another try while the call may still ring.
        ASSERT_LT(std::chrono::steady_clock::now() - rang_at, kCap - 2s);
        EXPECT_TRUE(app.window("incoming-call"));
        EXPECT_TRUE(
            wait_for([&] { return app.window("incoming-call") == nullptr && !x_window("Incoming call"); }, kCap + 5s));
        EXPECT_GE(std::chrono::steady_clock::now() - rang_at, kCap - 1s);
        EXPECT_TRUE(falls_silent());
        EXPECT_TRUE(has_event(app, "call.window_missed"));
        EXPECT_FALSE(app.state<calls::CallOverlayManager>()->active_call());
      },
      [&](shell::ShellOptions& options) {
        options.make_ring_player = [&] { return notifications::make_ring_player("Brisel Work", kCap); };
      });
}

// With the main window closed to the tray, only the launcher can show an attention request:
// its entry is marked urgent beside the badge until the user comes back to the window.
TEST_F(CallWindowDesktop, AttentionReachesTheLauncherWhileTheWindowIsHidden) {
  LauncherWatch launcher;
  const std::string uri = "application://com.brisellabs.work.desktop";
  const auto last = [&]() -> std::optional<LauncherWatch::Update> {
    std::optional<LauncherWatch::Update> out;
    for (const auto& u : launcher.updates())
      if (u.uri == uri) out = u;
    return out;
  };
  run_signed_in("attention", [&](const platform::AppHandle& app) {
    EXPECT_TRUE(wait_for([&] { return last() && last()->count == 4; }));
    auto main = app.window("main");
    main->hide();
    EXPECT_TRUE(wait_for([&] { return !main->is_visible(); }));
    dock::request_attention_for_important_message(app);
    EXPECT_TRUE(has_event(app, "dock.attention_requested"));
    EXPECT_TRUE(wait_for([&] { return last() && last()->urgent; }));
    EXPECT_EQ(last()->count, 4);  // the badge stays beside it
    EXPECT_TRUE(last()->visible);
    main->show();
    main->set_focus();
    EXPECT_TRUE(wait_for([&] { return last() && !last()->urgent; })) << "the mark outlives the user's return";
    EXPECT_EQ(last()->count, 4);
  });
}

TEST_F(CallWindowDesktop, HostileTextIsShownAsTextAndRunsNothing) {
  const std::string hostile =
      "<img src=x onerror=\"window.__briselNative.invoke('decline_incoming_call',{callId:'hacked'})\">"
      "<script>window.__briselNative.invoke('decline_incoming_call',{callId:'hacked'})</script>";
  run_signed_in("hostile", [&](const platform::AppHandle& app) {
    const auto id = ring(app, hostile);
    EXPECT_EQ(read_call_page(app, "title", "document.querySelector('.title').textContent"),
              support::json::Json(hostile));
    EXPECT_EQ(read_call_page(app, "elements", "document.querySelectorAll('img, script').length"),
              support::json::Json(1));  // the page's own script
    // The main window's page shares the call page's web process, not its commands.
    app.window("main")->evaluate_script(
        "window.__briselNative.invoke('accept_incoming_call', {callId: '" + id +
        "', channelId: 'c'}).then(function (v) { return window.__briselNative.invoke('report', {key: 'main', value: "
        "'accepted'}); }, function (e) { return window.__briselNative.invoke('report', {key: 'main', value: e}); });");
    EXPECT_TRUE(wait_for([&] { return reports_->value("main").has_value(); }));
    EXPECT_EQ(reports_->value("main"), support::json::Json(std::string(platform::kCommandNotAllowed)));
    // Reject, through the page's own button: the page's script runs under its policy.
    app.window("incoming-call")->evaluate_script("document.querySelector(\"[data-action='decline']\").click();");
    EXPECT_TRUE(wait_for([&] { return service_->call_state(id) == devservice::CallState::Declined; }));
    EXPECT_TRUE(service_->requests_to("POST", "/api/v1/calls/hacked/decline").empty());
    EXPECT_TRUE(wait_for([&] { return app.window("incoming-call") == nullptr; }));
    EXPECT_TRUE(falls_silent());
  });
}

TEST_F(CallWindowDesktop, ACrashedPageComesBackWithTheCallRingingNow) {
  run_signed_in("crash", [&](const platform::AppHandle& app) {
    const auto first = ring(app, "Ada");
    const auto second = ring(app, "Bob");
    EXPECT_EQ(read_call_page(app, "before", "document.querySelector('.title').textContent"),
              support::json::Json("Bob"));
    // The web processes die: the main page's and the call page's own.
    int killed = 0;
    for (const auto& child : direct_children()) {
      if (child.name.rfind("WebKitWebProces", 0) != 0) continue;
      ::kill(child.pid, SIGKILL);
      ++killed;
    }
    ASSERT_GT(killed, 0);
    // The window comes back with the call ringing now, and its buttons work.
    EXPECT_TRUE(wait_for(
        [&] {
          return read_call_page(app, "after", "document.querySelector('.title').textContent") ==
                 support::json::Json("Bob");
        },
        20s));
    app.window("incoming-call")->evaluate_script("document.querySelector(\"[data-action='decline']\").click();");
    EXPECT_TRUE(wait_for([&] { return service_->call_state(second) == devservice::CallState::Declined; }));
    // The first caller still rings: back in the window until its call ends.
    EXPECT_TRUE(wait_for([&] {
      return read_call_page(app, "first", "document.querySelector('.title').textContent") == support::json::Json("Ada");
    }));
    service_->ws_push(R"({"type":"call.ended","data":{"payload":{"callId":")" + first + R"("}}})");
    EXPECT_TRUE(wait_for([&] { return app.window("incoming-call") == nullptr; }));
  });
}

}  // namespace
}  // namespace brisel::test

namespace brisel::test {
namespace {

// The session bus's notification server (dunst, the test's own) shows the call; a terminal
// frame takes it off: the product's CloseNotification for the id the server gave it goes
// over the session bus, and the server says it closed that notification because it was
// asked to (reason 3).
TEST_F(CallWindowDesktop, AnEndedCallsNotificationIsClosedOnTheSessionsNotificationServer) {
  NotifyMonitor monitor;
  ASSERT_TRUE(monitor.watching());
  run_signed_in("withdrawn", [&](const platform::AppHandle& app) {
    const auto id = ring(app);
    std::optional<std::uint32_t> shown;
    std::vector<std::string> actions;
    ASSERT_TRUE(wait_for([&] {
      for (const auto& call : monitor.calls())
        if (call.summary == "Grace Hopper is calling" && call.id) {
          shown = call.id;
          actions = call.actions;
        }
      return shown.has_value();
    }, 10s)) << "the call's notification never reached the server";
    // It can be answered where it is shown.
    EXPECT_EQ(actions, (std::vector<std::string>{"default", "Open", "decline", "Reject", "accept", "Answer"}));
    EXPECT_TRUE(monitor.close_calls().empty());

    service_->ws_push(R"({"type":"call.ended","data":{"payload":{"callId":")" + id + R"("}}})");
    EXPECT_TRUE(wait_for([&] { return app.window("incoming-call") == nullptr; }));
    EXPECT_TRUE(wait_for([&] { return std::ranges::count(monitor.close_calls(), *shown) == 1; }))
        << "no CloseNotification for the call's notification";
    EXPECT_TRUE(wait_for([&] { return std::ranges::count(monitor.closed_signals(), ClosedSignal{*shown, 3}) == 1; }))
        << "the server did not close it";
    EXPECT_TRUE(falls_silent());
  });
}

// Whether the compositor says the toplevel of this title is the activated (focused) one:
// the state it sends with each configure. Read on the main thread.
bool activated_on_wayland(const platform::AppHandle& app, const std::string& title) {
  // Shared with the main thread, which may answer after a wait that gave up.
  auto answer = std::make_shared<std::atomic<int>>(-1);
  app.post_main([answer, title] {
    bool found = false;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
      auto* window = GTK_WINDOW(l->data);
      const char* t = gtk_window_get_title(window);
      GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
      if (t != nullptr && title == t && surface != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window)))
        found = found || (gdk_window_get_state(surface) & GDK_WINDOW_STATE_FOCUSED) != 0;
    }
    g_list_free(toplevels);
    *answer = found ? 1 : 0;
  });
  wait_for([&] { return answer->load() >= 0; });
  return answer->load() == 1;
}

// GNOME's compositor, headless, started by the test session: the product runs on Wayland
// as on X11 (signed in through the web application's pages in the main window), and a call
// maps its window, which the compositor puts in front with the focus, rings, and is
// answered from it. The compositor gives the focus to a window it maps while nobody types;
// a window asking to come to the front later has no activation token to show and is
// refused (GTK 3 asks through xdg-activation), which no test here can change.
TEST_F(CallWindowDesktop, OnWaylandTheCallWindowComesToTheFrontAndIsAnswerable) {
  const char* wayland = std::getenv("BRISEL_TEST_WAYLAND_DISPLAY");
  ASSERT_NE(wayland, nullptr) << "the test session starts a Wayland compositor";
  ::setenv("WAYLAND_DISPLAY", wayland, 1);
  ::setenv("GDK_BACKEND", "wayland", 1);
  run_signed_in("wayland", [&](const platform::AppHandle& app) {
    std::string display_type;
    app.post_main([&] { display_type = G_OBJECT_TYPE_NAME(gdk_display_get_default()); });
    ASSERT_TRUE(wait_for([&] { return !display_type.empty(); }));
    ASSERT_EQ(display_type, "GdkWaylandDisplay");
    ASSERT_TRUE(wait_for([&] { return activated_on_wayland(app, "Brisel Work"); }));

    // Recording from before the call: the ring is heard from its start, and the recorder's
    // own start on a busy sound server is not added to the wait for it.
    SinkRecorder recorder(test_sink());
    const auto id = ring(app);
    EXPECT_TRUE(wait_for([&] { return activated_on_wayland(app, "Incoming call"); }))
        << "the call window did not come to the front";
    EXPECT_FALSE(activated_on_wayland(app, "Brisel Work"));
    EXPECT_TRUE(heard(recorder)) << "the ringtone is not heard";

    app.window("incoming-call")->evaluate_script("document.querySelector('button.accept').click();");
    EXPECT_TRUE(wait_for([&] { return service_->call_state(id) == devservice::CallState::Accepted; }));
    EXPECT_TRUE(falls_silent(recorder)) << "the ring goes on";
    EXPECT_TRUE(wait_for([&] { return page_path(app) == "/calls/channel-7?callId=" + id; })) << page_path(app);
    EXPECT_TRUE(wait_for([&] { return app.window("incoming-call") == nullptr; }));
    EXPECT_TRUE(wait_for([&] { return activated_on_wayland(app, "Brisel Work"); }));
  });
}

}  // namespace
}  // namespace brisel::test

namespace brisel::test {
namespace {

// Runs `body` on the main thread and waits for it.
void on_main(const platform::AppHandle& app, const std::function<void()>& body) {
  std::atomic<bool> done{false};
  app.post_main([&] {
    body();
    done = true;
  });
  ASSERT_TRUE(wait_for([&] { return done.load(); }, 10s));
}

// A window of the test's own with a text field: another application the user is typing in.
struct TypingWindow {
  static constexpr const char* kTitle = "Typing here";
  GtkWidget* window = nullptr;
  GtkWidget* entry = nullptr;
  std::atomic<int> returns{0};

  void open(const platform::AppHandle& app) {
    on_main(app, [&] {
      window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(window), kTitle);
      gtk_window_set_default_size(GTK_WINDOW(window), 300, 80);
      gtk_window_move(GTK_WINDOW(window), 20, 20);
      entry = gtk_entry_new();
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkEntry*, gpointer data) {
                         ++static_cast<TypingWindow*>(data)->returns;
                       }),
                       this);
      gtk_container_add(GTK_CONTAINER(window), entry);
      gtk_widget_show_all(window);
      gtk_window_present(GTK_WINDOW(window));
    });
  }
  std::string text(const platform::AppHandle& app) const {
    std::string out;
    on_main(app, [&] { out = gtk_entry_get_text(GTK_ENTRY(entry)); });
    return out;
  }
  void close(const platform::AppHandle& app) {
    on_main(app, [&] { gtk_widget_destroy(window); });
  }
};

std::string call_window_id() {
  std::istringstream ids(output_of("xdotool search --name '^Incoming call$'"));
  std::string id;
  std::getline(ids, id);
  return id;
}

// The user types in another application, or in the main window, when a call comes: the call
// window comes up above, the keyboard stays where it was, and Space, a letter and Return
// reach what the user was typing in, never the call's buttons. A window manager (openbox,
// which gives the focus to a window it maps unless the window says no user asked for it)
// runs on the test's own X server. The pointer still answers.
TEST_F(CallWindowDesktop, KeysTypedElsewhereGoWhereTheyWereGoingAndNeverAnswerTheCall) {
  OwnWindowManager window_manager;
  ASSERT_TRUE(window_manager.running()) << "openbox did not take the screen";
  run_signed_in("keyboard", [&](const platform::AppHandle& app) {
    TypingWindow typing;
    typing.open(app);
    const auto main_keys = [&] {
      {
        std::lock_guard lock(reports_->mutex);
        reports_->values.erase("keys");
      }
      app.window("main")->evaluate_script(
          "window.__briselNative.invoke('report', {key: 'keys', value: JSON.stringify(window.__keys || [])});");
      wait_for([&] { return reports_->value("keys").has_value(); }, 5s);
      return reports_->value("keys").value_or(support::json::Json()).get<std::string>();
    };
    struct Holder {
      std::string title;
      std::function<void()> focus;
      std::function<bool()> got_keys;
    };
    const std::vector<Holder> holders = {
        {TypingWindow::kTitle, [&] { on_main(app, [&] { gtk_window_present(GTK_WINDOW(typing.window)); }); },
         [&] { return typing.text(app) == " c" && typing.returns.load() == 1; }},
        {"Brisel Work",
         [&] {
           app.window("main")->evaluate_script(
               "window.__keys = []; document.addEventListener('keydown', function (e) { window.__keys.push(e.key); }, "
               "true);");
           app.window("main")->set_focus();
         },
         [&] { return main_keys() == R"([" ","c","Enter"])"; }},
    };
    for (const auto& holder : holders) {
      SCOPED_TRACE(holder.title);
      holder.focus();
      ASSERT_TRUE(wait_for([&] { return active_window_title() == holder.title; })) << active_window_title();
      const auto id = ring(app, "Ada Lovelace");
      const auto window = call_window_id();
      ASSERT_FALSE(window.empty());
      EXPECT_NE(output_of("xprop -id " + window + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE"), std::string::npos);
      EXPECT_EQ(active_window_title(), holder.title) << "the call window took the keyboard";

      (void)output_of("xdotool key --delay 60 space c Return");
      EXPECT_TRUE(wait_for(holder.got_keys, 10s)) << "the keys did not reach " << holder.title;
      // Long enough for a wrongly routed key to have reached the service: a whole turn of
      // the ring, which goes on.
      SinkRecorder recorder(test_sink());
      EXPECT_TRUE(heard(recorder)) << "the ring stopped";
      EXPECT_TRUE(service_->requests_to("POST", "/api/v1/calls/" + id + "/accept").empty());
      EXPECT_TRUE(service_->requests_to("POST", "/api/v1/calls/" + id + "/decline").empty());
      EXPECT_EQ(service_->call_state(id), devservice::CallState::Ringing);
      EXPECT_TRUE(app.window("incoming-call") && app.window("incoming-call")->is_visible());
      EXPECT_EQ(active_window_title(), holder.title);

      service_->ws_push(R"({"type":"call.ended","data":{"payload":{"callId":")" + id + R"("}}})");
      ASSERT_TRUE(wait_for([&] { return app.window("incoming-call") == nullptr && call_window_id().empty(); }));
    }
    typing.close(app);

    // The user moves to the window: from the keyboard its buttons come in their order
    // (Reject, then Answer), and Return on Reject rejects.
    const auto rejected = ring(app, "Ada Lovelace");
    // Asked for the keyboard without a press, the window does not take it.
    (void)output_of("xdotool windowactivate " + call_window_id());
    EXPECT_TRUE(wait_for([&] { return armed(app); }));
    EXPECT_NE(active_window_title(), "Incoming call");
    reject_from_the_keyboard(app, call_window_id(), rejected, true);

    // The pointer answers: a click on Answer.
    const auto id = ring(app, "Ada Lovelace");
    const auto window = call_window_id();
    ASSERT_FALSE(window.empty());
    EXPECT_TRUE(wait_for([&] { return armed(app); }));
    (void)output_of("xdotool mousemove --window " + window + " --sync 307 194 click 1");
    EXPECT_TRUE(wait_for([&] { return service_->call_state(id) == devservice::CallState::Accepted; }));
    EXPECT_TRUE(wait_for([&] { return page_path(app) == "/calls/channel-7?callId=" + id; })) << page_path(app);
  });
}

// The window a person types in goes while a call rings (a dialog closed by its own Return,
// a terminal closed): the window manager hands the focus on, or with none the keys go to
// the window under the pointer, which rests on the call window. The call window takes none
// of it: Tab, Space, Tab, Return reach neither of its buttons and the call rings on.
void focus_handed_on(CallWindowDesktop& test, const std::optional<WindowManagerKind>& kind) {
  std::optional<OwnWindowManager> window_manager;
  if (kind) {
    window_manager.emplace(*kind);
    ASSERT_TRUE(window_manager->running()) << "the window manager did not take the screen";
  }
  test.run_handed_on(kind.has_value());
}

void CallWindowDesktop::run_handed_on(bool window_manager) {
  run_signed_in(window_manager ? "hand-off-wm" : "hand-off", [&](const platform::AppHandle& app) {
    TypingWindow typing;
    if (!window_manager) {
      ASSERT_TRUE(focus_pointer_root());
    }
    typing.open(app);
    std::string typing_id;
    ASSERT_TRUE(wait_for([&] {
      std::istringstream ids(output_of(std::string("xdotool search --onlyvisible --name '^") + TypingWindow::kTitle + "$'"));
      std::getline(ids, typing_id);
      return !typing_id.empty();
    }));
    // A click in it, as a person's (a window manager places it where it likes, and may not
    // let a window take the focus without a user's time); the pointer stays over it.
    (void)output_of("xdotool mousemove --window " + typing_id + " --sync 100 20 click 1 key --delay 60 a");
    ASSERT_TRUE(wait_for([&] { return typing.text(app) == "a"; }, 10s)) << "the typing window has no keyboard";
    const auto id = ring(app, "Ada Lovelace");
    const auto window = call_window_id();
    ASSERT_FALSE(window.empty());
    // The pointer comes to rest on the call window, pressing nothing.
    (void)output_of("xdotool mousemove --window " + window + " --sync 200 100");
    typing.close(app);
    if (window_manager) {
      EXPECT_TRUE(wait_for([&] { return active_window_title() != TypingWindow::kTitle; }, 10s));
    } else {
      ASSERT_TRUE(focus_pointer_root());
    }
    // Past the click guard: what the keys do is the keyboard's doing alone.
    EXPECT_TRUE(wait_for([&] { return armed(app); }));
    (void)output_of("xdotool key --delay 100 Tab space Tab Return");
    // A whole turn of the ring: long enough for a wrongly routed key to have answered. (The
    // answer itself is looked for at the service, which a failing sound device leaves alone.)
    SinkRecorder recorder(test_sink());
    (void)heard(recorder);
    EXPECT_TRUE(service_->requests_to("POST", "/api/v1/calls/" + id + "/accept").empty());
    EXPECT_TRUE(service_->requests_to("POST", "/api/v1/calls/" + id + "/decline").empty());
    EXPECT_EQ(service_->call_state(id), devservice::CallState::Ringing);
    EXPECT_TRUE(app.window("incoming-call") && app.window("incoming-call")->is_visible());
    if (window_manager) {
      EXPECT_NE(active_window_title(), "Incoming call");
    }
    EXPECT_EQ(read_call_page(app, "focused", "document.activeElement === document.body"), support::json::Json(true));

    // The person's press in the window gives it the keyboard: Tab reaches Reject, Return on
    // it rejects.
    reject_from_the_keyboard(app, window, id, window_manager);
  });
}

TEST_F(CallWindowDesktop, AFocusHandedOnByOpenboxReachesNothingOfTheCall) {
  focus_handed_on(*this, WindowManagerKind::Openbox);
}

TEST_F(CallWindowDesktop, AFocusHandedOnByMutterReachesNothingOfTheCall) {
  focus_handed_on(*this, WindowManagerKind::Mutter);
}

TEST_F(CallWindowDesktop, KeysToTheWindowUnderThePointerReachNothingOfTheCall) {
  focus_handed_on(*this, std::nullopt);
}

// Clicks meant for something else: landing on the window as it appears, and as the window
// passes back to the first caller when a newer one hangs up, they answer and decline
// nothing; the buttons look unavailable meanwhile. A click once the guard has passed
// answers. The guard is made long here, so that the test's own clicks,
// which it starts only on seeing each change, surely fall inside it on a loaded machine.
TEST_F(CallWindowDesktop, ClicksAsTheWindowAppearsOrChangesCallerAnswerNothing) {
  constexpr auto kGuard = 6s;
  // Each caller's page is told by its title as soon as it is in.
  const auto showing = [&](const platform::AppHandle& app, const char* caller) {
    return wait_for([&] {
      return read_call_page(app, "caller", "document.querySelector('.title').textContent", 200ms) ==
             support::json::Json(caller);
    });
  };
  const auto burst_at = [](int x) {
    // Five clicks in 200 ms on a button of the centred window.
    (void)output_of("xdotool mousemove --sync " + std::to_string(kCallWindowX + x) + " " +
                    std::to_string(kCallWindowY + kButtonY) + " click --repeat 5 --delay 40 1");
  };
  const auto nothing_answered = [&](const std::string& id) {
    return service_->requests_to("POST", "/api/v1/calls/" + id + "/accept").empty() &&
           service_->requests_to("POST", "/api/v1/calls/" + id + "/decline").empty();
  };
  run_signed_in(
      "guard",
      [&](const platform::AppHandle& app) {
        ASSERT_TRUE(wait_for([&] {
          auto link = app.state<realtime::RealtimeClient>();
          return link && link->state() == realtime::ConnectionState::Connected;
        }, 20s));
        const auto first = service_->ring(user_.user_id, {"", "channel-7", std::string("Ada"), "video"});
        ASSERT_TRUE(wait_for([&] { return viewable(call_window_id()); }));
        burst_at(kAnswerX);
        EXPECT_EQ(read_call_page(app, "look", "getComputedStyle(document.querySelector('.accept')).opacity"),
                  support::json::Json("0.62"));
        EXPECT_FALSE(armed(app));
        EXPECT_TRUE(wait_for([&] { return armed(app); }, kGuard + 10s));
        EXPECT_EQ(read_call_page(app, "look", "getComputedStyle(document.querySelector('.accept')).opacity"),
                  support::json::Json("1"));
        EXPECT_TRUE(nothing_answered(first));

        // A newer caller takes the window.
        const auto second = service_->ring(user_.user_id, {"", "channel-7", std::string("Bob"), "video"});
        ASSERT_TRUE(showing(app, "Bob"));
        // The newer caller hangs up: the first comes back to the window, guarded again.
        service_->ws_push(R"({"type":"call.ended","data":{"payload":{"callId":")" + second + R"("}}})");
        ASSERT_TRUE(showing(app, "Ada"));
        burst_at(kRejectX);
        EXPECT_FALSE(armed(app));
        EXPECT_TRUE(wait_for([&] { return armed(app); }, kGuard + 10s));
        EXPECT_TRUE(nothing_answered(first));
        EXPECT_TRUE(nothing_answered(second));
        EXPECT_EQ(service_->call_state(first), devservice::CallState::Ringing);

        // Seen long enough: a click answers.
        (void)output_of("xdotool mousemove --sync " + std::to_string(kCallWindowX + kAnswerX) + " " +
                        std::to_string(kCallWindowY + kButtonY) + " click 1");
        EXPECT_TRUE(wait_for([&] { return service_->call_state(first) == devservice::CallState::Accepted; }));
        EXPECT_TRUE(service_->requests_to("POST", "/api/v1/calls/" + first + "/decline").empty());
        (void)output_of("xdotool mousemove --sync 960 540");
      },
      [&](shell::ShellOptions& options) { options.call_click_guard = kGuard; });
}

// The product's own guard: the buttons come to life no sooner than the guard after the
// window was shown, and then a click answers.
TEST_F(CallWindowDesktop, TheProductsClickGuardPassesAndThenAClickAnswers) {
  run_signed_in("product-guard", [&](const platform::AppHandle& app) {
    ASSERT_TRUE(wait_for([&] {
      auto link = app.state<realtime::RealtimeClient>();
      return link && link->state() == realtime::ConnectionState::Connected;
    }, 20s));
    const auto id = service_->ring(user_.user_id, {"", "channel-7", std::string("Ada"), "video"});
    ASSERT_TRUE(wait_for([&] {
      auto w = app.window("incoming-call");
      return w && w->is_visible();
    }));
    const auto shown = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for([&] { return armed(app); }));
    const auto took = std::chrono::steady_clock::now() - shown;
    std::printf("click guard passed %lld ms after the window was shown\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Seen from outside, the window's showing and the buttons' arming each come late by
    // however long this test took to look: only a guard cut far short tells here.
    EXPECT_GE(took, calls::kClickGuard / 2);
    (void)output_of("xdotool mousemove --sync " + std::to_string(kCallWindowX + kAnswerX) + " " +
                    std::to_string(kCallWindowY + kButtonY) + " click 1");
    EXPECT_TRUE(wait_for([&] { return service_->call_state(id) == devservice::CallState::Accepted; }));
    (void)output_of("xdotool mousemove --sync 960 540");
  });
}

// The person minimised the window of one call: the next caller brings it back, above the
// others and still without the keyboard.
TEST_F(CallWindowDesktop, AMinimisedCallWindowComesBackForTheNextCaller) {
  OwnWindowManager window_manager;
  ASSERT_TRUE(window_manager.running()) << "openbox did not take the screen";
  run_signed_in("minimised", [&](const platform::AppHandle& app) {
    app.window("main")->set_focus();
    ASSERT_TRUE(wait_for([&] { return active_window_title() == "Brisel Work"; }, 10s)) << active_window_title();
    (void)ring(app, "Ada");
    const auto window = call_window_id();
    ASSERT_FALSE(window.empty());
    (void)output_of("xdotool windowminimize --sync " + window);
    ASSERT_TRUE(wait_for([&] { return !viewable(window); }, 10s));
    const auto rung = std::chrono::steady_clock::now();
    (void)service_->ring(user_.user_id, {"", "channel-7", std::string("Bob"), "video"});
    EXPECT_TRUE(wait_for([&] { return viewable(call_window_id()); }, 10s)) << "the call window stayed minimised";
    std::printf("call window viewable %lld ms after the second call's frame was sent\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - rung).count()));
    EXPECT_EQ(read_call_page(app, "caller", "document.querySelector('.title').textContent"), support::json::Json("Bob"));
    EXPECT_NE(output_of("xprop -id " + call_window_id() + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE"),
              std::string::npos);
    EXPECT_EQ(active_window_title(), "Brisel Work");
  });
}

// A key that went down in the call page and whose end comes after the page lost the focus
// is not an answer: the page forgets it when the focus goes.
TEST_F(CallWindowDesktop, AKeyHeldWhileTheCallWindowLosesTheFocusAnswersNothing) {
  run_signed_in("blur", [&](const platform::AppHandle& app) {
    TypingWindow typing;
    typing.open(app);
    const auto id = ring(app, "Ada Lovelace");
    const auto window = call_window_id();
    ASSERT_FALSE(window.empty());
    EXPECT_TRUE(wait_for([&] { return armed(app); }));
    move_to_reject(app, window, false);
    (void)output_of("xdotool keydown space");
    // The focus goes elsewhere with the key still down, and comes back.
    on_main(app, [&] { gtk_window_present(GTK_WINDOW(typing.window)); });
    ASSERT_TRUE(wait_for([&] { return read_call_page(app, "focus", "document.hasFocus()") == support::json::Json(false); }));
    (void)output_of("xdotool windowfocus --sync " + window);
    ASSERT_TRUE(wait_for([&] { return read_call_page(app, "focus", "document.hasFocus()") == support::json::Json(true); }));
    (void)output_of("xdotool keyup space");
    SinkRecorder recorder(test_sink());
    (void)heard(recorder);  // a whole turn of the ring, as above
    EXPECT_TRUE(service_->requests_to("POST", "/api/v1/calls/" + id + "/decline").empty());
    EXPECT_EQ(read_call_page(app, "status", "document.querySelector('.status').textContent"), support::json::Json(""));
    EXPECT_EQ(service_->call_state(id), devservice::CallState::Ringing);
    typing.close(app);
  });
}

// The id the notification server gave the first notification with this summary.
std::optional<std::uint32_t> shown_id(const NotifyMonitor& monitor, const std::string& summary) {
  for (const auto& call : monitor.calls())
    if (call.summary == summary && call.id) return call.id;
  return std::nullopt;
}

// Two callers at once: the window shows the newer; rejecting it brings the first back to
// the window, ringing, and each notification follows its own call. The first, dismissed
// here, keeps its notification (it can still be answered there) until the application
// quits, which takes it off the desktop.
TEST_F(CallWindowDesktop, RejectingTheShownCallBringsBackTheOtherRingingOne) {
  NotifyMonitor monitor;
  ASSERT_TRUE(monitor.watching());
  std::optional<std::uint32_t> first_shown;
  run_signed_in("two-calls", [&](const platform::AppHandle& app) {
    const auto first = ring(app, "Ada");
    const auto second = ring(app, "Bob");
    std::optional<std::uint32_t> second_shown;
    ASSERT_TRUE(wait_for([&] {
      first_shown = shown_id(monitor, "Ada is calling");
      second_shown = shown_id(monitor, "Bob is calling");
      return first_shown && second_shown;
    }));

    app.window("incoming-call")->evaluate_script("document.querySelector(\"[data-action='decline']\").click();");
    EXPECT_TRUE(wait_for([&] { return service_->call_state(second) == devservice::CallState::Declined; }));
    EXPECT_TRUE(wait_for([&] {
      return read_call_page(app, "title", "document.querySelector('.title').textContent") == support::json::Json("Ada");
    })) << "the first caller did not come back to the window";
    EXPECT_TRUE(wait_for([&] {
      auto w = app.window("incoming-call");
      return w && w->is_visible();
    }));
    EXPECT_EQ(app.state<calls::CallOverlayManager>()->active_call(), first);
    SinkRecorder recorder(test_sink());
    EXPECT_TRUE(heard(recorder)) << "the first call does not ring again";
    EXPECT_TRUE(wait_for([&] { return std::ranges::count(monitor.close_calls(), *second_shown) == 1; }));
    EXPECT_EQ(std::ranges::count(monitor.close_calls(), *first_shown), 0);
    EXPECT_EQ(service_->call_state(first), devservice::CallState::Ringing);

    // Dismissed here: the window goes and the ring stops; the notification stays.
    const auto window = x_window("Incoming call");
    ASSERT_TRUE(window);
    press_on_text(window->id);
    (void)output_of("xdotool windowfocus --sync " + window->id + " key Escape");
    EXPECT_TRUE(wait_for([&] { return app.window("incoming-call") == nullptr; }));
    EXPECT_TRUE(falls_silent(recorder));
    EXPECT_EQ(std::ranges::count(monitor.close_calls(), *first_shown), 0);
  });
  ASSERT_TRUE(first_shown);
  EXPECT_TRUE(wait_for([&] { return std::ranges::count(monitor.close_calls(), *first_shown) == 1; }))
      << "the dismissed call's notification outlived the application";
}

// A call dismissed here is missed once the ring's cap has passed: its notification goes.
TEST_F(CallWindowDesktop, ADismissedCallsNotificationGoesWhenTheRingsCapEnds) {
  constexpr auto kCap = 20s;  // as above: the dismissal must come well before it, even when loaded
  NotifyMonitor monitor;
  ASSERT_TRUE(monitor.watching());
  run_signed_in(
      "dismissed-cap",
      [&](const platform::AppHandle& app) {
        const auto rang_at = std::chrono::steady_clock::now();  // before the frame, as the cap
        (void)ring(app);
        std::optional<std::uint32_t> shown;
        ASSERT_TRUE(wait_for([&] { return (shown = shown_id(monitor, "Grace Hopper is calling")).has_value(); }));
        const auto window = x_window("Incoming call");
        ASSERT_TRUE(window);
        press_on_text(window->id);
        (void)output_of("xdotool windowfocus --sync " + window->id + " key Escape");
        EXPECT_TRUE(wait_for([&] { return app.window("incoming-call") == nullptr; }));
        ASSERT_LT(std::chrono::steady_clock::now() - rang_at, kCap - 1s);
        EXPECT_EQ(std::ranges::count(monitor.close_calls(), *shown), 0);
        EXPECT_TRUE(wait_for([&] { return std::ranges::count(monitor.close_calls(), *shown) == 1; }, kCap + 5s))
            << "the dismissed call's notification outlived the ring's cap";
        EXPECT_GE(std::chrono::steady_clock::now() - rang_at, kCap - 1s);
        EXPECT_TRUE(has_event(app, "call.window_missed"));
      },
      [&](shell::ShellOptions& options) {
        options.make_ring_player = [&] { return notifications::make_ring_player("Brisel Work", kCap); };
      });
}

// Signing out ends every call here: the notification of a call dismissed here,
// which would otherwise wait for the call's end, goes too, with the window of the other call
// still ringing.
TEST_F(CallWindowDesktop, SigningOutTakesEveryCallsNotificationOffTheDesktop) {
  NotifyMonitor monitor;
  ASSERT_TRUE(monitor.watching());
  run_signed_in("sign-out", [&](const platform::AppHandle& app) {
    (void)ring(app, "Ada");
    std::optional<std::uint32_t> dismissed;
    ASSERT_TRUE(wait_for([&] { return (dismissed = shown_id(monitor, "Ada is calling")).has_value(); }));
    const auto window = x_window("Incoming call");
    ASSERT_TRUE(window);
    press_on_text(window->id);
    (void)output_of("xdotool windowfocus --sync " + window->id + " key Escape");
    ASSERT_TRUE(wait_for([&] { return app.window("incoming-call") == nullptr; }));
    (void)ring(app, "Bob");
    std::optional<std::uint32_t> ringing;
    ASSERT_TRUE(wait_for([&] { return (ringing = shown_id(monitor, "Bob is calling")).has_value(); }));
    EXPECT_TRUE(monitor.close_calls().empty());

    // The sign-out's own steps (the menu's item runs them after ending the calls itself): the
    // session ends, the link stops and the reconcile finds the user signed out.
    app.spawn(tray::begin_sign_out(app, app.state<auth::AuthManager>()), "test.sign_out");
    EXPECT_TRUE(wait_for([&] {
      return std::ranges::count(monitor.close_calls(), *dismissed) == 1 &&
             std::ranges::count(monitor.close_calls(), *ringing) == 1;
    })) << "a call's notification outlived the sign-out";
    EXPECT_TRUE(wait_for([&] { return app.window("incoming-call") == nullptr; }));
    EXPECT_TRUE(falls_silent());
  });
}

// Whether the characters of `words` inside `text` are laid out left to right, as pango (the
// notification server's text engine) lays the line out.
bool laid_out_in_order(const std::string& text, const std::string& words) {
  const auto at = text.find(words);
  if (at == std::string::npos) return false;
  PangoFontMap* fonts = pango_cairo_font_map_get_default();
  PangoContext* context = pango_font_map_create_context(fonts);
  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  bool in_order = true;
  int previous = -1;
  for (std::size_t i = at; i < at + words.size(); ++i) {
    PangoRectangle place{};
    pango_layout_index_to_pos(layout, static_cast<int>(i), &place);
    const int left = place.width >= 0 ? place.x : place.x + place.width;
    if (left <= previous) in_order = false;
    previous = left;
  }
  g_object_unref(layout);
  g_object_unref(context);
  return in_order;
}

// A caller's name cannot rewrite the application's words, nor hold the window back by its
// length: a right-to-left override leaves " is calling" in order in the notification, and a
// name of 100,000 characters reaches the page cut, the window as soon up as for a short one.
TEST_F(CallWindowDesktop, ACallersNameNeitherTurnsTheWordsAroundNorDelaysTheWindow) {
  NotifyMonitor monitor;
  ASSERT_TRUE(monitor.watching());
  ASSERT_FALSE(laid_out_in_order("Bob \u202Eevil is calling", " is calling"));  // the fault, as pango shows it
  run_signed_in("names", [&](const platform::AppHandle& app) {
    const auto end_call = [&](const std::string& id) {
      service_->ws_push(R"({"type":"call.ended","data":{"payload":{"callId":")" + id + R"("}}})");
      ASSERT_TRUE(wait_for([&] { return app.window("incoming-call") == nullptr; }));
    };
    const auto hostile = ring(app, "Bob \u202Eevil", "\u2068Bob evil\u2069");
    std::string summary;
    ASSERT_TRUE(wait_for([&] {
      for (const auto& call : monitor.calls())
        if (call.summary.find("is calling") != std::string::npos) summary = call.summary;
      return !summary.empty();
    }));
    EXPECT_TRUE(laid_out_in_order(summary, " is calling")) << summary;
    EXPECT_EQ(summary.find("\u202E"), std::string::npos);
    end_call(hostile);

    const auto timed = [&](const std::optional<std::string>& caller, const std::optional<std::string>& shown) {
      const auto started = std::chrono::steady_clock::now();
      end_call(ring(app, caller, shown));
      return std::chrono::steady_clock::now() - started;
    };
    const auto short_name = timed("Ada", std::nullopt);
    const std::string long_name(100'000, 'x');
    const auto long_name_took = timed(long_name, std::string(199, 'x') + "\u2026");
    // Generous: the fault took about 15 s more.
    EXPECT_LT(long_name_took, short_name * 3 + 3s);
  });
}

}  // namespace
}  // namespace brisel::test

namespace brisel::test {
namespace {

bool viewable(const std::string& title) {
  const auto window = x_window(title);
  return window && output_of("xwininfo -id " + window->id).find("Map State: IsViewable") != std::string::npos;
}

int web_processes() {
  return static_cast<int>(std::ranges::count_if(
      direct_children(), [](const ChildInfo& child) { return child.name.rfind("WebKitWebProces", 0) == 0; }));
}

// A web application that never yields holds nothing of the call window back: the call page
// runs in a web process of its own, running before the call rang. The window maps while the
// main page's script still runs (told by the order of the two, not by a time).
TEST_F(CallWindowDesktop, AMainPageThatNeverYieldsDoesNotHoldTheCallWindowBack) {
  run_signed_in("busy", [&](const platform::AppHandle& app) {
    ASSERT_TRUE(wait_for(
        [&] {
          auto link = app.state<realtime::RealtimeClient>();
          return link && link->state() == realtime::ConnectionState::Connected;
        },
        20s));
    // Signed in: the call page's process is there beside the main page's before any call.
    EXPECT_TRUE(wait_for([&] { return web_processes() >= 2; })) << web_processes();
    const auto busy = [&] { return reports_->value("busy").value_or(support::json::Json()); };
    app.window("main")->evaluate_script(
        "window.__briselNative.invoke('report', {key: 'busy', value: 'started'}).then(function () {"
        "  var end = Date.now() + 10000;"
        "  while (Date.now() < end) {}"
        "  return window.__briselNative.invoke('report', {key: 'busy', value: 'ended'});"
        "});");
    ASSERT_TRUE(wait_for([&] { return busy() == support::json::Json("started"); }));

    const auto id = service_->ring(user_.user_id, {"", "channel-7", std::string("Grace Hopper"), "audio"});
    ASSERT_TRUE(wait_for([&] { return viewable("Incoming call") || busy() == support::json::Json("ended"); }, 30s));
    EXPECT_EQ(busy(), support::json::Json("started")) << "the call window waited for the main page's script";
    EXPECT_TRUE(viewable("Incoming call"));
    // Its page works while the main page is still busy: Reject reaches the service.
    EXPECT_EQ(read_call_page(app, "title", "document.querySelector('.title').textContent"),
              support::json::Json("Grace Hopper"));
    app.window("incoming-call")->evaluate_script("document.querySelector(\"[data-action='decline']\").click();");
    EXPECT_TRUE(wait_for([&] { return service_->call_state(id) == devservice::CallState::Declined; }));
    EXPECT_EQ(busy(), support::json::Json("started"));
    EXPECT_TRUE(wait_for([&] { return app.window("incoming-call") == nullptr; }));
    // The main page comes back once its script has ended.
    EXPECT_TRUE(wait_for([&] { return busy() == support::json::Json("ended"); }, 30s));
  });
}

}  // namespace
}  // namespace brisel::test
