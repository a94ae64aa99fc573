// GTK, GLib and D-Bus call the backend from C: no exception may travel back through them.
#pragma once

#include <utility>

#include "support/guarded.hpp"

namespace brisel::platform::gtk {

// Runs f; whatever it throws is reported on standard error and goes no further.
template <class F>
void guarded(F&& f) noexcept {
  support::guarded("brisel-gtk callback", std::forward<F>(f));
}

}  // namespace brisel::platform::gtk
