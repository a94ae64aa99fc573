#include "shell/login_handoff.hpp"

#include "support/url.hpp"

namespace brisel::shell {

LoginPage inspect_login_page(std::string_view url) {
  const auto parsed = support::parse_url(url);
  if (!parsed || parsed->path != "/login") return {};
  LoginPage page{LoginPageCheck::HandOff, std::nullopt};
  if (!parsed->query) return page;
  for (auto& [key, value] : support::parse_form_query(*parsed->query)) {
    if (key == "desktop_signed_out" && value == "1") return {LoginPageCheck::StoppedByMarker, std::nullopt, true};
    if (key == "next" && value.starts_with("/desktop/authorize"))
      return {LoginPageCheck::StoppedByMarker, std::nullopt};
    if (key == "next" && !page.next) page.next = std::move(value);
  }
  return page;
}

}  // namespace brisel::shell
