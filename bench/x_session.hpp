// The benchmark's hand on the X server: finds a program's window and turns the mouse wheel
// over it through XTest, as a person's mouse would. Apart from the table's code, whose names
// Xlib's macros would clash with.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <set>

namespace brisel::bench {

class XSession {
 public:
  XSession();
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // Connected to DISPLAY, which has the XTest extension.
  [[nodiscard]] bool usable() const noexcept;

  struct Box {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  // The largest viewable top-level window of any of the processes, by _NET_WM_PID.
  [[nodiscard]] std::optional<Box> window_of(const std::set<pid_t>& pids);

  void move_pointer(int x, int y);

  // One notch of the wheel, down or up.
  void notch(bool down);

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace brisel::bench
