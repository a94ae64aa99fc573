// The menu's session, start-at-login and diagnostics items of the product on the desktop,
// clicked over D-Bus as a status-bar host clicks them: sign-out empties the real keyring and
// tells the local service, sign-in opens the desktop sign-in page, "Start at Login" writes
// and removes the autostart entry, and "Open Diagnostics Folder" starts the system opener
// found on the search path.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "../platform/status_items.hpp"
#include "../shell/product_harness.hpp"
#include "auth/keyring_store.hpp"
#include "auth/manager.hpp"
#include "notifications/plain_notifier.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/gtk/gtk_tray.hpp"
#include "platform/login_items.hpp"
#include "shell/run_events.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace brisel::test {
namespace {

// An "xdg-open" that writes its argument count and arguments, one a line, to `record`.
void write_recording_opener(const std::filesystem::path& folder, const std::filesystem::path& record) {
  std::filesystem::create_directories(folder);
  const auto script = folder / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string() << ".tmp'\nmv '"
                        << record.string() << ".tmp' '" << record.string() << "'\n";
  ::chmod(script.c_str(), 0755);
}

// The web login page on its way to the desktop sign-in page (the "next" parameter as the
// web view writes it, percent-encoded or not).
bool on_the_way_to_sign_in(const std::string& path) {
  return path.starts_with("/login?next=/desktop/authorize") || path.starts_with("/login?next=%2Fdesktop%2Fauthorize") ||
         path.starts_with("/desktop/authorize?");
}

// The exported entry with this label, in the menu or one submenu down.
std::optional<DbusMenuNode> exported_entry(const StatusItems& host, const std::string& item, const std::string& label) {
  for (const auto& e : host.layout(item).value_or(std::vector<DbusMenuNode>{})) {
    if (e.label == label) return e;
    for (const auto& child : e.children)
      if (child.label == label) return child;
  }
  return std::nullopt;
}

TEST(MenuActionsOnTheDesktop, SignOutSignInStartAtLoginAndTheDiagnosticsFolder) {
  BRISEL_REQUIRE_TEST_SESSION();
  const auto owned = start_service_at_build_ports();
  devservice::Service& service = *owned;
  const auto user = service.add_user({"menu@brisel.test", "Menu", {"Menu organisation"}});

  // Signed in from the real keyring at start.
  auth::KeyringSecureStore keyring({std::chrono::seconds(5)});
  ASSERT_TRUE(keyring.store(kRefreshKey, service.issue_tokens(user.user_id).refresh_token));

  const std::string profile = "menu-actions";
  std::filesystem::remove_all(temp_dir(profile));
  const auto autostart = temp_dir(profile) / "autostart";
  const auto opener_bin = temp_dir(profile) / "bin";
  const auto opened_record = temp_dir(profile) / "opened";
  write_recording_opener(opener_bin, opened_record);
  const PathInFront opener_first(opener_bin);

  shell::ShellOptions options;
  auto notifier = std::make_shared<notifications::RecordingNotifier>();
  options.make_notifier = [notifier] { return notifier; };
  options.make_tray = platform::gtk::make_status_tray;
  const auto program = std::filesystem::canonical("/proc/self/exe");
  options.make_login_items = [autostart, program] {
    return platform::make_xdg_autostart(autostart, [program] { return std::optional(program); });
  };
  auto gtk_options = product_gtk_options(profile);
  gtk_options.opener = {};  // the system opener itself

  run_gtk_app(
      product(profile, profile, std::move(options)), std::move(gtk_options),
      [&](const platform::AppHandle& app) {
        auto auth = app.state<auth::AuthManager>();
        ASSERT_TRUE(auth);
        StatusItems host;
        std::optional<std::string> item;
        ASSERT_TRUE(wait_for([&] { return (item = host.registered_by(own_unique_name())).has_value(); }));
        auto entry = [&](const std::string& label) { return exported_entry(host, *item, label); };
        auto click = [&](const std::string& label) {
          const auto e = entry(label);
          return e && host.click(*item, e->id);
        };

        // Without a web session of its own the page has handed over to the desktop sign-in;
        // the user signs out once that page has loaded.
        ASSERT_TRUE(wait_for([&] { return entry("Sign Out").has_value(); }, 20s));
        ASSERT_TRUE(wait_for([&] { return on_the_way_to_sign_in(page_path(app)); }, 20s)) << page_path(app);
        ASSERT_TRUE(page_rests(app));

        // Sign out: the service is told, the keyring item goes, the page shows the web
        // application's own sign-in, and the menu offers to sign in.
        ASSERT_TRUE(click("Sign Out"));
        EXPECT_TRUE(service.wait_for_requests("POST", "/api/v1/auth/desktop/logout", 1, 10s));
        EXPECT_TRUE(wait_for([&] { return entry("Sign In").has_value(); }, 20s));
        EXPECT_TRUE(has_event(app, "auth.reauth_skipped reason=user_logout trigger=tray_state_signed_out"));
        const auto left = keyring.load(kRefreshKey);
        ASSERT_FALSE(left);
        EXPECT_TRUE(auth::is_not_found(left.error()));
        EXPECT_EQ(auth->sign_out_reason(), auth::reason::kUserLogout);
        EXPECT_TRUE(wait_for([&] { return page_path(app) == "/login?desktop_signed_out=1"; }, 20s)) << page_path(app);
        ASSERT_TRUE(page_rests(app));
        EXPECT_EQ(page_path(app), "/login?desktop_signed_out=1");

        // Sign in: the desktop sign-in page, reached through the web login.
        auto sign_in_pages = [&] {
          const auto lines = event_lines(*app.state<DesktopDiagnostics>());
          return std::count(lines.begin(), lines.end(), "webview.navigate target=desktop_authorize");
        };
        const auto before = sign_in_pages();
        ASSERT_TRUE(click("Sign In"));
        EXPECT_TRUE(wait_for(
            [&] {
              const auto pending = auth->pending_login();
              const auto path = page_path(app);
              return pending && path.find(pending->state) != std::string::npos && on_the_way_to_sign_in(path);
            },
            20s))
            << page_path(app);
        EXPECT_EQ(sign_in_pages(), before + 1);

        // Start at Login: on writes the entry for this program, off removes it.
        const auto autostart_entry = autostart / std::string(platform::kDesktopEntryName);
        ASSERT_TRUE(entry("Start at Login").has_value());
        EXPECT_EQ(entry("Start at Login")->toggle_state, 0);
        ASSERT_TRUE(click("Start at Login"));
        EXPECT_TRUE(wait_for([&] { return entry("Start at Login")->toggle_state == 1; }));
        EXPECT_NE(read_file(autostart_entry).find("\nExec=" + *platform::exec_argument(program) + "\n"),
                  std::string::npos);
        ASSERT_TRUE(click("Start at Login"));
        EXPECT_TRUE(wait_for([&] { return entry("Start at Login")->toggle_state == 0; }));
        EXPECT_FALSE(std::filesystem::exists(autostart_entry));

        // The diagnostics folder goes, as the only argument, to the opener on the path.
        ASSERT_TRUE(click("Open Diagnostics Folder"));
        EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(opened_record); }));
        const auto opened_folder = temp_dir(profile) / "state";
        EXPECT_EQ(read_file(opened_record), "1\n" + opened_folder.string() + "\n");
        EXPECT_TRUE(wait_for([&] { return has_event(app, "diagnostics.open_folder status=started"); }));
        // What support is handed is the log alone, in a folder only the user can read: the
        // web view's cookies and storage, which exist by now, are elsewhere.
        EXPECT_EQ(std::filesystem::status(opened_folder).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        EXPECT_TRUE(std::filesystem::exists(temp_dir(profile) / "webkit" / "cookies.sqlite"));
        std::vector<std::string> handed;
        for (const auto& e : std::filesystem::recursive_directory_iterator(opened_folder)) {
          const auto name = std::filesystem::relative(e.path(), opened_folder).string();
          // The log's own write on its way in (a sibling renamed over it) may be caught.
          if (!name.starts_with("desktop-alert-diagnostics.tmp.")) handed.push_back(name);
        }
        EXPECT_EQ(handed, std::vector<std::string>{std::string(DesktopDiagnostics::kFileName)});
        EXPECT_TRUE(notifier->posted().empty());
      },
      shell::handle_run_event);
  (void)keyring.remove(kRefreshKey);
}

