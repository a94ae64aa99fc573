// The session scope that background work carries to recognise its session: results of
// work begun under an older scope are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brisel::auth {

struct AuthScope {
  std::optional<std::string> organization_id;
  std::uint64_t generation = 0;

  friend bool operator==(const AuthScope&, const AuthScope&) = default;
};

}  // namespace brisel::auth
