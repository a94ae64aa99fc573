/*
 * Feeds JSON text to read_answer and checks the record it yields, or the exact field and reason of
 * the failure; the last tests check the text to_json_text writes. The small builders nest (a block
 * in a schedule in a state) and start from a valid body, so a case overrides just the part it is
 * about. expect_reads runs tables of such cases. Its passing rows prove only that a body is
 * accepted, so values are compared separately.
 */
#include "api/dto.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/json_object.hpp"

namespace brisel::api::dto {
namespace {

using test::Fields;

// Field values are raw JSON, so a text brings its own quotes while a number or an object goes in
// bare; that is how a case plants a value of the wrong type. With no overrides the body is the
// valid one. A key written with a leading plus, as "+bucket", stands for a second member of that
// name.
std::string object(Fields fields, const Fields& overrides = {}) { return test::json_object(std::move(fields), overrides); }

// Serves both as a whole body for DesktopStateStatus and as the "status" member inside state_json,
// so a change to its defaults reaches both sets of tests.
std::string status_json(const Fields& overrides = {}) {
  return object(
      {{"bucket", R"("open")"}, {"label", R"("Open")"}, {"overrideActive", "false"}, {"nextTransitionInMs", "1500"}},
      overrides);
}

std::string block_json(const Fields& overrides = {}) {
  return object({{"bucket", R"("protected")"}, {"label", R"("Focus")"}, {"startHour", "13"}}, overrides);
}

// An override of "blocks" replaces the whole list, so a case with an altered block has to supply
// the square brackets and any other blocks itself.
std::string schedule_json(const Fields& overrides = {}) {
  return object({{"blocks", "[" + block_json() + "]"}, {"currentBlockIndex", "0"}}, overrides);
}

// To alter something nested, a case rebuilds the enclosing member with the inner builder and
// overrides that member here.
std::string state_json(const Fields& overrides = {}) {
  return object({{"version", "1"},
                 {"organizationId", R"("org-1")"},
                 {"memberId", R"("mem-1")"},
                 {"status", status_json()},
                 {"schedule", schedule_json()},
                 {"messages", R"({"unreadTotal":3})"},
                 {"notifications", R"({"status":"ready","importantTotal":7})"}},
                overrides);
}

// Mirrors the defaults of state_json and the builders under it, such as 1500 for the next
// transition and 13 for the start hour. Change them together, or the comparison of the whole
// record fails.
DesktopStateResponse expected_state() {
  DesktopStateResponse s;
  s.version = 1;
  s.organization_id = "org-1";
  s.member_id = "mem-1";
  s.status = {"open", "Open", false, 1500};
  s.schedule.blocks = {{"protected", "Focus", 13}};
  s.schedule.current_block_index = 0;
  s.messages.unread_total = 3;
  s.notifications = {"ready", 7};
  return s;
}

// Expected outcome of one read: the record (ok) or the failing field and reason.
struct ReadCase {
  const char* name;
  std::string body;
  bool ok;
  // The path from the record read down to the fault, in the JSON's own names, with list positions
  // counted from 0: "schedule.blocks[1].bucket" is the bucket of the second block. Rows that
  // expect success leave this and the reason out.
  std::string field = {};
  // Compared word for word, so rewording a reason in the reader breaks these tables.
  std::string reason = {};
};

// T is the record to read and must offer kRecordName. A failed ASSERT leaves this helper only: the
// remaining rows are skipped, but the calling test goes on after the call. ASSERT also requires
// the helper to return void.
template <class T>
void expect_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    auto read = read_answer<T>(c.body);
    if (c.ok) {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << (read ? "" : read.error().text()) << "\n" << c.body;
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.name << ": " << c.body;
    // The record named is the outermost one, even for a nested fault: a bad block in a state is
    // reported against DesktopStateResponse, and only the field path tells where it lies.
    EXPECT_EQ(read.error().record, "struct " + std::string(T::kRecordName)) << c.name;
    EXPECT_EQ(read.error().field, c.field) << c.name;
    EXPECT_EQ(read.error().reason, c.reason) << c.name;
  }
}

// Unknown keys are planted at three depths: beside the top-level members, in the status and in a
// block. Comparing the whole record shows that skipping them disturbs none of the fields around
// them.
TEST(DesktopStateResponse, ReadsEveryFieldAndSkipsUnknownKeysAtAnyDepth) {
  const auto body = state_json({{"extra", R"({"nested":[1,{"deep":null}]})"},
                                {"status", status_json({{"unknown", R"([{"a":[]}])"}})},
                                {"schedule", schedule_json({{"blocks", "[" + block_json({{"x", "{}"}}) + "]"}})}});
  auto read = read_answer<DesktopStateResponse>(body);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(*read, expected_state());
}

// The reader reports the JSON key, "organizationId", and not the C++ member organization_id. The
// last check fixes how text() joins the parts: record, dot, field, colon, reason.
TEST(DesktopStateResponse, EachMissingTopLevelKeyFailsTheWholeRecord) {
  for (const char* key : {"version", "organizationId", "memberId", "status", "schedule", "messages", "notifications"}) {
    auto read = read_answer<DesktopStateResponse>(state_json({{key, ""}}));
    ASSERT_FALSE(read.has_value()) << key;
    EXPECT_EQ(read.error().field, key);
    EXPECT_EQ(read.error().reason, "missing");
    EXPECT_EQ(read.error().text(), "struct DesktopStateResponse." + std::string(key) + ": missing");
  }
}

// Limits come from the storage type, not from the meaning. One past the maximum is refused rather
// than wrapped: 4294967296 would otherwise read as version 0. A start hour of 25 and a block index
// of -1 are accepted, so code using the record cannot assume that the hour is below 24 or that the
// index points into the list.
TEST(DesktopStateResponse, IntegerBoundsNullsAndTypes) {
  // Only plain integer notation counts, so 1e0 is refused although it equals 1. A null fails a
  // required field with a reason of its own, "null", but is accepted for importantTotal. One bad
  // block fails the whole state, and an empty list of blocks is fine.
  expect_reads<DesktopStateResponse>({
      {"version u32 max", state_json({{"version", "4294967295"}}), true},
      {"version u32 max + 1", state_json({{"version", "4294967296"}}), false, "version", "wrong type"},
      {"version negative", state_json({{"version", "-1"}}), false, "version", "wrong type"},
      {"version null", state_json({{"version", "null"}}), false, "version", "null"},
      {"version fraction", state_json({{"version", "1.5"}}), false, "version", "wrong type"},
      {"version exponent", state_json({{"version", "1e0"}}), false, "version", "wrong type"},
      {"version as text", state_json({{"version", R"("1")"}}), false, "version", "wrong type"},
      {"unreadTotal u32 max", state_json({{"messages", R"({"unreadTotal":4294967295})"}}), true},
      {"unreadTotal u32 max + 1", state_json({{"messages", R"({"unreadTotal":4294967296})"}}), false,
       "messages.unreadTotal", "wrong type"},
      {"unreadTotal -5", state_json({{"messages", R"({"unreadTotal":-5})"}}), false, "messages.unreadTotal",
       "wrong type"},
      {"currentBlockIndex -1", state_json({{"schedule", schedule_json({{"currentBlockIndex", "-1"}})}}), true},
      {"currentBlockIndex i32 min", state_json({{"schedule", schedule_json({{"currentBlockIndex", "-2147483648"}})}}),
       true},
      {"currentBlockIndex i32 max + 1",
       state_json({{"schedule", schedule_json({{"currentBlockIndex", "2147483648"}})}}), false,
       "schedule.currentBlockIndex", "wrong type"},
      {"currentBlockIndex i32 min - 1",
       state_json({{"schedule", schedule_json({{"currentBlockIndex", "-2147483649"}})}}), false,
       "schedule.currentBlockIndex", "wrong type"},
      {"startHour 25",
       state_json({{"schedule", schedule_json({{"blocks", "[" + block_json({{"startHour", "25"}}) + "]"}})}}), true},
      {"startHour fraction",
       state_json({{"schedule", schedule_json({{"blocks", "[" + block_json({{"startHour", "9.5"}}) + "]"}})}}), false,
       "schedule.blocks[0].startHour", "wrong type"},
      {"empty blocks", state_json({{"schedule", schedule_json({{"blocks", "[]"}})}}), true},
      {"null block", state_json({{"schedule", schedule_json({{"blocks", "[null]"}})}}), false, "schedule.blocks[0]",
       "null"},
      {"second block bad",
       state_json(
           {{"schedule", schedule_json({{"blocks", "[" + block_json() + "," + block_json({{"bucket", ""}}) + "]"}})}}),
       false, "schedule.blocks[1].bucket", "missing"},
      {"blocks not a list", state_json({{"schedule", schedule_json({{"blocks", "{}"}})}}), false, "schedule.blocks",
       "wrong type"},
      {"importantTotal u64 max",
       state_json({{"notifications", R"({"status":"ready","importantTotal":18446744073709551615})"}}), true},
      {"importantTotal null", state_json({{"notifications", R"({"status":"ready","importantTotal":null})"}}), true},
      {"importantTotal -5", state_json({{"notifications", R"({"status":"ready","importantTotal":-5})"}}), false,
       "notifications.importantTotal", "wrong type"},
      {"notifications status missing", state_json({{"notifications", R"({"importantTotal":1})"}}), false,
       "notifications.status", "missing"},
      {"status not an object", state_json({{"status", R"("open")"}}), false, "status", "wrong type"},
      {"organizationId twice", state_json({{"+organizationId", R"("org-2")"}}), false, "", "duplicate key"},
  });
}

// Here the status is the record being read, so field paths start at its own keys, with no
// "status." in front.
TEST(DesktopStateStatus, EdgeCases) {
  // An optional field may be null but is not lenient: a label of 5 or a transition of -5 still
  // fails the record. Booleans take neither 0 nor quoted text. Keys match by exact case, so
  // "Bucket" does not stand in for "bucket", and an array with the right values in the right order
  // is no substitute for an object.
  expect_reads<DesktopStateStatus>({
      {"all fields", status_json(), true},
      {"nextTransitionInMs missing", status_json({{"nextTransitionInMs", ""}}), true},
      {"nextTransitionInMs null", status_json({{"nextTransitionInMs", "null"}}), true},
      {"nextTransitionInMs -5", status_json({{"nextTransitionInMs", "-5"}}), false, "nextTransitionInMs", "wrong type"},
      {"nextTransitionInMs 1.5", status_json({{"nextTransitionInMs", "1.5"}}), false, "nextTransitionInMs",
       "wrong type"},
      {"nextTransitionInMs u64 max", status_json({{"nextTransitionInMs", "18446744073709551615"}}), true},
      {"nextTransitionInMs u64 max + 1", status_json({{"nextTransitionInMs", "18446744073709551616"}}), false,
       "nextTransitionInMs", "wrong type"},
      {"overrideActive 0", status_json({{"overrideActive", "0"}}), false, "overrideActive", "wrong type"},
      {"overrideActive as text", status_json({{"overrideActive", R"("true")"}}), false, "overrideActive", "wrong type"},
      {"overrideActive null", status_json({{"overrideActive", "null"}}), false, "overrideActive", "null"},
      {"overrideActive missing", status_json({{"overrideActive", ""}}), false, "overrideActive", "missing"},
      {"label null", status_json({{"label", "null"}}), true},
      {"label a number", status_json({{"label", "5"}}), false, "label", "wrong type"},
      {"bucket twice", status_json({{"+bucket", R"("off")"}}), false, "", "duplicate key"},
      {"keys differ in case", status_json({{"Bucket", R"("off")"}, {"bucket", ""}}), false, "bucket", "missing"},
      {"array of values", R"(["open","Open",false,1500])", false, "", "not an object"},
  });

  // The table shows only that the maximum is accepted; this shows that it arrives exactly. A
  // detour through double would round 18446744073709551615 up to 2^64, which no longer fits.
  auto read = read_answer<DesktopStateStatus>(status_json({{"nextTransitionInMs", "18446744073709551615"}}));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->next_transition_in_ms, std::numeric_limits<std::uint64_t>::max());
  // A null becomes an absent value and not 0, so "no transition" stays distinct from a transition
  // due in 0 ms.
  auto absent = read_answer<DesktopStateStatus>(status_json({{"nextTransitionInMs", "null"}, {"label", "null"}}));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->next_transition_in_ms, std::nullopt);
  EXPECT_EQ(absent->label, std::nullopt);
}

