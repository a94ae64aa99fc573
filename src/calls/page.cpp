/*
 * Turns a ringing call into one self-contained HTML document with two buttons that answer or
 * reject it. overlay_html builds the script first, hashes that exact text for the content security
 * policy, then assembles the markup around both. Payload text enters by two routes: the ids pass
 * through json_string into script literals, and the caller's name passes through escape_html into
 * markup. Once loaded, the script hands the chosen action to window.__briselNative.invoke and
 * shows a failure in the status line.
 */
#include "calls/page.hpp"

#include <algorithm>
#include <cstdint>

#include "notifications/native.hpp"
#include "notifications/routing.hpp"
#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace brisel::calls {

namespace {

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: an empty one matches at each position and the
// loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

constexpr std::string_view kStyle = R"CSS(
:root { color-scheme: light dark; }
* { box-sizing: border-box; }
body {
  margin: 0; min-height: 100vh; background: transparent; color: #111827; overflow: hidden;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif;
}
.surface {
  width: 100vw; height: 100vh; padding: 20px; display: flex; flex-direction: column;
  background: #f8fafc; border: 1px solid rgba(15, 23, 42, 0.16); box-shadow: 0 20px 55px rgba(15, 23, 42, 0.22);
}
.eyebrow {
  margin: 0 0 10px; font-size: 11px; font-weight: 700; color: #64748b; text-transform: uppercase;
  letter-spacing: 0.04em;
}
.title {
  margin: 0; font-size: 22px; line-height: 1.18; font-weight: 750; color: #0f172a; overflow-wrap: anywhere;
  display: -webkit-box; -webkit-box-orient: vertical; -webkit-line-clamp: 2; overflow: hidden;
}
.meta { margin: 9px 0 0; font-size: 13px; color: #475569; }
.spacer { flex: 1 1 auto; min-height: 18px; }
.actions { display: grid; grid-template-columns: 1fr 1fr; gap: 12px; flex: 0 0 auto; }
button {
  height: 52px; border: 1px solid transparent; border-radius: 8px; font-family: inherit; font-size: 15px;
  font-weight: 760; cursor: pointer;
}
button:focus-visible { outline: 3px solid rgba(20, 184, 166, 0.35); outline-offset: 2px; }
button:disabled, button.guarded { opacity: 0.62; cursor: default; }
.decline { background: #fee2e2; color: #991b1b; border-color: #fecaca; }
.accept { background: #0f766e; color: white; }
.status { min-height: 17px; margin-top: 10px; font-size: 12px; color: #b91c1c; }
@media (prefers-color-scheme: dark) {
  body { color: #f8fafc; }
  .surface { background: #111827; border-color: rgba(248, 250, 252, 0.14); box-shadow: 0 20px 55px rgba(0, 0, 0, 0.45); }
  .eyebrow { color: #cbd5e1; }
  .title { color: #f8fafc; }
  .meta { color: #cbd5e1; }
  .decline { background: #7f1d1d; color: #fee2e2; border-color: #991b1b; }
  .accept { background: #14b8a6; color: #042f2e; }
  .status { color: #fca5a5; }
}
)CSS";

// The page's only script. Its texts reach the page through textContent, never as markup.
std::string page_script(std::string_view call_id, std::string_view channel_id, std::chrono::milliseconds click_guard) {
  std::string script = "\n(function () {\n";
  // A negative guard counts as zero: -5 ms gives "var guardMs = 0;", the default gives "var
  // guardMs = 750;".
  script += "  var guardMs = " + std::to_string(std::max<std::int64_t>(0, click_guard.count())) + ";\n";
  script += "  var callId = " + json_string(call_id) + ";\n";
  script += "  var channelId = " + json_string(channel_id) + ";\n";
  script += "  var unavailable = " + json_string(kControlsUnavailable) + ";\n";
  script += "  var failed = " + json_string(kCallActionFailed) + ";\n";
  // Fixed code that reads the five variables declared above. A run disables both buttons, and only
  // a rejected call enables them again, so a successful answer cannot be sent twice. A click with
  // detail 0 came from the keyboard and is checked against keyed, other clicks against pointed;
  // both record whether the page was armed when the press began. With a guard of 750 ms, a mouse
  // press at 700 ms released at 800 ms is ignored, while a press at 760 ms answers.
  script += R"JS(  var native = window.__briselNative;
  var invoke = native && typeof native.invoke === "function" ? native.invoke : null;
  var buttons = document.querySelectorAll("button[data-action]");
  var status = document.querySelector(".status");
  function setBusy(label) {
    for (var i = 0; i < buttons.length; i++) buttons[i].disabled = true;
    status.textContent = label;
  }
  function setReady(message) {
    for (var i = 0; i < buttons.length; i++) buttons[i].disabled = false;
    status.textContent = message || "";
  }
  function run(action) {
    if (!invoke) {
      setReady(unavailable);
      return;
    }
    setBusy(action === "accept" ? "Accepting..." : "Declining...");
    var call = action === "accept"
      ? invoke("accept_incoming_call", { callId: callId, channelId: channelId })
      : invoke("decline_incoming_call", { callId: callId });
    Promise.resolve(call).catch(function (error) {
      setReady(typeof error === "string" ? error : failed);
    });
  }
  // A click meant for something else must not answer: for guardMs after the page is seen
  // (the window appears, shows another caller, comes back from being minimised) the buttons
  // look unavailable and answer nothing, and an answer counts only when its press came
  // after that (the end of a press held across the guard is not an answer).
  var armed = false;
  var guardTimer = null;
  function setArmed(value) {
    armed = value;
    for (var i = 0; i < buttons.length; i++) {
      buttons[i].classList.toggle("guarded", !value);
      buttons[i].setAttribute("aria-disabled", value ? "false" : "true");
    }
  }
  function guard() {
    if (guardTimer !== null) clearTimeout(guardTimer);
    guardTimer = null;
    setArmed(false);
    if (document.visibilityState !== "visible") return;
    guardTimer = setTimeout(function () {
      guardTimer = null;
      setArmed(true);
    }, guardMs);
  }
  document.addEventListener("visibilitychange", guard);
  guard();
  // The window comes up without the keyboard, and no button has the focus until the user
  // moves there. A button pressed from the keyboard answers only to a key that went down in
  // this page: the end of a key typed elsewhere (a Space released here) is not an answer.
  var keyed = false;
  var pointed = false;
  // A key held since before the page had the focus repeats here, but did not go down here.
  document.addEventListener("keydown", function (event) { if (!event.repeat) keyed = armed; }, true);
  document.addEventListener("mousedown", function () { pointed = armed; }, true);
  window.addEventListener("blur", function () { keyed = false; });
  function answer(action) {
    return function (event) {
      // Scripted clicks come from the application itself, never from a person's aim.
      if (event.isTrusted && !(armed && (event.detail === 0 ? keyed : pointed))) return;
      run(action);
    };
  }
  document.querySelector("[data-action='accept']").addEventListener("click", answer("accept"));
  document.querySelector("[data-action='decline']").addEventListener("click", answer("decline"));
})();
)JS";
  return script;
}

// Base64 of the raw digest, the form a 'sha256-...' policy source takes. The browser hashes the
// bytes between the script tags, so the argument must be exactly what the page will hold there,
// leading and trailing newlines included.
std::string script_hash(std::string_view script) {
  const auto digest = support::sha256(script);
  return support::base64_encode(digest);
}

}  // namespace

std::string escape_html(std::string_view text) {
  return support::escape_html(text);
}

std::string json_string(std::string_view text) {
  auto quoted = support::json::quote(text);
  // Even for text that cannot be quoted the caller gets a complete literal, so the script around
  // it still parses.
  if (!quoted) return "\"\"";
  std::string out;
  out.reserve(quoted->size());
  for (const char c : *quoted) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  // U+2028 and U+2029 are three bytes each in UTF-8, so the byte-by-byte switch above cannot catch
  // them and they are replaced as whole sequences.
  replace_all(out, "\xE2\x80\xA8", "\\u2028");
  replace_all(out, "\xE2\x80\xA9", "\\u2029");
  return out;
}

std::string encode_url_component(std::string_view text) {
  return notifications::routing::encode_route_component(text);
}

std::string call_route(std::string_view channel_id, std::string_view call_id) {
  return notifications::routing::route_for_call(channel_id, call_id);
}

// The result is plain text, not markup; overlay_html escapes it afterwards.
std::string caller_label(const wire::CallRingingPayload& payload) {
  return support::isolate_bidi(notifications::native::caller_name(payload));
}

// The comparison is exact: a missing mode, or "Video" with a capital, gives "Audio call". The view
// refers to a string literal and so stays valid after the payload is gone.
std::string_view mode_label(const wire::CallRingingPayload& payload) {
  return payload.mode && *payload.mode == "video" ? "Video call" : "Audio call";
}

std::string overlay_html(const wire::CallRingingPayload& payload, std::chrono::milliseconds click_guard) {
  // Kept in one variable because the policy's hash and the script element must use identical text;
  // a second, differing copy would be blocked by the browser.
  const std::string script = page_script(payload.call_id, payload.channel_id, click_guard);
  // Defence in depth behind the escaping: the page loads nothing and runs no script but its
  // own (inline handlers included), whatever text a caller's name holds.
  const std::string policy =
      "default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-" + script_hash(script) + "'";
  std::string html;
  html.reserve(6'000);
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  // The policy has to stand before the style and script elements, since a policy in a meta element
  // does not cover what precedes it. Escaping its quotes is harmless: the HTML parser turns the
  // references back before the policy is read.
  html += "<meta http-equiv=\"Content-Security-Policy\" content=\"" + escape_html(policy) + "\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += "<title>Incoming call</title>\n<style>";
  html += kStyle;
  html += "</style>\n</head>\n<body>\n<main class=\"surface\">\n";
  html += "<p class=\"eyebrow\">Incoming call</p>\n";
  html += "<h1 class=\"title\">" + escape_html(caller_label(payload)) + "</h1>\n";
  html += "<p class=\"meta\">" + escape_html(mode_label(payload)) + "</p>\n";
  html += "<div class=\"spacer\"></div>\n";
  html += "<div class=\"actions\">\n";
  // The data-action values are the script's selectors. If one is renamed here alone, querySelector
  // returns null there and attaching the click handler throws.
  html += "<button type=\"button\" class=\"decline\" data-action=\"decline\">Reject</button>\n";
  html += "<button type=\"button\" class=\"accept\" data-action=\"accept\">Answer</button>\n";
  html += "</div>\n";
  html += "<div class=\"status\" role=\"status\" aria-live=\"polite\"></div>\n";
  // The script runs as soon as it is parsed and looks up the buttons and the status line at once,
  // so it must come after them. Nothing may be added between the tags, not even a newline, or the
  // hash no longer matches.
  html += "</main>\n<script>" + script + "</script>\n</body>\n</html>\n";
  return html;
}

}  // namespace brisel::calls
