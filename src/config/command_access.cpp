/*
 * Decides whether a page may call a command. command_admitted finds the command's rules in a table
 * built on first use, has classify_page sort the page into Local or Remote, and accepts the first
 * rule that fits window, context and, for remote pages, origin. The permission manifest is derived
 * from the same table, so a command added there appears in both.
 */
#include "config/command_access.hpp"

#include "config/app_config.hpp"
#include "config/app_context.hpp"
#include "support/url.hpp"

namespace brisel::config {

namespace {

const std::vector<CommandRules>& table() {
  static const std::vector<CommandRules> rules = [] {
    const auto web = support::parse_url(AppConfig::resolve().web_app_url);
    const std::string web_origin = "https://" + (web && web->host ? *web->host : std::string());
    const std::string main(kMainWindowLabel);
    const std::string call(kCallWindowLabel);
    // The main window's page may be on the front end's own origin, the web application's https
    // origin or the local development server.
    const std::vector<AccessRule> main_rules = {
        {PageContext::Local, {}, {main}},
        {PageContext::Remote, web_origin, {main}},
        {PageContext::Remote, "http://localhost:3000", {main}},
    };
    return std::vector<CommandRules>{
        {"accept_incoming_call", {{PageContext::Local, {}, {call}}}},
        {"decline_incoming_call", {{PageContext::Local, {}, {call}}}},
        {"desktop_report_attention", main_rules},
        {"desktop_select_organization", main_rules},
    };
  }();
  return rules;
}

// A bare-origin pattern matches every page on that origin, whatever its path or query.
bool pattern_matches(std::string_view pattern, std::string_view url) {
  const auto p = support::parse_url(pattern);
  const auto u = support::parse_url(url);
  return p && u && p->host && support::is_same_origin(*p, *u);
}

}  // namespace

std::span<const CommandRules> command_access_table() { return table(); }

std::span<const PermissionRecord> permission_manifest() {
  static const std::vector<PermissionRecord> records = [] {
    std::vector<PermissionRecord> out;
    // Two prefixes over four commands give eight records, the allow ones first.
    for (const char* prefix : {"allow-", "deny-"}) {
      for (const auto& entry : table()) {
        std::string id = prefix + entry.command;
        // Only the identifier is hyphenated: "allow-desktop-report-attention" still lists the
        // command as desktop_report_attention.
        for (auto& c : id)
          if (c == '_') c = '-';
        PermissionRecord record{id, {}, {}};
        (std::string_view(prefix) == "allow-" ? record.allow : record.deny).push_back(entry.command);
        out.push_back(std::move(record));
      }
    }
    return out;
  }();
  return records;
}

PageContext classify_page(const CallingPage& page) {
  // Checked first, because for a document written in place the URL does not decide.
  if (page.written_by_app) return PageContext::Local;
  const auto url = support::parse_url(page.url);
  const auto frontend = support::parse_url(app_context().frontend_location);
  if (url && frontend && url->host && support::is_same_origin(*url, *frontend)) return PageContext::Local;
  // A URL that cannot be parsed ends up here too, and then fails pattern_matches as well.
  return PageContext::Remote;
}

bool command_admitted(std::string_view command, const CallingPage& page) {
  const CommandRules* entry = nullptr;
  for (const auto& candidate : table())
    if (candidate.command == command) entry = &candidate;
  // A command without an entry is refused.
  if (entry == nullptr) return false;

  const PageContext context = classify_page(page);
  for (const auto& rule : entry->rules) {
    bool window_matches = false;
    for (const auto& label : rule.windows) window_matches = window_matches || label == page.window_label;
    if (!window_matches || rule.context != context) continue;
    // A local page needs no pattern, as classify_page has already settled its origin. So
    // accept_incoming_call from the call window's own page is admitted, while the same call from
    // the main window fails on the label.
    if (context == PageContext::Local || pattern_matches(rule.url_pattern, page.url)) return true;
  }
  return false;
}

}  // namespace brisel::config
