#include "platform/gtk/gtk_tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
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

class Tray final : public StatusTray {
 public:
  Tray() = default;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray() override {
    // The indicator unregisters from the bus before its menu goes.
    if (indicator_ != nullptr) g_object_unref(indicator_);
    menu_.reset();
  }

  std::expected<std::shared_ptr<TrayMenu>, PlatformError> create_menu(const std::vector<MenuEntry>& entries) override {
    auto menu = std::make_shared<Menu>(std::make_shared<Dispatch>());
    if (auto added = menu->add(GTK_MENU_SHELL(menu->widget()), entries); !added) return std::unexpected(added.error());
    return menu;
  }

  std::expected<TrayPlacement, PlatformError> show_icon(const AppHandle& app, TrayIconSpec spec,
                                                        std::shared_ptr<TrayMenu> menu) override {
    if (indicator_ != nullptr) return std::unexpected(PlatformError{"the icon is shown already"});
    auto own = std::dynamic_pointer_cast<Menu>(menu);
    if (!own) return std::unexpected(PlatformError{"the menu belongs to another tray"});
    const std::string id = indicator_id();
    AppIndicator* indicator =
        app_indicator_new(id.c_str(), valid_utf8(spec.icon_name).c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator == nullptr) return std::unexpected(PlatformError{"the status-bar icon could not be created"});
    own->dispatch()->app = app.core();
    own->dispatch()->on_menu = std::move(spec.on_menu_event);
    // A status-notifier item has no tooltip of its own here; hosts show its title.
    app_indicator_set_title(indicator, valid_utf8(spec.tooltip).c_str());
    app_indicator_set_menu(indicator, own->widget());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    indicator_ = indicator;
    menu_ = std::move(own);
    return TrayPlacement{watcher_present()};
  }

  [[nodiscard]] bool host_present() const override { return watcher_present(); }

 private:
  AppIndicator* indicator_ = nullptr;
  std::shared_ptr<Menu> menu_;
};

}  // namespace

std::shared_ptr<StatusTray> make_status_tray() {
  return std::make_shared<Tray>();
}

}  // namespace brisel::platform::gtk
