// The session scope that background work carries to recognise its session: results of
// work begun under an older scope are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brisel::auth {

struct AuthScope {
  // The session's organization; none either when no organization is known or when no
  // session can exist (then `signed_out` is set).
  std::optional<std::string> organization_id;
  std::uint64_t generation = 0;
  // No session can exist (signed out, or the keychain is unusable).
  bool signed_out = false;

  // Two scopes belong to the same session exactly when their generations are equal.
  [[nodiscard]] bool same_session(const AuthScope& other) const noexcept { return generation == other.generation; }

  friend bool operator==(const AuthScope&, const AuthScope&) = default;
};

}  // namespace brisel::auth
