#include "shell/login_handoff.hpp"

#include "bridge/webview_events.hpp"
#include "support/url.hpp"

namespace brisel::shell {

LoginPage inspect_login_page(std::string_view url) {
  const auto parsed = support::parse_url(url);
  if (!parsed || parsed->path != "/login") return {};
  LoginPage page{LoginPageCheck::HandOff, std::nullopt};
  if (!parsed->query) return page;
  // Wherever the marker stands among the pairs: the sign-out's page owes the clearing of the
  // web data whatever else the service put in its address.
  if (webview_events::is_signed_out_login(url)) return {LoginPageCheck::StoppedByMarker, std::nullopt, true};
  for (auto& [key, value] : support::parse_form_query(*parsed->query)) {
    if (key == "next" && value.starts_with("/desktop/authorize"))
      return {LoginPageCheck::StoppedByMarker, std::nullopt};
    if (key == "next" && !page.next) page.next = std::move(value);
  }
  return page;
}

}  // namespace brisel::shell
