#include "platform/gtk/gtk_tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/gtk/guarded.hpp"

namespace brisel::platform::gtk {

namespace {

constexpr const char* kDefaultIndicatorId = "com.brisellabs.work";
constexpr int kBusCallTimeoutMs = 2000;

// Texts reach GTK and D-Bus, which both require UTF-8: anything else is replaced, never sent.
std::string valid_utf8(std::string_view text) {
  char* made = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(made);
  g_free(made);
  return out;
}

// A menu label as the exported menu carries it: the status-bar host reads "_" as the mark of
// a mnemonic (the next letter underlined, the "_" itself gone), so a text's own "_" goes out
// doubled. The item reads its label the same way, so it shows the text unchanged too.
std::string menu_label(std::string_view text) {
  std::string out;
  for (const char c : valid_utf8(text)) {
    if (c == '_') out.push_back('_');
    out.push_back(c);
  }
  return out;
}

// Where clicks go once the icon is shown. Shared by the menu's items, which exist before.
struct Dispatch {
  std::weak_ptr<AppCore> app;
  MenuEventHandler on_menu;
};

class Item final : public MenuItem {
 public:
  Item(GtkWidget* widget, std::string id, MenuEntryKind kind, std::shared_ptr<Dispatch> dispatch)
      : widget_(GTK_WIDGET(g_object_ref(widget))), id_(std::move(id)), kind_(kind), dispatch_(std::move(dispatch)) {
    if (kind_ == MenuEntryKind::Text || kind_ == MenuEntryKind::Check)
      activate_handler_ = g_signal_connect(widget_, "activate", G_CALLBACK(&Item::on_activate), this);
  }
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  ~Item() override {
    // A destroyed widget has dropped its handlers already.
    if (activate_handler_ != 0 && g_signal_handler_is_connected(widget_, activate_handler_) != FALSE)
      g_signal_handler_disconnect(widget_, activate_handler_);
    g_object_unref(widget_);
  }

  [[nodiscard]] const std::string& id() const noexcept override { return id_; }
  void set_text(std::string_view text) override {
    // The exporter sends a changed label as it stands, without the escaping it gives the
    // label an item is created with.
    gtk_menu_item_set_use_underline(GTK_MENU_ITEM(widget_), TRUE);
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), menu_label(text).c_str());
  }
  void set_enabled(bool enabled) override { gtk_widget_set_sensitive(widget_, enabled ? TRUE : FALSE); }
  void set_checked(bool checked) override {
    if (kind_ != MenuEntryKind::Check) return;
    auto* check = GTK_CHECK_MENU_ITEM(widget_);
    if ((gtk_check_menu_item_get_active(check) != FALSE) == checked) return;
    // GTK changes a check mark by activating the item, which would look like the user's
    // click: applying a state would then write it back to the service.
    g_signal_handler_block(widget_, activate_handler_);
    gtk_check_menu_item_set_active(check, checked ? TRUE : FALSE);
    g_signal_handler_unblock(widget_, activate_handler_);
  }

 private:
  static void on_activate(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<Item*>(data);
    // GTK has flipped a check item's mark before this handler runs. The mark shows what the
    // application holds, not the click: a click on a status the service has not taken yet
    // would otherwise leave two statuses ticked. Put it back; the application sets it.
    if (self->kind_ == MenuEntryKind::Check) {
      auto* check = GTK_CHECK_MENU_ITEM(self->widget_);
      self->set_checked(gtk_check_menu_item_get_active(check) == FALSE);
    }
    // A host whose copy of the layout lags one change behind still sends "clicked" for an
    // item that is disabled by now, and the menu exporter activates it all the same.
    if (gtk_widget_is_sensitive(self->widget_) == FALSE) return;
    guarded([&] {
      const auto& dispatch = *self->dispatch_;
      auto core = dispatch.app.lock();
      if (!core || !dispatch.on_menu) return;
      dispatch.on_menu(AppHandle(std::move(core)), self->id_);
    });
  }

  GtkWidget* widget_;
  std::string id_;
  MenuEntryKind kind_;
  std::shared_ptr<Dispatch> dispatch_;
  gulong activate_handler_ = 0;
};

class Menu final : public TrayMenu {
 public:
  explicit Menu(std::shared_ptr<Dispatch> dispatch)
      : menu_(GTK_MENU(g_object_ref_sink(gtk_menu_new()))), dispatch_(std::move(dispatch)) {}
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;
  ~Menu() override {
    items_.clear();
    gtk_widget_destroy(GTK_WIDGET(menu_));
    g_object_unref(menu_);
  }

