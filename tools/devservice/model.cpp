/*
 * Keeps the accounts, sessions, notifications and calls of the development service in memory and
 * answers the desktop API from them. A request enters through handle_api, which picks a handler;
 * the handler decodes the body, finds the caller from the bearer token, changes the maps and
 * returns an Answer. Sessions are built as families: a family holds the user, the chosen
 * organization and a revoked flag, and access and refresh tokens point back to it. One mutex
 * guards this state: public methods and handlers take it, while methods ending in _locked expect
 * it to be held already. Changes meant to last call save_locked, and events for connected clients
 * go out through the pusher as JSON frames.
 */
#include "devservice/model.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "support/crypto.hpp"
#include "support/json.hpp"
#include "support/url.hpp"

namespace brisel::devservice {

namespace json = support::json;
using Clock = std::chrono::steady_clock;

namespace {

// The buckets set_status accepts. A new one also needs a case in label_for, or its raw name
// becomes the label.
constexpr std::string_view kStatusBuckets[] = {"open", "protected", "reachable", "off"};

// A value that can't be serialized becomes an empty object, so callers always get a JSON text to
// send.
std::string dump_or_empty(const json::OrderedJson& value) {
  return json::dump(value).value_or("{}");
}

// The label is not always the bucket's own name: "protected" reads "Focus". The last return hands
// back an unknown bucket unchanged, which set_status never reaches because it checks the bucket
// first.
std::string label_for(std::string_view bucket) {
  if (bucket == "open") return "Open";
  if (bucket == "protected") return "Focus";
  if (bucket == "reachable") return "Reachable";
  if (bucket == "off") return "Off";
  return std::string(bucket);
}

// Request bodies, read as strictly as the client reads answers.
struct ExchangeBody {
  std::string grant, state, device_nonce, code_verifier;
  std::optional<std::string> device_id, device_name, device_platform, app_version;
};
void read_fields(json::Reader& r, ExchangeBody& b) {
  r.required("grant", b.grant);
  r.required("state", b.state);
  r.required("deviceNonce", b.device_nonce);
  r.required("codeVerifier", b.code_verifier);
  r.optional("deviceId", b.device_id);
  r.optional("deviceName", b.device_name);
  r.optional("devicePlatform", b.device_platform);
  r.optional("appVersion", b.app_version);
}

// Shared by refresh and desktop_logout, which both need nothing but the refresh token.
struct RefreshBody {
  std::string refresh_token;
};
void read_fields(json::Reader& r, RefreshBody& b) {
  r.required("refreshToken", b.refresh_token);
}

struct SelectBody {
  std::string organization_id;
};
void read_fields(json::Reader& r, SelectBody& b) {
  r.required("organizationId", b.organization_id);
}

struct StatusBody {
  std::string bucket;
  std::optional<std::string> reason;
};
void read_fields(json::Reader& r, StatusBody& b) {
  r.required("bucket", b.bucket);
  r.optional("reason", b.reason);
}

// Turns every decoding failure into nullopt, so the handlers give the same 400 whatever was wrong
// with the body. It reads only the request and touches no model state, so it may run before the
// lock is taken.
template <class T>
std::optional<T> read_body(const LoggedRequest& request, std::string_view record) {
  auto decoded = json::decode<T>(std::string_view(request.body), record);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

Answer invalid_request() {
  return Answer::error(400, "invalid_request", "The request body is not valid.");
}
// The answer whenever bearer_locked finds no caller. It does not tell a missing token from an
// expired or revoked one.
Answer unauthorized() {
  return Answer::error(401, "unauthorized", "Authentication required.");
}
// For a caller whose token is good but carries no organization, or one the user is not a member
// of. The way out is select_organization, which issues a token that has one.
Answer organization_required() {
  return Answer::error(403, "organization_required", "Choose an organization first.");
}

// Builds the envelope the pushed events share, such as {"type":"call.accepted","data":{...}}.
std::string frame(std::string_view type, json::OrderedJson data) {
  json::OrderedJson f = json::OrderedJson::object();
  f["type"] = std::string(type);
  f["data"] = std::move(data);
  return dump_or_empty(f);
}

// Wraps the fields one level deeper, as {"payload":{...}}. The status events don't use it, because
// they put organizationId beside the payload.
json::OrderedJson payload_of(json::OrderedJson payload) {
  json::OrderedJson data = json::OrderedJson::object();
  data["payload"] = std::move(payload);
  return data;
}

}  // namespace

Answer Answer::json(unsigned status, std::string body) {
  return Answer{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// The readable message goes under "error" and the stable identifier under "code": {"error":"Not
// found.","code":"not_found"}.
Answer Answer::error(unsigned status, std::string_view code, std::string_view message) {
  json::OrderedJson body = json::OrderedJson::object();
  body["error"] = std::string(message);
  body["code"] = std::string(code);
  return json(status, dump_or_empty(body));
}

Answer Answer::empty(unsigned status) {
  return Answer{status, {}, {}};
}

// 256 random bits in a form that fits headers and URLs. It serves for tokens, grants, tickets, web
// sessions and family ids alike. Throws when the random source fails rather than return something
// predictable.
std::string random_token() {
  auto bytes = support::random_bytes(32);
  if (!bytes) throw std::runtime_error("random source failed");
  return support::base64url_encode(*bytes);
}

std::string random_uuid() {
  auto bytes = support::random_bytes(16);
  if (!bytes) throw std::runtime_error("random source failed");
  auto& b = *bytes;
  // Marks the id as a version 4 UUID: the high half of byte 6 becomes 4, so 0xAB turns into 0x4B.
  // The next line sets the top two bits of byte 8 to binary 10, so 0xFF turns into 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes go in front of bytes 4, 6, 8 and 10, which gives the usual groups of 8-4-4-4-12 hex
    // digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

// Refresh tokens and web sessions are stored under this digest, not under their own text. Every
// lookup must therefore hash the presented value first, and a stored key can't be turned back into
// a usable token.
std::string token_digest(std::string_view token) {
  return support::base64url_encode(support::sha256(token));
}

// Wall-clock time in UTC, for the client to read. The model's own expiry checks use the steady
// clock instead, so setting the system clock does not end or prolong a token in a running process.
std::string rfc3339_after(std::chrono::seconds from_now) {
  const auto at = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
  std::tm tm{};
  gmtime_r(&at, &tm);
  char text[32];
  // The text takes 20 characters, as in 2000-01-01T00:00:00Z, and the count returned leaves out
  // the closing null.
  const auto n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(text, n);
}

// Decodes one path segment, so "a%2Fb" becomes "a/b". A plus sign stays a plus sign, unlike in
// form data. A broken escape fails the whole text instead of being passed through.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both hex digits must lie inside the text. For "%2F" the last index is 2 and the size 3,
    // which passes; "%2" has size 2 and is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    unsigned value = 0;
    const auto* first = text.data() + i + 1;
    const auto [end, ec] = std::from_chars(first, first + 2, value, 16);
    // from_chars stops quietly at the first character that is not a digit, so "%4G" yields 4
    // without an error. Only the end position shows that the second digit was missing.
    if (ec != std::errc{} || end != first + 2) return std::nullopt;
    out.push_back(static_cast<char>(value));
    // Skips the two digits; the loop's own step skips the percent sign.
    i += 2;
  }
  return out;
}

Model::Model(const Options& options) : options_(options) {}

void Model::set_pusher(Pusher pusher) {
  std::lock_guard lock(mutex_);
  pusher_ = std::move(pusher);
}

// Without a pusher the event is dropped. The pusher runs while mutex_ is held, so it should pass
// the frame on and not call back into the model.
void Model::push_locked(const std::string& user_id, std::string text, std::chrono::milliseconds delay) {
  if (pusher_) pusher_(user_id, std::move(text), delay);
}

SeededUser Model::add_user(UserSpec spec) {
  std::lock_guard lock(mutex_);
  User user;
  user.id = random_uuid();
  user.email = spec.email;
  // A user without a display name is shown by email address.
  user.display_name = spec.display_name.empty() ? spec.email : spec.display_name;
  SeededUser seeded{user.id, user.email, {}, {}};
  for (auto& name : spec.organization_names) {
    // Each name makes a new organization with its own id, even if another user already has one of
    // the same name. The two id lists in the result run in parallel: member_ids[i] belongs to
    // organization_ids[i].
    Organization org{random_uuid(), std::move(name)};
    Membership membership{org.id, random_uuid()};
    seeded.organization_ids.push_back(org.id);
    seeded.member_ids.push_back(membership.member_id);
    user.memberships.push_back(membership);
    organizations_.emplace(org.id, std::move(org));
  }
  users_.emplace(user.id, std::move(user));
  save_locked();
  return seeded;
}

// Scans the users and compares the email exactly, including case. If two users share an address,
// the first one in map order is returned.
std::optional<SeededUser> Model::find_user_by_email(std::string_view email) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, user] : users_) {
    if (user.email != email) continue;
    SeededUser seeded{user.id, user.email, {}, {}};
    for (const auto& m : user.memberships) {
      seeded.organization_ids.push_back(m.organization_id);
      seeded.member_ids.push_back(m.member_id);
    }
    return seeded;
  }
  return std::nullopt;
}

