// The realtime link against the local service: connecting (plain and TLS), the heartbeat,
// silence, closes and resets, refused upgrades and certificates, tickets and tokens, the
// wake watchdog, the maximum age, and start/stop from several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "api/client.hpp"
#include "link_harness.hpp"
#include "realtime/link/link.hpp"

namespace brisel::test {
namespace {

using devservice::Fault;
using devservice::ScriptedAnswer;
using realtime::ConnectionState;

constexpr const char* kWsPath = "/api/v1/realtime/ws";
constexpr const char* kTicketPath = "/api/v1/realtime/session";

std::size_t count_texts(const devservice::Service& service, std::string_view fragment) {
  std::size_t n = 0;
  for (const auto& text : service.ws_received_texts()) n += text.find(fragment) != std::string::npos ? 1 : 0;
  return n;
}

TEST(RealtimeLink, ConnectsWithItsOwnHeadersAndCatchesUp) {
  LinkHarness h;
  h.start();
  ASSERT_TRUE(h.wait_connected());
  const auto upgrade = h.service.ws_connections().front().upgrade;
  EXPECT_EQ(upgrade.header_count("Origin"), 1u);
  EXPECT_EQ(upgrade.header("Origin"), h.service.web_app_url());
  EXPECT_EQ(upgrade.header_count("User-Agent"), 1u);
  EXPECT_EQ(upgrade.header("User-Agent"), "Brisel-Work/0.1.6");
  EXPECT_EQ(upgrade.header("Host"), "127.0.0.1:" + std::to_string(h.service.api_port()));
  EXPECT_EQ(upgrade.path, kWsPath);
  EXPECT_EQ(upgrade.query.rfind("ticket=", 0), 0u);
  EXPECT_EQ(h.service.requests_to("POST", kTicketPath).size(), 1u);

  ASSERT_TRUE(h.wait_pumping());
  EXPECT_EQ(h.count_event("realtime.start_requested"), 1u);
  EXPECT_EQ(h.catch_ups(), 1);
  // Connecting asks for a desktop-state reconcile.
  EXPECT_TRUE(eventually([&] { return !h.service.requests_to("GET", "/api/v1/me/desktop-state").empty(); }));
  // The ticket is a secret: nothing recorded carries it.
  const auto ticket = upgrade.query.substr(std::string("ticket=").size());
  for (const auto& line : h.events()) EXPECT_EQ(line.find(ticket), std::string::npos) << line;
}

TEST(RealtimeLink, ConnectsOverTlsTrustingTheTestCa) {
  LinkOptions options;
  options.service.tls = true;
  LinkHarness h(options);
  h.start();
  ASSERT_TRUE(h.wait_connected());
  const auto upgrade = h.service.ws_connections().front().upgrade;
  EXPECT_EQ(upgrade.header("Origin"), h.service.web_app_url());
  // An address is no server name: no SNI, the certificate is checked against the address.
  EXPECT_EQ(upgrade.tls_server_name, std::nullopt);
  EXPECT_TRUE(h.wait_pumping());
}

TEST(RealtimeLink, AnUntrustedCertificateFailsAsTlsAndBacksOff) {
  LinkOptions options;
  options.service.tls = true;
  options.trust_test_ca = false;
  LinkHarness h(options);
  h.start();
  ASSERT_TRUE(h.wait_event("realtime.connect_failed reason=tls", 2)) << ::testing::PrintToString(h.events());
  EXPECT_TRUE(h.wait_event("realtime.fallback_catch_up", 2));
  EXPECT_TRUE(h.service.ws_connections().empty());
  EXPECT_NE(h.client->state(), ConnectionState::Connected);
}

// Through the resolver ("localhost": ::1 refused, 127.0.0.1 answers) to a certificate that
// names the host, and to one that does not: the name is checked, not only the CA.
TEST(RealtimeLink, TheCertificateMustNameTheHost) {
  for (const bool named : {true, false}) {
    LinkOptions options;
    options.service.tls = true;
    options.service.tls_names = named ? "IP:127.0.0.1,DNS:localhost" : "IP:127.0.0.1";
    options.link_api_base = [](const devservice::Service& s) {
      return "https://localhost:" + std::to_string(s.api_port());
    };
    LinkHarness h(options);
    h.start();
    if (named) {
      EXPECT_TRUE(h.wait_connected()) << ::testing::PrintToString(h.events());
      const auto upgrade = h.service.ws_connections().front().upgrade;
      EXPECT_EQ(upgrade.header("Host"), "localhost:" + std::to_string(h.service.api_port()));
      EXPECT_EQ(upgrade.tls_server_name, "localhost");
    } else {
      EXPECT_TRUE(h.wait_event("realtime.connect_failed reason=tls", 2)) << ::testing::PrintToString(h.events());
      EXPECT_TRUE(h.service.ws_connections().empty());
    }
  }
}

TEST(RealtimeLink, HeartbeatsCountUpFromOneOnEveryConnectionAndAreAnswered) {
  LinkOptions options;
  options.timings.heartbeat = 60ms;
  LinkHarness h(options);
  h.start();
  ASSERT_TRUE(h.wait_connected());
  ASSERT_TRUE(eventually([&] { return count_texts(h.service, "native-2") == 1; }));
  const auto texts = h.service.ws_received_texts();
  const auto first = std::find(texts.begin(), texts.end(), R"({"type":"ping","id":"native-1"})");
  ASSERT_NE(first, texts.end());
  EXPECT_NE(std::find(first, texts.end(), R"({"type":"ping","id":"native-2"})"), texts.end());

  h.service.ws_close(1001);
  ASSERT_TRUE(h.wait_connected(2));
  ASSERT_TRUE(eventually([&] { return h.service.ws_connections().back().received_texts.size() >= 1; }));
  EXPECT_TRUE(eventually([&] {
    const auto second = h.service.ws_connections().back().received_texts;
    return std::find(second.begin(), second.end(), R"({"type":"ping","id":"native-1"})") != second.end();
  }));
}

TEST(RealtimeLink, SilencePastTheStaleLimitReplacesTheConnection) {
  LinkOptions options;
  options.timings.stale_check = 50ms;
  options.timings.stale_limit = 1'000ms;
  LinkHarness h(options);
  h.start();
  ASSERT_TRUE(h.wait_pumping());
  // Reads keep it alive: pushes arrive ten times as often as the limit, for two and a half
  // limits (the pacing leaves a loaded machine most of a second of slack before a late push
  // would look like silence).
  for (int i = 0; i < 25; ++i) {
    h.service.ws_push(R"({"type":"presence.noop"})");
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(h.count_event("realtime.reconnect_requested reason=stale_read"), 0u);
  h.service.ws_set_silent(true);
  ASSERT_TRUE(h.wait_event("realtime.reconnect_requested reason=stale_read"));
  EXPECT_TRUE(h.wait_connected(2));
}

TEST(RealtimeLink, AServerPingCountsAsAReadAndIsAnswered) {
  LinkOptions options;
  options.timings.stale_check = 50ms;
  options.timings.stale_limit = 1'000ms;
  LinkHarness h(options);
  h.start();
  ASSERT_TRUE(h.wait_pumping());
  // Pings ten times as often as the limit, for two and a half limits (slack for a loaded
  // machine, as above).
  for (int i = 0; i < 25; ++i) {
    h.service.ws_ping("p" + std::to_string(i));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(eventually([&] { return h.service.ws_connections().front().pongs_received >= 25; }));
  EXPECT_EQ(h.count_event("realtime.reconnect_requested reason=stale_read"), 0u);
}

struct EndCase {
  const char* name;
  std::function<void(devservice::Service&)> end;
  std::vector<std::string> recorded;  // one of these
};

class ConnectionEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ConnectionEnd, BacksOffWithinItsBoundsAndReconnects) {
  LinkOptions options;
  options.timings.first_backoff = 300ms;
  LinkHarness h(options);
  h.start();
  ASSERT_TRUE(h.wait_pumping());
  // The attention report the ready frame sets off is out too: a text of ours still queued
  // when the service ends the connection fails to go, and the end is then recorded as that
  // failed send ("command_send_failed"), as it was once here under load.
  ASSERT_TRUE(eventually([&] {
    return std::ranges::any_of(h.service.ws_received_texts(), [](const std::string& t) {
      return t.find(R"("type":"notification.attention")") != std::string::npos;
    });
  }));
  // Counted rather than assumed to be one: a start on a loaded machine may already have
  // replaced its first socket, and the new one must come after this end.
  const auto accepted = h.service.ws_connections().size();
  const auto ended = std::chrono::steady_clock::now();
  GetParam().end(h.service);
  ASSERT_TRUE(h.wait_connected(accepted + 1));
  const auto waited = std::chrono::steady_clock::now() - ended;
  // The random source answers 0: the back-off is exactly the first one, never less.
  EXPECT_GE(waited, 300ms);
  bool recorded = false;
  for (const auto& line : GetParam().recorded) recorded = recorded || h.count_event(line) == 1;
  EXPECT_TRUE(recorded) << ::testing::PrintToString(h.events());
  EXPECT_EQ(h.count_event("realtime.fallback_catch_up"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Ends, ConnectionEnd,
                         ::testing::Values(EndCase{"CloseFrame",
                                                   [](devservice::Service& s) { s.ws_close(1001, "restart"); },
                                                   {"realtime.websocket_closed reason=close_frame"}},
                                           EndCase{"TcpEnd",
                                                   [](devservice::Service& s) { s.ws_end_tcp(); },
                                                   {"realtime.websocket_closed reason=stream_ended"}},
                                           EndCase{"TcpReset",
                                                   [](devservice::Service& s) { s.ws_reset_tcp(); },
                                                   {"realtime.websocket_error ioKind=connection_reset reason=io",
                                                    "realtime.websocket_closed reason=stream_ended"}}),
                         [](const auto& end_case) { return std::string(end_case.param.name); });

// A source of the connection that fails ends it: the connection is given up and another
// made after the back-off, not left connected with nothing serving it. Here the pump fails
// handling the ready frame, in the listener the manager calls as the display gate reopens
// (the application's own reopens the gate's fetches); only its first call throws.
TEST(RealtimeLink, AFailingSourceGivesTheConnectionUpAndReconnects) {
  LinkHarness h;
  (void)h.notifications->block_display("os_display_failed", std::chrono::steady_clock::now());
  auto reopened = std::make_shared<std::atomic<int>>(0);
  h.notifications->set_reopen_listener([reopened] {
    if (reopened->fetch_add(1) == 0) throw std::runtime_error("the first reopening fails");
  });
  h.start();
  ASSERT_TRUE(h.wait_connected(2)) << ::testing::PrintToString(h.events());
  EXPECT_TRUE(h.wait_pumping(2));  // the new connection is served
  EXPECT_EQ(h.count_event("realtime.source_failed reason=exception"), 1u);
  EXPECT_EQ(h.count_event("realtime.reconnect_requested reason=source_failed"), 1u);
  EXPECT_EQ(reopened->load(), 1);
}

TEST(RealtimeLink, ARefusedUpgradeBacksOffAndTriesAgain) {
  LinkHarness h;
  h.service.script("GET", kWsPath, ScriptedAnswer::error(401, "invalid_ticket", "no"));
  h.service.script("GET", kWsPath, ScriptedAnswer::error(503, "unavailable", "later"));
  h.start();
  ASSERT_TRUE(h.wait_connected());
  EXPECT_EQ(h.count_event("realtime.connect_failed httpStatus=401 reason=http_status"), 1u);
  EXPECT_EQ(h.count_event("realtime.connect_failed httpStatus=503 reason=http_status"), 1u);
  EXPECT_EQ(h.count_event("realtime.fallback_catch_up"), 2u);
  EXPECT_GE(h.catch_ups(), 2);
  EXPECT_EQ(h.service.requests_to("POST", kTicketPath).size(), 3u);
}

TEST(RealtimeLink, AnExpiredAccessTokenIsRefreshedOnceBeforeTheTicket) {
  LinkHarness h;
  const auto refreshes = h.service.requests_to("POST", "/api/v1/auth/desktop/refresh").size();
  h.service.expire_access_tokens();
  h.start();
  ASSERT_TRUE(h.wait_connected());
  EXPECT_EQ(h.service.requests_to("POST", "/api/v1/auth/desktop/refresh").size(), refreshes + 1);
  EXPECT_EQ(h.service.requests_to("POST", kTicketPath).size(), 2u);
  EXPECT_EQ(h.count_event("realtime.ticket_failed reason=transient"), 0u);
}

TEST(RealtimeLink, ATicketRefusedAfterARefreshSignsOutAndEndsTheLoop) {
  LinkHarness h;
  const auto refreshes = h.service.requests_to("POST", "/api/v1/auth/desktop/refresh").size();
  h.service.fail_unauthorized("POST", kTicketPath, 2);
  h.start();
  ASSERT_TRUE(
      h.wait_event("realtime.ticket_failed authReason=realtime_ticket_unauthorized_after_refresh reason=signed_out"))
      << ::testing::PrintToString(h.events());
  ASSERT_TRUE(eventually([&] { return !h.client->running(); }));
  EXPECT_EQ(h.client->state(), ConnectionState::Disconnected);
  EXPECT_TRUE(h.wait_event(
      "auth.reauth_requested authReason=realtime_ticket_unauthorized_after_refresh trigger=realtime_signed_out"));
  EXPECT_EQ(h.service.requests_to("POST", "/api/v1/auth/desktop/refresh").size(), refreshes + 1);
  // Nothing more is tried until the link is started again.
  EXPECT_TRUE(never_within(
      [&] { return h.service.requests_to("POST", kTicketPath).size() != 2u || !h.service.ws_connections().empty(); },
      200ms));
}

// A call is ringing when the link finds the session signed out (the connection dropped and the
// next ticket refused after a refresh): nobody can answer it on this device any more, so its
// ring and its window stop at once, not at the ring's cap.
TEST(RealtimeLink, ASessionFoundSignedOutStopsARingingCallAtOnce) {
  LinkHarness h;
  h.start();
  ASSERT_TRUE(h.wait_pumping());
  h.service.ws_push(
      R"({"type":"call.ringing","data":{"payload":{"callId":"call-1","channelId":"ch-1","caller":{"displayName":"Bo"},)"
      R"("mode":"audio"}}})");
  ASSERT_TRUE(h.wait_event("call.ring_audio mode=audio status=Started")) << ::testing::PrintToString(h.events());
  ASSERT_TRUE(eventually([&] { return h.active_call() == "call-1"; }));
  ASSERT_EQ(h.sounds->sounding(notifications::BuiltInSound::Ringtone), 1);

  h.service.fail_unauthorized("POST", kTicketPath, 2);
  h.service.ws_end_tcp();
  ASSERT_TRUE(h.wait_event(
      "auth.reauth_requested authReason=realtime_ticket_unauthorized_after_refresh trigger=realtime_signed_out"))
      << ::testing::PrintToString(h.events());
  EXPECT_TRUE(eventually([&] { return h.sounds->sounding(notifications::BuiltInSound::Ringtone) == 0; }));
  EXPECT_TRUE(eventually([&] { return !h.active_call(); }));
  EXPECT_EQ(h.client->state(), ConnectionState::Disconnected);
}

TEST(RealtimeLink, ATicketAnswered500IsTransientWithoutARefresh) {
  LinkHarness h;
  const auto refreshes = h.service.requests_to("POST", "/api/v1/auth/desktop/refresh").size();
  h.service.script("POST", kTicketPath, ScriptedAnswer::error(500, "oops", "oops"));
  h.start();
  ASSERT_TRUE(h.wait_connected());
  EXPECT_EQ(h.count_event("realtime.ticket_failed reason=transient"), 1u);
  EXPECT_EQ(h.service.requests_to("POST", "/api/v1/auth/desktop/refresh").size(), refreshes);
}

TEST(RealtimeLink, AHangingHandshakeIsAbandonedAtTheConnectTimeOut) {
  LinkOptions options;
  options.timings.connect_timeout = 200ms;
  LinkHarness h(options);
  h.service.script("GET", kWsPath, ScriptedAnswer::failing(Fault::Hang));
  h.start();
  ASSERT_TRUE(h.wait_event("realtime.connect_timed_out timeoutMs=200"));
  EXPECT_TRUE(h.wait_connected());
}

TEST(RealtimeLink, AnUnreachableServiceFailsWithTheConnectError) {
  LinkHarness h;
  auto dead = std::make_unique<devservice::Service>();
  const auto port = dead->api_port();
  dead.reset();
  h.client = std::make_shared<realtime::RealtimeClient>(
      AppConfig{"http://127.0.0.1:" + std::to_string(port), h.service.web_app_url(), {}}, h.client->options());
  h.start();
  EXPECT_TRUE(h.wait_event("realtime.connect_failed ioKind=connection_refused reason=io"));
  h.client->stop();
}

LinkOptions watched(const ShiftableWallClock& wall) {
  LinkOptions options;
  options.timings.wake_tick = 30ms;
  options.wall_clock = wall.clock();
  return options;
}

TEST(RealtimeLink, AWallClockJumpReconnectsAndCatchesUp) {
  const ShiftableWallClock wall;
  LinkHarness h(watched(wall));
  h.start();
  ASSERT_TRUE(h.wait_pumping());
  // Ticks of the unmoved clock replace nothing (the jump below is the positive control).
  EXPECT_TRUE(never_within([&] { return h.service.ws_connections().size() != 1; }, 200ms));
  const int catch_ups = h.catch_ups();
  wall.shift(60);
  ASSERT_TRUE(eventually([&] { return h.wake_gap_reconnects(60s) == 1; }));
  ASSERT_TRUE(h.wait_connected(2));
  EXPECT_TRUE(eventually([&] { return h.catch_ups() > catch_ups; }));
}

// The tick's deadline stands still while the machine sleeps; the resume itself reads the clock.
TEST(RealtimeLink, AWakeReadsTheClockAtOnceAndReplacesASleptConnection) {
  const ShiftableWallClock wall;
  auto options = watched(wall);
  options.timings.wake_tick = std::chrono::hours(1);
  LinkHarness h(options);
  h.start();
  ASSERT_TRUE(h.wait_pumping());
  wall.shift(60);
  realtime::RealtimeClient::reconcile_after_wake(h.client, h.app(), h.auth);
  EXPECT_TRUE(eventually([&] { return h.wake_gap_reconnects(60s) == 1; }));
  EXPECT_TRUE(h.wait_connected(2));
}

TEST(RealtimeLink, AClockSetBackChangesNothing) {
  const ShiftableWallClock wall;
  LinkHarness h(watched(wall));
  h.start();
  ASSERT_TRUE(h.wait_pumping());
  wall.shift(-3600);
  // Ten ticks of the watch without a reconnect ...
  const auto reconnected = [&] { return h.wake_gap_reconnects() > 0 || h.service.ws_connections().size() != 1; };
  EXPECT_TRUE(never_within(reconnected, 300ms));
  // ... where the same check sees the jump forward that follows.
  wall.shift(3600 + 60);
  EXPECT_TRUE(eventually(reconnected));
}

TEST(RealtimeLink, TheMaximumAgeReplacesTheConnectionAndEveryPushArrives) {
  LinkOptions options;
  options.timings.max_age = 300ms;
  options.timings.first_backoff = 10ms;
  LinkHarness h(options);
  h.start();
  ASSERT_TRUE(h.wait_pumping());
  // Pushed by the service as it keeps them: one pushed into a connection that is going away
  // is fetched by the catch-up that follows the replacement.
  const auto push = [&](const std::string& title) {
    devservice::NotificationSeed seed;
    seed.title = title;
    return h.service.add_notification(h.user.user_id, std::move(seed), true);
  };
  const auto before = push("before");
  ASSERT_TRUE(h.wait_event("realtime.reconnect_requested reason=max_age"));
  ASSERT_TRUE(h.wait_connected(2));
  const auto after = push("after");
  EXPECT_EQ(h.count_event("realtime.fallback_catch_up"), 0u);
  // Every replacement is followed by a catch-up of what was pushed meanwhile.
  EXPECT_TRUE(eventually([&] { return h.catch_ups() >= 2; }));
  EXPECT_TRUE(eventually([&] { return h.notifications->is_seen(before) && h.notifications->is_seen(after); }));
  std::size_t posted_before = 0;
  std::size_t posted_after = 0;
  for (const auto& n : h.display->posted()) {
    posted_before += n.summary == "before";
    posted_after += n.summary == "after";
  }
  EXPECT_EQ(posted_before, 1u);
  EXPECT_EQ(posted_after, 1u);
}

TEST(RealtimeLink, QueuedTextsReachTheServiceAndTheQueueEndsWithTheConnection) {
  LinkHarness h;
  EXPECT_FALSE(h.client->send_text("before"));
  h.start();
  ASSERT_TRUE(h.wait_pumping());
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(h.client->send_text(R"({"type":"t","n":)" + std::to_string(i) + "}"));
  ASSERT_TRUE(eventually([&] { return count_texts(h.service, R"("type":"t")") == 20; }));
  h.client->stop();
  EXPECT_FALSE(h.client->send_text("after"));
  EXPECT_TRUE(eventually([&] { return h.service.ws_open_count() == 0; }));
}

TEST(RealtimeLink, AnOversizedOrMalformedFrameIsDroppedAndTheLinkStays) {
  LinkHarness h;
  h.start();
  ASSERT_TRUE(h.wait_pumping());
  h.service.ws_push(std::string(R"({"type":"notification.created","data":")") + std::string(2 << 20, 'x') + "\"}");
  h.service.ws_push("not json");
  h.service.ws_push_binary("\x01\x02");
  h.service.ws_push(R"({"type":"notification.created","data":{"payload":{"notificationId":"n-1","title":"t",)"
                    R"("targetType":"message"}}})");
  ASSERT_TRUE(h.wait_event("realtime.frame_too_large limitBytes=1048576"));
  ASSERT_TRUE(h.wait_event("realtime.frame_parse_failed"));
  EXPECT_TRUE(eventually([&] { return h.shown() == 1; }));
  EXPECT_EQ(h.service.ws_connections().size(), 1u);
  EXPECT_EQ(h.service.ws_open_count(), 1u);
}

TEST(RealtimeLink, StartStopStartFromThreeThreadsNeverLeavesTwoSockets) {
  LinkHarness h;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::atomic<std::size_t> most_open{0};
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      const auto open = h.service.ws_open_count();
      if (open > most_open) most_open = open;
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 40; ++i) {
        h.start();
        if ((i + t) % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(i % 7));
        h.client->stop();
        h.start();
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();
  // The last call was a start: one link settles, whatever the interleaving was.
  ASSERT_TRUE(h.client->running());
  EXPECT_TRUE(eventually(
      [&] { return h.service.ws_open_count() == 1 && h.client->state() == ConnectionState::Connected; }, 10s));
  // No second run lives on to open another socket (the wait above is the positive control:
  // the same count sees the one socket).
  EXPECT_TRUE(never_within([&] { return h.service.ws_open_count() != 1u; }, 300ms));
  done = true;
  watcher.join();
  // A socket of a stopped run may linger for the moment its cancellation takes, never two
  // runs side by side for long.
  EXPECT_LE(most_open.load(), 2u);
}

TEST(RealtimeLink, StopThenStartAtOnceGivesANewRun) {
  LinkHarness h;
  h.start();
  ASSERT_TRUE(h.wait_connected());
  h.start();
  EXPECT_EQ(h.count_event("realtime.start_skipped reason=already_running"), 1u);
  h.client->stop();
  EXPECT_EQ(h.client->state(), ConnectionState::Disconnected);
  h.start();
  ASSERT_TRUE(h.wait_connected(2));
  EXPECT_TRUE(eventually([&] { return h.service.ws_open_count() == 1; }));
  EXPECT_EQ(h.count_event("realtime.start_requested"), 2u);
}

TEST(RealtimeLink, ItsEndClearsTheSoundOwnershipOnlyForItsOwnGeneration) {
  LinkHarness h;
  h.start();
  ASSERT_TRUE(h.wait_pumping());
  ASSERT_TRUE(eventually([&] { return h.notifications->sound_ownership(); }));  // the ready frame granted it
  // The connection ends and the next one is held at its ticket: between them this device
  // owns no sound.
  auto gate = std::make_shared<devservice::Hold>();
  h.service.script("POST", std::string(api::paths::kRealtimeSession), devservice::ScriptedAnswer::held(gate));
  h.service.ws_close(1000);
  // The service's close can overtake a text the link is writing (the ready frame's answer):
  // then the failed write ends the connection before its reader sees the close frame.
  ASSERT_TRUE(eventually([&] {
    return h.count_event("realtime.websocket_closed reason=close_frame") +
               h.count_event("realtime.reconnect_requested reason=command_send_failed") >
           0;
  })) << ::testing::PrintToString(h.events());
  ASSERT_TRUE(gate->wait_arrived(1, 5s));
  EXPECT_TRUE(eventually([&] { return !h.notifications->sound_ownership(); }));
  gate->release();
  ASSERT_TRUE(h.wait_connected(2));
  EXPECT_TRUE(eventually([&] { return h.notifications->sound_ownership(); }));
  // A stop starts a new generation: the stopped connection leaves the flag as the last ready
  // frame set it. (The wait above is the positive control: the same read sees the flag
  // cleared by an end of the current generation.) A drop that a stop overtakes before its
  // end steps run is the case the generation check is for; nothing here can hold the link
  // between the two, so it is not provoked.
  h.client->stop();
  ASSERT_TRUE(eventually([&] { return h.service.ws_open_count() == 0; }));
  EXPECT_TRUE(never_within([&] { return !h.notifications->sound_ownership(); }, 300ms));
}

// ---- the wake reconcile

TEST(RealtimeWake, StartsAStoppedLinkReconcilesAndCatchesUpThenDebounces) {
  LinkHarness h;
  realtime::RealtimeClient::reconcile_after_wake(h.client, h.app(), h.auth);
  ASSERT_TRUE(h.wait_event("realtime.reconcile_after_wake"));
  EXPECT_EQ(h.count_event("realtime.start_requested"), 1u);
  ASSERT_TRUE(h.wait_connected());
  realtime::RealtimeClient::reconcile_after_wake(h.client, h.app(), h.auth);
  EXPECT_EQ(h.count_event("realtime.reconcile_after_wake_skipped reason=debounced"), 1u);
  // The wake's own catch-up and the one after connecting.
  EXPECT_TRUE(eventually([&] { return h.catch_ups() >= 2; }));
}

TEST(RealtimeWake, ConnectedWithAFreshStateAsksForNoCatchUp) {
  LinkOptions options;
  options.timings.wake_debounce = 0ms;
  LinkHarness h(options);
  h.start();
  ASSERT_TRUE(h.wait_pumping());
  // The reconcile after connecting fetched the state: it is fresh now.
  ASSERT_TRUE(eventually(
      [&] { return h.coordinator->has_fresh_state(h.auth->scope(), 60s, std::chrono::steady_clock::now()); }));
  const int before = h.catch_ups();
  realtime::RealtimeClient::reconcile_after_wake(h.client, h.app(), h.auth);
  EXPECT_EQ(h.count_event("realtime.start_skipped reason=already_running"), 1u);
  EXPECT_TRUE(never_within([&] { return h.catch_ups() != before; }, 200ms));
}

TEST(RealtimeWake, AWakeCatchUpThatFindsTheSessionSignedOutAsksForASignIn) {
  LinkOptions options;
  options.signed_in = false;
  LinkHarness h(options);
  h.auth->mark_signed_out("refresh_rejected");
  realtime::RealtimeClient::reconcile_after_wake(h.client, h.app(), h.auth);
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : h.events())
      if (line.starts_with("auth.reauth_requested") && line.ends_with("trigger=wake_catch_up_signed_out")) return true;
    return false;
  }));
}

}  // namespace
}  // namespace brisel::test
