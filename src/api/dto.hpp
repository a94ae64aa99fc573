// The records exchanged with the service's REST API: four request bodies the client writes
// and the answer records it reads.
//
// Answers are read strictly (support/json.hpp): unknown keys are skipped, a key given twice,
// a missing or null required field, a wrong type, a fraction or an out-of-range integer
// fails the whole record. Requests are written compactly, keys in the order the service
// documents, absent optionals left out.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.hpp"

namespace brisel::api::dto {

// ---- requests -------------------------------------------------------------------------
//
// Request records have constructors on purpose: g++ 12 destroys the members of a braced
// aggregate temporary twice when it is built inside a co_await expression
// (`co_await client.set_status(SetStatusRequest{bucket, reason})`), and callers write that.

// Body of the sign-in code exchange (sent without a bearer token).
struct DesktopExchangeRequest {
  static constexpr std::string_view kRecordName = "DesktopExchangeRequest";
  DesktopExchangeRequest() = default;
  DesktopExchangeRequest(std::string grant_, std::string state_, std::string device_nonce_, std::string code_verifier_,
                         std::optional<std::string> device_id_ = std::nullopt,
                         std::optional<std::string> device_name_ = std::nullopt,
                         std::optional<std::string> device_platform_ = std::nullopt,
                         std::optional<std::string> app_version_ = std::nullopt)
      : grant(std::move(grant_)),
        state(std::move(state_)),
        device_nonce(std::move(device_nonce_)),
        code_verifier(std::move(code_verifier_)),
        device_id(std::move(device_id_)),
        device_name(std::move(device_name_)),
        device_platform(std::move(device_platform_)),
        app_version(std::move(app_version_)) {}
  std::string grant;
  std::string state;
  std::string device_nonce;
  std::string code_verifier;
  std::optional<std::string> device_id{};
  std::optional<std::string> device_name{};
  std::optional<std::string> device_platform{};
  std::optional<std::string> app_version{};
  friend bool operator==(const DesktopExchangeRequest&, const DesktopExchangeRequest&) = default;
};

// Body of the token refresh and of the sign-out notice (sent without a bearer token).
struct DesktopRefreshRequest {
  static constexpr std::string_view kRecordName = "DesktopRefreshRequest";
  DesktopRefreshRequest() = default;
  explicit DesktopRefreshRequest(std::string refresh_token_) : refresh_token(std::move(refresh_token_)) {}
  std::string refresh_token;
  friend bool operator==(const DesktopRefreshRequest&, const DesktopRefreshRequest&) = default;
};

struct OrganizationSelectRequest {
  static constexpr std::string_view kRecordName = "OrganizationSelectRequest";
  OrganizationSelectRequest() = default;
  explicit OrganizationSelectRequest(std::string organization_id_) : organization_id(std::move(organization_id_)) {}
  std::string organization_id;
  friend bool operator==(const OrganizationSelectRequest&, const OrganizationSelectRequest&) = default;
};

// Body of the presence status write; `bucket` is "open", "protected", "reachable" or "off".
struct SetStatusRequest {
  static constexpr std::string_view kRecordName = "SetStatusRequest";
  SetStatusRequest() = default;
  explicit SetStatusRequest(std::string bucket_, std::optional<std::string> reason_ = std::nullopt)
      : bucket(std::move(bucket_)), reason(std::move(reason_)) {}
  std::string bucket;
  std::optional<std::string> reason{};
  friend bool operator==(const SetStatusRequest&, const SetStatusRequest&) = default;
};

// The compact JSON text of a request; none when a text field is not valid UTF-8 (such a
// request cannot be written, and is never sent half-escaped).
[[nodiscard]] std::optional<std::string> to_json_text(const DesktopExchangeRequest& request);
[[nodiscard]] std::optional<std::string> to_json_text(const DesktopRefreshRequest& request);
[[nodiscard]] std::optional<std::string> to_json_text(const OrganizationSelectRequest& request);
[[nodiscard]] std::optional<std::string> to_json_text(const SetStatusRequest& request);

template <class T>
concept RequestRecord = requires(const T& request) {
  { to_json_text(request) } -> std::same_as<std::optional<std::string>>;
  { T::kRecordName } -> std::convertible_to<std::string_view>;
};

// ---- answers --------------------------------------------------------------------------

struct SessionIdentity {
  static constexpr std::string_view kRecordName = "SessionIdentity";
  std::string id;
  std::string email;
  friend bool operator==(const SessionIdentity&, const SessionIdentity&) = default;
};

struct SessionContext {
  static constexpr std::string_view kRecordName = "SessionContext";
  SessionIdentity identity;
  std::optional<std::string> organization_id{};
  friend bool operator==(const SessionContext&, const SessionContext&) = default;
};

// Answer of the code exchange and of the token refresh.
struct DesktopSessionTokens {
  static constexpr std::string_view kRecordName = "DesktopSessionTokens";
  std::string access_token;
  std::string access_expires_at;
  std::string refresh_token;
  std::string refresh_expires_at;
  SessionContext session;
  friend bool operator==(const DesktopSessionTokens&, const DesktopSessionTokens&) = default;
};

struct OrganizationSelectResponse {
  static constexpr std::string_view kRecordName = "OrganizationSelectResponse";
  std::optional<std::string> organization_id{};
  std::string access_token;
  std::string access_expires_at;
  friend bool operator==(const OrganizationSelectResponse&, const OrganizationSelectResponse&) = default;
};

// Its ticket opens the realtime WebSocket.
struct RealtimeSession {
  static constexpr std::string_view kRecordName = "RealtimeSession";
  std::string ticket;
  friend bool operator==(const RealtimeSession&, const RealtimeSession&) = default;
};

struct NotificationSummary {
  static constexpr std::string_view kRecordName = "NotificationSummary";
  std::string id;
  std::optional<std::string> kind{};
  std::optional<std::string> priority{};
  std::string target_type;
  std::optional<std::string> target_channel_id{};
  std::optional<std::string> target_message_id{};
  std::optional<std::string> thread_parent_message_id{};
  std::string title;
  std::optional<std::string> body_preview{};
  std::optional<std::string> read_at{};
  std::optional<std::string> archived_at{};
  friend bool operator==(const NotificationSummary&, const NotificationSummary&) = default;
};

struct NotificationList {
  static constexpr std::string_view kRecordName = "NotificationList";
  std::vector<NotificationSummary> notifications;
  std::optional<std::string> next_cursor{};
  friend bool operator==(const NotificationList&, const NotificationList&) = default;
};

struct DesktopStateStatus {
  static constexpr std::string_view kRecordName = "DesktopStateStatus";
  std::string bucket;
  std::optional<std::string> label{};
  bool override_active = false;
  std::optional<std::uint64_t> next_transition_in_ms{};
  friend bool operator==(const DesktopStateStatus&, const DesktopStateStatus&) = default;
};

struct DesktopStateBlock {
  static constexpr std::string_view kRecordName = "DesktopStateBlock";
  std::string bucket;
  std::optional<std::string> label{};
  std::int32_t start_hour = 0;
  friend bool operator==(const DesktopStateBlock&, const DesktopStateBlock&) = default;
};

struct DesktopStateSchedule {
  static constexpr std::string_view kRecordName = "DesktopStateSchedule";
  std::vector<DesktopStateBlock> blocks;
  std::int32_t current_block_index = 0;  // may be negative: no current block
  friend bool operator==(const DesktopStateSchedule&, const DesktopStateSchedule&) = default;
};

struct DesktopStateMessages {
  static constexpr std::string_view kRecordName = "DesktopStateMessages";
  std::uint32_t unread_total = 0;
  friend bool operator==(const DesktopStateMessages&, const DesktopStateMessages&) = default;
};

struct DesktopStateNotifications {
  static constexpr std::string_view kRecordName = "DesktopStateNotifications";
  std::string status;
  std::optional<std::uint64_t> important_total{};
  friend bool operator==(const DesktopStateNotifications&, const DesktopStateNotifications&) = default;
};

// Answer of the desktop-state fetch.
struct DesktopStateResponse {
  static constexpr std::string_view kRecordName = "DesktopStateResponse";
  std::uint32_t version = 0;
  std::string organization_id;
  std::string member_id;
  DesktopStateStatus status;
  DesktopStateSchedule schedule;
  DesktopStateMessages messages;
  DesktopStateNotifications notifications;
  friend bool operator==(const DesktopStateResponse&, const DesktopStateResponse&) = default;
};

void read_fields(support::json::Reader& reader, SessionIdentity& out);
void read_fields(support::json::Reader& reader, SessionContext& out);
void read_fields(support::json::Reader& reader, DesktopSessionTokens& out);
void read_fields(support::json::Reader& reader, OrganizationSelectResponse& out);
void read_fields(support::json::Reader& reader, RealtimeSession& out);
void read_fields(support::json::Reader& reader, NotificationSummary& out);
void read_fields(support::json::Reader& reader, NotificationList& out);
void read_fields(support::json::Reader& reader, DesktopStateStatus& out);
void read_fields(support::json::Reader& reader, DesktopStateBlock& out);
void read_fields(support::json::Reader& reader, DesktopStateSchedule& out);
void read_fields(support::json::Reader& reader, DesktopStateMessages& out);
void read_fields(support::json::Reader& reader, DesktopStateNotifications& out);
void read_fields(support::json::Reader& reader, DesktopStateResponse& out);

template <class T>
concept AnswerRecord = support::json::Record<T> && requires {
  { T::kRecordName } -> std::convertible_to<std::string_view>;
};

// The name a record gives itself in failure texts: "struct " and its name.
[[nodiscard]] std::string failure_name(std::string_view record_name);

// Reads one answer body. The failure names the record, the field and a fixed reason; it
// never quotes the body, which can hold tokens.
template <AnswerRecord T>
[[nodiscard]] support::json::Decoded<T> read_answer(std::string_view body) {
  return support::json::decode<T>(body, failure_name(T::kRecordName));
}

}  // namespace brisel::api::dto
