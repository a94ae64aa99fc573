/*
 * Builds the tray menu and its icon, keeps the menu in step with the desktop state and sends
 * clicks to their actions. build creates the entries, looks up the items that change later, stores
 * them in the app as TrayHandles and then shows the icon with the handlers below. After that,
 * apply_state writes new labels through those handles on the main thread, and handle_menu_event
 * routes a click by its id, passing what it does not know to run_item_action. An id must therefore
 * be the same in menu_entries, in handles_of and in the routing.
 */
#include "tray/menu.hpp"

#include <array>
#include <utility>

#include "bridge/webview_events.hpp"
#include "config/app_context.hpp"
#include "core/diagnostics.hpp"
#include "state/requests.hpp"
#include "tray/item_actions.hpp"

namespace brisel::tray {

namespace {

using platform::MenuEntry;

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPlaces = {{
    {ids::kDashboard, "/dashboard"},
    {ids::kMessages, "/messages"},
    {ids::kCalls, "/calls"},
    {ids::kInbox, "/messages/inbox"},
    {ids::kTeamToday, "/team/day"},
    {ids::kSchedule, "/schedule"},
    {ids::kProfile, "/profile"},
}};

// Turns a missing item into an error that names its id, so handles_of never stores a null item.
std::expected<std::shared_ptr<platform::MenuItem>, platform::PlatformError> item_of(const platform::TrayMenu& menu,
                                                                                    std::string_view id) {
  auto item = menu.item(id);
  if (!item) return std::unexpected(platform::PlatformError{"menu item " + std::string(id) + " was not created"});
  return item;
}

// Fails at the first id that the menu lacks, so a TrayHandles returned from here has every item
// that write_labels uses, and write_labels needs no null checks.
std::expected<TrayHandles, platform::PlatformError> handles_of(const platform::TrayMenu& menu) {
  TrayHandles handles;
  const std::array<std::pair<std::shared_ptr<platform::MenuItem>*, std::string_view>, 10> items = {{
      {&handles.summary_item, ids::kSummary},
      {&handles.messages_item, ids::kMessages},
      {&handles.update_item, ids::kUpdate},
      {&handles.start_at_login_item, ids::kStartAtLogin},
      {&handles.session_action_item, ids::kSessionAction},
      {&handles.status_open_item, ids::kStatusOpen},
      {&handles.status_protected_item, ids::kStatusProtected},
      {&handles.status_reachable_item, ids::kStatusReachable},
      {&handles.status_off_item, ids::kStatusOff},
      {&handles.status_clear_item, ids::kStatusClear},
  }};
  for (const auto& [slot, id] : items) {
    auto item = item_of(menu, id);
    if (!item) return std::unexpected(item.error());
    *slot = std::move(*item);
  }
  handles.update_action_cell = std::make_shared<UpdateActionCell>();
  // Matches the session item in menu_entries, which starts disabled: no session action is on offer
  // until the first write_labels.
  handles.session_action_cell = std::make_shared<LockedCell<TraySessionAction>>(TraySessionAction::Unavailable);
  return handles;
}

// Runs on the main thread under the session lock; every setter's failure is the item's own.
void write_labels(const TrayHandles& h, const TrayLabels& labels) {
  h.summary_item->set_text(labels.summary_text);
  h.messages_item->set_text(labels.messages_text);
  h.session_action_item->set_text(labels.session_action_text);
  h.session_action_item->set_enabled(labels.session_action_enabled);
  // Changes along with the item's text, so the stored action and the words shown belong to the
  // same state.
  h.session_action_cell->set(labels.session_action_kind);
  const std::array<std::pair<const std::shared_ptr<platform::MenuItem>*, std::string_view>, 4> statuses = {{
      {&h.status_open_item, "open"},
      {&h.status_protected_item, "protected"},
      {&h.status_reachable_item, "reachable"},
      {&h.status_off_item, "off"},
  }};
  // With no selected_status the comparison is false for each item, so no mark is left from an
  // earlier state.
  for (const auto& [item, key] : statuses) {
    (*item)->set_enabled(labels.status_enabled);
    (*item)->set_checked(labels.selected_status == key);
  }
  h.status_clear_item->set_enabled(labels.status_enabled && labels.clear_enabled);
}

// Presents a menu item through the UpdateMenuItem interface and shares ownership of it, so the
// item lives as long as anything holds this wrapper.
class UpdateItemOfMenu final : public UpdateMenuItem {
 public:
  explicit UpdateItemOfMenu(std::shared_ptr<platform::MenuItem> item) : item_(std::move(item)) {}
  void set_text(std::string_view text) override { item_->set_text(text); }
  void set_enabled(bool enabled) override { item_->set_enabled(enabled); }

