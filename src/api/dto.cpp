/*
 * Turns request records into JSON text and fills answer records from parsed JSON. Each
 * to_json_text overload puts its keys into a Writer and hands the value to dump, whose empty
 * result is passed straight on to the caller. In the other direction read_answer starts the
 * decoding, and the read_fields overloads name the keys, with nested records going through their
 * own overload. These overloads return nothing and check nothing between fields, so a failure
 * travels through the reader.
 */
#include "api/dto.hpp"

namespace brisel::api::dto {

namespace {

using support::json::Reader;
using support::json::Writer;

}  // namespace

// For "SessionContext" this gives "struct SessionContext", which read_answer passes to decode
// along with the body.
std::string failure_name(std::string_view record_name) {
  std::string out = "struct ";
  out += record_name;
  return out;
}

std::optional<std::string> to_json_text(const DesktopExchangeRequest& request) {
  Writer writer;
  // The order of these calls sets the order of the keys in the body, so moving one changes the
  // text sent.
  writer.field("grant", request.grant)
      .field("state", request.state)
      .field("deviceNonce", request.device_nonce)
      .field("codeVerifier", request.code_verifier)
      .optional("deviceId", request.device_id)
      .optional("deviceName", request.device_name)
      .optional("devicePlatform", request.device_platform)
      .optional("appVersion", request.app_version);
  return support::json::dump(writer.value());
}

std::optional<std::string> to_json_text(const DesktopRefreshRequest& request) {
  Writer writer;
  writer.field("refreshToken", request.refresh_token);
  return support::json::dump(writer.value());
}

std::optional<std::string> to_json_text(const OrganizationSelectRequest& request) {
  Writer writer;
  writer.field("organizationId", request.organization_id);
  return support::json::dump(writer.value());
}

std::optional<std::string> to_json_text(const SetStatusRequest& request) {
  Writer writer;
  // A bucket of "open" without a reason gives {"bucket":"open"}; with the reason "lunch" it gives
  // {"bucket":"open","reason":"lunch"}.
  writer.field("bucket", request.bucket).optional("reason", request.reason);
  return support::json::dump(writer.value());
}

void read_fields(Reader& reader, SessionIdentity& out) {
  reader.required("id", out.id);
  reader.required("email", out.email);
}

void read_fields(Reader& reader, SessionContext& out) {
  // The identity is required down to its leaves: a missing email fails the identity, this context
  // and the DesktopSessionTokens around it.
  reader.required("identity", out.identity);
  reader.optional("organizationId", out.organization_id);
}

void read_fields(Reader& reader, DesktopSessionTokens& out) {
  reader.required("accessToken", out.access_token);
  // Expiry times stay text here; only their being strings is checked, not their format.
  reader.required("accessExpiresAt", out.access_expires_at);
  reader.required("refreshToken", out.refresh_token);
  reader.required("refreshExpiresAt", out.refresh_expires_at);
  reader.required("session", out.session);
}

void read_fields(Reader& reader, OrganizationSelectResponse& out) {
  // Optional, so an answer can carry a new access token and no organization.
  reader.optional("organizationId", out.organization_id);
  reader.required("accessToken", out.access_token);
  reader.required("accessExpiresAt", out.access_expires_at);
}

void read_fields(Reader& reader, RealtimeSession& out) {
  reader.required("ticket", out.ticket);
}

void read_fields(Reader& reader, NotificationSummary& out) {
  reader.required("id", out.id);
  reader.optional("kind", out.kind);
  reader.optional("priority", out.priority);
  reader.required("targetType", out.target_type);
  reader.optional("targetChannelId", out.target_channel_id);
  reader.optional("targetMessageId", out.target_message_id);
  reader.optional("threadParentMessageId", out.thread_parent_message_id);
  reader.required("title", out.title);
  reader.optional("bodyPreview", out.body_preview);
  reader.optional("readAt", out.read_at);
  reader.optional("archivedAt", out.archived_at);
}

void read_fields(Reader& reader, NotificationList& out) {
  // One summary without a title fails the whole list, not just that entry.
  reader.required("notifications", out.notifications);
  reader.optional("nextCursor", out.next_cursor);
}

void read_fields(Reader& reader, DesktopStateStatus& out) {
  reader.required("bucket", out.bucket);
  reader.optional("label", out.label);
  reader.required("overrideActive", out.override_active);
  // Unsigned in the record, so -1 fails the read while an absent key leaves it empty.
  reader.optional("nextTransitionInMs", out.next_transition_in_ms);
}

void read_fields(Reader& reader, DesktopStateBlock& out) {
  reader.required("bucket", out.bucket);
  reader.optional("label", out.label);
  reader.required("startHour", out.start_hour);
}

void read_fields(Reader& reader, DesktopStateSchedule& out) {
  reader.required("blocks", out.blocks);
  // Not compared with the number of blocks: with three blocks, 3 and -1 are both accepted, so
  // check the range before indexing.
  reader.required("currentBlockIndex", out.current_block_index);
}

void read_fields(Reader& reader, DesktopStateMessages& out) {
  reader.required("unreadTotal", out.unread_total);
}

void read_fields(Reader& reader, DesktopStateNotifications& out) {
  reader.required("status", out.status);
  reader.optional("importantTotal", out.important_total);
}

void read_fields(Reader& reader, DesktopStateResponse& out) {
  // Stored as received; no version is refused here.
  reader.required("version", out.version);
  reader.required("organizationId", out.organization_id);
  reader.required("memberId", out.member_id);
  reader.required("status", out.status);
  reader.required("schedule", out.schedule);
  reader.required("messages", out.messages);
  reader.required("notifications", out.notifications);
}

}  // namespace brisel::api::dto
