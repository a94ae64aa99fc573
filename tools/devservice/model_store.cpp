// The model's state file: what a restarted service needs to know the people and devices
// that signed in before. Short-lived things (access tokens, grants, tickets, calls) are
// left out; a device refreshes its access token after a restart anyway.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/atomic_fs.hpp"
#include "core/user_folders.hpp"
#include "devservice/model.hpp"
#include "support/json.hpp"

namespace brisel::devservice {

namespace json = support::json;
using Clock = std::chrono::steady_clock;

namespace {

// snapshot_locked() writes this number and read_fields() for SavedModel accepts no other, so
// raising it makes a state file written before the change fail to restore as a whole. There is no
// conversion between versions.
constexpr std::uint32_t kStateVersion = 1;

// The Saved types describe the layout of the file, apart from the model's own types:
// restore_locked() decodes into them first and converts afterwards. The writing side does not use
// them. snapshot_locked() spells out the same keys by hand, so a field added, renamed or dropped
// here must change there too.
struct SavedOrganization {
  std::string id, name;
};
void read_fields(json::Reader& r, SavedOrganization& o) {
  r.required("id", o.id);
  r.required("name", o.name);
}

struct SavedMembership {
  std::string organization_id, member_id;
};
void read_fields(json::Reader& r, SavedMembership& m) {
  r.required("organizationId", m.organization_id);
  r.required("memberId", m.member_id);
}

struct SavedBlock {
  std::string bucket;
  std::optional<std::string> label;
  std::int32_t start_hour = 0;
};
// A required key here must be one snapshot_locked() writes every time. Values it passes through
// put_optional(), such as the label, may be missing from the file and have to be read with
// optional().
void read_fields(json::Reader& r, SavedBlock& b) {
  r.required("bucket", b.bucket);
  r.optional("label", b.label);
  r.required("startHour", b.start_hour);
}

struct SavedDesktopState {
  std::string bucket;
  std::optional<std::string> label;
  bool override_active = false;
  // A span rather than a point in time: it is written and restored unchanged, while token expiry
  // goes through the wall clock.
  std::optional<std::uint64_t> next_transition_in_ms;
  std::vector<SavedBlock> blocks;
  std::int32_t current_block_index = 0;
  std::uint32_t unread_total = 0;
  std::string notifications_status;
  std::optional<std::uint64_t> important_total;
};
void read_fields(json::Reader& r, SavedDesktopState& s) {
  r.required("bucket", s.bucket);
  r.optional("label", s.label);
  r.required("overrideActive", s.override_active);
  r.optional("nextTransitionInMs", s.next_transition_in_ms);
  r.required("blocks", s.blocks);
  r.required("currentBlockIndex", s.current_block_index);
  r.required("unreadTotal", s.unread_total);
  r.required("notificationsStatus", s.notifications_status);
  r.optional("importantTotal", s.important_total);
}

struct SavedNotification {
  std::string id;
  std::optional<std::string> kind, priority;
  std::string target_type;
  std::optional<std::string> target_channel_id, target_message_id, thread_parent_message_id;
  std::string title;
  std::optional<std::string> body_preview;
  bool read = false;
  bool archived = false;
};
void read_fields(json::Reader& r, SavedNotification& n) {
  r.required("id", n.id);
  r.optional("kind", n.kind);
  r.optional("priority", n.priority);
  r.required("targetType", n.target_type);
  r.optional("targetChannelId", n.target_channel_id);
  r.optional("targetMessageId", n.target_message_id);
  r.optional("threadParentMessageId", n.thread_parent_message_id);
  r.required("title", n.title);
  r.optional("bodyPreview", n.body_preview);
  r.required("read", n.read);
  r.required("archived", n.archived);
}

struct SavedUser {
  std::string id, email, display_name;
  std::vector<SavedMembership> memberships;
  SavedDesktopState state;
  std::vector<SavedNotification> notifications;
};
void read_fields(json::Reader& r, SavedUser& u) {
  r.required("id", u.id);
  r.required("email", u.email);
  r.required("displayName", u.display_name);
  r.required("memberships", u.memberships);
  r.required("state", u.state);
  r.required("notifications", u.notifications);
}

// A device in the file is a Family in the model, and its id is the key in families_. Revoked
// devices are stored as well, since their refresh tokens still name them and a token without its
// device fails the restore.
struct SavedDevice {
  std::string id, user_id;
  std::optional<std::string> organization_id;
  bool revoked = false;
};
void read_fields(json::Reader& r, SavedDevice& d) {
  r.required("id", d.id);
  r.required("userId", d.user_id);
  r.optional("organizationId", d.organization_id);
  r.required("revoked", d.revoked);
}

// The digest is the key of refresh_tokens_, so the token itself never reaches the file. The device
// field holds the family id, and the state is one of the words from state_word().
struct SavedRefreshToken {
  std::string digest, device, state;
  std::int64_t expires_at_ms = 0;  // wall clock: steady time does not survive a restart
};
void read_fields(json::Reader& r, SavedRefreshToken& t) {
  r.required("digest", t.digest);
  r.required("device", t.device);
  r.required("state", t.state);
  r.required("expiresAtMs", t.expires_at_ms);
}

struct SavedWebSession {
  std::string digest, user_id;
};
void read_fields(json::Reader& r, SavedWebSession& s) {
  r.required("digest", s.digest);
  r.required("userId", s.user_id);
}

struct SavedModel {
  std::uint32_t version = 0;
  std::vector<SavedOrganization> organizations;
  std::vector<SavedUser> users;
  std::vector<SavedDevice> devices;
  std::vector<SavedRefreshToken> refresh_tokens;
  std::vector<SavedWebSession> web_sessions;
};
void read_fields(json::Reader& r, SavedModel& m) {
  r.required("version", m.version);
  // The version is checked before any list is read, so a file with another layout is turned down
  // for its version and not for some field that layout lacks. A missing or unreadable version ends
  // here too.
  if (!r.ok() || m.version != kStateVersion) return r.fail("version", "unknown");
  r.required("organizations", m.organizations);
  r.required("users", m.users);
  r.required("devices", m.devices);
  r.required("refreshTokens", m.refresh_tokens);
  r.required("webSessions", m.web_sessions);
}

// These words are part of the file format: changing one makes files that contain the old word fail
// to restore. A new state needs a case here and an entry in the list of state_from_word().
std::string_view state_word(RefreshTokenState state) {
  switch (state) {
    case RefreshTokenState::Active:
      return "active";
    case RefreshTokenState::Rotated:
      return "rotated";
    case RefreshTokenState::Revoked:
      return "revoked";
    case RefreshTokenState::Expired:
      return "expired";
    case RefreshTokenState::Unknown:
      break;
  }
  return "unknown";
}

// Runs state_word() over the four states that can be restored and compares, so each word is
// spelled in one place. For "rotated", Active gives "active" and does not match, then Rotated
// does. "unknown" is left out of the list and yields none, which makes restore_locked() refuse the
// file.
std::optional<RefreshTokenState> state_from_word(std::string_view word) {
  for (const auto state :
       {RefreshTokenState::Active, RefreshTokenState::Rotated, RefreshTokenState::Revoked, RefreshTokenState::Expired})
    if (state_word(state) == word) return state;
  return std::nullopt;
}

std::int64_t wall_ms(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// A steady-clock instant as wall-clock milliseconds, and back, relative to now.
std::int64_t to_wall_ms(Clock::time_point at) {
  // Negative for an instant already past, which gives a wall time in the past, so an expired token
  // stays expired after a restart.
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now());
  return wall_ms(std::chrono::system_clock::now()) + remaining.count();
}
// Time spent stopped counts against the lifetime. A token with 90,000 ms left, saved at wall time
// 1,000,000, is stored as 1,090,000; read back at 1,030,000, it has 60,000 ms left, counted from
// the steady clock of the new run.
Clock::time_point from_wall_ms(std::int64_t at_ms) {
  // Clamped to a year either way, so a damaged number cannot overflow the clock.
  constexpr std::int64_t kYear = 366LL * 24 * 3600 * 1000;
  // The limit is 366 days, or 31,622,400,000 ms, so an expiry read as ten years ahead comes back
  // as 366 days from now.
  const std::int64_t remaining = std::clamp(at_ms - wall_ms(std::chrono::system_clock::now()), -kYear, kYear);
  return Clock::now() + std::chrono::milliseconds(remaining);
}

template <class T>
void put_optional(json::OrderedJson& object, const char* key, const std::optional<T>& value) {
  // An empty value leaves the key out instead of writing a null, and the matching optional() read
  // leaves the field empty again.
  if (value) object[key] = *value;
}

}  // namespace

// Reads five of the maps, so mutex_ must stay held until the text is complete; otherwise a device
// could be written without the user it names. Entries follow the key order of the maps, but two
// snapshots of an unchanged model may still differ slightly in expiresAtMs, which is worked out
// afresh from both clocks.
std::string Model::snapshot_locked() const {
  // Created as an array, so a model without organisations still writes an empty list; the reader
  // requires the key. The other lists start the same way.
  json::OrderedJson organizations = json::OrderedJson::array();
  for (const auto& [id, org] : organizations_) organizations.push_back({{"id", org.id}, {"name", org.name}});

  json::OrderedJson users = json::OrderedJson::array();
  for (const auto& [id, user] : users_) {
    json::OrderedJson memberships = json::OrderedJson::array();
    for (const auto& m : user.memberships)
      memberships.push_back({{"organizationId", m.organization_id}, {"memberId", m.member_id}});
    const auto& s = user.state;
    json::OrderedJson blocks = json::OrderedJson::array();
    for (const auto& b : s.blocks) {
      json::OrderedJson block = {{"bucket", b.bucket}};
      put_optional(block, "label", b.label);
      block["startHour"] = b.start_hour;
      blocks.push_back(std::move(block));
    }
    json::OrderedJson state = {{"bucket", s.bucket}};
    put_optional(state, "label", s.label);
    state["overrideActive"] = s.override_active;
    put_optional(state, "nextTransitionInMs", s.next_transition_in_ms);
    state["blocks"] = std::move(blocks);
    state["currentBlockIndex"] = s.current_block_index;
    state["unreadTotal"] = s.unread_total;
    state["notificationsStatus"] = s.notifications_status;
    put_optional(state, "importantTotal", s.important_total);
    json::OrderedJson notifications = json::OrderedJson::array();
    // Written in the order held, newest first. The order in the file is the only record of it, as
    // no time is stored with a notification.
    for (const auto& n : user.notifications) {
      json::OrderedJson item = {{"id", n.id}};
      put_optional(item, "kind", n.kind);
      put_optional(item, "priority", n.priority);
      item["targetType"] = n.target_type;
      put_optional(item, "targetChannelId", n.target_channel_id);
      put_optional(item, "targetMessageId", n.target_message_id);
      put_optional(item, "threadParentMessageId", n.thread_parent_message_id);
      item["title"] = n.title;
      put_optional(item, "bodyPreview", n.body_preview);
      item["read"] = n.read;
      item["archived"] = n.archived;
      notifications.push_back(std::move(item));
    }
    users.push_back({{"id", user.id},
                     {"email", user.email},
                     {"displayName", user.display_name},
                     {"memberships", std::move(memberships)},
                     {"state", std::move(state)},
                     {"notifications", std::move(notifications)}});
  }

  json::OrderedJson devices = json::OrderedJson::array();
  for (const auto& [id, family] : families_) {
    // The id comes from the map key, because Family does not hold its own.
    json::OrderedJson device = {{"id", id}, {"userId", family.user_id}};
    put_optional(device, "organizationId", family.organization_id);
    device["revoked"] = family.revoked;
    devices.push_back(std::move(device));
  }
  json::OrderedJson refresh_tokens = json::OrderedJson::array();
  // Rotated, revoked and expired tokens are written along with active ones, so the model can still
  // tell their state from that of a token it never issued.
  for (const auto& [digest, token] : refresh_tokens_) {
    refresh_tokens.push_back({{"digest", digest},
                              {"device", token.family},
                              {"state", state_word(token.state)},
                              {"expiresAtMs", to_wall_ms(token.expires)}});
  }
  json::OrderedJson web_sessions = json::OrderedJson::array();
  for (const auto& [digest, user_id] : web_sessions_) web_sessions.push_back({{"digest", digest}, {"userId", user_id}});

  json::OrderedJson out = json::OrderedJson::object();
  out["version"] = kStateVersion;
  out["organizations"] = std::move(organizations);
  out["users"] = std::move(users);
  out["devices"] = std::move(devices);
  out["refreshTokens"] = std::move(refresh_tokens);
  out["webSessions"] = std::move(web_sessions);
  return json::dump(out).value_or("{}") + "\n";
}

// Builds everything in local maps and assigns the members only at the end, so any early return
// leaves the model as it was. The order follows the references: organisations before the users'
// memberships, users before devices and web sessions, devices before refresh tokens.
std::expected<void, std::string> Model::restore_locked(std::string_view text) {
  auto saved = json::decode<SavedModel>(text, "DevserviceState");
  if (!saved) return std::unexpected(saved.error().text());

  // Every reference must resolve: the rest of the model looks things up with at().
  std::map<std::string, Organization> organizations;
  // A repeated organisation id replaces the earlier entry, unlike a repeated user id, which fails
  // the restore.
  for (auto& o : saved->organizations) organizations[o.id] = Organization{o.id, std::move(o.name)};
  std::map<std::string, User> users;
  for (auto& u : saved->users) {
    // The three empty braces stand for memberships, state and notifications, filled in below. The
    // id is copied, not moved, because it is needed again as the map key.
    User user{u.id, std::move(u.email), std::move(u.display_name), {}, {}, {}};
    for (auto& m : u.memberships) {
      if (!organizations.contains(m.organization_id)) return std::unexpected("membership of an unknown organisation");
      user.memberships.push_back({std::move(m.organization_id), std::move(m.member_id)});
    }
    auto& s = u.state;
    // Filled by position, so the values must keep the member order of DesktopStateSeed. The empty
    // braces are the blocks, which the next loop adds.
    user.state = DesktopStateSeed{std::move(s.bucket),
                                  std::move(s.label),
                                  s.override_active,
                                  s.next_transition_in_ms,
                                  {},
                                  s.current_block_index,
                                  s.unread_total,
                                  std::move(s.notifications_status),
                                  s.important_total};
    for (auto& b : s.blocks) user.state.blocks.push_back({std::move(b.bucket), std::move(b.label), b.start_hour});
    for (auto& n : u.notifications) {
      // Also by position, with several optional strings side by side: two of them swapped would
      // still compile and put the values in the wrong fields.
      user.notifications.push_back(NotificationSeed{
          std::move(n.id), std::move(n.kind), std::move(n.priority), std::move(n.target_type),
          std::move(n.target_channel_id), std::move(n.target_message_id), std::move(n.thread_parent_message_id),
          std::move(n.title), std::move(n.body_preview), n.read, n.archived});
    }
    // emplace() leaves an existing entry alone and reports false, so a second user with the same
    // id stops the restore instead of replacing the first.
    if (!users.emplace(u.id, std::move(user)).second) return std::unexpected("a user named twice");
  }
  std::map<std::string, Family> families;
  for (auto& d : saved->devices) {
    if (!users.contains(d.user_id)) return std::unexpected("a device of an unknown user");
    // The user id is moved out here, so the check above has to come first. The same holds for the
    // device of a refresh token and the user of a web session.
    families[d.id] = Family{std::move(d.user_id), std::move(d.organization_id), d.revoked};
  }
  std::map<std::string, RefreshToken> refresh_tokens;
  for (auto& t : saved->refresh_tokens) {
    const auto state = state_from_word(t.state);
    if (!state) return std::unexpected("a refresh token in an unknown state");
    if (!families.contains(t.device)) return std::unexpected("a refresh token of an unknown device");
    refresh_tokens[t.digest] = RefreshToken{std::move(t.device), from_wall_ms(t.expires_at_ms), *state};
  }
  std::map<std::string, std::string> web_sessions;
  for (auto& w : saved->web_sessions) {
    if (!users.contains(w.user_id)) return std::unexpected("a web session of an unknown user");
    web_sessions[w.digest] = std::move(w.user_id);
  }

  // No check is left that could fail, so the five maps change together. Access tokens, grants,
  // tickets and calls are not touched.
  organizations_ = std::move(organizations);
  users_ = std::move(users);
  families_ = std::move(families);
  refresh_tokens_ = std::move(refresh_tokens);
  web_sessions_ = std::move(web_sessions);
  return {};
}

std::expected<bool, std::string> Model::restore() {
  if (!options_.state_file) return false;
  std::ifstream in(*options_.state_file, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return std::unexpected(std::string("cannot read the file"));
  // Taken only after the file has been read, so the reading does not hold up other threads.
  std::lock_guard lock(mutex_);
  auto restored = restore_locked(text.str());
  if (!restored) return std::unexpected(std::move(restored.error()));
  return true;
}

// For callers that do not hold mutex_. Code that already does must call save_locked(), as
// std::mutex cannot be locked twice by the same thread.
void Model::save() {
  std::lock_guard lock(mutex_);
  save_locked();
}

// Snapshot and write happen under one hold of mutex_, so of two saves the later one, with the
// newer data, is also the last to reach the file. Each step runs only if the one before it
// succeeded.
void Model::save_locked() {
  if (!options_.state_file) return;
  const auto& file = *options_.state_file;
  std::error_code ec;
  // A bare file name has no parent path, and then there is no folder to make.
  if (file.has_parent_path()) ec = user_folders::make_folders(file.parent_path());
  if (!ec) ec = atomic_fs::write_atomic(file, snapshot_locked());
  // The exchange runs only when there is an error, and it sets the flag while returning the old
  // value. With the results fail, fail, success, fail, the first and the fourth are printed: the
  // second finds the flag set, and the success clears it.
  if (ec && !std::exchange(save_failed_, true))
    std::fprintf(stderr, "brisel-devservice: cannot write %s: %s (the model lives on in memory)\n", file.c_str(),
                 ec.message().c_str());
  if (!ec) save_failed_ = false;
}

}  // namespace brisel::devservice
