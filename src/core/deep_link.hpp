// Recognises the desktop sign-in callback link of the application's URL scheme.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisel::deep_link {

// The grant and state of a sign-in callback, exactly as they stood in the link.
struct AuthCallback {
  std::string grant;
  std::string state;
  friend bool operator==(const AuthCallback&, const AuthCallback&) = default;
};

inline constexpr std::string_view kAuthCallbackPrefix = "brisel-work://auth/callback?";

// "brisel-work://auth/callback?" (case-sensitive) and a query in which every "&"-separated
// segment holds a "=", with both "grant" and "state" set (the later of a repeated key wins).
// Values are taken verbatim: no percent-decoding, no "+" to space, no trimming, and a
// fragment stays part of the last value.
[[nodiscard]] std::optional<AuthCallback> parse_auth_callback(std::string_view link);

}  // namespace brisel::deep_link
