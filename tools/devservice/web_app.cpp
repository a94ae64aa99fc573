/*
 * Turns each request into an answer: handle picks a handler by path and method, most handlers find
 * the user through the session cookie, and the model keeps sessions, grants and notifications.
 * Desktop sign-in runs from the login page to the authorisation page, whose script posts the
 * approval and then opens the callback address in the reply. A page that needs a session redirects
 * to the login page and passes its own target along in "next". The origin must be set before
 * approval and push requests arrive, because they are compared with it.
 */
#include "devservice/web_app.hpp"

#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace brisel::devservice {

namespace json = support::json;
using support::escape_html;

namespace {

constexpr std::string_view kCookie = "brisel_web_session";

// The title is escaped here but the body is inserted as it stands, so callers must escape each
// value they put into it.
Answer page(unsigned status, std::string_view title, std::string_view body) {
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
  html += escape_html(title);
  html +=
      "</title><style>body{font:15px sans-serif;max-width:34em;margin:3em auto;color:#222}"
      "button{font:inherit;padding:.5em 1em;margin:.2em}.note{color:#666}.error{color:#a00}</style>"
      "</head><body>";
  html += body;
  html += "</body></html>";
  return Answer{status, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, std::move(html)};
}

// A page that ends a flow: says what went wrong and always leads back to the home page,
// so a window showing it is never stuck there.
Answer failure_page(unsigned status, std::string_view title, std::string_view text) {
  return page(status, title,
              "<h1>" + escape_html(title) + "</h1><p class=\"error\">" + escape_html(text) +
                  "</p><p><a id=\"home\" href=\"/\">Back to Brisel Work</a></p>");
}

// Max-Age is 30 days in seconds (30 * 86400). HttpOnly hides the cookie from page scripts, which
// therefore send it with credentials "include" instead of reading it.
Header session_cookie(const std::string& session) {
  return {"Set-Cookie", std::string(kCookie) + "=" + session + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax"};
}

// Status 303 makes the browser follow with a GET, so a submitted login form is not posted again to
// the new location.
Answer redirect(std::string location) {
  return Answer{303, {{"Location", std::move(location)}, {"Cache-Control", "no-store"}}, {}};
}

// An in-app path to go to after the page's own sign-in; anything else goes home.
std::string safe_next(std::string_view next) {
  // Browsers read "//host/x" as another host and treat a backslash like a slash, so a leading
  // slash alone does not prove an in-app path. "/desktop/authorize?state=a" passes unchanged; an
  // empty value becomes "/dashboard", which handle serves with the home page.
  if (!next.starts_with('/') || next.starts_with("//") || next.find('\\') != std::string_view::npos)
    return "/dashboard";
  return std::string(next);
}

std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  // Also used for form bodies. The first match wins when a key repeats, and an absent key gives
  // nullopt.
  for (auto& [k, v] : support::parse_form_query(query))
    if (k == key) return std::move(v);
  return std::nullopt;
}

// Every value of the session cookie, over all Cookie headers.
std::vector<std::string> session_cookies(const LoggedRequest& request) {
  std::vector<std::string> values;
  for (const auto& header : request.headers) {
    // Six is the length of "cookie"; other names are skipped before a lower-case copy is built.
    if (header.name.size() != 6) continue;
    std::string lower;
    for (const char c : header.name) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    if (lower != "cookie") continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      const auto end = rest.find(';');
      auto pair = rest.substr(0, end);
      // With no further semicolon the rest becomes empty, which ends the loop. "a=1; b=2" gives
      // "a=1" and then " b=2", whose leading space is stripped next.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      while (pair.starts_with(' ')) pair.remove_prefix(1);
      const auto eq = pair.find('=');
      // Splits at the first '=' only, so a value may itself contain '='. The cookie name must
      // match in full and in case; a pair without '=' is dropped.
      if (eq != std::string_view::npos && pair.substr(0, eq) == kCookie) values.emplace_back(pair.substr(eq + 1));
    }
  }
  return values;
}

struct ApproveBody {
  std::string state, device_nonce, code_challenge;
};
// These keys must equal those the authorisation page's script writes into its JSON; renaming one
// side alone breaks approval.
void read_fields(json::Reader& r, ApproveBody& b) {
  r.required("state", b.state);
  r.required("deviceNonce", b.device_nonce);
  r.required("codeChallenge", b.code_challenge);
}