  [[nodiscard]] std::expected<void, PlatformError> add(GtkMenuShell* shell, const std::vector<MenuEntry>& entries) {
    for (const auto& entry : entries) {
      GtkWidget* widget = nullptr;
      switch (entry.kind) {
        case MenuEntryKind::Separator:
          widget = gtk_separator_menu_item_new();
          break;
        case MenuEntryKind::Text:
        case MenuEntryKind::Submenu:
          widget = gtk_menu_item_new_with_mnemonic(menu_label(entry.text).c_str());
          break;
        case MenuEntryKind::Check:
          widget = gtk_check_menu_item_new_with_mnemonic(menu_label(entry.text).c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked ? TRUE : FALSE);
          break;
      }
      gtk_widget_set_sensitive(widget, entry.enabled ? TRUE : FALSE);
      gtk_menu_shell_append(shell, widget);
      gtk_widget_show(widget);
      if (entry.kind == MenuEntryKind::Submenu) {
        GtkWidget* submenu = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        if (auto added = add(GTK_MENU_SHELL(submenu), entry.children); !added) return added;
      }
      if (entry.kind == MenuEntryKind::Separator || entry.id.empty()) continue;
      if (items_.contains(entry.id)) return std::unexpected(PlatformError{"menu id " + entry.id + " is used twice"});
      items_.emplace(entry.id, std::make_shared<Item>(widget, entry.id, entry.kind, dispatch_));
    }
    return {};
  }

  [[nodiscard]] std::shared_ptr<MenuItem> item(std::string_view id) const override {
    auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second;
  }
  [[nodiscard]] GtkMenu* widget() const noexcept { return menu_; }
  [[nodiscard]] const std::shared_ptr<Dispatch>& dispatch() const noexcept { return dispatch_; }

 private:
  GtkMenu* menu_;
  std::shared_ptr<Dispatch> dispatch_;
  std::map<std::string, std::shared_ptr<Item>, std::less<>> items_;
};

// A host shows status-notifier items only through a watcher on the session bus.
bool watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const std::string name(kStatusNotifierWatcher);
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                  G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

std::string indicator_id() {
  GApplication* application = g_application_get_default();
  const char* id = application != nullptr ? g_application_get_application_id(application) : nullptr;
  return id != nullptr ? id : kDefaultIndicatorId;
}

