// The call window's page: texts from the call go in as text, ids as script literals that
// cannot end the script, and the page's own script is the only one its policy lets run.
#include "calls/page.hpp"

#include <gtest/gtest.h>

#include "support/crypto.hpp"
#include "support/text.hpp"

namespace brisel::calls {
namespace {

wire::CallRingingPayload ringing(std::string id, std::optional<std::string> caller,
                              std::optional<std::string> mode = std::nullopt, std::string channel = "ch-1") {
  wire::CallRingingPayload payload;
  payload.call_id = std::move(id);
  payload.channel_id = std::move(channel);
  if (caller) payload.caller = wire::CallRingingCaller{*caller};
  payload.mode = std::move(mode);
  return payload;
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The text between the page's one script element's tags.
std::string script_of(const std::string& html) {
  const auto open = html.find("<script>");
  const auto close = html.find("</script>");
  if (open == std::string::npos || close == std::string::npos) return {};
  return html.substr(open + 8, close - open - 8);
}

TEST(CallPage, EscapeHtml) {
  EXPECT_EQ(escape_html(R"(<a href="x">Tom & 'Jerry'</a>)"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;");
  EXPECT_EQ(escape_html("&lt;"), "&amp;lt;");  // ampersands first: nothing is escaped twice
  EXPECT_EQ(escape_html("Zoë"), "Zoë");
}

TEST(CallPage, JsonStringIsSafeInsideAScript) {
  struct Case {
    std::string text;
    std::string literal;
  };
  const std::vector<Case> cases = {
      {"call-1", R"("call-1")"},
      {"</script><script>alert(1)</script>", R"("\u003c/script\u003e\u003cscript\u003ealert(1)\u003c/script\u003e")"},
      {"a&b", R"("a\u0026b")"},
      {"quote \" backslash \\ newline \n", R"("quote \" backslash \\ newline \n")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"", R"("")"},
      {"\xFF\xFE not UTF-8", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string(c.text), c.literal) << c.text;
}

TEST(CallPage, CallRouteEncodesBothIds) {
  EXPECT_EQ(call_route("ch 1/2", "c?&=#"), "/calls/ch%201%2F2?callId=c%3F%26%3D%23");
  EXPECT_EQ(call_route("abc-._~", "X"), "/calls/abc-._~?callId=X");
  EXPECT_EQ(encode_url_component("é"), "%C3%A9");
}

TEST(CallPage, CallerAndModeLabels) {
  struct Case {
    std::optional<std::string> caller;
    std::optional<std::string> mode;
    std::string name;
    std::string_view kind;
  };
  const std::vector<Case> cases = {
      {"  Ada Lovelace\t", "video", "Ada Lovelace", "Video call"},
      {std::nullopt, std::nullopt, "Someone", "Audio call"},
      {" \xE2\x80\x83 ", "audio", "Someone", "Audio call"},  // only white space (an em space too)
      {"Bob", "Video", "Bob", "Audio call"},                 // the mode word is exact
      {"Bob", "screen", "Bob", "Audio call"},
      // Directional controls go and the name is isolated from the page's words; a plain
      // right-to-left name keeps its letters, isolated.
      {"Bob \u202Eevil", "video", "\u2068Bob evil\u2069", "Video call"},
      {"\u05E9\u05DC\u05D5\u05DD", "audio", "\u2068\u05E9\u05DC\u05D5\u05DD\u2069", "Audio call"},
  };
  for (const auto& c : cases) {
    const auto payload = ringing("c", c.caller, c.mode);
    EXPECT_EQ(caller_label(payload), c.name);
    EXPECT_EQ(mode_label(payload), c.kind);
    const auto html = overlay_html(payload);
    EXPECT_NE(html.find("<h1 class=\"title\">" + c.name + "</h1>"), std::string::npos) << html;
    EXPECT_NE(html.find("<p class=\"meta\">" + std::string(c.kind) + "</p>"), std::string::npos);
  }
}

TEST(CallPage, HostileCallerAndIdsStayText) {
  const auto html =
      overlay_html(ringing("</script><script>window.evil=1</script>",
                        "<img src=x onerror=\"window.evil=1\"> & <b>bold</b>", "video", "\"; window.evil = 1; //"));
  EXPECT_NE(html.find("&lt;img src=x onerror=&quot;window.evil=1&quot;&gt; &amp; &lt;b&gt;bold&lt;/b&gt;"),
            std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  // One script element, which the ids cannot end, holding the ids as string literals.
  EXPECT_EQ(count(html, "<script"), 1u);
  EXPECT_EQ(count(html, "</script"), 1u);
  const auto script = script_of(html);
  EXPECT_NE(script.find(R"(var callId = "\u003c/script\u003e\u003cscript\u003ewindow.evil=1\u003c/script\u003e";)"),
            std::string::npos);
  EXPECT_NE(script.find(R"(var channelId = "\"; window.evil = 1; //";)"), std::string::npos);
}

TEST(CallPage, PolicyAdmitsOnlyThePagesOwnScript) {
  const auto html = overlay_html(ringing("c-1", "Ada"));
  const auto script = script_of(html);
  ASSERT_FALSE(script.empty());
  const std::string hash = support::base64_encode(support::sha256(script));
  EXPECT_NE(html.find("default-src &#39;none&#39;; style-src &#39;unsafe-inline&#39;; script-src &#39;sha256-" + hash +
                      "&#39;"),
            std::string::npos)
      << html.substr(0, 400);
}

TEST(CallPage, StructureButtonsAndTexts) {
  const auto html = overlay_html(ringing("c-1", "Ada"));
  const std::vector<std::string_view> in_order = {
      "<meta charset=\"utf-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
      "<main class=\"surface\">",
      "<p class=\"eyebrow\">Incoming call</p>",
      "<h1 class=\"title\">Ada</h1>",
      "<p class=\"meta\">Audio call</p>",
      "<div class=\"spacer\"></div>",
      "<div class=\"actions\">",
      "<button type=\"button\" class=\"decline\" data-action=\"decline\">Reject</button>",
      "<button type=\"button\" class=\"accept\" data-action=\"accept\">Answer</button>",
      "<div class=\"status\" role=\"status\" aria-live=\"polite\"></div>",
      "</main>",
  };
  std::size_t at = 0;
  for (const auto part : in_order) {
    const auto found = html.find(part, at);
    ASSERT_NE(found, std::string::npos) << part;
    at = found + part.size();
  }
  const auto script = script_of(html);
  for (const char* text :
       {"\"Accepting...\"", "\"Declining...\"", "\"Desktop call controls are unavailable.\"", "\"Call action failed.\"",
        "\"accept_incoming_call\"", "\"decline_incoming_call\"", "textContent"})
    EXPECT_NE(script.find(text), std::string::npos) << text;
  EXPECT_EQ(script.find("innerHTML"), std::string::npos);
  // The window comes up without the keyboard: no button takes the focus by itself.
  EXPECT_EQ(html.find("autofocus"), std::string::npos);
  EXPECT_EQ(script.find(".focus("), std::string::npos);
}

// A name of any length is cut, on a character boundary, before it reaches the page, which
// shows two lines of it: the page of a 100,000-character name is as small as a short one's.
TEST(CallPage, ALongCallerNameIsCutBeforeThePage) {
  std::string name;
  for (int i = 0; i < 50'000; ++i) name += "\u00E9a";  // two-byte and one-byte characters
  const auto label = caller_label(ringing("c", name, "audio"));
  EXPECT_EQ(label, name.substr(0, 199 / 2 * 3 + 2) + "\u2026");  // 199 characters, then the ellipsis
  EXPECT_TRUE(support::is_valid_utf8(label));
  EXPECT_LT(overlay_html(ringing("c", name, "audio")).size(), overlay_html(ringing("c", "Ada", "audio")).size() + 400);
}

}  // namespace
}  // namespace brisel::calls
