/*
 * Checks how events become DesktopNotification values and which words about them reach the
 * diagnostic fields. Records are built from a created payload, a summary or a ringing call, then
 * compared whole, so a change to one member shows up. The free functions in native are tested
 * apart from the records, through tables of kind, priority and target type. The last tests take a
 * finished notification and an audio decision through delivery::audio_fields, and pin the name and
 * reason word of playback statuses.
 */
#include "notifications/native.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "notifications/delivery.hpp"

namespace brisel::notifications {
namespace {

using Opt = std::optional<std::string>;
using Map = std::map<std::string, std::string>;

// Makes comparisons independent of the order of entries. A key entered twice would collapse into
// one here, so these tests cannot notice a repeat. Both entries() calls must refer to the same
// container for the iterator pair to be valid.
Map as_map(const DiagnosticFields& fields) {
  return {fields.entries().begin(), fields.entries().end()};
}

// The shared starting point, which tests copy and then alter. Values are positional, so they
// depend on the member order of the wire type. The preview is padded on purpose, to make trimming
// visible in the body.
wire::NotificationCreatedPayload payload() {
  return {"n-1", "Ada Lovelace", "message", "dm_received", "high", "c-1", "m-1", std::nullopt, "  hello  "};
}

TEST(DesktopNotification, FromPayloadDerivesBodyRouteAndSound) {
  const auto n = DesktopNotification::from_payload(payload());
  // The channel and message ids together give the route: c-1 and m-1 become
  // /messages/c-1?message=m-1.
  EXPECT_EQ(n, (DesktopNotification{"n-1", "Ada Lovelace", "message", "hello", "/messages/c-1?message=m-1",
                                    "dm_received", "high", true, false, std::nullopt, std::nullopt}));

  // Each of the three changes moves a different member: the kind turns the sound off although
  // priority stays high, the whitespace preview gives way to "New message", and the missing
  // channel removes the route even though message id m-1 is still there.
  auto silent = payload();
  silent.kind = "channel_message";
  silent.body_preview = " \t\n";
  silent.target_channel_id.reset();
  EXPECT_EQ(DesktopNotification::from_payload(silent),
            (DesktopNotification{"n-1", "Ada Lovelace", "message", "New message", std::nullopt, "channel_message",
                                 "high", false, false, std::nullopt, std::nullopt}));
}

// A sender's title and preview are outside words: their directional controls go and they
// are isolated from whatever a server sets beside them; plain text is as it came.
TEST(DesktopNotification, OutsideTitlesAndPreviewsAreIsolated) {
  // U+202E is the right-to-left override; U+2068 and U+2069 open and close an isolate. The preview
  // is also trimmed, with the isolate marks outside the trimmed text.
  auto hostile = payload();
  hostile.title = "Eve \u202Esays";
  hostile.body_preview = " hi \u202Ethere ";
  const auto n = DesktopNotification::from_payload(hostile);
  EXPECT_EQ(n.title, "\u2068Eve says\u2069");
  EXPECT_EQ(n.body, "\u2068hi there\u2069");
  // No control character is present here: right-to-left letters alone are enough to get the
  // isolate.
  auto hebrew = payload();
  hebrew.title = "\u05D3\u05E0\u05D4";
  EXPECT_EQ(DesktopNotification::from_payload(hebrew).title, "\u2068\u05D3\u05E0\u05D4\u2069");
}

// The same kind and priority that are audible from a payload are silent from a summary.
TEST(DesktopNotification, FromSummaryNeverChimes) {
  api::dto::NotificationSummary summary;
  summary.id = "n-9";
  summary.kind = "dm_received";
  summary.priority = "high";
  summary.target_type = "thread";
  summary.target_channel_id = "c-1";
  // With no message id set, the parent fills both query parameters, giving thread=p-1&message=p-1.
  summary.thread_parent_message_id = "p-1";
  summary.title = "Grace";
  // A summary with a read time yields true for the second flag, which is false for the payloads
  // above.
  summary.read_at = "2024-01-01T00:00:00Z";
  EXPECT_EQ(DesktopNotification::from_summary(summary),
            (DesktopNotification{"n-9", "Grace", "thread", "New direct message", "/messages/c-1?thread=p-1&message=p-1",
                                 "dm_received", "high", false, true, std::nullopt, std::nullopt}));
}

TEST(DesktopNotification, FromCallRingingNamesTheCallerAndTheMedia) {
  struct Case {
    // An absent caller, an empty name and a name of only whitespace must all read "Someone is
    // calling".
    std::optional<wire::CallRingingCaller> caller;
    // Only the exact word "video" gives "Video call"; "Video", "screen" and no mode at all fall
    // back to audio.
    Opt mode;
    std::string title;
    std::string body;
  };
  // The bytes E2 80 83 encode U+2003, an em space, so trimming has to know Unicode whitespace and
  // not just ASCII. The 100,000-character name is cut to 199 characters plus an ellipsis, 200 in
  // total, before " is calling" follows.
  const std::vector<Case> cases = {
      {wire::CallRingingCaller{"  Ada  "}, "video", "Ada is calling", "Video call"},
      {wire::CallRingingCaller{"Ada"}, "audio", "Ada is calling", "Audio call"},
      {wire::CallRingingCaller{" \xE2\x80\x83 "}, std::nullopt, "Someone is calling", "Audio call"},
      {wire::CallRingingCaller{""}, "Video", "Someone is calling", "Audio call"},
      {std::nullopt, "screen", "Someone is calling", "Audio call"},
      // The caller's name cannot turn the application's words around, nor push them out.
      {wire::CallRingingCaller{"Bob \u202Eevil"}, "video", "\u2068Bob evil\u2069 is calling", "Video call"},
      {wire::CallRingingCaller{std::string(100'000, 'x')}, "audio", std::string(199, 'x') + "\u2026 is calling",
       "Audio call"},
  };
  for (const auto& c : cases) {
    // Both ids hold characters that are special in a URL. The route escapes them (the slash as
    // %2F, the space as %20), while the notification id and the two trailing members keep them
    // raw.
    const auto n = DesktopNotification::from_call_ringing({"call/1", "c 1", c.caller, c.mode});
    EXPECT_EQ(n, (DesktopNotification{"call.ringing:call/1", c.title, "call", c.body, "/calls/c%201?callId=call%2F1",
                                      "call_ringing", "high", false, false, "call/1", "c 1"}))
        << c.title;
  }
}

// The first source that yields text wins: a preview that is not blank, then a known kind, then the
// target type.
TEST(NativeBody, PreviewThenKindThenTargetType) {
  struct Case {
    Opt kind;
    std::string target;
    Opt preview;
    // Empty when none of the three sources yields text, as for a reaction on a channel.
    Opt body;
  };
  // The "system" and "x" targets show that the kind alone decides those rows. reaction_received
  // has no text of its own, so "message" gives "New message" and "channel" gives nothing. Kinds
  // match by exact case: DM_RECEIVED counts as unlisted.
  const std::vector<Case> cases = {
      {"dm_received", "message", " hi ", "hi"},
      {"dm_received", "message", "   ", "New direct message"},
      {"thread_reply", "system", std::nullopt, "New message"},
      {"message_ping", "x", std::nullopt, "New message"},
      {"group_message", "x", std::nullopt, "New message"},
      {"channel_mention", "x", std::nullopt, "New message"},
      {"channel_message", "x", std::nullopt, "New message"},
      {"standalone_thread", "x", std::nullopt, "New message"},
      {std::nullopt, "thread", std::nullopt, "New message"},
      {"reaction_received", "message", "", "New message"},
      {"reaction_received", "channel", std::nullopt, std::nullopt},
      {"DM_RECEIVED", "call", std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(native::notification_body_preview(c.kind, c.target, c.preview), c.body)
        << c.kind.value_or("-") << " " << c.target;
}

// Some kinds sound at any priority and some stay silent even at high. For the rest, the priority
// must be "high" and the target "message".
TEST(NativeAudio, KindDecidesBeforePriority) {
  struct Case {
    Opt kind;
    Opt priority;
    std::string target;
    bool audible;
  };
  // reaction_received shows the fallback: high with message is audible, but changing either to
  // normal or thread silences it. "Dm_Received" and "High" fail the exact match and so end up
  // silent.
  const std::vector<Case> cases = {
      {"dm_received", std::nullopt, "system", true},
      {"thread_reply", "low", "thread", true},
      {"message_ping", std::nullopt, "", true},
      {"group_message", std::nullopt, "", true},
      {"channel_mention", std::nullopt, "", true},
      {"standalone_thread", std::nullopt, "", true},
      {"channel_message", "high", "message", false},
      {"channel_member_joined", "high", "message", false},
      {"scheduled_message_failed", "high", "message", false},
      {"scheduled_message_delivered", "high", "message", false},
      {"reaction_received", "high", "message", true},
      {"reaction_received", "normal", "message", false},
      {"reaction_received", "high", "thread", false},
      {std::nullopt, "high", "message", true},
      {std::nullopt, std::nullopt, "message", false},
      {"Dm_Received", "low", "message", false},
      {std::nullopt, "High", "message", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(native::alert_audio_for_notification(c.kind, c.priority, c.target), c.audible)
        << c.kind.value_or("-") << " " << c.priority.value_or("-") << " " << c.target;
}

// Values outside the fixed lists are replaced, so free text such as a sender's words does not
// appear in the fields.
TEST(NativeDiagnostics, OnlyListedWordsLeaveTheRecord) {
  auto n = DesktopNotification::from_payload(payload());
  EXPECT_EQ(
      as_map(n.diagnostic_fields()),
      (Map{
          {"kind", "dm_received"}, {"priority", "high"}, {"targetType", "message"}, {"audioPolicy", "message_chime"}}));

  // An absent value becomes "unknown", while one that is present but unlisted becomes "other"; the
  // empty target type counts as present. audioPolicy follows the audible flag.
  n.kind = "DM_RECEIVED";
  n.priority = std::nullopt;
  n.target_type = "";
  n.audible = false;
  EXPECT_EQ(as_map(n.diagnostic_fields()),
            (Map{{"kind", "other"}, {"priority", "unknown"}, {"targetType", "other"}, {"audioPolicy", "silent"}}));

  struct Case {
    Opt kind;
    std::string kind_word;
  };
  // The literal kind "unknown" passes through as itself and is then indistinguishable from an
  // absent kind.
  for (const auto& c : std::vector<Case>{{"call_knock_deferred", "call_knock_deferred"},
                                         {"catch_up_summary", "catch_up_summary"},
                                         {"unknown", "unknown"},
                                         {"Ada said: hi", "other"},
                                         {std::string(49, 'a'), "other"},
                                         {"", "other"},
                                         {std::nullopt, "unknown"}})
    EXPECT_EQ(native::kind_word(c.kind), c.kind_word);
  for (const auto& [priority, word] : std::vector<std::pair<Opt, std::string>>{
           {"low", "low"}, {"normal", "normal"}, {"urgent", "other"}, {std::nullopt, "unknown"}})
    EXPECT_EQ(native::priority_word(priority), word);
  // An id handed over in place of a type, such as c-1, comes out as "other" and is not repeated.
  for (const auto& [target, word] :
       std::vector<std::pair<Opt, std::string>>{{"notification_summary", "notification_summary"},
                                                {"integration", "integration"},
                                                {"c-1", "other"},
                                                {std::nullopt, "unknown"}})
    EXPECT_EQ(native::target_type_word(target), word);
}

// Assignments use the same word lists as notifications: "urgent" becomes "other" and the missing
// last value becomes an unknown target type.
TEST(NativeDiagnostics, AssignmentFieldsHaveNoAudioPolicy) {
  EXPECT_EQ(as_map(native::assignment_diagnostic_fields({"n", "l", 1, "thread_reply", "urgent", "c", std::nullopt})),
            (Map{{"kind", "thread_reply"}, {"priority", "other"}, {"targetType", "unknown"}}));
}

TEST(DeliveryFields, EachDecisionAddsItsWords) {
  const auto n = DesktopNotification::from_payload(payload());
  const Map base{
      {"kind", "dm_received"}, {"priority", "high"}, {"targetType", "message"}, {"audioPolicy", "message_chime"}};
  // insert keeps existing keys, so a row can add to the base fields but cannot override one of
  // them.
  auto with = [&base](Map extra) {
    Map out = base;
    out.insert(extra.begin(), extra.end());
    return out;
  };
  struct Case {
    std::string name;
    AudioDecision decision;
    Map fields;
  };
  // A chime without a report has no status field and reads as worker_unavailable. With a report,
  // the status supplies the reason, and the renderer appears only if one played. The platform
  // player's own failure goes in platformReason, even when the in-process renderer then succeeded.
  const std::vector<Case> cases = {
      {"suppressed",
       {AudioDecision::Suppressed{"window_focused"}},
       with({{"decision", "suppressed"}, {"reason", "window_focused"}, {"status", "Silent"}})},
      {"rejected", {AudioDecision::Rejected{}}, with({{"decision", "rejected"}, {"reason", "duplicate_event"}})},
      {"no report", {AudioDecision::Chime{}}, with({{"decision", "failed"}, {"reason", "worker_unavailable"}})},
      {"timed out",
       {AudioDecision::Chime{PlaybackReport{std::nullopt, PlaybackStatus::WorkerTimedOut, std::nullopt}}},
       with({{"decision", "failed"}, {"reason", "worker_timed_out"}, {"status", "WorkerTimedOut"}})},
      {"platform",
       {AudioDecision::Chime{PlaybackReport{PlaybackRenderer::Platform, PlaybackStatus::Started, std::nullopt}}},
       with({{"decision", "played"}, {"reason", "playback_started"}, {"status", "Started"}, {"renderer", "platform"}})},
      {"in process",
       {AudioDecision::Chime{PlaybackReport{PlaybackRenderer::InProcess, PlaybackStatus::Started,
                                            PlaybackStatus::NativeProcessUnavailable}}},
       with({{"decision", "played"},
             {"reason", "playback_started"},
             {"status", "Started"},
             {"renderer", "libpulse"},
             {"platformReason", "platform_player_unavailable"}})},
      {"nothing played",
       {AudioDecision::Chime{
           PlaybackReport{std::nullopt, PlaybackStatus::OutputUnavailable, PlaybackStatus::FileUnavailable}}},
       with({{"decision", "failed"},
             {"reason", "output_unavailable"},
             {"status", "OutputUnavailable"},
             {"platformReason", "file_unavailable"}})},
  };
  for (const auto& c : cases) EXPECT_EQ(as_map(delivery::audio_fields(n, c.decision)), c.fields) << c.name;
}

// The reason is not always the name in snake case: the NativeProcess statuses speak of
// platform_player, and Started becomes playback_started.
TEST(PlaybackWords, EveryStatusHasItsNameAndReason) {
  struct Case {
    PlaybackStatus status;
    std::string name;
    std::string reason;
  };
  // This table is kept by hand, so a status added to the enum is tested only once it gets a row
  // here.
  const std::vector<Case> cases = {
      {PlaybackStatus::Started, "Started", "playback_started"},
      {PlaybackStatus::OutputUnavailable, "OutputUnavailable", "output_unavailable"},
      {PlaybackStatus::SinkUnavailable, "SinkUnavailable", "sink_unavailable"},
      {PlaybackStatus::DecodeFailed, "DecodeFailed", "decode_failed"},
      {PlaybackStatus::FileUnavailable, "FileUnavailable", "file_unavailable"},
      {PlaybackStatus::NativeProcessUnavailable, "NativeProcessUnavailable", "platform_player_unavailable"},
      {PlaybackStatus::NativeProcessFailed, "NativeProcessFailed", "platform_player_failed"},
      {PlaybackStatus::WorkerUnavailable, "WorkerUnavailable", "worker_unavailable"},
      {PlaybackStatus::WorkerTimedOut, "WorkerTimedOut", "worker_timed_out"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_name(c.status), c.name);
    EXPECT_EQ(reason_word(c.status), c.reason);
  }
}

}  // namespace
}  // namespace brisel::notifications
