// Waiting on asynchronous effects in tests: poll a condition within a bound, and read the
// diagnostics log as comparable lines.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/diagnostics.hpp"

namespace brisel::test {

// Polls `condition` for at most `limit`; true when it held. The default limit is one only a
// failing test reaches: on a busy machine (load 30 and more on 8 cores) a start, a bus answer
// or a keyring call may take seconds, and a passing test never waits it out.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Polls `happened` for the whole of `window`; true when it never held. An absence is
// only as good as the window it was watched for: pair it with a positive control, the same
// check seeing the thing once it is made to happen, so that a check that cannot see it fails.
inline bool never_within(const std::function<bool()>& happened, std::chrono::milliseconds window) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < deadline) {
    if (happened()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return !happened();
}

// Each event as "event key=value ..." with its fields in key order.
inline std::vector<std::string> event_lines(const DesktopDiagnostics& log) {
  std::vector<std::string> out;
  for (const auto& e : log.events()) {
    std::string line = e.event;
    for (const auto& [k, v] : e.fields.entries()) line += " " + k + "=" + v;
    out.push_back(line);
  }
  return out;
}

}  // namespace brisel::test