// The first set of overrides applies to the outer object, the second to the session inside it; a
// case about the session passes {} first. Overriding "session" in the outer set replaces the built
// session, and the second set then has no effect.
std::string tokens_json(const Fields& overrides = {}, const Fields& session_overrides = {}) {
  const std::string session = object(
      {{"identity", R"({"id":"user-1","email":"a@b.test"})"}, {"organizationId", R"("org-1")"}}, session_overrides);
  return object({{"accessToken", R"("at")"},
                 {"accessExpiresAt", R"("2026-12-17T06:00:00Z")"},
                 {"refreshToken", R"("rt")"},
                 {"refreshExpiresAt", R"("2027-01-16T06:00:00Z")"},
                 {"session", session}},
                overrides);
}

TEST(DesktopSessionTokens, ReadsNestedSessionAndFailsOnAnyDefect) {
  auto read = read_answer<DesktopSessionTokens>(tokens_json({{"extra", "{}"}}));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  // Inner braces follow the nesting: the identity's id and email, then the organization id beside
  // the identity. The expiry times are expected as the very text that was sent.
  EXPECT_EQ(*read, (DesktopSessionTokens{
                       "at", "2026-12-17T06:00:00Z", "rt", "2027-01-16T06:00:00Z", {{"user-1", "a@b.test"}, "org-1"}}));

  // The organization id is the one field here that may be missing or null. Faults two levels down
  // keep their full path, as in "session.identity.email".
  expect_reads<DesktopSessionTokens>({
      {"no organization", tokens_json({}, {{"organizationId", ""}}), true},
      {"null organization", tokens_json({}, {{"organizationId", "null"}}), true},
      {"accessToken missing", tokens_json({{"accessToken", ""}}), false, "accessToken", "missing"},
      {"refreshExpiresAt null", tokens_json({{"refreshExpiresAt", "null"}}), false, "refreshExpiresAt", "null"},
      {"identity email missing", tokens_json({}, {{"identity", R"({"id":"user-1"})"}}), false, "session.identity.email",
       "missing"},
      {"identity null", tokens_json({}, {{"identity", "null"}}), false, "session.identity", "null"},
      {"session missing", tokens_json({{"session", ""}}), false, "session", "missing"},
      {"accessToken a number", tokens_json({{"accessToken", "12"}}), false, "accessToken", "wrong type"},
  });
}

