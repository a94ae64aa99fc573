/*
 * Models a tray icon as data: create_menu and show_icon store the menu, the icon's spec and a link
 * to the application, and the test controls turn clicks and reports into handler calls. Those go
 * through deliver, which copies the spec under the tray's lock, posts a closure to the main thread
 * and waits for it. The menu has a mutex of its own, so items held by the application change their
 * entries without taking the tray's lock.
 */
#include "platform/headless/headless_tray.hpp"

#include <atomic>
#include <chrono>
#include <future>

namespace brisel::platform::headless {

namespace {

// Depth first, submenus included; const or not as the entries are.
template <class Entries>
auto find_entry(Entries& entries, std::string_view id) -> decltype(&entries.front()) {
  for (auto& e : entries) {
    // A separator is passed over even if its id matches. With duplicate ids the first hit wins: an
    // entry comes before its children, and those before its next sibling.
    if (e.kind != MenuEntryKind::Separator && e.id == id) return &e;
    if (auto* inner = find_entry(e.children, id)) return inner;
  }
  return nullptr;
}

}  // namespace

// The entries are the menu's state; an item finds its entry by id on every call.
class HeadlessTray::Menu final : public TrayMenu, public std::enable_shared_from_this<Menu> {
 public:
  explicit Menu(std::vector<MenuEntry> entries) : entries_(std::move(entries)) {}

  [[nodiscard]] std::shared_ptr<MenuItem> item(std::string_view id) const override;

  template <class F>
  bool with_entry(std::string_view id, F&& change) {
    // The mutex stays held while change runs, because the entry pointer is good only that long;
    // change must therefore not call into this menu again. An unknown id returns false and change
    // is not run.
    std::lock_guard lock(mutex_);
    auto* entry = find_entry(entries_, id);
    if (entry == nullptr) return false;
    std::forward<F>(change)(*entry);
    return true;
  }

  [[nodiscard]] std::vector<MenuEntry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<MenuEntry> entries_;
};

namespace {

// Shares ownership of the menu, so an item stays usable after the tray has taken another menu. The
// setters ignore an id that is not found.
class Item final : public MenuItem {
 public:
  Item(std::shared_ptr<HeadlessTray::Menu> menu, std::string id) : menu_(std::move(menu)), id_(std::move(id)) {}

  [[nodiscard]] const std::string& id() const noexcept override { return id_; }
  void set_text(std::string_view text) override {
    menu_->with_entry(id_, [&](MenuEntry& e) { e.text = std::string(text); });
  }
  void set_enabled(bool enabled) override {
    menu_->with_entry(id_, [&](MenuEntry& e) { e.enabled = enabled; });
  }
  void set_checked(bool checked) override {
    menu_->with_entry(id_, [&](MenuEntry& e) {
      if (e.kind == MenuEntryKind::Check) e.checked = checked;
    });
  }

