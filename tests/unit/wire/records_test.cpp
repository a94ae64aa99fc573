/*
 * Feeds hand-built JSON frames to the frame readers and compares the records they return, then
 * checks the outgoing messages byte for byte. Each payload helper holds one complete record, and a
 * test replaces, removes or repeats a field through the overrides, so a refusal can be traced to
 * that change. The readers for single records are tested first, and read_frame is then held
 * against them over one list of frames. The last test reads the written messages back through
 * frame_type. No state passes from one test to the next.
 */
#include "wire/records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/frame_by_each_reader.hpp"
#include "support/json_object.hpp"

namespace brisel::wire {
namespace {

using namespace std::chrono_literals;
using test::Fields;

// Values are raw JSON, so a string has to bring its own quotes. In the overrides an empty value
// removes the field, and a name that starts with "+" adds a second copy of it, which is how the
// tests make missing and repeated keys.
std::string object(Fields fields, const Fields& overrides = {}) {
  return test::json_object(std::move(fields), overrides);
}

// A frame of the given type whose data holds the payload.
std::string frame(std::string_view type, const std::string& payload) {
  // The type is quoted here but not escaped. The payload goes in as raw JSON, so a test can also
  // pass something that is not an object.
  return object({{"type", "\"" + std::string(type) + "\""}, {"data", object({{"payload", payload}})}});
}

// Holds all nine fields with the values that full_created() expects. Change the two together, or
// the tests that compare them fail.
std::string created_payload(const Fields& overrides = {}) {
  return object({{"notificationId", R"("n-1")"},
                 {"title", R"("Ada")"},
                 {"targetType", R"("message")"},
                 {"kind", R"("dm_received")"},
                 {"priority", R"("high")"},
                 {"targetChannelId", R"("c-1")"},
                 {"targetMessageId", R"("m-1")"},
                 {"threadParentMessageId", R"("p-1")"},
                 {"bodyPreview", R"("hello")"}},
                overrides);
}

NotificationCreatedPayload full_created() {
  // The values follow the order in which the struct declares its members.
  return {"n-1", "Ada", "message", "dm_received", "high", "c-1", "m-1", "p-1", "hello"};
}

TEST(FrameType, ReadsTheTypeAndNothingElse) {
  struct Case {
    std::string text;
    std::optional<std::string> type;
  };
  // The whole text has to be valid before a type is given: "ready" followed by a stray x, a
  // trailing comma or a comment yields nothing, though the type itself was readable. A repeated
  // "type" is refused, while other repeated keys are ignored.
  const std::vector<Case> cases = {
      {R"({"type":"ready"})", "ready"},
      {R"({"data":{"anything":[1,{"deep":null}]},"type":"call.ended"})", "call.ended"},
      {R"({"type":"Ready "})", "Ready "},  // kept byte for byte; callers compare exactly
      {R"({"type":""})", ""},
      {"  {\"type\":\"ready\"}\r\n\t ", "ready"},
      {R"({"type":"caf\u00e9"})", "caf\xC3\xA9"},
      {R"({"type":"ready","x":1,"x":2})", "ready"},  // unknown keys may repeat
      {R"({"type":1})", std::nullopt},
      {R"({"type":null})", std::nullopt},
      {R"({"data":{}})", std::nullopt},
      {R"({"type":"ready","type":"ready"})", std::nullopt},
      {R"({"type":"ready"} x)", std::nullopt},
      {R"({"type":"ready"}{})", std::nullopt},
      {R"(["ready"])", std::nullopt},
      {R"("ready")", std::nullopt},
      {"", std::nullopt},
      {R"({"type":"ready")", std::nullopt},
      {"{\"type\":\"\xFF\"}", std::nullopt},  // not UTF-8
      {R"({"type":"ready",})", std::nullopt},
      {R"({"type":"ready"} // comment)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_type(c.text), c.type) << c.text;
}

TEST(FrameType, BoundsNestingAndReadsLargeFrames) {
  // The outer object uses one level itself, so kMaxNesting - 1 arrays reach the limit exactly and
  // kMaxNesting arrays pass it by one. If the limit were 4, three arrays would read and four would
  // not.
  const std::string deep_ok =
      R"({"type":"ready","x":)" + std::string(kMaxNesting - 1, '[') + std::string(kMaxNesting - 1, ']') + "}";
  EXPECT_EQ(frame_type(deep_ok), "ready");
  const std::string too_deep =
      R"({"type":"ready","x":)" + std::string(kMaxNesting, '[') + std::string(kMaxNesting, ']') + "}";
  EXPECT_EQ(frame_type(too_deep), std::nullopt);
  // A million open brackets would exhaust the stack of a reader that recursed without a bound. The
  // result must be a plain refusal.
  EXPECT_EQ(frame_type(std::string(1 << 20, '[')), std::nullopt);
  EXPECT_EQ(frame_type(std::string(1 << 20, '{')), std::nullopt);

  // One megabyte of preview still reads, and so does a megabyte of unknown keys.
  const std::string preview(1 << 20, 'a');
  auto big = parse_notification_created(
      frame("notification.created", created_payload({{"bodyPreview", "\"" + preview + "\""}})));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body_preview, preview);
  std::string many = R"({"type":"ready")";
  while (many.size() < (1 << 20)) many += R"(,"k":[1,2,{"a":"b"}])";
  // The loop repeats the same unknown key until the text passes 1,048,576 bytes, and the closing
  // brace is added only here.
  EXPECT_EQ(frame_type(many + "}"), "ready");
}

TEST(ReadySoundOwnership, OnlyANonZeroLeaseGrantsOwnership) {
  struct Case {
    std::string text;
    bool owned;
  };
  // The lease must be written as a whole number from 1 to 18446744073709551615. 8000.0 and 8e3 are
  // refused although they equal 8000, and so is the same number in quotes. A repeated leaseMs or
  // text after the frame also gives false, so the caller cannot tell a damaged frame from one
  // without ownership.
  const std::vector<Case> cases = {
      {R"({"type":"ready","data":{"soundOwnership":{"leaseMs":8000}}})", true},
      {R"({"type":"ready","data":{"soundOwnership":{"leaseMs":1}}})", true},
      {R"({"type":"ready","data":{"soundOwnership":{"leaseMs":18446744073709551615}}})", true},
      {R"({"data":{"soundOwnership":{"leaseMs":1,"x":"y"},"z":[]},"type":"ready","w":{}})", true},
      {R"({"type":"ready"})", false},
      {R"({"type":"ready","data":null})", false},
      {R"({"type":"ready","data":{}})", false},
      {R"({"type":"ready","data":{"soundOwnership":null}})", false},
      {R"({"type":"ready","data":{"soundOwnership":{"leaseMs":0}}})", false},
      {R"({"type":"ready","data":{"soundOwnership":{}}})", false},
      {R"({"type":"ready","data":{"soundOwnership":{"leaseMs":null}}})", false},
      {R"({"type":"ready","data":{"soundOwnership":{"leaseMs":-5}}})", false},
      {R"({"type":"ready","data":{"soundOwnership":{"leaseMs":8000.0}}})", false},
      {R"({"type":"ready","data":{"soundOwnership":{"leaseMs":8e3}}})", false},
      {R"({"type":"ready","data":{"soundOwnership":{"leaseMs":"8000"}}})", false},
      {R"({"type":"ready","data":{"soundOwnership":{"leaseMs":18446744073709551616}}})", false},
      {R"({"type":"ready","data":{"soundOwnership":{"leaseMs":1,"leaseMs":1}}})", false},
      {R"({"type":"ready","data":{"soundOwnership":[1]}})", false},
      {R"({"type":"ready","data":"yes"})", false},
      {R"({"type":"Ready","data":{"soundOwnership":{"leaseMs":8000}}})", false},
      {R"({"type":"ready","data":{"soundOwnership":{"leaseMs":8000}}} ,)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ready_sound_ownership(c.text), c.owned) << c.text;
}

TEST(NotificationCreated, ReadsEveryFieldAndTheOptionalsAsAbsent) {
  // Compares the optional result with a plain record, so a refused frame fails here as well.
  EXPECT_EQ(parse_notification_created(frame("notification.created", created_payload())), full_created());

  // Two optional fields are null and the other four are left out. Both forms must read as absent,
  // while the empty title is a value and stays.
  auto minimal = parse_notification_created(frame("notification.created", object({{"notificationId", R"("n-2")"},
                                                                                  {"title", R"("")"},
                                                                                  {"targetType", R"("thread")"},
                                                                                  {"kind", "null"},
                                                                                  {"bodyPreview", "null"}})));
  ASSERT_TRUE(minimal);
  EXPECT_EQ(*minimal, (NotificationCreatedPayload{"n-2", "", "thread", {}, {}, {}, {}, {}, {}}));
}

TEST(NotificationCreated, RefusesWhatTheRecordDoesNotAllow) {
  struct Case {
    std::string name;
    std::string text;
  };
  // Each row spoils one thing in a frame that would otherwise read. A field of the wrong kind
  // refuses the whole record, even an optional one such as kind or bodyPreview. A second "data" is
  // refused although the first one was complete.
  const std::vector<Case> cases = {
      {"missing targetType", frame("notification.created", created_payload({{"targetType", ""}}))},
      {"null title", frame("notification.created", created_payload({{"title", "null"}}))},
      {"missing notificationId", frame("notification.created", created_payload({{"notificationId", ""}}))},
      {"number title", frame("notification.created", created_payload({{"title", "5"}}))},
      {"bool kind", frame("notification.created", created_payload({{"kind", "true"}}))},
      {"object preview", frame("notification.created", created_payload({{"bodyPreview", "{}"}}))},
      {"array channel", frame("notification.created", created_payload({{"targetChannelId", "[]"}}))},
      {"repeated title", frame("notification.created", created_payload({{"+title", R"("again")"}}))},
      {"payload not an object", frame("notification.created", R"("x")")},
      {"other type", frame("notification.updated", created_payload())},
      {"no data", R"({"type":"notification.created"})"},
      {"null data", R"({"type":"notification.created","data":null})"},
      {"data without payload", R"({"type":"notification.created","data":{}})"},
      {"null payload", R"({"type":"notification.created","data":{"payload":null}})"},
      {"repeated payload", R"({"type":"notification.created","data":{"payload":)" + created_payload() +
                               R"(,"payload":)" + created_payload() + "}}"},
      {"repeated data",
       R"({"type":"notification.created","data":{"payload":)" + created_payload() + R"(},"data":null})"},
      {"no type", object({{"data", object({{"payload", created_payload()}})}})},
  };
  // Prints the row's name because the texts are long and look alike.
  for (const auto& c : cases) EXPECT_FALSE(parse_notification_created(c.text)) << c.name;
}

TEST(NotificationCreated, SkipsUnknownKeysAnywhereInAnyOrder) {
  // The type comes after the data, so the reader cannot count on knowing it before it meets the
  // payload. Unknown keys repeat at two depths, once with values of different kinds, and must not
  // disturb the known fields.
  const std::string text =
      R"({"seq":9,"data":{"meta":{"x":{"x":1,"x":2}},"payload":{"bodyPreview":"hello","u":[],"u":null,)"
      R"("threadParentMessageId":"p-1","targetMessageId":"m-1","targetChannelId":"c-1","priority":"high",)"
      R"("kind":"dm_received","targetType":"message","title":"Ada","notificationId":"n-1"}},)"
      R"("type":"notification.created","v":1.5e300})";
  EXPECT_EQ(parse_notification_created(text), full_created());
}

TEST(NotificationCreated, KeepsEscapesAndSpacesAsSent) {
  auto read = parse_notification_created(frame(
      "notification.created", created_payload({{"title", R"("  \"Ada\" \\ \u00e9\n")"}, {"bodyPreview", R"("   ")"}})));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->title, "  \"Ada\" \\ \xC3\xA9\n");
  EXPECT_EQ(read->body_preview, "   ");
}

// leaseMs is a bare number here because the reader refuses it in quotes. The last four fields are
// the optional ones.
std::string assignment_payload(const Fields& overrides = {}) {
  return object({{"notificationId", R"("n-1")"},
                 {"leaseId", R"("lease-1")"},
                 {"leaseMs", "8000"},
                 {"kind", R"("dm_received")"},
                 {"priority", R"("normal")"},
                 {"targetChannelId", R"("c-1")"},
                 {"targetType", R"("message")"}},
                overrides);
}

TEST(SoundAssignment, ReadsTheLeaseAndItsOptionalFields) {
  EXPECT_EQ(parse_sound_assignment(frame("notification.sound.assigned", assignment_payload())),
            (SoundAssignment{"n-1", "lease-1", 8000, "dm_received", "normal", "c-1", "message"}));
  // Three optional fields are removed and one is null, and all four must come back empty.
  EXPECT_EQ(parse_sound_assignment(frame(
                "notification.sound.assigned",
                assignment_payload({{"kind", ""}, {"priority", "null"}, {"targetChannelId", ""}, {"targetType", ""}}))),
            (SoundAssignment{"n-1", "lease-1", 8000, {}, {}, {}, {}}));
  EXPECT_EQ(parse_sound_assignment(
                frame("notification.sound.assigned", assignment_payload({{"leaseMs", "18446744073709551615"}})))
                ->lease_ms,
            18446744073709551615ULL);
  // Zero is a readable lease here, whereas ready_sound_ownership takes it to mean no ownership.
  // Code that uses lease_ms has to expect it.
  EXPECT_EQ(
      parse_sound_assignment(frame("notification.sound.assigned", assignment_payload({{"leaseMs", "0"}})))->lease_ms,
      0U);
}

TEST(SoundAssignment, RefusesBadLeases) {
  // Covers a sign, a fraction, an exponent, quotes, one past the largest 64-bit value, null and a
  // boolean. None of them is rounded, clamped or read as zero.
  for (const std::string lease : {"-1", "1.0", "1e3", R"("8000")", "18446744073709551616", "null", "true"}) {
    EXPECT_FALSE(parse_sound_assignment(frame("notification.sound.assigned", assignment_payload({{"leaseMs", lease}}))))
        << lease;
  }
  // An empty override removes the field, so these two check that the lease's length and its id are
  // both required.
  EXPECT_FALSE(parse_sound_assignment(frame("notification.sound.assigned", assignment_payload({{"leaseMs", ""}}))));
  EXPECT_FALSE(parse_sound_assignment(frame("notification.sound.assigned", assignment_payload({{"leaseId", ""}}))));
  EXPECT_FALSE(
      parse_sound_assignment(frame("notification.sound.assigned", assignment_payload({{"+leaseId", R"("lease-2")"}}))));
  // The payload is complete, so only the type can cause this refusal.
  EXPECT_FALSE(parse_sound_assignment(frame("notification.created", assignment_payload())));
}

// The caller is an object of its own with an extra avatar key, which the reader has to skip.
std::string ringing_payload(const Fields& overrides = {}) {
  return object({{"callId", R"("call-1")"},
                 {"channelId", R"("c-1")"},
                 {"caller", R"({"displayName":"Ada","avatar":"x"})"},
                 {"mode", R"("video")"}},
                overrides);
}

TEST(CallRinging, ReadsTheCallerAsAWholeOrNotAtAll) {
  EXPECT_EQ(parse_call_ringing(frame("call.ringing", ringing_payload())),
            (CallRingingPayload{"call-1", "c-1", CallRingingCaller{"Ada"}, "video"}));
  // A null caller and a missing mode are both absent, and the call still reads.
  EXPECT_EQ(parse_call_ringing(frame("call.ringing", ringing_payload({{"caller", "null"}, {"mode", ""}}))),
            (CallRingingPayload{"call-1", "c-1", std::nullopt, std::nullopt}));
  // A caller that is present but has no usable displayName refuses the whole call. It is not
  // dropped as if it were absent.
  EXPECT_FALSE(parse_call_ringing(frame("call.ringing", ringing_payload({{"caller", "{}"}}))));
  EXPECT_FALSE(parse_call_ringing(frame("call.ringing", ringing_payload({{"caller", R"({"displayName":1})"}}))));
  EXPECT_FALSE(parse_call_ringing(frame("call.ringing", ringing_payload({{"caller", R"("Ada")"}}))));
  EXPECT_FALSE(parse_call_ringing(frame("call.ringing", ringing_payload({{"channelId", ""}}))));
  EXPECT_FALSE(parse_call_ringing(frame("call.ringing", ringing_payload({{"mode", "2"}}))));
  // An accepted call may carry the same payload, but this reader takes only the ringing type.
  EXPECT_FALSE(parse_call_ringing(frame("call.accepted", ringing_payload())));
}

TEST(CallId, ReadsTheCallIdWhateverTheType) {
  struct Case {
    std::string text;
    std::optional<std::string> call;
  };
  // The type 7 row has an id here, though frame_type would give nothing for it. A caller that
  // cares about the type must check it separately. A callId that is missing, null, a number or
  // repeated gives no id.
  const std::vector<Case> cases = {
      {frame("call.ended", R"({"callId":"call-1"})"), "call-1"},
      {frame("call.accepted", R"({"callId":"call-1","by":"m"})"), "call-1"},
      {R"({"data":{"payload":{"callId":"call-1"}}})", "call-1"},           // no type at all
      {R"({"type":7,"data":{"payload":{"callId":"call-1"}}})", "call-1"},  // the type is not read
      {R"({"type":"call.ended","data":null})", std::nullopt},
      {R"({"type":"call.ended"})", std::nullopt},
      {R"({"type":"call.ended","data":{}})", std::nullopt},
      {frame("call.ended", R"({})"), std::nullopt},
      {frame("call.ended", R"({"callId":42})"), std::nullopt},
      {frame("call.ended", R"({"callId":null})"), std::nullopt},
      {frame("call.ended", R"({"callId":"a","callId":"b"})"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_call_id(c.text), c.call) << c.text;
}

TEST(StateSignal, FollowsTheTypeAndReadsOnlyMemberUpdates) {
  using Reconcile = StateSignal::Reconcile;
  using Member = StateSignal::Member;
  using Ignore = StateSignal::Ignore;
  // The type is passed beside the text, so a row can make the two disagree.
  struct Case {
    std::string type;
    std::string text;
    StateSignal signal;
  };
  // A piece of an object without braces. Each row adds the opening brace in front and its own data
  // behind.
  const std::string member_type = R"("type":"member.status.updated")";
  // The first row passes text that is not JSON and still asks for a reconcile, so for those types
  // the text is not read. Member updates do need it: a missing organizationId leaves the
  // organization empty, but one of the wrong kind makes the signal Ignore, as does a text whose
  // own type differs. Types are compared exactly, so a trailing space is enough to miss.
  const std::vector<Case> cases = {
      {"notification.created", "not even JSON", {Reconcile{}}},
      {"notification.updated", R"({"type":"notification.updated","data":[1,2]})", {Reconcile{}}},
      {"unread_counts.updated", R"({"type":"unread_counts.updated"})", {Reconcile{}}},
      {"member.status.updated",
       "{" + member_type + R"(,"data":{"organizationId":"o-1","payload":{"memberId":"m-1"}}})",
       {Member{"m-1", "o-1"}}},
      {"member.status.updated",
       "{" + member_type + R"(,"data":{"payload":{"memberId":"m-1","status":"away"}}})",
       {Member{"m-1", std::nullopt}}},
      {"member.status.updated", "{" + member_type + "}", {Ignore{}}},
      {"member.status.updated", "{" + member_type + R"(,"data":null})", {Ignore{}}},
      {"member.status.updated", "{" + member_type + R"(,"data":{"organizationId":"o-1"}})", {Ignore{}}},
      {"member.status.updated", "{" + member_type + R"(,"data":{"payload":{}}})", {Ignore{}}},
      {"member.status.updated",
       "{" + member_type + R"(,"data":{"organizationId":5,"payload":{"memberId":"m"}}})",
       {Ignore{}}},
      {"member.status.updated", R"({"type":"other","data":{"payload":{"memberId":"m-1"}}})", {Ignore{}}},
      {"ready", R"({"type":"ready"})", {Ignore{}}},
      {"call.ringing", frame("call.ringing", ringing_payload()), {Ignore{}}},
      {"Ready", R"({"type":"Ready"})", {Ignore{}}},
      {"notification.created ", "{}", {Ignore{}}},
      {"something.new", R"({"type":"something.new"})", {Ignore{}}},
  };
  for (const auto& c : cases) EXPECT_EQ(state_signal(c.type, c.text), c.signal) << c.type << " " << c.text;
}

TEST(ReadFrame, OnePassGivesWhatTheEnvelopeAndEachRecordsReaderGive) {
  // Already a JSON string with its quotes, because object() takes raw values.
  const std::string created = "\"notification.created\"";
  const std::string created_data = object({{"payload", created_payload()}});
  const std::string ended_data = R"({"payload":{"callId":"call-1"}})";
  // The list mixes frames that read, frames whose record fails inside a sound envelope, and broken
  // envelopes. A new frame type should get a row in the first group and one in the second, since
  // the loop below compares only what is listed.
  const std::vector<std::string> texts = {
      // each type, its record whole
      frame("notification.created", created_payload()),
      frame("notification.sound.assigned", assignment_payload()),
      frame("call.ringing", ringing_payload()),
      frame("call.ended", R"({"callId":"call-1"})"),
      frame("call.missed", R"({"callId":"call-1"})"),
      R"({"type":"ready","data":{"soundOwnership":{"leaseMs":8000}}})",
      R"({"type":"member.status.updated","data":{"organizationId":"o-1","payload":{"memberId":"m-1"}}})",
      R"({"type":"notification.updated","data":[1,2]})",
      R"({"type":"something.new","data":{"payload":{"callId":"call-1"}}})",
      // the type after the data, and data named twice before, around and after the type
      object({{"data", created_data}, {"type", created}}),
      object({{"data", R"({"soundOwnership":{"leaseMs":1}})"}, {"type", R"("ready")"}}),
      object({{"data", ended_data}, {"type", R"("call.declined")"}}),
      object({{"data", created_data}, {"type", created}, {"data", created_data}}),
      object({{"type", created}, {"data", created_data}}, {{"+data", created_data}}),
      object({{"type", R"("notification.updated")"}, {"data", "1"}}, {{"+data", "2"}}),
      object({{"data", "1"}, {"type", R"("unread_counts.updated")"}, {"data", "2"}}),
      // a record that does not read, whatever the envelope does
      frame("notification.created", created_payload({{"title", ""}})),
      frame("call.ringing", ringing_payload({{"caller", R"("Ada")"}})),
      frame("notification.sound.assigned", assignment_payload({{"leaseMs", "-1"}})),
      R"({"type":"call.ended","data":{}})",
      R"({"type":"call.ended"})",
      R"({"type":"ready"})",
      R"({"type":"ready","data":{"soundOwnership":{"leaseMs":0}}})",
      R"({"type":"ready","data":{"soundOwnership":true}})",
      R"({"type":"member.status.updated","data":{"payload":{}}})",
      R"({"type":"notification.created","data":null})",
      R"({"type":"notification.created","data":5})",
      R"({"type":"notification.created","data":[]})",
      R"({"type":"notification.created","data":{"payload":{"data":{"payload":1}}}})",
      // envelopes that do not read
      "not even JSON",
      "[]",
      R"({"type":7,"data":{"payload":{"callId":"call-1"}}})",
      R"({"type":"ready","type":"ready"})",
      R"({"type":"ready"} x)",
      R"({"data":{"payload":{"callId":"call-1"}}})",
      R"({"type":"call.ended","data":)" + std::string(kMaxNesting, '[') + std::string(kMaxNesting, ']') + "}",
      object({{"type", created}, {"data", created_data}}).substr(1),
  };
  for (const auto& text : texts) {
    // This variable hides the frame() helper inside the loop, so the texts have to be built
    // beforehand.
    const auto frame = read_frame(text);
    // Both sides are optional, so the readers must also agree on which texts give no frame. The
    // expected value is put together from the separate readers, which makes any difference from
    // the single pass show up.
    EXPECT_EQ(frame, test::frame_by_each_reader(text)) << text;
    if (frame) {
      // One overload works from the frame already read, the other from the type and the raw text.
      // They must agree wherever a frame exists; without one there is no type to pass.
      EXPECT_EQ(state_signal(*frame), state_signal(frame->type, text)) << text;
    }
  }
}

TEST(ReadFrame, HoldsTheRecordItsTypeNamesOrNoneWhereItDidNotRead) {
  const auto created = read_frame(frame("notification.created", created_payload()));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->type, "notification.created");
  // decltype names the type of the record member, so the comparison covers which kind of frame is
  // held as well as its content.
  EXPECT_EQ(created->record, (decltype(created->record){NotificationCreatedFrame{full_created()}}));
  EXPECT_EQ(state_signal(*created), (StateSignal{StateSignal::Reconcile{}}));

  // A number as title spoils the record but not the envelope. The frame still comes back with its
  // type and an empty NotificationCreatedFrame, and the signal stays Reconcile because it follows
  // the type alone. A caller must therefore check the record before using it.
  const auto broken = read_frame(frame("notification.created", created_payload({{"title", "1"}})));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->record, (decltype(broken->record){NotificationCreatedFrame{}}));
  EXPECT_EQ(state_signal(*broken), (StateSignal{StateSignal::Reconcile{}}));

  // The data comes first, so the payload has to be kept or read again once the type shows which
  // record it is.
  const auto last = read_frame(R"({"data":{"payload":{"callId":"call-1"}},"type":"call.ended"})");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->record, (decltype(last->record){CallEndFrame{"call-1"}}));

  // The payload has a valid callId, but a type that is not known must not have it read.
  const auto other = read_frame(R"({"type":"something.new","data":{"payload":{"callId":"call-1"}}})");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->record, (decltype(other->record){OtherFrame{}}));
  EXPECT_EQ(state_signal(*other), (StateSignal{StateSignal::Ignore{}}));

  // A damaged envelope gives no frame at all, unlike a damaged record.
  EXPECT_EQ(read_frame(R"({"type":"ready","type":"ready"})"), std::nullopt);
}

TEST(Writers, PingIsTheFixedTemplate) {
  EXPECT_EQ(ping_text(1), R"({"type":"ping","id":"native-1"})");
  EXPECT_EQ(ping_text(7), R"({"type":"ping","id":"native-7"})");
  // The largest 64-bit value must print as an unsigned number; a signed conversion would give
  // native--1.
  EXPECT_EQ(ping_text(18446744073709551615ULL), R"({"type":"ping","id":"native-18446744073709551615"})");
}

TEST(Writers, SoundAcknowledgementByteForByte) {
  SoundAssignment lease{"n-1", "lease-1", 8000, {}, {}, {}, {}};
  // Keys come in alphabetical order at both levels, so data precedes id and type. The comparison
  // is on bytes, and a change of order fails even though the JSON would mean the same.
  EXPECT_EQ(sound_ack_text(lease, "suppressed", std::string("ineligible_kind"), 0),
            R"({"data":{"leaseId":"lease-1","notificationId":"n-1","outcome":"suppressed","reason":"ineligible_kind"},)"
            R"("id":"native-ack-0","type":"notification.sound.ack"})");
  SoundAssignment second{"n-2", "lease-2", 1, "dm_received", "high", "c", "message"};
  // Without a reason the key is left out and not written as null. The lease's length, kind,
  // priority and targets are not sent back.
  EXPECT_EQ(sound_ack_text(second, "playback_started", std::nullopt, 1),
            R"({"data":{"leaseId":"lease-2","notificationId":"n-2","outcome":"playback_started"},)"
            R"("id":"native-ack-1","type":"notification.sound.ack"})");
  SoundAssignment odd{"n\"q\\/\x01\n\xC3\xA9", "l\t", 1, {}, {}, {}, {}};
  EXPECT_EQ(
      sound_ack_text(odd, "playback_failed", std::string("worker_timed_out"), 12),
      R"({"data":{"leaseId":"l\t","notificationId":"n\"q\\/\u0001\n)"
      "\xC3\xA9"
      R"(","outcome":"playback_failed","reason":"worker_timed_out"},"id":"native-ack-12","type":"notification.sound.ack"})");
  // Text that is not UTF-8 never came off the wire, but the message must stay valid.
  SoundAssignment broken{"n\xFF", "l", 1, {}, {}, {}, {}};
  // The byte FF becomes EF BF BD, the UTF-8 form of the replacement character U+FFFD. The expected
  // text is split there because a raw string literal does not interpret \x escapes.
  EXPECT_EQ(sound_ack_text(broken, "visibly_handled", std::nullopt, 3),
            R"({"data":{"leaseId":"l","notificationId":"n)"
            "\xEF\xBF\xBD"
            R"(","outcome":"visibly_handled"},"id":"native-ack-3","type":"notification.sound.ack"})");
}

TEST(Writers, AttentionReportByteForByte) {
  // The three values are the active conversation, the time since the last interaction and whether
  // the app is in the foreground. The audio and participant entries are the same in every report
  // tested here.
  EXPECT_EQ(attention_text({std::string("00000000-0000-4000-8000-000000000001"), 1500ms, true}),
            R"({"data":{"activeConversationId":"00000000-0000-4000-8000-000000000001","audio":"ready",)"
            R"("foreground":true,"interactedAgoMs":1500,"participant":true},"type":"notification.attention"})");
  // Absent values drop their keys, so the receiver never sees a null or an invented zero.
  EXPECT_EQ(attention_text({std::nullopt, std::nullopt, false}),
            R"({"data":{"audio":"ready","foreground":false,"participant":true},"type":"notification.attention"})");
  struct Case {
    std::chrono::nanoseconds ago;
    std::string ms;
  };
  // Time is cut down to whole milliseconds, not rounded: 1,999,900 ns gives 1 and 400,000 ns gives
  // 0. A negative time is raised to 0, and the largest nanosecond count must pass through without
  // overflow.
  for (const auto& c : std::vector<Case>{{1'999'900ns, "1"},
                                         {400'000ns, "0"},
                                         {0ns, "0"},
                                         {-5ms, "0"},
                                         {std::chrono::nanoseconds::max(), "9223372036854"}}) {
    EXPECT_EQ(attention_text({std::nullopt, c.ago, false}),
              R"({"data":{"audio":"ready","foreground":false,"interactedAgoMs":)" + c.ms +
                  R"(,"participant":true},"type":"notification.attention"})");
  }
}

TEST(Writers, WrittenMessagesReadBackThroughTheEnvelope) {
  EXPECT_EQ(frame_type(ping_text(3)), "ping");
  EXPECT_EQ(frame_type(sound_ack_text({"n", "l", 1, {}, {}, {}, {}}, "suppressed", {}, 0)), "notification.sound.ack");
  // The conversation id is a single quote mark. If it were written without an escape, the text
  // would no longer be valid JSON and no type would come back.
  EXPECT_EQ(frame_type(attention_text({"\"", 1ms, true})), "notification.attention");
}

}  // namespace
}  // namespace brisel::wire