std::optional<std::string> Model::user_email(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  const auto it = users_.find(user_id);
  if (it == users_.end()) return std::nullopt;
  return it->second.email;
}

// Returns null both when no organization is given and when the user is not in it, so callers need
// one check for either case. The pointer leads into user.memberships and is good only while the
// lock is held and that list is unchanged.
const Model::Membership* Model::membership_locked(const User& user,
                                                  const std::optional<std::string>& organization_id) const {
  if (!organization_id) return nullptr;
  for (const auto& m : user.memberships)
    if (m.organization_id == *organization_id) return &m;
  return nullptr;
}

// Makes a fresh access and refresh token for a family. The family must already be in families_,
// otherwise at() throws. The access token gets a copy of the family's organization, so choosing
// another one later does not alter tokens already handed out. The save at the end also covers what
// the caller changed just before, such as a new family or a rotated token.
IssuedTokens Model::issue_locked(const std::string& family_id) {
  const auto& family = families_.at(family_id);
  const auto now = Clock::now();
  IssuedTokens tokens{random_token(), random_token(), family.organization_id};
  access_tokens_[tokens.access_token] =
      AccessToken{family_id, family.organization_id, now + options_.access_token_lifetime};
  refresh_tokens_[token_digest(tokens.refresh_token)] =
      RefreshToken{family_id, now + options_.refresh_token_lifetime, RefreshTokenState::Active};
  save_locked();
  return tokens;
}

