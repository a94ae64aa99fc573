// Frames pushed by the local service, and what the link does with each: notifications, the
// ring and call window, the end of a call, sound leases, the ready frame and member status.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/client.hpp"
#include "link_harness.hpp"
#include "notifications/sounds.hpp"
#include "realtime/link/link.hpp"

namespace brisel::test {
namespace {

std::string frame(std::string_view type, std::string_view payload) {
  return R"({"type":")" + std::string(type) + R"(","data":{"payload":)" + std::string(payload) + "}}";
}

std::string created(std::string_view id, std::string_view kind) {
  return frame("notification.created", R"({"notificationId":")" + std::string(id) +
                                           R"(","title":"Ada","targetType":"message","kind":")" + std::string(kind) +
                                           R"(","priority":"normal","targetChannelId":"c-1"})");
}

std::string ringing(std::string_view call, std::optional<std::string_view> mode) {
  std::string payload = R"({"callId":")" + std::string(call) + R"(","channelId":"ch-1","caller":{"displayName":"Bo"})";
  if (mode) payload += R"(,"mode":")" + std::string(*mode) + "\"";
  return frame("call.ringing", payload + "}");
}

std::string lease(std::string_view id, std::string_view lease_id, std::uint64_t ms, std::string_view kind,
                  std::string_view channel = "c-1") {
  return frame("notification.sound.assigned", R"({"notificationId":")" + std::string(id) + R"(","leaseId":")" +
                                                  std::string(lease_id) + R"(","leaseMs":)" + std::to_string(ms) +
                                                  R"(,"kind":")" + std::string(kind) +
                                                  R"(","priority":"normal","targetChannelId":")" +
                                                  std::string(channel) + R"(","targetType":"message"})");
}

struct Connected : ::testing::Test {
  explicit Connected(LinkOptions options = {}) : h(std::move(options)) {
    h.start();
    EXPECT_TRUE(h.wait_pumping());
  }
  LinkHarness h;

  // Every frame pushed before it has been dispatched once this returns true: the link
  // dispatches its frames one after another, and one that is not JSON is recorded at once.
  bool frames_dispatched() {
    const auto before = h.count_event("realtime.frame_parse_failed");
    h.service.ws_push("not a frame");
    return eventually([&] { return h.count_event("realtime.frame_parse_failed") > before; });
  }

  // Desktop-state fetches the service answered.
  std::size_t state_fetches() const { return h.service.requests_to("GET", api::paths::kDesktopState).size(); }
  // No desktop-state fetch is scheduled or on its way (the one after connecting included).
  bool settled() {
    return eventually([&] { return state_fetches() > 0 && h.coordinator->snapshot().phase == state::FetchPhase::Idle; });
  }

  std::size_t acks_with(std::string_view fragment) const {
    std::size_t n = 0;
    for (const auto& text : h.service.ws_received_texts())
      n += text.find("notification.sound.ack") != std::string::npos && text.find(fragment) != std::string::npos;
    return n;
  }
};

TEST_F(Connected, APushedNotificationIsShownAndAnAudibleOneAsksForAttention) {
  h.service.ws_push(created("n-1", "dm_received"));
  h.service.ws_push(created("n-2", "channel_message"));
  ASSERT_TRUE(eventually([&] { return h.shown() == 2; }));
  // Marked seen by the task that hears the desktop's answer, a moment after the post.
  EXPECT_TRUE(eventually([&] { return h.notifications->is_seen("n-1") && h.notifications->is_seen("n-2"); }));
  // One attention request: the silent notification asks for none.
  const auto attention = [&] {
    return h.count_event("dock.attention_requested") + h.count_event("dock.attention_skipped reason=cooldown");
  };
  EXPECT_TRUE(eventually([&] { return attention() == 1; }));
  EXPECT_TRUE(never_within([&] { return attention() > 1; }, 200ms));
}

