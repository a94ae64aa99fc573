// The desktop's status-bar icon in the test session: the item registers with the session's
// StatusNotifierWatcher, its menu is exported over D-Bus, a host's click reaches the
// application unless the item is disabled, and a change made from code never does.
#include <gtest/gtest.h>

#include <mutex>

#include "gtk_harness.hpp"
#include "platform/gtk/gtk_tray.hpp"
#include "status_items.hpp"

namespace brisel::test {
namespace {

using platform::MenuEntry;

struct Built {
  std::mutex mutex;
  std::vector<std::string> clicks;
  std::shared_ptr<platform::StatusTray> tray;
  std::shared_ptr<platform::TrayMenu> menu;
  std::optional<bool> host_present;

  std::vector<std::string> clicked() {
    std::lock_guard lock(mutex);
    return clicks;
  }
};

platform::AppBuilder with_tray(platform::AppBuilder builder, const std::shared_ptr<Built>& built) {
  builder.setup([built](const platform::AppHandle& app) -> std::expected<void, std::string> {
    built->tray = platform::gtk::make_status_tray();
    auto menu = built->tray->create_menu({MenuEntry::check("mark", "Mark", true, false), MenuEntry::separator(),
                                          MenuEntry::item("plain", "Plain"), MenuEntry::item("off", "Disabled", false),
                                          MenuEntry::submenu("more", "More", {MenuEntry::item("inner", "In_ner")})});
    if (!menu) return std::unexpected(menu.error().message);
    built->menu = *menu;
    platform::TrayIconSpec spec;
    spec.tooltip = "Brisel Work";
    spec.icon_name = "com.brisellabs.work";
    spec.on_menu_event = [built](const platform::AppHandle&, std::string_view id) {
      std::lock_guard lock(built->mutex);
      built->clicks.emplace_back(id);
    };
    auto placed = built->tray->show_icon(app, std::move(spec), *menu);
    if (!placed) return std::unexpected(placed.error().message);
    built->host_present = placed->host_present;
    return {};
  });
  return builder;
}

TEST(StatusTray, ExportedMenuHostClicksAndChangesMadeFromCode) {
  BRISEL_REQUIRE_TEST_SESSION();
  auto recorder = std::make_shared<Recorder>();
  auto built = std::make_shared<Built>();
  run_gtk_app(with_tray(recording_builder(recorder, "status-tray"), built), recording_options(recorder, "status-tray"),
              [&](const platform::AppHandle& app) {
                EXPECT_EQ(built->host_present, true);
                StatusItems host;
                std::optional<std::string> item;
                ASSERT_TRUE(wait_for([&] { return (item = host.registered_by(own_unique_name())).has_value(); }));
                std::vector<DbusMenuNode> menu;
                ASSERT_TRUE(wait_for([&] {
                  menu = host.layout(*item).value_or(std::vector<DbusMenuNode>{});
                  return menu.size() == 5;
                }));
                EXPECT_EQ(menu[0].label, "Mark");
                EXPECT_EQ(menu[0].toggle_type, "checkmark");
                EXPECT_EQ(menu[0].toggle_state, 0);
                EXPECT_EQ(menu[1].type, "separator");
                EXPECT_EQ(menu[2].label, "Plain");
                EXPECT_TRUE(menu[2].enabled);
                EXPECT_FALSE(menu[3].enabled);
                ASSERT_EQ(menu[4].children.size(), 1U);
                // A host reads "_" as the mark of a mnemonic: a text's own is exported doubled.
                EXPECT_EQ(menu[4].children[0].label, "In__ner");

                // Changed from code, twice, with a text that is not UTF-8: nothing is clicked.
                app.post_main([built] {
                  auto mark = built->menu->item("mark");
                  mark->set_checked(true);
                  mark->set_checked(true);
                  mark->set_text("Marked \xff");
                  built->menu->item("plain")->set_enabled(false);
                  built->menu->item("plain")->set_text("On_call");
                });
                EXPECT_TRUE(wait_for([&] {
                  menu = host.layout(*item).value_or(std::vector<DbusMenuNode>{});
                  return menu.size() == 5 && menu[0].toggle_state == 1 && !menu[2].enabled;
                }));
                EXPECT_EQ(menu[0].label, "Marked \xef\xbf\xbd");
                EXPECT_EQ(menu[2].label, "On__call");
                app.post_main([built] { built->menu->item("mark")->set_checked(false); });
                EXPECT_TRUE(wait_for([&] {
                  menu = host.layout(*item).value_or(std::vector<DbusMenuNode>{});
                  return menu.size() == 5 && menu[0].toggle_state == 0;
                }));
                EXPECT_TRUE(built->clicked().empty());

                // A host whose layout lags behind sends clicks for disabled items (one
                // disabled at creation, one from code): they do nothing. Clicks on enabled
                // items arrive with the item's id, a submenu's included, and after them.
                ASSERT_TRUE(host.click(*item, menu[3].id));
                ASSERT_TRUE(host.click(*item, menu[2].id));
                ASSERT_TRUE(host.click(*item, menu[0].id));
                ASSERT_TRUE(host.click(*item, menu[4].children[0].id));
                EXPECT_TRUE(wait_for([&] { return built->clicked().size() == 2; }));
                EXPECT_EQ(built->clicked(), (std::vector<std::string>{"mark", "inner"}));
                // The click did not tick "Mark": its mark is the application's to set.
                menu = host.layout(*item).value_or(std::vector<DbusMenuNode>{});
                ASSERT_EQ(menu.size(), 5U);
                EXPECT_EQ(menu[0].toggle_state, 0);
                app.post_main([built] { built->menu->item("mark")->set_checked(true); });
                ASSERT_TRUE(wait_for([&] {
                  menu = host.layout(*item).value_or(std::vector<DbusMenuNode>{});
                  return menu.size() == 5 && menu[0].toggle_state == 1;
                }));
                ASSERT_TRUE(host.click(*item, menu[0].id));
                EXPECT_TRUE(wait_for([&] { return built->clicked().size() == 3; }));
                menu = host.layout(*item).value_or(std::vector<DbusMenuNode>{});
                ASSERT_EQ(menu.size(), 5U);
                EXPECT_EQ(menu[0].toggle_state, 1);

                // A disabled check item keeps its mark when a host clicks it.
                app.post_main([built] { built->menu->item("mark")->set_enabled(false); });
                ASSERT_TRUE(wait_for([&] {
                  menu = host.layout(*item).value_or(std::vector<DbusMenuNode>{});
                  return menu.size() == 5 && !menu[0].enabled;
                }));
                const auto mark_before = menu[0].toggle_state;
                ASSERT_TRUE(host.click(*item, menu[0].id));
                ASSERT_TRUE(host.click(*item, menu[4].children[0].id));
                EXPECT_TRUE(wait_for([&] { return built->clicked().size() == 4; }));
                EXPECT_EQ(built->clicked().back(), "inner");
                menu = host.layout(*item).value_or(std::vector<DbusMenuNode>{});
                ASSERT_EQ(menu.size(), 5U);
                EXPECT_EQ(menu[0].toggle_state, mark_before);
              });
}

}  // namespace
}  // namespace brisel::test