// Writes the body shared by exchange and refresh. The raw refresh token has to leave here, since
// the model keeps only its digest. The session has no organizationId key when none is chosen,
// which tells the client that the user still has to pick one.
std::string Model::tokens_body_locked(const IssuedTokens& tokens, const std::string& user_id) {
  const auto& user = users_.at(user_id);
  json::OrderedJson identity = json::OrderedJson::object();
  identity["id"] = user.id;
  identity["email"] = user.email;
  json::OrderedJson session = json::OrderedJson::object();
  session["identity"] = std::move(identity);
  if (tokens.organization_id) session["organizationId"] = *tokens.organization_id;
  json::OrderedJson body = json::OrderedJson::object();
  body["accessToken"] = tokens.access_token;
  body["accessExpiresAt"] = rfc3339_after(options_.access_token_lifetime);
  body["refreshToken"] = tokens.refresh_token;
  body["refreshExpiresAt"] = rfc3339_after(options_.refresh_token_lifetime);
  body["session"] = std::move(session);
  return dump_or_empty(body);
}

IssuedTokens Model::issue_tokens(const std::string& user_id, std::optional<std::string> organization_id) {
  std::lock_guard lock(mutex_);
  const auto it = users_.find(user_id);
  if (it == users_.end()) throw std::invalid_argument("unknown user");
  // A user with exactly one organization gets it chosen automatically. With none or several the
  // session starts without one.
  if (!organization_id && it->second.memberships.size() == 1)
    organization_id = it->second.memberships.front().organization_id;
  const auto family_id = random_token();
  // Starts a new family, so this session can be revoked without touching the user's other ones.
  families_[family_id] = Family{user_id, std::move(organization_id), false};
  return issue_locked(family_id);
}

// Works out the state without changing anything. Revocation of the family and expiry are applied
// only to a token stored as Active, so a rotated token still reads as Rotated after its family was
// revoked. Revoked is tested before Expired.
RefreshTokenState Model::refresh_token_state(const std::string& token) const {
  std::lock_guard lock(mutex_);
  const auto it = refresh_tokens_.find(token_digest(token));
  if (it == refresh_tokens_.end()) return RefreshTokenState::Unknown;
  if (it->second.state == RefreshTokenState::Active && families_.at(it->second.family).revoked)
    return RefreshTokenState::Revoked;
  if (it->second.state == RefreshTokenState::Active && Clock::now() >= it->second.expires)
    return RefreshTokenState::Expired;
  return it->second.state;
}

void Model::revoke_refresh_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  const auto it = refresh_tokens_.find(token_digest(token));
  if (it == refresh_tokens_.end()) return;
  // Marking the family ends its access tokens too, because bearer_locked looks at this flag on
  // each request.
  families_.at(it->second.family).revoked = true;
  it->second.state = RefreshTokenState::Revoked;
  save_locked();
}

void Model::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  // Taking the smaller time keeps tokens that ended earlier at their old time. bearer_locked
  // refuses a token from the very moment of its expiry, so the effect is immediate.
  for (auto& [token, access] : access_tokens_) access.expires = std::min(access.expires, now);
}

// Records that the user agreed to a desktop sign-in and returns the grant that exchange later
// turns into tokens. State, device nonce and code challenge are stored with it, because exchange
// must see matching values before it accepts the grant.
std::string Model::approve(const std::string& user_id, const std::string& state, const std::string& device_nonce,
                           const std::string& code_challenge) {
  std::lock_guard lock(mutex_);
  if (!users_.contains(user_id)) throw std::invalid_argument("unknown user");
  auto grant = random_token();
  grants_[grant] = Grant{user_id, state, device_nonce, code_challenge, Clock::now() + options_.grant_lifetime};
  return grant;
}

// Replaces the whole desktop state, including the unread total that add_notification counts up. An
// unknown user id throws.
void Model::set_desktop_state(const std::string& user_id, DesktopStateSeed seed) {
  std::lock_guard lock(mutex_);
  users_.at(user_id).state = std::move(seed);
  save_locked();
}