TEST_F(Connected, ANotificationThatIsNotShownAsksForNoAttention) {
  h.notifications->record_seen("n-1");  // shown before, by an earlier run
  h.service.ws_push(created("n-1", "dm_received"));
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : h.events())
      if (line.starts_with("notification.skipped_duplicate")) return true;
    return false;
  }));
  // The test above shows the same checks seeing a notification and its attention request.
  ASSERT_TRUE(frames_dispatched());
  EXPECT_TRUE(never_within([&] { return h.shown() > 0 || h.count_event("dock.attention_requested") > 0; }, 200ms));
}

TEST_F(Connected, ABadPayloadIsRecordedAndStillReconciles) {
  ASSERT_TRUE(settled());
  const auto before = state_fetches();
  h.service.ws_push(frame("notification.created", R"({"title":"no id"})"));
  ASSERT_TRUE(h.wait_event("notification.payload_parse_failed"));
  // A created notification moves the badge, whether or not its payload could be read.
  EXPECT_TRUE(eventually([&] { return state_fetches() > before; }));
  h.service.ws_push(R"({"data":{}})");
  EXPECT_TRUE(h.wait_event("realtime.frame_parse_failed"));
  EXPECT_EQ(h.shown(), 0u);
}

TEST_F(Connected, ARingingCallRingsShowsItsWindowAndItsNotification) {
  h.service.ws_push(ringing("call-1", "video"));
  ASSERT_TRUE(h.wait_event("call.ring_audio mode=video status=Started")) << ::testing::PrintToString(h.events());
  EXPECT_EQ(h.sounds->sounding(notifications::BuiltInSound::Ringtone), 1);
  ASSERT_TRUE(eventually([&] { return h.shown() == 1; }));
  EXPECT_TRUE(eventually([&] { return h.notifications->is_seen("call.ringing:call-1"); }));
  EXPECT_EQ(h.active_call(), "call-1");

  h.service.ws_push(frame("call.declined", R"({"callId":"other"})"));
  ASSERT_TRUE(h.wait_event("call.terminal_received eventType=call.declined"));
  EXPECT_EQ(h.sounds->sounding(notifications::BuiltInSound::Ringtone), 1);
  EXPECT_EQ(h.active_call(), "call-1");

  h.service.ws_push(frame("call.declined", R"({"callId":"call-1"})"));
  ASSERT_TRUE(h.wait_event("call.terminal_received eventType=call.declined", 2));
  EXPECT_TRUE(eventually([&] { return h.sounds->sounding(notifications::BuiltInSound::Ringtone) == 0; }));
  EXPECT_EQ(h.active_call(), std::nullopt);

  h.service.ws_push(frame("call.ended", R"({"nope":1})"));
  EXPECT_TRUE(h.wait_event("call.terminal_parse_failed eventType=call.ended"));
  h.service.ws_push(frame("call.ringing", R"({"callId":"x"})"));
  EXPECT_TRUE(h.wait_event("call.ringing_parse_failed"));
}

TEST_F(Connected, TheCallModeLabelIsAudioVideoOrOther) {
  h.service.ws_push(ringing("c-a", std::nullopt));
  h.service.ws_push(ringing("c-b", "audio"));
  h.service.ws_push(ringing("c-c", "screen"));
  EXPECT_TRUE(h.wait_event("call.ring_audio mode=audio status=Started", 2));
  EXPECT_TRUE(h.wait_event("call.ring_audio mode=other status=Started"));
}

struct SlowRing : Connected {
  static LinkOptions options() {
    LinkOptions o;
    o.ring_reply = 50ms;
    return o;
  }
  SlowRing() : Connected(options()) {}
};

TEST_F(SlowRing, ARingWorkerThatDoesNotAnswerStillOpensTheCallWindow) {
  // The worker answers only once the link has given up on it, however slow the machine.
  auto release = std::make_shared<std::atomic<bool>>(false);
  h.sounds->on_play([release](notifications::BuiltInSound) {
    while (!*release) std::this_thread::sleep_for(1ms);
  });
  h.service.ws_push(ringing("call-9", "audio"));
  const bool timed_out = h.wait_event("call.ring_audio mode=audio status=WorkerTimedOut");
  *release = true;
  ASSERT_TRUE(timed_out);
  // The window is asked for right after the ring's record, on the link's thread.
  EXPECT_TRUE(eventually([&] { return h.active_call() == "call-9"; }));
}

