// What a window manager does to a client's window, spoken to the X server directly, and a
// window manager of the test's own for the tests that need one (the test session runs none):
// kept apart from the tests, whose names Xlib's macros would clash with.
#pragma once

#include <string>
#include <sys/types.h>

namespace brisel::test {

// Sends WM_DELETE_WINDOW to the top-level window with this id ("0x…"), as a window
// manager does when the user closes it (Alt+F4, the title bar's close). False when the X
// server could not be reached.
bool send_window_manager_close(const std::string& window_id);

// The title of the window the window manager says is active (_NET_ACTIVE_WINDOW), which
// has the keyboard; empty when none or no window manager says.
std::string active_window_title();

// The X server's default focus: keys go to the window under the pointer.
bool focus_pointer_root();

// Whether the window with this id ("0x…" or decimal) is mapped and viewable (not minimised).
bool viewable(const std::string& window_id);

// The window manager the test runs on its own X server.
enum class WindowManagerKind {
  // Openbox, Debian's package, with its default configuration: it gives the focus to the
  // windows it maps unless they say no user asked for them, as desktops do.
  Openbox,
  // GNOME's mutter as an X11 window manager (the test session's Wayland compositor is
  // another process).
  Mutter,
};

// A window manager on the test's own X server. Stopped (its process, by id) when this goes.
class OwnWindowManager {
 public:
  explicit OwnWindowManager(WindowManagerKind kind = WindowManagerKind::Openbox);
  OwnWindowManager(const OwnWindowManager&) = delete;
  OwnWindowManager& operator=(const OwnWindowManager&) = delete;
  ~OwnWindowManager();

  // It has taken the screen (its check window is on the root).
  [[nodiscard]] bool running() const noexcept { return running_; }

 private:
  pid_t pid_ = -1;
  bool running_ = false;
};

}  // namespace brisel::test