DesktopStateSeed Model::desktop_state(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  return users_.at(user_id).state;
}

// Optional fields that are not set are left out of the payload and not sent as null.
std::string Model::notification_frame_locked(const NotificationSeed& seed) const {
  json::OrderedJson payload = json::OrderedJson::object();
  payload["notificationId"] = seed.id;
  payload["title"] = seed.title;
  payload["targetType"] = seed.target_type;
  if (seed.kind) payload["kind"] = *seed.kind;
  if (seed.priority) payload["priority"] = *seed.priority;
  if (seed.target_channel_id) payload["targetChannelId"] = *seed.target_channel_id;
  if (seed.target_message_id) payload["targetMessageId"] = *seed.target_message_id;
  if (seed.thread_parent_message_id) payload["threadParentMessageId"] = *seed.thread_parent_message_id;
  if (seed.body_preview) payload["bodyPreview"] = *seed.body_preview;
  return frame("notification.created", payload_of(std::move(payload)));
}

// Stores a notification and, if asked, announces it. The id is settled first, so the pushed frame,
// the sound lease and the stored entry agree on it. Both frames are built before the seed is moved
// into the list.
std::string Model::add_notification(const std::string& user_id, NotificationSeed seed, bool push,
                                    std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  auto& user = users_.at(user_id);
  if (seed.id.empty()) seed.id = random_uuid();
  const auto id = seed.id;
  if (push) {
    push_locked(user_id, notification_frame_locked(seed), delay);
    if (options_.assign_sound_leases) {
      json::OrderedJson lease = json::OrderedJson::object();
      lease["notificationId"] = seed.id;
      lease["leaseId"] = random_uuid();
      lease["leaseMs"] = 8000;
      if (seed.kind) lease["kind"] = *seed.kind;
      if (seed.priority) lease["priority"] = *seed.priority;
      if (seed.target_channel_id) lease["targetChannelId"] = *seed.target_channel_id;
      lease["targetType"] = seed.target_type;
      // Sent after notification.created and with the same delay. The lease names the notification
      // by the same id, so the client can match the two.
      push_locked(user_id, frame("notification.sound.assigned", payload_of(std::move(lease))), delay);
    }
  }
  // Only a notification that is neither read nor archived counts: a total of 3 becomes 4, while
  // one seeded as read leaves it at 3.
  if (!seed.read && !seed.archived) ++user.state.unread_total;
  // Newest first; list_notifications relies on this order when it cuts the list at the limit.
  user.notifications.insert(user.notifications.begin(), std::move(seed));
  save_locked();
  return id;
}

// Registers the call as ringing even when nothing is pushed, so call_action can answer it either
// way. Using the id of an earlier call starts that call over, for the user given here.
std::string Model::ring(const std::string& user_id, CallSeed seed, bool push, std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  if (!users_.contains(user_id)) throw std::invalid_argument("unknown user");
  if (seed.call_id.empty()) seed.call_id = random_uuid();
  calls_[seed.call_id] = Call{user_id, CallState::Ringing};
  if (push) {
    json::OrderedJson payload = json::OrderedJson::object();
    payload["callId"] = seed.call_id;
    payload["channelId"] = seed.channel_id;
    if (seed.caller_name) payload["caller"] = json::OrderedJson{{"displayName", *seed.caller_name}};
    if (seed.mode) payload["mode"] = *seed.mode;
    push_locked(user_id, frame("call.ringing", payload_of(std::move(payload))), delay);
  }
  return seed.call_id;
}

CallState Model::call_state(const std::string& call_id) const {
  std::lock_guard lock(mutex_);
  const auto it = calls_.find(call_id);
  return it == calls_.end() ? CallState::Unknown : it->second.state;
}

// Spends a ticket from realtime_session. It is removed before its expiry is checked, so a second
// attempt with the same ticket finds nothing, and a ticket that came too late is cleared away as
// well.
std::optional<TicketHolder> Model::consume_ticket(std::string_view ticket) {
  std::lock_guard lock(mutex_);
  const auto it = tickets_.find(std::string(ticket));
  if (it == tickets_.end()) return std::nullopt;
  auto found = std::move(*it);
  tickets_.erase(it);
  if (Clock::now() >= found.second.expires) return std::nullopt;
  return std::move(found.second.holder);
}

// The returned value is the only copy of the session secret, since the map holds just its digest.
std::string Model::open_web_session(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  auto session = random_token();
  web_sessions_[token_digest(session)] = user_id;
  save_locked();
  return session;
}

void Model::close_web_session(std::string_view session) {
  std::lock_guard lock(mutex_);
  // Closing an unknown session changes nothing and so needs no save.
  if (web_sessions_.erase(token_digest(session)) != 0) save_locked();
}