// The icon's registration with the desktop's status-bar host. The status-bar library asks
// for the session bus once, when the indicator is made, and sends RegisterStatusNotifierItem
// once per host it sees appear: a bus that did not answer that first request, or a host that
// let the registration go unanswered or refused it, left the icon missing for the rest of
// the run. So the indicator is made only once the bus has answered us (the library then gets
// the same shared connection at once), and while a host is there but has not taken the icon
// the registration is sent again, with a back-off; a host that appears brings a new try.
// Every step runs on the main thread.
class Tray final : public StatusTray, public std::enable_shared_from_this<Tray> {
 public:
  Tray() = default;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray() override {
    if (retry_ != 0) g_source_remove(retry_);
    if (host_watch_ != 0) g_bus_unwatch_name(host_watch_);
    if (bus_wait_ != nullptr) {
      g_cancellable_cancel(bus_wait_);
      g_object_unref(bus_wait_);
    }
    // The indicator unregisters from the bus before its menu goes.
    if (indicator_ != nullptr) {
      g_signal_handlers_disconnect_by_data(indicator_, this);
      g_object_unref(indicator_);
    }
    menu_.reset();
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  std::expected<std::shared_ptr<TrayMenu>, PlatformError> create_menu(const std::vector<MenuEntry>& entries) override {
    auto menu = std::make_shared<Menu>(std::make_shared<Dispatch>());
    if (auto added = menu->add(GTK_MENU_SHELL(menu->widget()), entries); !added) return std::unexpected(added.error());
    return menu;
  }

  std::expected<TrayPlacement, PlatformError> show_icon(const AppHandle& app, TrayIconSpec spec,
                                                        std::shared_ptr<TrayMenu> menu) override {
    if (menu_ != nullptr) return std::unexpected(PlatformError{"the icon is shown already"});
    auto own = std::dynamic_pointer_cast<Menu>(menu);
    if (!own) return std::unexpected(PlatformError{"the menu belongs to another tray"});
    own->dispatch()->app = app.core();
    own->dispatch()->on_menu = std::move(spec.on_menu_event);
    app_ = app.core();
    on_registration_ = std::move(spec.on_registration);
    icon_name_ = valid_utf8(spec.icon_name);
    title_ = valid_utf8(spec.tooltip);
    menu_ = std::move(own);
    try_register();
    return TrayPlacement{watcher_present()};
  }

  [[nodiscard]] bool host_present() const override { return watcher_present(); }

 private:
  static constexpr std::chrono::milliseconds kFirstRetry{1'000};
  static constexpr std::chrono::milliseconds kLongestRetry{32'000};

  // One try: the bus first, then the host watch and the indicator, then (the indicator made
  // and a host there) the registration sent again.
  void try_register() {
    ++attempt_;
    step();
  }

  void step() {
    if (bus_ == nullptr) {
      if (bus_wait_ != nullptr) return;  // the bus has not answered the last request yet
      bus_wait_ = g_cancellable_new();
      g_bus_get(G_BUS_TYPE_SESSION, bus_wait_, &Tray::on_bus, new std::weak_ptr<Tray>(weak_from_this()));
      return;
    }
    if (host_watch_ == 0) {
      const std::string watcher(kStatusNotifierWatcher);
      host_watch_ = g_bus_watch_name_on_connection(bus_, watcher.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &Tray::on_host_appeared, &Tray::on_host_vanished, this, nullptr);
    }
    if (indicator_ == nullptr) {
      // The library registers asynchronously: whether that took is looked at after a wait.
      make_indicator();
      return;
    }
    if (registered_) return;
    if (host_present_) {
      // Setting the icon makes the library send RegisterStatusNotifierItem again. Only an
      // indicator that already reaches the host is asked: one still setting itself up sends
      // its first registration by itself (asked now, it would set itself up twice).
      gboolean reaches_host = FALSE;
      g_object_get(indicator_, "connected", &reaches_host, nullptr);
      if (reaches_host != FALSE) g_object_set(indicator_, "icon-name", icon_name_.c_str(), nullptr);
      schedule_retry();
    }
    report_missing();
  }

  void make_indicator() {
    const std::string id = indicator_id();
    indicator_ = app_indicator_new(id.c_str(), icon_name_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return;
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(&Tray::on_connection_changed),
                     this);
    // A status-notifier item has no tooltip of its own here; hosts show its title.
    app_indicator_set_title(indicator_, title_.c_str());
    app_indicator_set_menu(indicator_, menu_->widget());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    schedule_retry();
  }

  void schedule_retry() {
    if (retry_ != 0) g_source_remove(retry_);
    retry_in_ = next_wait_;
    next_wait_ = std::min(next_wait_ * 2, kLongestRetry);
    retry_ = g_timeout_add(static_cast<guint>(retry_in_.count()), &Tray::on_retry, this);
  }

  void restart_back_off() {
    next_wait_ = kFirstRetry;
    if (retry_ != 0) {
      g_source_remove(retry_);
      retry_ = 0;
    }
  }

  static gboolean on_retry(gpointer data) {
    auto* self = static_cast<Tray*>(data);
    self->retry_ = 0;
    guarded([&] {
      if (!self->registered_) self->try_register();
    });
    return G_SOURCE_REMOVE;
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::weak_ptr<Tray>> weak(static_cast<std::weak_ptr<Tray>*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    auto self = weak->lock();
    if (!self) {
      if (bus != nullptr) g_object_unref(bus);
      g_clear_error(&error);
      return;
    }
    g_clear_object(&self->bus_wait_);
    g_clear_error(&error);
    guarded([&] {
      if (bus == nullptr) {
        self->schedule_retry();
        self->report_missing();
        return;
      }
      self->bus_ = bus;
      self->step();
    });
  }

  static void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    self->host_present_ = true;
    guarded([&] {
      if (self->registered_ || self->indicator_ == nullptr) return;
      // The library registers with a host it sees appear; a look after the first wait
      // sends the registration again if that did not take.
      self->restart_back_off();
      self->schedule_retry();
    });
  }

  static void on_host_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    self->host_present_ = false;
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    guarded([&] {
      self->registered_ = connected != FALSE;
      if (self->registered_) {
        self->restart_back_off();
        self->report(TrayRegistration{true, {}, self->attempt_, {}});
        return;
      }
      // The host went away (the library says so only then): the library registers again
      // with the next one, whose arrival brings a try of ours as well.
      self->attempt_ = 0;
      self->report(TrayRegistration{false, "no_status_notifier_host", 0, {}});
    });
  }

  // Without a host nothing is sent again: its arrival brings the next try.
  void report_missing() {
    std::string_view reason = "host_did_not_answer";
    if (bus_ == nullptr) reason = "no_session_bus";
    else if (!host_present_) reason = "no_status_notifier_host";
    report(TrayRegistration{false, reason, attempt_, retry_ != 0 ? retry_in_ : std::chrono::milliseconds(0)});
  }

  // Reports a change: why the icon is missing, each time that changes, and its
  // registration once it comes after it was reported missing.
  void report(const TrayRegistration& now) {
    if (now.registered ? !reported_missing_ : (reported_missing_ && last_reason_ == now.reason)) return;
    reported_missing_ = !now.registered;
    last_reason_ = now.registered ? std::string() : std::string(now.reason);
    auto core = app_.lock();
    if (!core || !on_registration_) return;
    on_registration_(AppHandle(std::move(core)), now);
  }

  AppIndicator* indicator_ = nullptr;
  std::shared_ptr<Menu> menu_;
  std::weak_ptr<AppCore> app_;
  RegistrationHandler on_registration_;
  std::string icon_name_;
  std::string title_;

  GDBusConnection* bus_ = nullptr;
  GCancellable* bus_wait_ = nullptr;  // while the bus has not answered
  guint host_watch_ = 0;
  bool host_present_ = false;
  bool registered_ = false;
  int attempt_ = 0;
  guint retry_ = 0;
  std::chrono::milliseconds retry_in_{0};
  std::chrono::milliseconds next_wait_{kFirstRetry};
  bool reported_missing_ = false;
  std::string last_reason_;
};

}  // namespace

std::shared_ptr<StatusTray> make_status_tray() {
  return std::make_shared<Tray>();
}

}  // namespace brisel::platform::gtk
