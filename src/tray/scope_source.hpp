// The session owner as the boundary scheduler sees it.
#pragma once

#include <functional>
#include <memory>

#include "auth/manager.hpp"
#include "state/boundary.hpp"

namespace brisel::tray {

// Forwards both calls to the session owner and stores no scope itself, so there is no second copy
// to keep in step.
class AuthScopeSource final : public state::ScopeSource {
 public:
  explicit AuthScopeSource(std::shared_ptr<auth::AuthManager> auth) : auth_(std::move(auth)) {}

  [[nodiscard]] auth::AuthScope scope() const override { return auth_->scope(); }
  bool if_scope_current(const auth::AuthScope& scope, const std::function<void()>& action) override {
    return auth_->if_scope_current(scope, action);
  }

 private:
  // Must not be null, since both methods dereference it; shared ownership keeps the manager alive
  // as long as this source.
  std::shared_ptr<auth::AuthManager> auth_;
};

}  // namespace brisel::tray