std::optional<std::string> Model::web_session_user(std::string_view session) const {
  std::lock_guard lock(mutex_);
  const auto it = web_sessions_.find(token_digest(session));
  if (it == web_sessions_.end()) return std::nullopt;
  return it->second;
}

// Finds who is calling, or nothing if the request should get a 401. The header must occur exactly
// once, so two conflicting values can't be read in different ways. The scheme is matched with its
// exact case and one space.
std::optional<Model::Bearer> Model::bearer_locked(const LoggedRequest& request) const {
  const auto header = request.header("Authorization");
  if (!header || request.header_count("Authorization") != 1) return std::nullopt;
  constexpr std::string_view kScheme = "Bearer ";
  if (!header->starts_with(kScheme)) return std::nullopt;
  const auto it = access_tokens_.find(header->substr(kScheme.size()));
  if (it == access_tokens_.end() || Clock::now() >= it->second.expires) return std::nullopt;
  // The token itself may still be in date, but a revoked family overrules it. This is how a logout
  // or a reused refresh token cuts off access at once.
  const auto& family = families_.at(it->second.family);
  if (family.revoked) return std::nullopt;
  // The organization comes from the token and not from the family, so a token issued before a
  // switch goes on acting for the earlier organization.
  return Bearer{family.user_id, it->second.family, it->second.organization_id};
}

// Returns nothing for paths outside /api/, which lets the caller serve them in another way. Exact
// routes are tried first, then the call actions, then known paths with a wrong method, then the
// general 404. So GET on /api/v1/auth/desktop/refresh gives 405, /api/v1/other gives 404 and
// /index.html gives nothing.
std::optional<Answer> Model::handle_api(const LoggedRequest& request) {
  const std::string_view path = request.path;
  const std::string_view method = request.method;
  const auto route = [&](std::string_view m, std::string_view p) { return method == m && path == p; };
  const auto known_path = [&](std::string_view p) { return path == p; };

  if (route("POST", "/api/v1/auth/desktop/exchange")) return exchange(request);
  if (route("POST", "/api/v1/auth/desktop/refresh")) return refresh(request);
  if (route("POST", "/api/v1/auth/desktop/logout")) return desktop_logout(request);
  if (route("POST", "/api/v1/auth/organization/select")) return select_organization(request);
  if (route("GET", "/api/v1/me/desktop-state")) return get_desktop_state(request);
  if (route("PUT", "/api/v1/status/realtime")) return set_status(request);
  if (route("DELETE", "/api/v1/status/realtime")) return clear_status(request);
  if (route("POST", "/api/v1/realtime/session")) return realtime_session(request);
  if (route("GET", "/api/v1/notifications")) return list_notifications(request);

  constexpr std::string_view kCalls = "/api/v1/calls/";
  if (path.starts_with(kCalls)) {
    const auto rest = path.substr(kCalls.size());
    // Splits at the last slash: "abc/accept" gives the id "abc" and the action "accept". An empty
    // id puts the slash at 0 and falls through to the 404.
    const auto slash = rest.rfind('/');
    if (slash != std::string_view::npos && slash > 0) {
      const auto action = rest.substr(slash + 1);
      if (action == "accept" || action == "decline") {
        if (method != "POST") return Answer::error(405, "method_not_allowed", "Method not allowed.");
        // The id is passed on still percent-encoded. Decoding it earlier would let an encoded
        // slash inside the id take part in the split.
        return call_action(request, rest.substr(0, slash), action == "accept");
      }
    }
  }
  // Reached only when no route matched, so a path found here was asked for with the wrong method.
  // A path added to the routes above belongs in this list too, or a wrong method on it answers
  // 404.
  for (const auto p : {"/api/v1/auth/desktop/exchange", "/api/v1/auth/desktop/refresh", "/api/v1/auth/desktop/logout",
                       "/api/v1/auth/organization/select", "/api/v1/me/desktop-state", "/api/v1/status/realtime",
                       "/api/v1/realtime/session", "/api/v1/notifications"})
    if (known_path(p)) return Answer::error(405, "method_not_allowed", "Method not allowed.");
  if (path.starts_with("/api/")) return Answer::error(404, "not_found", "Not found.");
  return std::nullopt;
}

