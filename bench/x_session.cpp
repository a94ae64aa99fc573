#include "x_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace brisel::bench {

struct XSession::Connection {
  Display* display = nullptr;
  ~Connection() {
    if (display != nullptr) XCloseDisplay(display);
  }
};

XSession::XSession() : connection_(std::make_unique<Connection>()) {
  connection_->display = XOpenDisplay(nullptr);
  int event = 0, error = 0, major = 0, minor = 0;
  if (connection_->display != nullptr &&
      XTestQueryExtension(connection_->display, &event, &error, &major, &minor) == 0) {
    XCloseDisplay(connection_->display);
    connection_->display = nullptr;
  }
}

XSession::~XSession() = default;

bool XSession::usable() const noexcept {
  return connection_->display != nullptr;
}

namespace {

// A window listed by the tree may be gone before its properties are read (a program's
// windows come and go while it starts): Xlib's default handler would end the whole bench
// on that BadWindow, where the scan only needs to pass the window over.
int pass_over_vanished(Display*, XErrorEvent*) {
  return 0;
}

struct VanishedWindowsPassedOver {
  Display* display;
  XErrorHandler previous;
  explicit VanishedWindowsPassedOver(Display* d) : display(d), previous(XSetErrorHandler(&pass_over_vanished)) {}
  ~VanishedWindowsPassedOver() {
    XSync(display, False);  // the scan's errors arrive under this handler, not after it
    XSetErrorHandler(previous);
  }
  VanishedWindowsPassedOver(const VanishedWindowsPassedOver&) = delete;
  VanishedWindowsPassedOver& operator=(const VanishedWindowsPassedOver&) = delete;
};

}  // namespace

std::optional<XSession::Box> XSession::window_of(const std::set<pid_t>& pids) {
  Display* d = connection_->display;
  const VanishedWindowsPassedOver passed_over(d);
  const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", True);
  if (wm_pid == None) return std::nullopt;
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<Box> best;
  for (unsigned i = 0; i < count; ++i) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) !=
        Success)
      continue;
    // Xlib hands 32-bit properties over as longs.
    long owner = -1;
    if (data != nullptr && items == 1 && format == 32) owner = *reinterpret_cast<long*>(data);
    if (data != nullptr) XFree(data);
    XWindowAttributes attributes{};
    if (!pids.contains(static_cast<pid_t>(owner)) || XGetWindowAttributes(d, children[i], &attributes) == 0 ||
        attributes.map_state != IsViewable)
      continue;
    if (!best || attributes.width * attributes.height > best->width * best->height)
      best = Box{attributes.x, attributes.y, attributes.width, attributes.height};
  }
  if (children != nullptr) XFree(children);
  return best;
}

void XSession::move_pointer(int x, int y) {
  XTestFakeMotionEvent(connection_->display, -1, x, y, CurrentTime);
  XSync(connection_->display, False);
}

void XSession::notch(bool down) {
  // Buttons 4 and 5 are the wheel's notches up and down.
  const unsigned button = down ? 5 : 4;
  XTestFakeButtonEvent(connection_->display, button, True, CurrentTime);
  XTestFakeButtonEvent(connection_->display, button, False, CurrentTime);
  XFlush(connection_->display);
}

}  // namespace brisel::bench