// Reads the three request values from the data attributes of "pending", so none of them is ever
// written into script text. The page must also supply the ids "approve", "result" and "home"; the
// last stays hidden until an approval fails.
constexpr std::string_view kAuthorizeScript = R"(<script>
document.getElementById("approve").addEventListener("click", async function () {
  const d = document.getElementById("pending").dataset;
  const answer = await fetch("/desktop/authorize/approve", {
    method: "POST", credentials: "include", headers: {"Content-Type": "application/json"},
    body: JSON.stringify({state: d.state, deviceNonce: d.nonce, codeChallenge: d.challenge})});
  if (!answer.ok) {
    document.getElementById("result").textContent = "Approval failed (" + answer.status + ").";
    document.getElementById("home").hidden = false;
    return;
  }
  window.location.href = (await answer.json()).callback;
});
</script>)";

// Signing out uses finally, so the page moves to the login page even when the request fails, and
// replace keeps the signed-in page out of the back history.
constexpr std::string_view kHomeScript = R"(<script>
async function post(path) {
  const answer = await fetch(path, {method: "POST", credentials: "include"});
  document.getElementById("result").textContent = answer.ok ? "Sent; it arrives in a few seconds." : "Failed (" + answer.status + ").";
}
document.getElementById("message").onclick = function () { post("/dev/push/message"); };
document.getElementById("call").onclick = function () { post("/dev/push/call"); };
document.getElementById("logout").onclick = function () {
  fetch("/api/v1/auth/logout", {method: "POST", credentials: "include"}).finally(function () { window.location.replace("/login"); });
};
</script>)";

}  // namespace

// The model is held by reference and must outlive this object; the options are copied, so later
// changes to the caller's options have no effect.
WebApp::WebApp(Model& model, const Options& options) : model_(model), options_(options) {}

void WebApp::set_origin(std::string origin) {
  origin_ = std::move(origin);
}

// A browser can send several cookies of the same name, so each value is tried in order and a stale
// first one does not hide a live session behind it.
std::optional<std::string> WebApp::session_user(const LoggedRequest& request) const {
  for (const auto& value : session_cookies(request))
    if (auto user = model_.web_session_user(value)) return user;
  return std::nullopt;
}

// A missing Origin header is refused. The count matters because header() returns only the first
// match and would not reveal a second, different one.
bool WebApp::same_origin(const LoggedRequest& request) const {
  const auto origin = request.header("Origin");
  return origin && *origin == origin_ && request.header_count("Origin") == 1;
}

Answer WebApp::handle(const LoggedRequest& request) {
  const std::string_view path = request.path;
  const bool get = request.method == "GET" || request.method == "HEAD";
  const bool post = request.method == "POST";
  if (path == "/login" && get) return login_page(request);
  if (path == "/login" && post) return login_submit(request);
  if (path == "/desktop/authorize" && get) return authorize_page(request);
  if (path == "/desktop/authorize/approve" && post) return authorize_approve(request);
  if (path == "/dev/push/message" && post) return push(request, false);
  if (path == "/dev/push/call" && post) return push(request, true);
  if (path == "/api/v1/auth/logout" && post) return logout(request);
  if (path == "/dev/page-loaded" && post && options_.report_page_loads) return Answer::empty(204);
  // Reached by unknown service paths and by known ones with the wrong method: GET /dev/push/call
  // gets 404, not 405. Below this, every other GET or HEAD path shows the home page.
  if (path.starts_with("/api/") || path.starts_with("/dev/") || path == "/favicon.ico")
    return Answer::error(404, "not_found", "Not found.");
  if (!get) return Answer::error(405, "method_not_allowed", "Method not allowed.");
  return home(request);
}