// Trades a grant from approve for the first tokens of a new session. The checks run in the order
// grant, expiry, state, device nonce, code verifier, account, and each mismatch has its own code
// so a client can tell them apart.
Answer Model::exchange(const LoggedRequest& request) {
  const auto body = read_body<ExchangeBody>(request, "DesktopExchangeRequest");
  if (!body) return invalid_request();
  std::lock_guard lock(mutex_);
  const auto it = grants_.find(body->grant);
  if (it == grants_.end()) return Answer::error(400, "invalid_grant", "The sign-in grant is not valid.");
  // A grant is spent by its first use, right or wrong, so a guessed verifier gets one try.
  const Grant grant = std::move(it->second);
  grants_.erase(it);
  if (Clock::now() >= grant.expires) return Answer::error(400, "invalid_grant", "The sign-in grant has expired.");
  // These comparisons take the same time wherever the first difference lies, so the response time
  // does not tell how much of a value was right.
  if (!support::constant_time_equal(body->state, grant.state))
    return Answer::error(400, "state_mismatch", "The sign-in state does not match.");
  if (!support::constant_time_equal(body->device_nonce, grant.device_nonce))
    return Answer::error(400, "device_nonce_mismatch", "The device does not match.");
  const auto digest = support::sha256(body->code_verifier);
  // The PKCE check with SHA-256: the client sent base64url(sha256(verifier)) when the grant was
  // approved and now shows the verifier itself. Only the one who began the sign-in can know it.
  if (!support::constant_time_equal(support::base64url_encode(digest), grant.code_challenge))
    return Answer::error(400, "pkce_mismatch", "The code verifier does not match.");
  const auto user_it = users_.find(grant.user_id);
  if (user_it == users_.end()) return Answer::error(400, "invalid_grant", "The account no longer exists.");
  std::optional<std::string> organization;
  if (user_it->second.memberships.size() == 1) organization = user_it->second.memberships.front().organization_id;
  const auto family_id = random_token();
  // The family has to be in the map before issue_locked looks it up.
  families_[family_id] = Family{grant.user_id, organization, false};
  const auto tokens = issue_locked(family_id);
  return Answer::json(200, tokens_body_locked(tokens, grant.user_id));
}

// Each refresh token works once and is replaced by a new one. Example: R1 is traded for R2; if R1
// comes back, the answer is refresh_token_reused and the family is revoked, so R2 then gets
// refresh_token_revoked.
Answer Model::refresh(const LoggedRequest& request) {
  const auto body = read_body<RefreshBody>(request, "DesktopRefreshRequest");
  if (!body) return invalid_request();
  std::lock_guard lock(mutex_);
  const auto it = refresh_tokens_.find(token_digest(body->refresh_token));
  if (it == refresh_tokens_.end())
    return Answer::error(401, "invalid_refresh_token", "The refresh token is not valid.");
  auto& family = families_.at(it->second.family);
  // Tested before the Rotated case, so once a family has ended, its other tokens simply report
  // that.
  if (family.revoked || it->second.state == RefreshTokenState::Revoked)
    return Answer::error(401, "refresh_token_revoked", "The refresh token was revoked.");
  // Tested before expiry, so a spent token that returns ends the session even when its own
  // lifetime is over.
  if (it->second.state == RefreshTokenState::Rotated) {
    // A rotated token coming back means two holders: end the whole device session.
    family.revoked = true;
    save_locked();
    return Answer::error(401, "refresh_token_reused", "The refresh token was already used.");
  }
  if (Clock::now() >= it->second.expires)
    return Answer::error(401, "refresh_token_expired", "The refresh token has expired.");
  it->second.state = RefreshTokenState::Rotated;
  // When the option is set, the family's earlier access tokens end with the rotation. This has to
  // happen before issue_locked, or the new access token would be cut off along with them.
  if (options_.rotation_revokes_access_tokens) {
    const auto now = Clock::now();
    for (auto& [token, access] : access_tokens_)
      if (access.family == it->second.family) access.expires = std::min(access.expires, now);
  }
  const auto tokens = issue_locked(it->second.family);  // saves the rotation with the new token
  return Answer::json(200, tokens_body_locked(tokens, family.user_id));
}

// Ends the whole family, as revoke_refresh_token does. It needs no bearer token, because holding
// the refresh token is proof enough and the access token may have expired by then. An unknown
// token also gets 204, so repeating a logout does no harm.
Answer Model::desktop_logout(const LoggedRequest& request) {
  const auto body = read_body<RefreshBody>(request, "DesktopRefreshRequest");
  if (!body) return invalid_request();
  std::lock_guard lock(mutex_);
  const auto it = refresh_tokens_.find(token_digest(body->refresh_token));
  if (it != refresh_tokens_.end()) {
    families_.at(it->second.family).revoked = true;
    it->second.state = RefreshTokenState::Revoked;
    save_locked();
  }
  return Answer::empty(204);
}

// Switches the session to another organization. The caller is identified before the body is read,
// so a request without a valid token gets 401 even if its body is broken too.
Answer Model::select_organization(const LoggedRequest& request) {
  std::lock_guard lock(mutex_);
  const auto bearer = bearer_locked(request);
  if (!bearer) return unauthorized();
  const auto body = read_body<SelectBody>(request, "OrganizationSelectRequest");
  if (!body) return invalid_request();
  const auto& user = users_.at(bearer->user_id);
  if (membership_locked(user, body->organization_id) == nullptr)
    return Answer::error(403, "organization_forbidden", "Not a member of that organization.");
  auto& family = families_.at(bearer->family);
  // Stored in the family, so tokens from later refreshes carry the new organization. The refresh
  // token the client holds stays in use, and the answer contains only a new access token.
  family.organization_id = body->organization_id;
  save_locked();
  const auto access = random_token();
  access_tokens_[access] =
      AccessToken{bearer->family, body->organization_id, Clock::now() + options_.access_token_lifetime};
  json::OrderedJson out = json::OrderedJson::object();
  out["organizationId"] = body->organization_id;
  out["accessToken"] = access;
  out["accessExpiresAt"] = rfc3339_after(options_.access_token_lifetime);
  return Answer::json(200, dump_or_empty(out));
}

