// Which finished page loads hand the sign-in over to the application's own desktop flow.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brisel::shell {

enum class LoginPageCheck {
  NotLoginPage,     // not a finished load of exactly "/login"
  StoppedByMarker,  // the page is to stay: just signed out, or heading to the authorisation page
  HandOff,
};

struct LoginPage {
  LoginPageCheck check = LoginPageCheck::NotLoginPage;
  // The raw value of the first "next" pair, before return-path normalisation.
  std::optional<std::string> next;
  // The page a sign-out from the menu leads to ("desktop_signed_out=1").
  bool signed_out = false;
};

// Looks at a finished page load's URL: its path must be exactly "/login"; any "next" pair
// starting with "/desktop/authorize" or a "desktop_signed_out=1" pair stops the hand-off.
[[nodiscard]] LoginPage inspect_login_page(std::string_view url);

}  // namespace brisel::shell
