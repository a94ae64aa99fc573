// The first work of every run: restore the session from the keychain, open the desktop
// sign-in when there is none, then ask for the first desktop state.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "auth/manager.hpp"
#include "platform/app.hpp"

namespace brisel::shell {

[[nodiscard]] boost::asio::awaitable<void> startup_task(platform::AppHandle app,
                                                        std::shared_ptr<auth::AuthManager> auth);

}  // namespace brisel::shell