// Builds the desktop's full picture for the organization in the caller's token. Fields without a
// value are left out, so the client must take a missing key as not set.
Answer Model::get_desktop_state(const LoggedRequest& request) {
  std::lock_guard lock(mutex_);
  const auto bearer = bearer_locked(request);
  if (!bearer) return unauthorized();
  const auto& user = users_.at(bearer->user_id);
  const auto* membership = membership_locked(user, bearer->organization_id);
  if (membership == nullptr) return organization_required();
  const auto& s = user.state;
  json::OrderedJson status = json::OrderedJson::object();
  status["bucket"] = s.bucket;
  if (s.label) status["label"] = *s.label;
  status["overrideActive"] = s.override_active;
  if (s.next_transition_in_ms) status["nextTransitionInMs"] = *s.next_transition_in_ms;
  // The blocks keep their stored order, because currentBlockIndex is a position in this array.
  json::OrderedJson blocks = json::OrderedJson::array();
  for (const auto& b : s.blocks) {
    json::OrderedJson block = json::OrderedJson::object();
    block["bucket"] = b.bucket;
    if (b.label) block["label"] = *b.label;
    block["startHour"] = b.start_hour;
    blocks.push_back(std::move(block));
  }
  json::OrderedJson schedule = json::OrderedJson::object();
  schedule["blocks"] = std::move(blocks);
  schedule["currentBlockIndex"] = s.current_block_index;
  json::OrderedJson notifications = json::OrderedJson::object();
  notifications["status"] = s.notifications_status;
  if (s.important_total) notifications["importantTotal"] = *s.important_total;
  json::OrderedJson out = json::OrderedJson::object();
  out["version"] = 1;
  out["organizationId"] = membership->organization_id;
  out["memberId"] = membership->member_id;
  out["status"] = std::move(status);
  out["schedule"] = std::move(schedule);
  // The doubled braces make an object with a single key, as in {"unreadTotal":3}.
  out["messages"] = json::OrderedJson{{"unreadTotal", s.unread_total}};
  out["notifications"] = std::move(notifications);
  return Answer::json(200, dump_or_empty(out));
}

// Sets a status by hand. The checks answer in a fixed order: 401 for the caller, 400 for the body
// or the bucket, 403 for the organization. Nothing is changed until all have passed.
Answer Model::set_status(const LoggedRequest& request) {
  std::lock_guard lock(mutex_);
  const auto bearer = bearer_locked(request);
  if (!bearer) return unauthorized();
  const auto body = read_body<StatusBody>(request, "SetStatusRequest");
  if (!body) return invalid_request();
  if (std::ranges::find(kStatusBuckets, std::string_view(body->bucket)) == std::end(kStatusBuckets))
    return Answer::error(400, "invalid_bucket", "Unknown status.");
  auto& user = users_.at(bearer->user_id);
  const auto* membership = membership_locked(user, bearer->organization_id);
  if (membership == nullptr) return organization_required();
  user.state.bucket = body->bucket;
  user.state.label = label_for(body->bucket);
  // Marks the status as chosen by hand; clear_status takes the mark away and goes back to the
  // schedule.
  user.state.override_active = true;
  save_locked();
  json::OrderedJson data = json::OrderedJson::object();
  data["organizationId"] = membership->organization_id;
  data["payload"] = json::OrderedJson{{"memberId", membership->member_id}};
  // The frame names the organization and the member but not the new bucket, which
  // get_desktop_state reports.
  push_locked(user.id, frame("member.status.updated", std::move(data)), {});
  return Answer::empty(204);
}

Answer Model::clear_status(const LoggedRequest& request) {
  std::lock_guard lock(mutex_);
  const auto bearer = bearer_locked(request);
  if (!bearer) return unauthorized();
  auto& user = users_.at(bearer->user_id);
  const auto* membership = membership_locked(user, bearer->organization_id);
  if (membership == nullptr) return organization_required();
  auto& s = user.state;
  s.override_active = false;
  // Without a current block, say at index -1, or 2 with two blocks, the bucket and label stay as
  // they are and only the override ends. With blocks open and protected and index 1, the status
  // returns to protected with that block's own label, which may be unset.
  if (s.current_block_index >= 0 && static_cast<std::size_t>(s.current_block_index) < s.blocks.size()) {
    s.bucket = s.blocks[static_cast<std::size_t>(s.current_block_index)].bucket;
    s.label = s.blocks[static_cast<std::size_t>(s.current_block_index)].label;
  }
  save_locked();
  json::OrderedJson data = json::OrderedJson::object();
  data["organizationId"] = membership->organization_id;
  data["payload"] = json::OrderedJson{{"memberId", membership->member_id}};
  push_locked(user.id, frame("member.status.updated", std::move(data)), {});
  return Answer::empty(204);
}

