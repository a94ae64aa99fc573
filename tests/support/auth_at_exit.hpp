// What the application's setup does for its session owner, for harnesses that build their
// own: a request still in flight when the runtime halts completes (cancelled) before the
// runtime it reports to is destroyed.
#pragma once

#include <memory>

#include "auth/manager.hpp"
#include "platform/app.hpp"

namespace brisel::test {

inline void shut_down_at_halt(const platform::AppHandle& app, const std::shared_ptr<auth::AuthManager>& auth) {
  app.on_halt([weak = std::weak_ptr<auth::AuthManager>(auth)] {
    if (auto held = weak.lock()) held->shutdown();
  });
}

}  // namespace brisel::test