TEST(OtherAnswers, ReadAsTheirTablesSay) {
  // As in the session tokens, the organization id is optional while the access token is not.
  expect_reads<OrganizationSelectResponse>({
      {"all", R"({"organizationId":"o","accessToken":"a","accessExpiresAt":"t"})", true},
      {"no organization", R"({"accessToken":"a","accessExpiresAt":"t"})", true},
      {"no access token", R"({"organizationId":"o","accessExpiresAt":"t"})", false, "accessToken", "missing"},
  });
  // A repeated key is refused, so neither the first nor the last value silently wins. Text after
  // the closing brace makes the whole body invalid, even though the object before it is complete.
  expect_reads<RealtimeSession>({
      {"unknown nested key skipped", R"({"ticket":"t-1","meta":{"list":[1,[2,{"x":null}]]}})", true},
      {"ticket missing", R"({"expiresIn":60})", false, "ticket", "missing"},
      {"ticket null", R"({"ticket":null})", false, "ticket", "null"},
      {"ticket twice", R"({"ticket":"a","ticket":"b"})", false, "", "duplicate key"},
      {"not JSON", "<html></html>", false, "", "invalid JSON"},
      {"empty", "", false, "", "invalid JSON"},
      {"trailing garbage", R"({"ticket":"t"} x)", false, "", "invalid JSON"},
  });
  // Checks the value as well: the nested lists in "meta" are skipped without touching the ticket
  // read before them.
  auto ticket = read_answer<RealtimeSession>(R"({"ticket":"t-1","meta":{"list":[1,[2,{"x":null}]]}})");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->ticket, "t-1");
}

