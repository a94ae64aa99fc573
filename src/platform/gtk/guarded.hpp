// GTK, GLib and D-Bus call the backend from C: no exception may travel back through them.
#pragma once

#include <cstdio>
#include <exception>
#include <utility>

namespace brisel::platform::gtk {

// Runs f; whatever it throws is reported on standard error and goes no further.
template <class F>
void guarded(F&& f) noexcept {
  try {
    std::forward<F>(f)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[brisel-gtk] callback failed: %s\n", e.what());
  } catch (...) {
    std::fputs("[brisel-gtk] callback failed\n", stderr);
  }
}

}  // namespace brisel::platform::gtk
