// What a window manager does to a client's window, spoken to the X server directly (the
// test session runs none): kept apart from the tests, whose names Xlib's macros would clash
// with.
#pragma once

#include <string>

namespace brisel::test {

// Sends WM_DELETE_WINDOW to the top-level window with this id ("0x…"), as a window
// manager does when the user closes it (Alt+F4, the title bar's close). False when the X
// server could not be reached.
bool send_window_manager_close(const std::string& window_id);

}  // namespace brisel::test