TEST_F(Connected, TheReadyFrameSetsSoundOwnershipAndSendsTheAttentionReport) {
  // The service's own ready frame granted ownership when the connection opened.
  ASSERT_TRUE(eventually([&] { return h.notifications->sound_ownership(); }));
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : h.service.ws_received_texts())
      if (t.find(R"("type":"notification.attention")") != std::string::npos) return true;
    return false;
  }));

  // A closed display gate opens again on the next ready frame.
  (void)h.notifications->block_display("os_display_failed", std::chrono::steady_clock::now());
  h.service.ws_push(R"({"type":"ready","data":{"soundOwnership":{"leaseMs":0}}})");
  ASSERT_TRUE(eventually([&] { return !h.notifications->sound_ownership(); }));
  EXPECT_TRUE(
      h.wait_event("notification.display_retry_allowed reason=os_display_failed suppressed=0 trigger=reconnect"))
      << ::testing::PrintToString(h.events());
  EXPECT_EQ(h.notifications->display_gate(), std::nullopt);
  std::size_t reports = 0;
  for (const auto& t : h.service.ws_received_texts())
    reports += t.find(R"("type":"notification.attention")") != std::string::npos;
  EXPECT_EQ(reports, 1u);
}

TEST_F(Connected, ASoundLeaseIsAnsweredOnceByItsOutcome) {
  // Owner of the sound: the pushed notification is shown without its own chime, the lease
  // plays it.
  ASSERT_TRUE(eventually([&] { return h.notifications->sound_ownership(); }));
  h.service.ws_push(created("n-1", "dm_received"));
  h.service.ws_push(lease("n-1", "l-1", 30000, "dm_received"));
  ASSERT_TRUE(eventually([&] { return acks_with(R"("outcome":"playback_started")") == 1; }));
  EXPECT_TRUE(
      h.wait_event("notification.sound_lease kind=dm_received outcome=playback_started priority=normal reason=none "
                   "targetType=message"));
  EXPECT_EQ(h.sounds->requests().size(), 1u);

  h.service.ws_push(lease("n-1", "l-1", 30000, "dm_received"));  // the same lease again
  h.service.ws_push(lease("n-1", "l-2", 30000, "dm_received"));  // already chimed here
  ASSERT_TRUE(eventually([&] { return acks_with(R"("outcome":"playback_started")") == 2; }));
  EXPECT_TRUE(h.wait_event(
      "notification.audio decision=rejected kind=dm_received priority=normal reason=duplicate_event source=assignment "
      "targetType=message"));
  EXPECT_EQ(h.sounds->requests().size(), 1u);

  h.service.ws_push(lease("n-2", "l-3", 250, "dm_received"));
  h.service.ws_push(lease("n-3", "l-4", 30000, "channel_message"));
  EXPECT_TRUE(eventually([&] { return acks_with(R"("reason":"lease_expired")") == 1; }));
  EXPECT_TRUE(eventually([&] { return acks_with(R"("reason":"ineligible_kind")") == 1; }));
  EXPECT_TRUE(never_within([&] { return acks_with("l-1") != 1; }, 200ms));
}

TEST_F(Connected, ALeaseForANotificationNotShownDoesNotChime) {
  ASSERT_TRUE(eventually([&] { return h.notifications->sound_ownership(); }));
  // Unreadable: dropped, and its lease finds nothing on the desktop.
  h.service.ws_push(frame("notification.created", R"({"notificationId":"bad","title":"\ud800"})"));
  h.service.ws_push(lease("bad", "l-1", 30000, "dm_received"));
  EXPECT_TRUE(eventually([&] { return acks_with(R"("reason":"not_displayed")") == 1; }));
  EXPECT_EQ(h.sounds->requests().size(), 0u);
}

