/*
 * Pins down the configured endpoints, the values derived from them and the rules for which page
 * may call which command. The endpoint tests compare AppConfig::resolve() with the build's macros;
 * later tests start from the same resolved addresses, both for the expected frontend location and
 * for the pages the access table tries. Context tests read app_context() and compare its fields
 * with literals, so a change of product data has to be made here too. The access table sends each
 * row through command_admitted and compares the answer.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/app_config.hpp"
#include "config/app_context.hpp"
#include "config/command_access.hpp"
#include "support/crypto.hpp"
#include "support/url.hpp"

namespace brisel {
namespace {

TEST(AppConfig, WebSocketBaseSwapsOnlyExactLowerCaseSchemes) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://api.example:8443/base", "wss://api.example:8443/base"},
      {"http://127.0.0.1:9000", "ws://127.0.0.1:9000"},
      {"https://", "wss://"},
      {"http://", "ws://"},
      {"HTTPS://api.example", "HTTPS://api.example"},
      {"wss://api.example", "wss://api.example"},
      {"ftp://api.example", "ftp://api.example"},
      {"https:/", "https:/"},
      {"", ""},
  };
  for (const auto& [base, expected] : cases) {
    // The other two members are left empty, so the result can depend on the base alone.
    AppConfig config{base, "", ""};
    EXPECT_EQ(config.ws_base_url(), expected) << base;
  }
}

TEST(AppConfig, ResolvedEndpointsKeepTheirShape) {
  const AppConfig a = AppConfig::resolve();
  const AppConfig b = AppConfig::resolve();
  EXPECT_EQ(a, b);
  // The endpoints are the ones this build was configured with (the preset's cache values).
  EXPECT_EQ(a.api_base_url, BRISEL_CONFIGURED_API_BASE_URL);
  EXPECT_EQ(a.web_app_url, BRISEL_CONFIGURED_WEB_APP_URL);
  EXPECT_EQ(a.identity_issuer_url, BRISEL_CONFIGURED_IDENTITY_ISSUER_URL);
  for (const auto& url : {a.api_base_url, a.web_app_url, a.identity_issuer_url}) {
    // Paths are appended by plain concatenation, here and for the frontend location, so a trailing
    // slash would be doubled.
    EXPECT_FALSE(url.ends_with("/")) << url;
    auto parsed = support::parse_url(url);
    ASSERT_TRUE(parsed) << url;
    // The parser gives "/" for an address without a path. With the trailing slash ruled out above,
    // this means that the text has no path of its own.
    EXPECT_EQ(parsed->path, "/");
    EXPECT_TRUE(parsed->user.empty());
    EXPECT_FALSE(parsed->query || parsed->fragment);
  }
  auto joined = support::parse_url(a.api_base_url + "/api/v1/me/desktop-state");
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->path, "/api/v1/me/desktop-state");
}

TEST(AppContext, IdentityAndMainWindowEntry) {
  const auto& ctx = config::app_context();
  EXPECT_EQ(ctx.identity.product_name, "Brisel Work");
  EXPECT_EQ(ctx.identity.version, "0.1.6");
  EXPECT_EQ(ctx.identity.bundle_identifier, "com.brisellabs.work");
  EXPECT_EQ(ctx.deep_link_schemes, std::vector<std::string>{"brisel-work"});
  const auto* main = ctx.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->title, "Brisel Work");
  EXPECT_EQ(main->width, 1280);
  EXPECT_EQ(main->height, 860);
  EXPECT_EQ(main->min_width, 960);
  EXPECT_EQ(main->min_height, 680);
  EXPECT_FALSE(main->center);
  EXPECT_FALSE(main->created_at_start);
  // Labels are matched with their case, and an unknown label gives null, which callers must test
  // before use.
  EXPECT_EQ(ctx.window("Main"), nullptr);
  EXPECT_EQ(ctx.frontend_location, AppConfig::resolve().web_app_url + "/");
  EXPECT_TRUE(ctx.updater.endpoint.ends_with("/manifests/desktop-updater.json"));
  EXPECT_EQ(ctx.updater.windows_install_mode, "passive");
}

TEST(AppContext, UpdateKeyIsAMinisignPublicKeyFile) {
  // The key is held as the base64 form of a whole two-line text file, not just of its key line.
  // 152 characters are 38 groups of four, so at most 114 bytes once decoded.
  const auto& key = config::app_context().updater.public_key;
  EXPECT_EQ(key.size(), 152u);
  const auto decoded = support::base64_decode(key);
  ASSERT_TRUE(decoded);
  const std::string text(decoded->begin(), decoded->end());
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key ")) << text;
  // Without a newline, find gives npos and adding one wraps to 0. The whole text is then taken as
  // the second line and fails the next check, and substr does not throw.
  const auto second_line = text.substr(text.find('\n') + 1);
  // A minisign key starts with the bytes "Ed", which base64 turns into "RW".
  EXPECT_TRUE(second_line.starts_with("RW")) << text;
}

TEST(AppContext, ContentSecurityPolicyText) {
  // The API address must appear twice in connect-src, as given and with its WebSocket scheme. The
  // localhost:2024 entries are there although neither argument names them. The whole text is
  // compared, so even a reordered directive fails.
  EXPECT_EQ(config::content_security_policy_for("https://app.example", "https://api.example"),
            "default-src 'self'; base-uri 'self'; object-src 'none'; frame-ancestors 'self'; "
            "script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: https:; "
            "connect-src 'self' https://app.example https://api.example wss://api.example http://localhost:2024 "
            "ws://localhost:2024; media-src 'self' data: blob:; frame-src 'self' https://app.example blob:");
}

// Eight records are an allow and a deny for each of four commands. Identifiers spell the command
// with hyphens, while the lists inside keep its underscores.
TEST(CommandAccess, ManifestHasAnAllowAndADenyRecordPerCommand) {
  const auto records = config::permission_manifest();
  // Stops the test here if records are missing, since indexes 0 and 7 are read next.
  ASSERT_EQ(records.size(), 8u);
  EXPECT_EQ(records[0].identifier, "allow-accept-incoming-call");
  EXPECT_EQ(records[0].allow, std::vector<std::string>{"accept_incoming_call"});
  EXPECT_EQ(records[7].identifier, "deny-desktop-select-organization");
  EXPECT_EQ(records[7].deny, std::vector<std::string>{"desktop_select_organization"});
}

// One call and its expected answer. The written_by_app flag is separate from the address because
// "about:blank" alone cannot tell a page the application filled from one that navigated there.
struct AccessCase {
  const char* command;
  const char* window;
  std::string url;
  bool written_by_app;
  bool admitted;
};

// Command, window and page must all fit. The web app's page may call the desktop commands from
// "main" but not the call commands, and the call window may answer calls but not select an
// organization.
TEST(CommandAccess, EachCommandByWindowAndPageOrigin) {
  const std::string web = AppConfig::resolve().web_app_url;
  // The host without scheme or port lets rows change one part at a time: with ":8443" added the
  // same host is refused.
  const std::string web_host = *support::parse_url(web)->host;
  const std::string issuer = AppConfig::resolve().identity_issuer_url;
  const AccessCase cases[] = {
      {"desktop_report_attention", "main", web + "/messages/5?x=1#f", false, true},
      // Characters a browser leaves raw, and escapes, in the page's address.
      {"desktop_report_attention", "main", web + "/x?f[a]=1|2&b={c}^`d`#{e}", false, true},
      {"desktop_select_organization", "main", web + "/search?filter[status]=open&q=%26", false, true},
      {"desktop_select_organization", "main", "https://evil.example/?" + web, false, false},
      {"desktop_select_organization", "main", web + "/", false, true},
      {"desktop_report_attention", "main", "http://localhost:3000/any/path", false, true},
      {"desktop_select_organization", "main", "http://localhost:3001/", false, false},
      {"desktop_report_attention", "main", "https://" + web_host + "/", false, true},
      {"desktop_report_attention", "main", "https://" + web_host + ":8443/", false, false},
      {"desktop_report_attention", "main", issuer + "/oauth/authorize", false, false},
      {"desktop_report_attention", "main", "https://evil.example/", false, false},
      {"desktop_report_attention", "incoming-call", web + "/", false, false},
      {"desktop_select_organization", "incoming-call", "about:blank", true, false},
      {"accept_incoming_call", "main", web + "/", false, false},
      {"decline_incoming_call", "main", web + "/", false, false},
      {"accept_incoming_call", "incoming-call", "about:blank", true, true},
      {"decline_incoming_call", "incoming-call", "about:blank", true, true},
      // A page that merely navigated to about:blank was not written by the application.
      {"accept_incoming_call", "incoming-call", "about:blank", false, false},
      {"accept_incoming_call", "incoming-call", "https://evil.example/", false, false},
      {"Desktop_Report_Attention", "main", web + "/", false, false},
      {"plugin:window|close", "main", web + "/", false, false},
      {"", "main", web + "/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::command_admitted(c.command, {c.window, c.url, c.written_by_app}), c.admitted)
        << c.command << " from " << c.window << " at " << c.url;
  }
}

}  // namespace
}  // namespace brisel
