// Notifications the service meant for a socket that went away: stored while no socket was
// open, or written into one the service was closing, dropping or resetting. The catch-up
// after the reconnect brings them, however many there were, and nothing is shown twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "link_harness.hpp"

namespace brisel::test {
namespace {

// The three ways the service lets a socket go.
enum class Drop : std::uint8_t { Close, End, Reset };

std::size_t drop(devservice::Service& service, Drop how) {
  switch (how) {
    case Drop::Close:
      return service.ws_close(1012, "restart");
    case Drop::End:
      return service.ws_end_tcp();
    case Drop::Reset:
      return service.ws_reset_tcp();
  }
  return 0;
}

devservice::NotificationSeed message(const std::string& id) {
  devservice::NotificationSeed seed;
  seed.id = id;
  seed.kind = "dm_received";
  seed.target_type = "message";
  seed.target_channel_id = "channel-1";
  seed.title = id;
  return seed;
}

// Every id the device showed, alone or within a catch-up summary, and how often each one was
// posted alone.
struct Tally {
  std::vector<std::string> never_shown;
  std::vector<std::string> repeated;
};

Tally tally(const LinkHarness& h, const std::vector<std::string>& ids) {
  const auto seen = h.notifications->seen_ids();
  std::map<std::string, std::size_t> posted;
  for (const auto& n : h.display->posted()) ++posted[n.summary];
  Tally t;
  for (const auto& id : ids) {
    if (std::find(seen.begin(), seen.end(), id) == seen.end()) t.never_shown.push_back(id);
    if (posted[id] > 1) t.repeated.push_back(id);
  }
  return t;
}

bool all_shown(const LinkHarness& h, const std::vector<std::string>& ids) {
  const auto seen = h.notifications->seen_ids();
  return std::ranges::all_of(ids, [&](const std::string& id) { return std::ranges::find(seen, id) != seen.end(); });
}

// What the catch-ups fetched and did, for a failure's message.
std::string catch_up_story(const LinkHarness& h) {
  std::string out;
  for (const auto& e : h.events())
    if (e.starts_with("notification.catch_up") || e.starts_with("realtime.websocket") ||
        e.starts_with("realtime.connected"))
      out += "  " + e + "\n";
  return out;
}

// The connection the service accepted as its `accepted`-th is served by the pump: a text
// queued now reaches it. Counted at the service, as the link's own records rotate.
bool pumping_on(const LinkHarness& h, std::size_t accepted) {
  if (!h.service.wait_for_ws_connections(accepted, 5s)) return false;
  int sent = 0;
  return eventually([&] {
    const auto connections = h.service.ws_connections();
    if (connections.size() >= accepted && !connections[accepted - 1].received_texts.empty()) return true;
    // Offered again and again: until the pump runs there is no queue, and a queue of the
    // connection just dropped may still take one.
    if (sent++ % 10 == 0) (void)h.client->send_text(R"({"type":"probe"})");
    return false;
  });
}

void expect_each_shown_once(const LinkHarness& h, const std::vector<std::string>& ids) {
  const auto t = tally(h, ids);
  EXPECT_TRUE(t.never_shown.empty()) << t.never_shown.size() << " never shown, first " << t.never_shown.front() << "\n"
                                     << catch_up_story(h);
  EXPECT_TRUE(t.repeated.empty()) << t.repeated.size() << " shown twice, first " << t.repeated.front();
}

TEST(MissedPushes, MoreThanAPageStoredWhileTheSocketWasGoneIsAllShown) {
  LinkHarness h;
  h.start();
  ASSERT_TRUE(h.wait_pumping());
  std::vector<std::string> ids;
  std::size_t connects = 1;
  for (const auto how : {Drop::Close, Drop::End, Drop::Reset}) {
    // Twenty-five arrive while this device has no socket: the service keeps them and
    // pushes nothing.
    for (int i = 0; i < 25; ++i) {
      ids.push_back("stored-" + std::to_string(static_cast<int>(how)) + "-" + std::to_string(i));
      h.service.add_notification(h.user.user_id, message(ids.back()), false);
    }
    ASSERT_EQ(drop(h.service, how), 1u);
    ASSERT_TRUE(pumping_on(h, ++connects));
    EXPECT_TRUE(eventually([&] { return all_shown(h, ids); }));
  }
  expect_each_shown_once(h, ids);
  // Three summaries; the first connection's catch-up had nothing to show.
  EXPECT_EQ(h.shown(), 3u);
  EXPECT_EQ(h.count_event("notification.catch_up_summary_displayed count=25 hasMore=false"), 3u);
}

TEST(MissedPushes, BurstsCutByADropAreEachShownOnce) {
  LinkHarness h;
  h.start();
  ASSERT_TRUE(h.wait_pumping());
  std::vector<std::string> ids;
  std::size_t connects = 1;
  constexpr int kRounds = 12;
  constexpr int kBurst = 30;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> burst;
    for (int i = 0; i < kBurst; ++i) burst.push_back("burst-" + std::to_string(round) + "-" + std::to_string(i));
    ids.insert(ids.end(), burst.begin(), burst.end());
    // Pushed as fast as the service takes them; the socket goes a third of the way in (the
    // pusher counts, so a slow machine moves the drop no earlier), while frames are on
    // their way and more are being written.
    std::atomic<int> added{0};
    std::thread pusher([&] {
      for (const auto& id : burst) {
        h.service.add_notification(h.user.user_id, message(id));
        ++added;
        std::this_thread::sleep_for(1ms);
      }
    });
    EXPECT_TRUE(eventually([&] { return added >= kBurst / 3; }));
    (void)drop(h.service, static_cast<Drop>(round % 3));
    pusher.join();
    ASSERT_TRUE(pumping_on(h, ++connects)) << "round " << round;
    EXPECT_TRUE(eventually([&] { return all_shown(h, ids); })) << "round " << round;
  }
  expect_each_shown_once(h, ids);
}

}  // namespace
}  // namespace brisel::test
