// Running code where no exception may leave: C callbacks (GLib, WebKit, libcurl), thread
// entry points and destructors. What escapes is written to standard error and dropped.
#pragma once

#include <cstdio>
#include <exception>
#include <utility>

namespace brisel::support {

// Runs f; an escaping exception is reported as "[<where>] failed: <what>".
template <class F>
void guarded(const char* where, F&& f) noexcept {
  try {
    std::forward<F>(f)();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[%s] failed: %s\n", where, e.what());
  } catch (...) {
    std::fprintf(stderr, "[%s] failed\n", where);
  }
}

}  // namespace brisel::support
