// The four page commands: which one runs, with what, and the one answer the page gets.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/manager.hpp"
#include "platform/app.hpp"

namespace brisel::shell {

inline constexpr std::string_view kInvalidAttentionReport = "invalid attention report";
inline constexpr std::string_view kOrganizationSelectionFailed = "desktop organization selection failed";
// The framework's answer when a command's service is not there (yet).
inline constexpr std::string_view kStateNotManaged = "state not managed for this command";

// False for a name that is none of the four (the framework then answers "not found").
bool dispatch_page_command(const platform::AppHandle& app, platform::CommandCall call, platform::Reply reply);

// The organization switch, serialised by the session owner's organization-select lock.
[[nodiscard]] boost::asio::awaitable<void> select_organization(platform::AppHandle app,
                                                               std::shared_ptr<auth::AuthManager> auth,
                                                               std::string organization_id, platform::Reply reply);

}  // namespace brisel::shell