// After "Sign Out" the window shows the web login page, which starts nothing; a person who
// signs in there (the email typed, the button pressed, the desktop sign-in approved) is
// signed in on the desktop: keyring, link and menu.
TEST(MenuActionsOnTheDesktop, SigningInThroughTheWindowAfterSigningOut) {
  BRISEL_REQUIRE_TEST_SESSION();
  const auto owned = start_service_at_build_ports();
  devservice::Service& service = *owned;
  const auto user = service.add_user({"window@brisel.test", "Window", {"Window organisation"}});
  auth::KeyringSecureStore keyring({std::chrono::seconds(5)});
  ASSERT_TRUE(keyring.store(kRefreshKey, service.issue_tokens(user.user_id).refresh_token));

  const std::string profile = "window-sign-in";
  std::filesystem::remove_all(temp_dir(profile));
  shell::ShellOptions options;
  options.make_notifier = [] { return std::make_shared<notifications::RecordingNotifier>(); };
  options.make_tray = platform::gtk::make_status_tray;
  run_gtk_app(
      product(profile, profile, std::move(options)), product_gtk_options(profile),
      [&](const platform::AppHandle& app) {
        auto auth = app.state<auth::AuthManager>();
        ASSERT_TRUE(auth);
        StatusItems host;
        std::optional<std::string> item;
        ASSERT_TRUE(wait_for([&] { return (item = host.registered_by(own_unique_name())).has_value(); }));
        auto entry = [&](const std::string& label) { return exported_entry(host, *item, label); };
        ASSERT_TRUE(wait_for([&] { return entry("Sign Out").has_value(); }, 20s));
        ASSERT_TRUE(wait_for([&] { return on_the_way_to_sign_in(page_path(app)); }, 20s)) << page_path(app);
        ASSERT_TRUE(page_rests(app));
        ASSERT_TRUE(host.click(*item, entry("Sign Out")->id));
        ASSERT_TRUE(wait_for([&] { return page_path(app) == "/login?desktop_signed_out=1"; }, 20s)) << page_path(app);
        ASSERT_TRUE(page_rests(app));
        EXPECT_EQ(page_path(app), "/login?desktop_signed_out=1");
        EXPECT_FALSE(auth->pending_login());
        // The signed-out web session's data goes as that page loads, before anyone can type.
        const std::string cleared = "webview.browsing_data_cleared status=ok trigger=signed_out_page";
        ASSERT_TRUE(wait_for([&] { return has_event(app, cleared); }));

        // The person types the address and presses the button.
        ASSERT_TRUE(act_until(app, "/login",
                              "document.querySelector('input[name=email]').value = 'window@brisel.test';"
                              " document.querySelector('button[type=submit]').click()",
                              [&] { return page_path(app).starts_with("/desktop/authorize?"); }))
            << page_path(app);
        ASSERT_TRUE(act_until(app, "/desktop/authorize", "document.getElementById('approve').click()",
                              [&] { return auth->state() == auth::SessionState::SignedIn; }));
        EXPECT_TRUE(wait_for([&] { return keyring.load(kRefreshKey).has_value(); }));
        EXPECT_TRUE(wait_for([&] { return entry("Sign Out").has_value(); }));
        EXPECT_TRUE(wait_for([&] { return has_event(app, "realtime.connected"); }));
        // The web session signed in with stays: the sign-out cleared the data once, before.
        const auto lines = event_lines(*app.state<DesktopDiagnostics>());
        EXPECT_EQ(std::ranges::count_if(
                      lines, [](const std::string& l) { return l.starts_with("webview.browsing_data_cleared"); }),
                  1);
      },
      shell::handle_run_event);
  (void)keyring.remove(kRefreshKey);
}

}  // namespace
}  // namespace brisel::test
