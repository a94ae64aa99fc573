#include "window_manager.hpp"

#include <X11/Xlib.h>

#include <memory>

namespace brisel::test {

bool send_window_manager_close(const std::string& window_id) {
  const std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), &XCloseDisplay);
  if (!display) return false;
  const auto target = static_cast<::Window>(std::stoul(window_id, nullptr, 16));
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const auto sent = XSendEvent(display.get(), target, False, NoEventMask, &event);
  XSync(display.get(), False);
  return sent != 0;
}

}  // namespace brisel::test