Answer WebApp::login_page(const LoggedRequest& request) {
  const auto next = query_value(request.query, "next").value_or("");
  const bool signed_out = query_value(request.query, "desktop_signed_out") == "1";
  std::string body = "<h1>Sign in to Brisel Work</h1>";
  if (signed_out) body += "<p class=\"note\">You signed out of the desktop app.</p>";
  if (const auto user = session_user(request))
    body += "<p class=\"note\">Signed in as " + escape_html(model_.user_email(*user).value_or("")) + ". <a href=\"" +
            escape_html(safe_next(next)) + "\">Continue</a></p>";
  // The hidden field carries "next" unchecked, only escaped; login_submit passes it through
  // safe_next before redirecting.
  body += "<form method=\"post\" action=\"/login\"><input type=\"hidden\" name=\"next\" value=\"" + escape_html(next) +
          "\"><p><label>Email <input name=\"email\" type=\"email\" value=\"" + std::string(Service::demo_email()) +
          "\" required></label></p><p><button type=\"submit\">Sign in</button></p></form>";
  return page(200, "Sign in", body);
}

Answer WebApp::login_submit(const LoggedRequest& request) {
  const auto email = query_value(request.body, "email").value_or("");
  const auto next = query_value(request.body, "next").value_or("");
  const auto user = model_.find_user_by_email(email);
  if (!user) {
    return page(401, "Sign in",
                "<h1>Sign in to Brisel Work</h1><p class=\"error\">No account for that email.</p>"
                "<p><a href=\"/login?next=" +
                    escape_html(support::form_encode(next)) + "\">Try again</a></p>");
  }
  auto answer = redirect(safe_next(next));
  answer.headers.push_back(session_cookie(model_.open_web_session(user->user_id)));
  return answer;
}

Answer WebApp::authorize_page(const LoggedRequest& request) {
  // Handled before the session check, so the failure shows even to a signed-out browser. The
  // parameter only selects between two fixed texts and is not echoed.
  if (const auto error = query_value(request.query, "desktop_error")) {
    const std::string text = *error == "secure_storage"
                                 ? "The desktop app could not store its sign-in on this device."
                                 : "The desktop sign-in did not complete. Start it again from the app.";
    return failure_page(200, "Desktop sign-in", text);
  }
  const auto user = session_user(request);
  // Encoding keeps the target inside one parameter: in "/a?b=1&c=2" a bare '&' would end "next" at
  // "b=1" and turn "c" into a parameter of the login page.
  if (!user) return redirect("/login?next=" + support::form_encode(request.target));
  const auto state = query_value(request.query, "state").value_or("");
  const auto nonce = query_value(request.query, "device_nonce").value_or("");
  const auto challenge = query_value(request.query, "code_challenge").value_or("");
  // Checked before the button is offered, since approval rejects an empty value in any of the
  // three.
  if (state.empty() || nonce.empty() || challenge.empty())
    return failure_page(400, "Desktop sign-in", "This desktop sign-in link is incomplete.");
  std::string body = "<h1>Sign in to the desktop app?</h1><p id=\"pending\" data-state=\"" + escape_html(state) +
                     "\" data-nonce=\"" + escape_html(nonce) + "\" data-challenge=\"" + escape_html(challenge) +
                     "\">Brisel Work desktop asks to sign in as <b>" +
                     escape_html(model_.user_email(*user).value_or("")) +
                     "</b>.</p><p><button id=\"approve\">Approve</button></p><p id=\"result\" class=\"note\"></p>"
                     "<p id=\"home\" hidden><a href=\"/\">Back to Brisel Work</a></p>";
  body += kAuthorizeScript;
  return page(200, "Desktop sign-in", body);
}

Answer WebApp::authorize_approve(const LoggedRequest& request) {
  // Origin, session and body are checked in this order, and the model grants nothing until all
  // three pass.
  if (!same_origin(request)) return Answer::error(403, "origin_mismatch", "Cross-origin request refused.");
  const auto user = session_user(request);
  if (!user) return Answer::error(401, "unauthorized", "Sign in first.");
  const auto body = json::decode<ApproveBody>(std::string_view(request.body), "ApproveRequest");
  if (!body || body->state.empty() || body->device_nonce.empty() || body->code_challenge.empty())
    return Answer::error(400, "invalid_request", "The request body is not valid.");
  const auto grant = model_.approve(*user, body->state, body->device_nonce, body->code_challenge);
  json::OrderedJson out = json::OrderedJson::object();
  out["grant"] = grant;
  // Both values are form-encoded so that characters such as '&' in the state cannot split the
  // callback's query.
  out["callback"] = "brisel-work://auth/callback?grant=" + support::form_encode(grant) +
                    "&state=" + support::form_encode(body->state);
  return Answer::json(200, json::dump(out).value_or("{}"));
}

