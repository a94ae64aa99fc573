/*
 * Looks a capability word up in the server's list by exact, case-sensitive comparison.
 */
#include "platform/notification_display.hpp"

#include <algorithm>

namespace brisel::platform {

bool NotificationServerInfo::supports(std::string_view capability) const {
  return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

}  // namespace brisel::platform
