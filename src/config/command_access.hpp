// Which page may call which page command: the access table and its check.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::config {

enum class PageContext { Local, Remote };

struct AccessRule {
  PageContext context = PageContext::Local;
  std::string url_pattern;  // a bare origin, for remote rules
  std::vector<std::string> windows;
};

struct CommandRules {
  std::string command;
  std::vector<AccessRule> rules;
};

struct PermissionRecord {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// What the native side knows about the calling page, never read from the message itself.
struct CallingPage {
  std::string_view window_label;
  std::string_view url;
  // The page's document was written in place by the application (the call window's page).
  bool written_by_app = false;
};

[[nodiscard]] std::span<const CommandRules> command_access_table();
[[nodiscard]] std::span<const PermissionRecord> permission_manifest();

// Local: written by the application, or on the origin of the front-end location.
[[nodiscard]] PageContext classify_page(const CallingPage& page);

// True when a rule of the command names the calling window and matches the page.
[[nodiscard]] bool command_admitted(std::string_view command, const CallingPage& page);

}  // namespace brisel::config
