/*
 * Turns the JSON arguments of a page command into typed values, or into an error text that names
 * the command and the key. Both readers look keys up through find_arg(): required_string_arg()
 * makes a missing key an error, while read_attention_report() leaves the field empty. The first
 * bad argument ends the reading.
 */
#include "shell/command_args.hpp"

#include <algorithm>

namespace brisel::shell {

using support::json::Json;

std::string argument_error(std::string_view command, std::string_view key) {
  return "invalid argument `" + std::string(key) + "` for command `" + std::string(command) + "`";
}

namespace {

// The result points into args and is valid only while args lives.
const Json* find_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::expected<std::string, std::string> required_string_arg(const Json& args, std::string_view command,
                                                            std::string_view key) {
  const Json* value = find_arg(args, key);
  if (value == nullptr || !value->is_string()) return std::unexpected(argument_error(command, key));
  return value->get<std::string>();
}

std::expected<AttentionReport, std::string> read_attention_report(const Json& args) {
  constexpr std::string_view kCommand = "desktop_report_attention";
  // Null gives an empty report; an array or a string is refused here, since find_arg() would treat
  // it as having no keys.
  if (!args.is_object() && !args.is_null()) return std::unexpected(argument_error(kCommand, "args"));
  AttentionReport report;
  if (const Json* id = find_arg(args, "activeConversationId"); id != nullptr && !id->is_null()) {
    if (!id->is_string()) return std::unexpected(argument_error(kCommand, "activeConversationId"));
    report.active_conversation_id = id->get<std::string>();
  }
  if (const Json* ago = find_arg(args, "interactedAgoMs"); ago != nullptr && !ago->is_null()) {
    // Integers only: -1, 1.5 and "5" are refused; anything up to 2^64-1 is taken and capped.
    if (!ago->is_number_unsigned() && !(ago->is_number_integer() && ago->get<std::int64_t>() >= 0))
      return std::unexpected(argument_error(kCommand, "interactedAgoMs"));
    // Capped while still unsigned: 7200000 becomes 3600000, and 2^64-1 would turn into -1 if it
    // were cast first.
    const auto ms = std::min(ago->get<std::uint64_t>(), kMaxInteractedAgoMs);
    report.interacted_ago = std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  }
  return report;
}

}  // namespace brisel::shell
