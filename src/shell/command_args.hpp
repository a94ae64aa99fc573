// Reading page-command arguments: required strings must be strings, optional ones may be
// absent or null, integers must be whole and in range. Keys no command lists are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace brisel::shell {

// The answer a page gets for an argument it sent wrong; never echoes the value.
[[nodiscard]] std::string argument_error(std::string_view command, std::string_view key);

[[nodiscard]] std::expected<std::string, std::string> required_string_arg(const support::json::Json& args,
                                                                          std::string_view command,
                                                                          std::string_view key);

struct AttentionReport {
  std::optional<std::string> active_conversation_id;
  // Capped at one hour: an older interaction counts no more than that.
  std::optional<std::chrono::milliseconds> interacted_ago;
};

inline constexpr std::uint64_t kMaxInteractedAgoMs = 3'600'000;

[[nodiscard]] std::expected<AttentionReport, std::string> read_attention_report(const support::json::Json& args);

}  // namespace brisel::shell
