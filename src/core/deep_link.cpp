/*
 * Splits the query behind the callback prefix into key and value pairs and picks out the grant and
 * the state, ignoring other keys.
 */
#include "core/deep_link.hpp"

namespace brisel::deep_link {

std::optional<AuthCallback> parse_auth_callback(std::string_view link) {
  if (!link.starts_with(kAuthCallbackPrefix)) return std::nullopt;
  std::string_view query = link.substr(kAuthCallbackPrefix.size());

  std::optional<std::string_view> grant;
  std::optional<std::string_view> state;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view segment = query.substr(0, amp);
    const std::size_t eq = segment.find('=');
    // An empty segment has no "=" either, so a bare prefix, a doubled "&" or a trailing "&"
    // rejects the whole link.
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = segment.substr(0, eq);
    const std::string_view value = segment.substr(eq + 1);
    if (key == "grant") grant = value;
    if (key == "state") state = value;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // Only presence counts: "grant=&state=" passes with two empty strings.
  if (!grant || !state) return std::nullopt;
  return AuthCallback{std::string(*grant), std::string(*state)};
}

}  // namespace brisel::deep_link