TEST_F(Connected, AFocusedWindowOnTheConversationHandlesTheLeaseVisibly) {
  h.attention->set_focused(true, std::chrono::steady_clock::now());
  ASSERT_TRUE(h.attention->report_renderer("0b0e7d1c-7a3f-4d8e-9a4b-2f1c3d4e5f60", std::nullopt,
                                           std::chrono::steady_clock::now()));
  h.service.ws_push(lease("n-1", "l-1", 100, "dm_received", "0b0e7d1c-7a3f-4d8e-9a4b-2f1c3d4e5f60"));
  h.service.ws_push(created("n-2", "dm_received"));
  h.service.ws_push(lease("n-2", "l-2", 30000, "dm_received", "another"));
  EXPECT_TRUE(eventually([&] { return acks_with(R"("outcome":"visibly_handled")") == 1; }));
  EXPECT_TRUE(eventually([&] { return acks_with(R"("outcome":"playback_started")") == 1; }));
}

TEST_F(Connected, MemberStatusReconcilesOnlyForThisDesktopsMember) {
  const auto member = h.user.member_ids.front();
  const auto org = h.user.organization_ids.front();
  auto status = [](std::string_view org_id, std::string_view member_id) {
    return R"({"type":"member.status.updated","data":{"organizationId":")" + std::string(org_id) +
           R"(","payload":{"memberId":")" + std::string(member_id) + R"("}}})";
  };
  ASSERT_TRUE(settled());
  // This desktop's member in its organisation: the state is fetched again.
  auto before = state_fetches();
  h.service.ws_push(status(org, member));
  ASSERT_TRUE(eventually([&] { return state_fetches() > before; }));
  ASSERT_TRUE(settled());
  // The same member id in another organisation, and another member: ignored, nothing fetched
  // (the wait above is the positive control: the same count sees a fetch after 250 ms).
  before = state_fetches();
  h.service.ws_push(status("another-org", member));
  h.service.ws_push(status(org, "another-member"));
  EXPECT_TRUE(h.wait_event("realtime.member_status_ignored reason=other_member", 2));
  ASSERT_TRUE(frames_dispatched());
  EXPECT_TRUE(never_within([&] { return state_fetches() != before; }, 600ms));
  EXPECT_EQ(h.count_event("realtime.member_status_ignored reason=other_member"), 2u);
}

struct Unmanaged : Connected {
  static LinkOptions options() {
    LinkOptions o;
    o.manage_notifications = false;
    return o;
  }
  Unmanaged() : Connected(options()) {}
};

TEST_F(Unmanaged, WithoutANotificationManagerTheNotificationIsOnlyRecorded) {
  h.service.ws_push(created("n-1", "dm_received"));
  EXPECT_TRUE(
      h.wait_event("notification.no_manager audioPolicy=message_chime kind=dm_received priority=normal "
                   "targetType=message"));
}

TEST_F(Connected, AFrameOfAStoppedGenerationIsDiscarded) {
  boost::asio::co_spawn(
      h.app().executor(),
      realtime::client::dispatch_frame(h.app(), created("late", "dm_received"), h.client->generation() + 1),
      boost::asio::detached);
  ASSERT_TRUE(h.wait_event("realtime.frame_discarded reason=stale_generation"));
  EXPECT_TRUE(never_within([&] { return h.shown() > 0; }, 200ms));
}

TEST(LeaseTest, TheLeaseRunsOutWithItsMargin) {
  const std::chrono::steady_clock::time_point t0{std::chrono::hours(1)};
  EXPECT_TRUE(realtime::sound::lease_expired(250, t0, t0));
  EXPECT_FALSE(realtime::sound::lease_expired(251, t0, t0));
  EXPECT_TRUE(realtime::sound::lease_expired(1000, t0, t0 + 750ms));
  EXPECT_FALSE(realtime::sound::lease_expired(1000, t0, t0 + 749ms));
  EXPECT_FALSE(realtime::sound::lease_expired(1000, t0, t0 - 1h));  // never negative
}

TEST(CallModeLabel, NamesTheThreeWords) {
  EXPECT_EQ(realtime::client::call_mode_label(std::nullopt), "audio");
  EXPECT_EQ(realtime::client::call_mode_label("audio"), "audio");
  EXPECT_EQ(realtime::client::call_mode_label("video"), "video");
  EXPECT_EQ(realtime::client::call_mode_label("Video"), "other");
  EXPECT_EQ(realtime::client::call_mode_label(""), "other");
}

}  // namespace
}  // namespace brisel::test