// A bad item is not dropped from the list: it fails the whole answer, and the path gives its
// position, as "notifications[0].title".
TEST(NotificationList, ReadsItemsInOrderAndFailsOnOneBadItem) {
  // An item with all its known keys, one of them null (readAt), and an unknown one, "future", at
  // the end. The three raw literals join into a single JSON text.
  const std::string full =
      R"({"id":"n1","kind":"message","priority":"high","targetType":"message","targetChannelId":"c",)"
      R"("targetMessageId":"m","threadParentMessageId":"p","title":"T","bodyPreview":"B","readAt":null,)"
      R"("archivedAt":"2026-12-17T00:00:00Z","future":{"x":[]}})";
  auto read = read_answer<NotificationList>(R"({"notifications":[)" + full +
                                            R"(,{"id":"n2","targetType":"channel","title":"U"}],"nextCursor":"c2"})");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  // ASSERT, because the next checks index both items.
  ASSERT_EQ(read->notifications.size(), 2u);
  // The values are positional and follow the order of the struct's members; the nullopt is readAt.
  // Reordering the members would change what this line compares.
  EXPECT_EQ(read->notifications[0], (NotificationSummary{"n1", "message", "high", "message", "c", "m", "p", "T", "B",
                                                         std::nullopt, "2026-12-17T00:00:00Z"}));
  // Members not named here keep their defaults, so this also checks that the keys the second item
  // lacks, such as kind and priority, leave nothing behind and do not fail the list.
  EXPECT_EQ(read->notifications[1], (NotificationSummary{.id = "n2", .target_type = "channel", .title = "U"}));
  EXPECT_EQ(read->next_cursor, "c2");

  // The list itself is required but may be empty, while the cursor may be null or missing. A
  // repeated key inside one item fails the body just as one at the top level does.
  expect_reads<NotificationList>({
      {"empty list", R"({"notifications":[]})", true},
      {"null cursor", R"({"notifications":[],"nextCursor":null})", true},
      {"list missing", R"({"nextCursor":"c"})", false, "notifications", "missing"},
      {"item without title", R"({"notifications":[{"id":"n","targetType":"t"}]})", false, "notifications[0].title",
       "missing"},
      {"item with a key twice", R"({"notifications":[{"id":"n","id":"m","targetType":"t","title":"x"}]})", false, "",
       "duplicate key"},
      {"item not an object", R"({"notifications":["n1"]})", false, "notifications[0]", "wrong type"},
  });
}