 private:
  std::shared_ptr<platform::MenuItem> item_;
};

void navigate_to(const platform::AppHandle& app, std::string_view path) {
  webview_events::navigate_main_window_with_script(app, path, webview_events::navigation_script(path, false), true);
}

void record_unavailable(const platform::AppHandle& app, std::string_view reason) {
  diagnostics::record_app(app, "tray.unavailable", DiagnosticFields().with("reason", reason));
}

// Why the icon is still missing while the backend tries again, and when it came.
void record_registration(const platform::AppHandle& app, const platform::TrayRegistration& registration) {
  // A successful registration records only its attempt; a failed one also records the reason and
  // the delay before the next try.
  if (registration.registered) {
    diagnostics::record_app(app, "tray.registered",
                            DiagnosticFields().with("attempt", std::to_string(registration.attempt)));
    return;
  }
  diagnostics::record_app(app, "tray.registration_missing",
                          DiagnosticFields()
                              .with("reason", registration.reason)
                              .with("attempt", std::to_string(registration.attempt))
                              .with("retryInMs", std::to_string(registration.retry_in.count())));
}

}  // namespace

// Entries that depend on the session start neutral until apply_state has run: the status, clear
// and session items are disabled, and the summary says that sign-in is being checked.
std::vector<MenuEntry> menu_entries(bool start_at_login) {
  return {
      MenuEntry::item(std::string(ids::kOpen), "Open Brisel Work"),
      MenuEntry::separator(),
      MenuEntry::item(std::string(ids::kSummary), std::string(labels::kCheckingSummary)),
      MenuEntry::separator(),
      MenuEntry::item(std::string(ids::kDashboard), "Home"),
      MenuEntry::item(std::string(ids::kMessages), "Messages"),
      MenuEntry::item(std::string(ids::kCalls), "Calls"),
      MenuEntry::item(std::string(ids::kInbox), "Inbox"),
      MenuEntry::item(std::string(ids::kTeamToday), "Team Today"),
      MenuEntry::item(std::string(ids::kSchedule), "My Schedule"),
      MenuEntry::item(std::string(ids::kProfile), "Profile & Preferences"),
      MenuEntry::separator(),
      MenuEntry::item(std::string(ids::kStatusHeader), "Set Status", false),
      MenuEntry::check(std::string(ids::kStatusOpen), "Open", false, false),
      MenuEntry::check(std::string(ids::kStatusProtected), "Protected", false, false),
      MenuEntry::check(std::string(ids::kStatusReachable), "Reachable", false, false),
      MenuEntry::check(std::string(ids::kStatusOff), "Off", false, false),
      MenuEntry::item(std::string(ids::kStatusClear), "Clear Override", false),
      MenuEntry::separator(),
      MenuEntry::check(std::string(ids::kStartAtLogin), "Start at Login", true, start_at_login),
      MenuEntry::item(std::string(ids::kRefresh), "Refresh"),
      MenuEntry::item(std::string(ids::kUpdate), "Check for Updates..."),
      MenuEntry::separator(),
      MenuEntry::submenu(std::string(ids::kAdvanced), "Advanced",
                         {MenuEntry::item(std::string(ids::kOpenDiagnostics), "Open Diagnostics Folder")}),
      MenuEntry::separator(),
      MenuEntry::item(std::string(ids::kSessionAction), "Sign In", false),
      MenuEntry::item(std::string(ids::kQuit), "Quit Brisel Work"),
  };
}

// Each call makes a new wrapper, but the wrappers reach the same item and share one action cell.
// Without an update item the result is empty.
UpdateHandles update_handles(const TrayHandles& handles) {
  if (!handles.update_item) return {};
  return {std::make_shared<UpdateItemOfMenu>(handles.update_item), handles.update_action_cell};
}

// The path is a view of a string literal, so it stays valid after the call.
std::optional<std::string_view> place_path(std::string_view id) {
  for (const auto& [place, path] : kPlaces)
    if (place == id) return path;
  return std::nullopt;
}

std::expected<void, platform::PlatformError> build(const platform::AppHandle& app,
                                                   std::shared_ptr<platform::StatusTray> os) {
  if (!os) {
    // Running without a tray is not an error: it is recorded and build succeeds. No handles are
    // stored, so apply_state has nothing to write to.
    record_unavailable(app, "no_backend");
    return {};
  }
  auto menu = os->create_menu(menu_entries(start_at_login_enabled(app)));
  if (!menu) return std::unexpected(menu.error());
  auto handles = handles_of(**menu);
  if (!handles) return std::unexpected(handles.error());
  // Stored before the icon is shown, because a click may arrive as soon as it is there and the
  // update action reads these handles.
  app.manage(std::make_shared<TrayHandles>(std::move(*handles)));

  platform::TrayIconSpec spec;
  spec.tooltip = std::string(kTooltip);
  spec.icon_name = std::string(config::kBundleIdentifier);
  spec.menu_on_left_click = true;
  spec.on_menu_event = handle_menu_event;
  spec.on_icon_event = handle_icon_event;
  spec.on_registration = record_registration;
  auto placed = os->show_icon(app, std::move(spec), std::move(*menu));
  if (!placed) return std::unexpected(placed.error());
  // From here on icon_reachable can find the tray. The pointer has been moved out, so the check
  // below goes by the placement result.
  app.manage(std::move(os));
  if (!placed->host_present) record_unavailable(app, "no_status_notifier_host");
  return {};
}

void apply_state(const platform::AppHandle& app, std::shared_ptr<auth::AuthManager> auth, auth::AuthScope scope,
                 const auth::DesktopState& state) {
  TrayLabels labels = TrayLabels::from_state(state);
  auto handles = app.state<TrayHandles>();
  if (!handles || !auth) return;
  // The labels are computed on the calling thread and written later on the main thread. The scope
  // is checked at that moment, so a state whose scope is no longer current is dropped. The task
  // holds its own copy of the handles and a share of auth, so both last until it runs.
  app.post_main([labels = std::move(labels), scope = std::move(scope), auth = std::move(auth), h = *handles] {
    (void)auth->if_scope_current(scope, [&] { write_labels(h, labels); });
  });
}

void handle_menu_event(const platform::AppHandle& app, std::string_view id) {
  if (id == ids::kOpen || id == ids::kSummary) {
    webview_events::focus_main_window(app);
  } else if (const auto path = place_path(id)) {
    navigate_to(app, *path);
  } else if (id == ids::kRefresh) {
    webview_events::reload_main_window(app);
    state::request_reconcile(app, state::ReconcileTrigger::Manual);
  } else if (id == ids::kQuit) {
    app.exit(0);
  } else {
    (void)run_item_action(app, id);
  }
}

// False also when build found no backend or has not stored one yet.
bool icon_reachable(const platform::AppHandle& app) {
  auto os = app.state<platform::StatusTray>();
  return os && os->host_present();
}

// Acts on the release only, so that press and release of one click do not focus the window twice.
void handle_icon_event(const platform::AppHandle& app, const platform::TrayIconEvent& event) {
  if (event.kind == platform::TrayIconEvent::Kind::Click && event.button == platform::MouseButton::Left &&
      event.state == platform::ButtonState::Up)
    webview_events::focus_main_window(app);
}

}  // namespace brisel::tray