// Accepts or declines a ringing call for the user it was sent to. The id is decoded here, so a
// malformed escape is a 400 and not an unknown call.
Answer Model::call_action(const LoggedRequest& request, std::string_view encoded_id, bool accept) {
  std::lock_guard lock(mutex_);
  const auto bearer = bearer_locked(request);
  if (!bearer) return unauthorized();
  const auto call_id = percent_decode(encoded_id);
  if (!call_id) return Answer::error(400, "invalid_call_id", "The call id is not valid.");
  const auto it = calls_.find(*call_id);
  // Another user's call gets the same answer as one that does not exist, so the reply does not
  // reveal that the id is in use.
  if (it == calls_.end() || it->second.user_id != bearer->user_id)
    return Answer::error(404, "call_not_found", "No such call.");
  // A call can be answered only once: after an accept, a later accept or decline gets 409 and the
  // first answer stands.
  if (it->second.state != CallState::Ringing) return Answer::error(409, "call_not_ringing", "The call is over.");
  it->second.state = accept ? CallState::Accepted : CallState::Declined;
  // Sent to the user as a whole, so other connections of the same user can learn that the call has
  // been answered.
  push_locked(bearer->user_id,
              frame(accept ? "call.accepted" : "call.declined", payload_of(json::OrderedJson{{"callId", *call_id}})),
              {});
  return Answer::empty(204);
}

// Gives out a short-lived ticket for opening the realtime connection, which consume_ticket later
// turns back into the user and organization. A caller without an organization also gets one, with
// that part left empty.
Answer Model::realtime_session(const LoggedRequest& request) {
  std::lock_guard lock(mutex_);
  const auto bearer = bearer_locked(request);
  if (!bearer) return unauthorized();
  auto ticket = random_token();
  tickets_[ticket] = Ticket{{bearer->user_id, bearer->organization_id}, Clock::now() + options_.ticket_lifetime};
  json::OrderedJson out = json::OrderedJson::object();
  out["ticket"] = ticket;
  return Answer::json(200, dump_or_empty(out));
}

Answer Model::list_notifications(const LoggedRequest& request) {
  std::lock_guard lock(mutex_);
  const auto bearer = bearer_locked(request);
  if (!bearer) return unauthorized();
  const auto& user = users_.at(bearer->user_id);
  if (membership_locked(user, bearer->organization_id) == nullptr) return organization_required();
  std::size_t limit = 20;
  // Each limit in the query has to be valid, and the last one counts. Other keys are ignored.
  for (const auto& [key, value] : support::parse_form_query(request.query)) {
    if (key != "limit") continue;
    std::size_t parsed = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
    // The number must fill the whole value: "5x" stops early and is refused, as are an empty
    // value, 0 and 101.
    if (ec != std::errc{} || end != value.data() + value.size() || parsed == 0 || parsed > 100)
      return Answer::error(400, "invalid_limit", "The limit must be 1 to 100.");
    limit = parsed;
  }
  json::OrderedJson items = json::OrderedJson::array();
  // Keeps the loop inside the list: with 3 notifications and a limit of 20, count is 3.
  const auto count = std::min(limit, user.notifications.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto& n = user.notifications[i];
    json::OrderedJson item = json::OrderedJson::object();
    item["id"] = n.id;
    if (n.kind) item["kind"] = *n.kind;
    if (n.priority) item["priority"] = *n.priority;
    item["targetType"] = n.target_type;
    if (n.target_channel_id) item["targetChannelId"] = *n.target_channel_id;
    if (n.target_message_id) item["targetMessageId"] = *n.target_message_id;
    if (n.thread_parent_message_id) item["threadParentMessageId"] = *n.thread_parent_message_id;
    item["title"] = n.title;
    if (n.body_preview) item["bodyPreview"] = *n.body_preview;
    // The stored notification only has flags for read and archived, so both times are the moment
    // of this request and change from one call to the next.
    if (n.read) item["readAt"] = rfc3339_after(std::chrono::seconds(0));
    if (n.archived) item["archivedAt"] = rfc3339_after(std::chrono::seconds(0));
    items.push_back(std::move(item));
  }
  json::OrderedJson out = json::OrderedJson::object();
  out["notifications"] = std::move(items);
  // Present only when something was left out: 25 notifications with a limit of 20 give
  // "cursor-20", while exactly 20 give no cursor.
  if (user.notifications.size() > count) out["nextCursor"] = "cursor-" + std::to_string(count);
  return Answer::json(200, dump_or_empty(out));
}

}  // namespace brisel::devservice
