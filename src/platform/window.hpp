// A window with its web view, as the application sees it: built from a specification,
// looked up by label, operated from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/app_context.hpp"
#include "support/url.hpp"

namespace brisel::platform {

// Asked before the top-level frame of the web view loads a URL: true lets it load.
using NavigationHook = std::function<bool(const support::ParsedUrl& url)>;
// Asked when the page wants a URL in a new window. No window is ever opened for it.
using NewWindowHook = std::function<void(const support::ParsedUrl& url)>;

struct WindowSpec {
  std::string label;
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool resizable = true;
  bool center = false;
  bool always_on_top = false;
  bool visible = true;
  bool focus = true;
  // The window came up by itself and holds no keyboard until the person presses a pointer
  // button inside it: the desktop may not give it the focus (on X11 its input hint is off),
  // and keys that reach it anyway (a focus under the pointer) are dropped. From the press on
  // it takes the keyboard as any window does, until withhold_keyboard().
  bool keyboard_after_press = false;
  // A title bar and frame from the desktop.
  bool decorations = true;
  // Shown on every workspace of the desktop.
  bool all_workspaces = false;
  // Escape asks to close the window as the window manager's close does (CloseRequested
  // first): for a window without decorations, whose close button the desktop does not draw.
  bool escape_closes = false;
  // Empty: the page runs in the application's web context, beside the main page. A name: in
  // a web context of that name's own, whose data stays in memory, and in its one web process,
  // which Backend::prepare_web_process starts ahead of need; so the page never waits for a
  // process to start, nor for a busy main page to yield. The pages of one name stay apart in
  // everything else (scripts, commands, navigation).
  std::string web_process;

  // The page: a URL to open, or a document written in place (its address stays
  // "about:blank" and its page counts as written by the application).
  std::string url;
  std::optional<std::string> html;

  // Absent hooks let every navigation load and drop every new-window request.
  NavigationHook on_navigation;
  NewWindowHook on_new_window;

  // A specification from a configuration entry, opening the given URL.
  [[nodiscard]] static WindowSpec from_entry(const config::WindowEntry& entry, std::string url);
};

// Every operation may be called from any thread; it is carried out on the main thread in
// the order of the calls, and a failure (window gone, script error) is ignored.
class Window {
 public:
  virtual ~Window() = default;

  [[nodiscard]] virtual const std::string& label() const noexcept = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  // Brings the window forward with the keyboard: the person asked for it.
  virtual void set_focus() = 0;
  // For a window with keyboard_after_press: it holds no keyboard again until the next
  // pointer press inside it (what it shows changed by itself). Nothing for another window.
  virtual void withhold_keyboard() = 0;
  virtual void center() = 0;
  virtual void close() = 0;
  // Asks the desktop to draw the user's attention to the window (the urgency hint, and the
  // launcher's mark, which a taskbar shows while the window is hidden), or ends the request.
  // False when nothing could carry it (a hidden window and no launcher connection).
  virtual bool set_urgent(bool urgent) = 0;
  // The number on the application's launcher icon (one badge for the whole application,
  // whichever window sets it); none removes it. Never waits: the request is handed to the
  // desktop or dropped. False when the desktop could not be told.
  [[nodiscard]] virtual bool set_badge_count(std::optional<std::int64_t> count) = 0;
  virtual void evaluate_script(std::string script) = 0;
  // Cookies, storage and caches of this web view's session. `cleared`, when given, is called
  // on the main thread once the web engine has removed them (true) or failed to (false);
  // never when the window is gone first.
  virtual void clear_browsing_data(std::function<void(bool)> cleared) = 0;
  // Writes a new document in place; the address stays "about:blank".
  virtual void load_html(std::string html) = 0;
  // Loads the address in the top frame as if it had been typed: the navigation hook still
  // decides whether it may load.
  virtual void load_url(std::string url) = 0;

  // Says something about the application itself (not the page) in a message attached to
  // the window, which the person closes.
  virtual void show_notice(std::string text) = 0;

  // The web view's current address, as last reported on the main thread; empty before the
  // first load.
  [[nodiscard]] virtual std::string url() const = 0;
  [[nodiscard]] virtual bool is_visible() const = 0;
};

}  // namespace brisel::platform