Answer WebApp::push(const LoggedRequest& request, bool call) {
  if (!same_origin(request)) return Answer::error(403, "origin_mismatch", "Cross-origin request refused.");
  const auto user = session_user(request);
  if (!user) return Answer::error(401, "unauthorized", "Sign in first.");
  if (call) {
    model_.ring(*user, CallSeed{}, true, options_.web_push_delay);
  } else {
    // A direct message: a kind the desktop chimes for, as the walkthrough promises.
    NotificationSeed seed;
    seed.kind = "dm_received";
    seed.title = "Message from Demo colleague";
    seed.body_preview = "Are you free for a quick call?";
    seed.target_channel_id = "channel-1";
    // A fresh id makes each push refer to a different message, even though the text and channel
    // are fixed.
    seed.target_message_id = random_uuid();
    model_.add_notification(*user, seed, true, options_.web_push_delay);
  }
  // 202 rather than 200, because the model is given a delay and delivery comes after this reply.
  return Answer::empty(202);
}

Answer WebApp::logout(const LoggedRequest& request) {
  // Closes every session the request names, not just the first valid one. With no cookie the loop
  // does nothing and the answer is still 204.
  for (const auto& value : session_cookies(request)) model_.close_web_session(value);
  Answer answer = Answer::empty(204);
  // Name and path must match those in session_cookie, or the browser would keep the original;
  // Max-Age=0 expires it at once.
  answer.headers.push_back({"Set-Cookie", std::string(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"});
  return answer;
}

namespace {

// What the benchmark options add to the home page.
std::string bench_page_parts(const Options& options) {
  std::string parts;
  // The scroll option needs the long page too, since a short one would leave nothing to scroll.
  if (options.long_page || options.page_scroll_tick) {
    // Tens of thousands of pixels: a wheel turned for half a minute does not reach the end.
    for (int i = 1; i <= 1000; ++i)
      parts += "<p class=\"note\">Earlier message " + std::to_string(i) + ": nothing new here.</p>";
  }
  if (options.page_scroll_tick) {
    // Moves 120 pixels per tick and reverses when either end is reached, so scrolling goes on for
    // as long as the page is open.
    parts +=
        "<script>(function () { var step = 1; setInterval(function () {"
        " window.scrollBy(0, 120 * step);"
        " if (window.scrollY <= 0 || window.innerHeight + window.scrollY >= document.body.scrollHeight) step = -step;"
        " }, " +
        std::to_string(options.page_scroll_tick->count()) + "); })();</script>";
  }
  // Added under the same option that makes handle accept this path; without it the POST would get
  // 404.
  if (options.report_page_loads)
    parts +=
        "<script>window.addEventListener(\"load\", function () {"
        " fetch(\"/dev/page-loaded\", {method: \"POST\", credentials: \"include\"}); });</script>";
  return parts;
}

}  // namespace

Answer WebApp::home(const LoggedRequest& request) {
  auto user = session_user(request);
  std::optional<std::string> opened_session;
  // Applies only when no cookie gave a user. The new session is remembered until the page is
  // built, because the cookie has to go on that answer; without it, the next load would open yet
  // another session.
  if (!user && options_.web_auto_sign_in) {
    if (const auto demo = model_.find_user_by_email(Service::demo_email())) {
      user = demo->user_id;
      opened_session = model_.open_web_session(demo->user_id);
    }
  }
  if (!user) return redirect("/login?next=" + support::form_encode(request.target));
  std::string body =
      "<h1>Brisel Work</h1><p>Signed in as <b>" + escape_html(model_.user_email(*user).value_or("")) +
      "</b> &middot; <span class=\"note\">" + escape_html(request.path) +
      "</span></p><p><button id=\"message\">Push a message in a few seconds</button>"
      "<button id=\"call\">Ring a call in a few seconds</button></p>"
      "<p><button id=\"logout\">Sign out of the web app</button></p><p id=\"result\" class=\"note\"></p>";
  body += kHomeScript;
  body += bench_page_parts(options_);
  auto answer = page(200, "Brisel Work", body);
  if (opened_session) answer.headers.push_back(session_cookie(*opened_session));
  return answer;
}

}  // namespace brisel::devservice
