/*
 * Drives an X11 desktop from tests by talking to the X server directly through Xlib. Each call
 * opens its own display connection, which closes on return, so no connection state is shared
 * between calls and an unreachable server gives false or an empty string. OwnWindowManager ties a
 * spawned window manager process to an object's lifetime, and its constructor waits until that
 * manager announces itself on the root window.
 */
#include "window_manager.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <thread>

extern char** environ;

namespace brisel::test {

namespace {

using XDisplay = std::unique_ptr<Display, int (*)(Display*)>;

XDisplay open_display() {
  return XDisplay(XOpenDisplay(nullptr), &XCloseDisplay);
}

// The root's window property of this name (a window id), or 0.
::Window root_window_property(Display* display, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  ::Window out = 0;
  // Length 1 asks for a single 32-bit unit. Xlib hands format 32 items back as longs, which is why
  // the data can be read as a ::Window. A missing property or one of another type leaves the
  // result 0.
  if (XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False), 0, 1, False,
                         XA_WINDOW, &type, &format, &items, &after, &data) == Success &&
      data != nullptr && items == 1 && format == 32)
    out = *reinterpret_cast<::Window*>(data);
  if (data != nullptr) XFree(data);
  return out;
}

}  // namespace

bool send_window_manager_close(const std::string& window_id) {
  const auto display = open_display();
  if (!display) return false;
  // Base 16 applies with or without a 0x prefix, so "10" means window 16. Text with no leading hex
  // digits makes stoul throw.
  const auto target = static_cast<::Window>(std::stoul(window_id, nullptr, 16));
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers to the client that created the window. A nonzero
  // result means the request was encoded, not that the window closed.
  const auto sent = XSendEvent(display.get(), target, False, NoEventMask, &event);
  XSync(display.get(), False);
  return sent != 0;
}

std::string active_window_title() {
  const auto display = open_display();
  if (!display) return {};
  const ::Window active = root_window_property(display.get(), "_NET_ACTIVE_WINDOW");
  if (active == 0) return {};
  XTextProperty name{};
  std::string out;
  if (XGetWMName(display.get(), active, &name) != 0 && name.value != nullptr)
    out.assign(reinterpret_cast<const char*>(name.value), name.nitems);
  if (name.value != nullptr) XFree(name.value);
  return out;
}

bool focus_pointer_root() {
  const auto display = open_display();
  if (!display) return false;
  XSetInputFocus(display.get(), PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(display.get(), False);
  return true;
}

bool viewable(const std::string& window_id) {
  const auto display = open_display();
  if (!display || window_id.empty()) return false;
  // Base 0 takes the radix from the prefix, so "4194311" and "0x400007" name the same window. A
  // mapped window with an unmapped ancestor is not viewable.
  XWindowAttributes attributes{};
  // xdotool names windows in decimal, xwininfo in hexadecimal.
  if (XGetWindowAttributes(display.get(), static_cast<::Window>(std::stoul(window_id, nullptr, 0)), &attributes) == 0)
    return false;
  return attributes.map_state == IsViewable;
}

OwnWindowManager::OwnWindowManager(WindowManagerKind kind) {
  char openbox[] = "openbox";
  char mutter[] = "mutter";
  char x11[] = "--x11";
  char replace[] = "--replace";
  char sm[] = "--sm-disable";
  char* openbox_argv[] = {openbox, sm, nullptr};
  char* mutter_argv[] = {mutter, x11, replace, sm, nullptr};
  char** argv = kind == WindowManagerKind::Mutter ? mutter_argv : openbox_argv;
  if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) {
    pid_ = -1;
    return;
  }
  // Polls about every 50 ms, so at most some 200 tries. On timeout pid_ stays set, and the
  // destructor still stops the process.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto display = open_display(); display && root_window_property(display.get(), "_NET_SUPPORTING_WM_CHECK")) {
      running_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

OwnWindowManager::~OwnWindowManager() {
  // After a failed spawn pid_ is -1, which kill would take as every process it may signal.
  // Otherwise waitpid blocks until the child exits and reaps it.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace brisel::test