// An error's text is built from the record, field and reason, so it can be shown without revealing
// the token that the body carried.
TEST(AnswerFailures, NeverQuoteTheBody) {
  const std::string secret = "secret-refresh-token-value";
  // The secret sits in a different failure each time: under a repeated key, as a good value in a
  // record that lacks its other fields, inside a list where text is expected, and in text that is
  // not JSON at all.
  const std::vector<std::string> bodies = {
      R"({"accessToken":")" + secret + R"(","accessToken":"x"})",
      R"({"accessToken":")" + secret + R"("})",
      R"({"accessToken":[")" + secret + R"("]})",
      "not json " + secret,
  };
  for (const auto& body : bodies) {
    auto read = read_answer<DesktopSessionTokens>(body);
    ASSERT_FALSE(read.has_value()) << body;
    EXPECT_EQ(read.error().text().find(secret), std::string::npos) << read.error().text();
    // Only the beginning is compared, since what follows the record's name differs from body to
    // body.
    EXPECT_TRUE(read.error().text().starts_with("struct DesktopSessionTokens")) << read.error().text();
  }
}

TEST(Requests, AreWrittenCompactInTableOrderWithAbsentOptionalsLeftOut) {
  struct WriteCase {
    const char* name;
    // Absent when the request could not be written, which is why the loop asserts it before
    // dereferencing.
    std::optional<std::string> written;
    std::string expected;
  };
  const std::vector<WriteCase> cases = {
      {"status without reason", to_json_text(SetStatusRequest{"off", std::nullopt}), R"({"bucket":"off"})"},
      {"status with reason", to_json_text(SetStatusRequest{"open", "Set from Brisel Work desktop"}),
       R"({"bucket":"open","reason":"Set from Brisel Work desktop"})"},
      {"exchange, optionals absent", to_json_text(DesktopExchangeRequest{"g", "s", "n", "v"}),
       R"({"grant":"g","state":"s","deviceNonce":"n","codeVerifier":"v"})"},
      {"exchange as sign-in sends it",
       to_json_text(DesktopExchangeRequest{"g", "s", "n", "v", "dev-1", std::nullopt, "macos", "0.1.6"}),
       R"({"grant":"g","state":"s","deviceNonce":"n","codeVerifier":"v","deviceId":"dev-1",)"
       R"("devicePlatform":"macos","appVersion":"0.1.6"})"},
      {"exchange, every field", to_json_text(DesktopExchangeRequest{"g", "s", "n", "v", "d", "name", "p", "a"}),
       R"({"grant":"g","state":"s","deviceNonce":"n","codeVerifier":"v","deviceId":"d","deviceName":"name",)"
       R"("devicePlatform":"p","appVersion":"a"})"},
      {"refresh", to_json_text(DesktopRefreshRequest{"rt-1"}), R"({"refreshToken":"rt-1"})"},
      {"organization", to_json_text(OrganizationSelectRequest{"org-1"}), R"({"organizationId":"org-1"})"},
      {"escaping", to_json_text(DesktopRefreshRequest{"a\"b\\c\n\x01/\xC3\xA9"}),
       R"({"refreshToken":"a\"b\\c\n\u0001/)"
       "\xC3\xA9"
       R"("})"},
      {"empty texts are still written", to_json_text(SetStatusRequest{"", ""}), R"({"bucket":"","reason":""})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.written.has_value()) << c.name;
    EXPECT_EQ(*c.written, c.expected) << c.name;
  }
}

// Nothing is written rather than a text with the bad bytes replaced, so the caller must handle the
// absent result.
TEST(Requests, InvalidUtf8IsNotWritten) {
  EXPECT_EQ(to_json_text(DesktopRefreshRequest{"bad\xFF"}), std::nullopt);
  // C3 opens a two-byte sequence that never gets its second byte. It sits in the optional reason,
  // so optional fields are checked as well.
  EXPECT_EQ(to_json_text(SetStatusRequest{"open", std::string("\xC3")}), std::nullopt);
}

}  // namespace
}  // namespace brisel::api::dto
