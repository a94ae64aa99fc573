// The product's backend: GtkApplication (single instance over the session bus) with
// WebKitGTK web views. This header carries no GTK type.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/backend.hpp"
#include "platform/rendering.hpp"

namespace brisel::platform::gtk {

struct GtkOptions {
  // Replaces the system "open" (tests record the target instead of starting a program).
  std::function<std::expected<void, PlatformError>(std::string_view target)> opener;
  // SIGINT and SIGTERM become exit requests.
  bool handle_signals = true;
  // Resumed events from logind's PrepareForSleep(false), when a system bus exists.
  bool watch_sleep = true;
  // Where the web views keep cookies, storage and caches; WebKit's default without it.
  std::optional<std::filesystem::path> web_data_dir;
  // The folder of the web-process navigation guard module; without it, the folder
  // "brisel-web-extensions" next to the executable. When the module is missing, top-level
  // web navigations are judged when their response arrives (after the request was sent).
  std::optional<std::filesystem::path> web_extension_dir;
  // The web views' hardware-acceleration policy; WebKit's own default without it.
  std::optional<RenderingPolicy> rendering;
  // Whether the wheel glides; WebKit's own default (it does) without it.
  std::optional<bool> smooth_scrolling;
  // GTK draws the web views' scrollbars (classic ones with prepare_process_rendering)
  // instead of WebKit's own overlay ones.
  bool gtk_scrollbars = false;
};

[[nodiscard]] std::shared_ptr<Backend> make_backend(GtkOptions options = {});

// What the choice needs of the whole process, before GTK starts and before any other thread
// runs (it sets the environment): with "never", GDK is kept from starting OpenGL in this
// process, which nothing here draws with then (WebKit would still set up a GL context for
// buffers it never gets); with classic scrollbars, GTK's scrollbars stay shown instead of
// fading (the web processes inherit it). A setting the user made stays; programs this
// process opens do not inherit the ones made here.
void prepare_process_rendering(const RenderingChoice& choice);

// The system "open": xdg-open with the target as its one argument (no shell), its input,
// output and error on /dev/null, not awaited; the child is reaped by the main loop, which
// then tells `finished` how it ended. Targets that would read as options are refused.
[[nodiscard]] std::expected<void, PlatformError> spawn_system_open(std::string_view target, OpenFinished finished = {});

// Whether the session bus can be reached now. Without it there are no desktop
// notifications, no status-bar icon and no keyring, and single instance falls back on the
// data folder's lock.
[[nodiscard]] bool session_bus_reachable();

// Scripts of the page-command channel (exposed for tests): the page's global in the main
// world, and the relay in the isolated world that alone can reach the native handler.
[[nodiscard]] std::string_view page_bridge_script();
[[nodiscard]] std::string_view isolated_relay_script();
inline constexpr std::string_view kBridgeWorld = "brisel-bridge";

// The launcher badge: the "Update" signal of this interface on the session bus, for the
// application's desktop file.
inline constexpr std::string_view kLauncherEntryInterface = "com.canonical.Unity.LauncherEntry";
inline constexpr std::string_view kLauncherEntryPath = "/com/brisellabs/work/LauncherEntry";
// "application://" and the desktop file's name.
[[nodiscard]] std::string launcher_entry_uri();
inline constexpr std::string_view kBridgeHandler = "brisel";

}  // namespace brisel::platform::gtk