 private:
  std::shared_ptr<HeadlessTray::Menu> menu_;
  std::string id_;
};

}  // namespace

std::shared_ptr<MenuItem> HeadlessTray::Menu::item(std::string_view id) const {
  {
    std::lock_guard lock(mutex_);
    if (find_entry(entries_, id) == nullptr) return nullptr;
  }
  // In a const method shared_from_this() gives a pointer to a const Menu, but the item has to
  // change entries, hence the cast. It needs a Menu owned by a shared_ptr, as create_menu makes
  // it.
  return std::make_shared<Item>(std::const_pointer_cast<Menu>(shared_from_this()), std::string(id));
}

HeadlessTray::HeadlessTray(HeadlessTrayOptions options) : options_(options) {}

std::expected<std::shared_ptr<TrayMenu>, PlatformError> HeadlessTray::create_menu(
    const std::vector<MenuEntry>& entries) {
  if (options_.fail_menu) return std::unexpected(PlatformError{"menu refused"});
  auto menu = std::make_shared<Menu>(entries);
  std::lock_guard lock(mutex_);
  menu_ = menu;
  return menu;
}

std::expected<TrayPlacement, PlatformError> HeadlessTray::show_icon(const AppHandle& app, TrayIconSpec spec,
                                                                    std::shared_ptr<TrayMenu> menu) {
  if (options_.fail_icon) return std::unexpected(PlatformError{"icon refused"});
  // A null menu or another kind of TrayMenu is turned away here, before any state has changed.
  auto own = std::dynamic_pointer_cast<Menu>(menu);
  if (!own) return std::unexpected(PlatformError{"the menu belongs to another tray"});
  std::lock_guard lock(mutex_);
  if (spec_) return std::unexpected(PlatformError{"the icon is shown already"});
  menu_ = std::move(own);
  spec_ = std::move(spec);
  // Held weakly, so the tray does not keep the application alive; deliver checks on each event
  // whether it is still there.
  app_ = app.core();
  return TrayPlacement{options_.host_present};
}

bool HeadlessTray::host_present() const {
  std::lock_guard lock(mutex_);
  return options_.host_present;
}

void HeadlessTray::set_host_present(bool present) {
  std::lock_guard lock(mutex_);
  options_.host_present = present;
}

// True means the event ran on the main thread within the limit, not that a handler was set or
// succeeded. Called on the main thread it would block the very thread that has to run the closure.
bool HeadlessTray::deliver(std::function<void(const AppHandle&, const TrayIconSpec&)> event) {
  AppHandle app;
  TrayIconSpec spec;
  {
    std::lock_guard lock(mutex_);
    if (!spec_) return false;
    app = AppHandle(app_.lock());
    spec = *spec_;
  }
  if (!app.valid()) return false;
  // Shared with the closure, so that a set_value after a time-out still finds the promise alive.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // Owns all it uses: after a time-out the closure may still run.
  app.post_main([app, spec = std::move(spec), event = std::move(event), done] {
    // A throwing handler must neither unwind into the main thread's loop nor skip set_value below.
    try {
      event(app, spec);
    } catch (...) {
    }
    done->set_value();
  });
  // A busy machine may keep the main thread from it for seconds.
  return future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

bool HeadlessTray::registration(const TrayRegistration& registration) {
  // The closure carries its own copy of the text, and the report is given that copy on the main
  // thread, even if a time-out has let the caller move on.
  const std::string reason(registration.reason);
  return deliver([registration, reason](const AppHandle& app, const TrayIconSpec& spec) {
    if (!spec.on_registration) return;
    auto report = registration;
    report.reason = reason;
    spec.on_registration(app, report);
  });
}

bool HeadlessTray::click(std::string_view id) {
  std::shared_ptr<Menu> menu;
  {
    std::lock_guard lock(mutex_);
    menu = menu_;
  }
  if (!menu) return false;
  auto clickable = std::make_shared<std::atomic<bool>>(false);
  const std::string target(id);
  return deliver([menu, target, clickable](const AppHandle& app, const TrayIconSpec& spec) {
           // The entry is checked when the click arrives on the main thread, so changes made until
           // then count. Only its own enabled flag is looked at, not that of a submenu around it.
           menu->with_entry(target, [&](MenuEntry& e) {
             if (!e.enabled || e.kind == MenuEntryKind::Submenu) return;
             clickable->store(true);
           });
           // Runs after with_entry has released the menu's mutex, so the handler may call
           // set_checked or set_text. With no handler set, a click on an enabled item still
           // returns true.
           if (clickable->load() && spec.on_menu_event) spec.on_menu_event(app, target);
         }) &&
         clickable->load();
}

bool HeadlessTray::icon_event(const TrayIconEvent& event) {
  return deliver([event](const AppHandle& app, const TrayIconSpec& spec) {
    if (spec.on_icon_event) spec.on_icon_event(app, event);
  });
}

bool HeadlessTray::shown() const {
  std::lock_guard lock(mutex_);
  return spec_.has_value();
}

std::vector<MenuEntry> HeadlessTray::entries() const {
  std::shared_ptr<Menu> menu;
  {
    // The pointer is copied first, so the tray's mutex is free again before the menu's is taken.
    std::lock_guard lock(mutex_);
    menu = menu_;
  }
  return menu ? menu->entries() : std::vector<MenuEntry>{};
}

std::optional<MenuEntry> HeadlessTray::entry(std::string_view id) const {
  auto all = entries();
  if (auto* e = find_entry(all, id)) return *e;
  return std::nullopt;
}

std::string HeadlessTray::tooltip() const {
  std::lock_guard lock(mutex_);
  return spec_ ? spec_->tooltip : std::string();
}

std::string HeadlessTray::icon_name() const {
  std::lock_guard lock(mutex_);
  return spec_ ? spec_->icon_name : std::string();
}

bool HeadlessTray::menu_on_left_click() const {
  std::lock_guard lock(mutex_);
  return spec_ && spec_->menu_on_left_click;
}

}  // namespace brisel::platform::headless
