/*
 * Checks the step from a DesktopNotification to what the desktop server is handed, and the
 * notifier that posts plain texts through a display. system_notification() takes the notification
 * and the server's capabilities and gives a value the tests compare whole or by field. The
 * notifier tests run against a headless display that records posts and can hold their completion,
 * so escaping, keys and the in-flight bound are seen without a real desktop.
 */
#include "notifications/display.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/headless/headless_notification_display.hpp"

namespace brisel::notifications {
namespace {

TEST(NotificationDisplay, OnlyAPathInsideTheWebApplicationIsFollowed) {
  // A single leading slash is required. A second slash would make the route name another host, and
  // browsers read a backslash in that position as a slash, so both forms are refused.
  const struct {
    const char* route;
    bool followed;
  } cases[] = {
      {"/messages/c?message=m", true},
      {"/", true},
      {"/calls/a%2Fb", true},
      {"", false},
      {"//evil.example/x", false},
      {"/\\evil.example", false},
      {"messages", false},
      {"https://x.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_in_app_route(c.route), c.followed) << c.route;
}

// Two words differ from their enumerator's name: Activated gives "default" and Dismissed gives
// "closed".
TEST(NotificationDisplay, AnswerWords) {
  using platform::NotificationAnswer;
  EXPECT_EQ(answer_outcome_word(NotificationAnswer::Activated), "default");
  EXPECT_EQ(answer_outcome_word(NotificationAnswer::Action), "action");
  EXPECT_EQ(answer_outcome_word(NotificationAnswer::Accept), "accept");
  EXPECT_EQ(answer_outcome_word(NotificationAnswer::Decline), "decline");
  EXPECT_EQ(answer_outcome_word(NotificationAnswer::Reply), "reply");
  EXPECT_EQ(answer_outcome_word(NotificationAnswer::Dismissed), "closed");
}

using platform::NotificationUrgency;

// Builds the expected value. The defaults describe an ordinary message with id "m-1"; plain
// notifications pass an empty category, and an empty key when they were posted without one.
platform::SystemNotification system(std::string summary, std::string body, bool action, std::string key = "m-1",
                                    std::string category = "im.received",
                                    NotificationUrgency urgency = NotificationUrgency::Normal,
                                    bool call_actions = false) {
  return {std::move(summary), std::move(body), action, std::move(key), std::move(category), urgency, call_actions};
}

TEST(NotificationDisplay, TheBodyIsEscapedOnlyForAServerThatReadsMarkup) {
  DesktopNotification n;
  n.id = "m-1";
  n.title = "<i>Ada</i> & co";
  n.body = "a < b & 'c'";
  n.route = "/messages/x";
  const platform::NotificationServerInfo markup{{"body", "body-markup", "actions"}};
  const platform::NotificationServerInfo plain{{"body"}};
  // Only the body is escaped: the summary keeps its tags and ampersand as they are, even for a
  // server that reads markup.
  EXPECT_EQ(system_notification(n, markup), system("<i>Ada</i> & co", "a &lt; b &amp; &#39;c&#39;", true));
  // The action flag stays true although this server lists no "actions": it follows the route, as
  // the case without a route below shows.
  EXPECT_EQ(system_notification(n, plain), system("<i>Ada</i> & co", "a < b & 'c'", true));
  n.body.reset();
  n.route.reset();
  EXPECT_EQ(system_notification(n, markup), system("<i>Ada</i> & co", "", false));
}

TEST(NotificationDisplay, CategoryAndUrgencyFollowWhatTheNotificationIs) {
  const platform::NotificationServerInfo server{{"body"}};
  // High priority does not raise the urgency above Normal, and a missing priority counts as Normal
  // for a thread. The ringing call is Critical with no priority set, so its urgency comes from
  // being a call.
  const struct {
    const char* id;
    const char* target_type;
    std::optional<std::string> priority;
    const char* category;
    NotificationUrgency urgency;
  } cases[] = {
      {"m-1", "message", "normal", "im.received", NotificationUrgency::Normal},
      {"m-2", "thread", std::nullopt, "im.received", NotificationUrgency::Normal},
      {"m-3", "message", "low", "im.received", NotificationUrgency::Low},
      {"m-4", "message", "high", "im.received", NotificationUrgency::Normal},
      {"call.ringing:c-1", "call", std::nullopt, "call.incoming", NotificationUrgency::Critical},
  };
  for (const auto& c : cases) {
    DesktopNotification n;
    n.id = c.id;
    n.title = "t";
    n.target_type = c.target_type;
    n.priority = c.priority;
    const auto out = system_notification(n, server);
    EXPECT_EQ(out.category, c.category) << c.id;
    EXPECT_EQ(out.urgency, c.urgency) << c.id;
    EXPECT_EQ(out.key, c.id);
  }
}

TEST(NotificationDisplay, OnlyARingingCallOffersAnswerAndReject) {
  // The server lists "actions", so the refusals below come from the notification and not from what
  // the server can do.
  const platform::NotificationServerInfo server{{"body", "actions"}};
  auto call = DesktopNotification::from_call_ringing({"c-1", "ch-1", std::nullopt, "audio"});
  EXPECT_TRUE(system_notification(call, server).call_actions);
  call.channel_id.reset();  // without its channel the call could not be opened once answered
  EXPECT_FALSE(system_notification(call, server).call_actions);
  DesktopNotification message;
  message.id = "m-1";
  message.route = "/messages/c-1";
  EXPECT_FALSE(system_notification(message, server).call_actions);
}

TEST(NotificationDisplay, LongTextsAreCutBetweenCharactersWithAnEllipsisBeforeEscaping) {
  const platform::NotificationServerInfo markup{{"body", "body-markup"}};
  DesktopNotification n;
  n.id = "m-1";
  n.title = std::string(300, 'a');
  // 5000 characters of two bytes, then markup that must not be cut into a half entity.
  std::string body;
  // 4095 two-byte characters and four "<" make 4099 characters. The result keeps 4095 and adds the
  // ellipsis, 4096 in all; a limit counted in bytes would have cut far earlier, as these
  // characters alone take 8190.
  for (int i = 0; i < 4095; ++i) body += "\xC3\xA9";
  body += "<<<<";
  n.body = body;
  const auto out = system_notification(n, markup);
  // 300 characters become 255 and the ellipsis, so the mark counts towards the limit of 256.
  EXPECT_EQ(out.summary, std::string(255, 'a') + "\xE2\x80\xA6");
  std::string expected;
  for (int i = 0; i < 4095; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(out.body, expected + "\xE2\x80\xA6");
  n.title = std::string(256, 'b');  // exactly at the limit: whole
  EXPECT_EQ(system_notification(n, markup).summary, n.title);
}

TEST(PlainNotifications, GoThroughTheDisplayWithoutAnActionAndBoundWhatIsInFlight) {
  // With hold_posts a post stays in flight until the test releases or drops it, which lets the
  // bound of 2 be reached without timing.
  auto display = std::make_shared<platform::headless::HeadlessNotificationDisplay>(
      platform::headless::HeadlessNotificationOptions{.hold_posts = true});
  auto notifier = make_display_notifier(display, 2);
  EXPECT_TRUE(notifier->post("Could not set status", "Try again."));
  EXPECT_TRUE(notifier->post("Second", "b"));
  EXPECT_FALSE(notifier->post("Third", "c"));  // two still on their way
  EXPECT_EQ(display->release_held(), 2u);
  // Releasing both brought the count from 2 back to 0, so there is room again.
  EXPECT_TRUE(notifier->post("Fourth", "d"));
  EXPECT_EQ(display->drop_held(), 1u);  // a dropped post counts as done too
  EXPECT_TRUE(notifier->post("Fifth", "e"));
  const auto posted = display->posted();
  // Only the two released posts are listed: "Fourth" was dropped and "Fifth" is still held.
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0], system("Could not set status", "Try again.", false, "", ""));
  // A null display still gives a notifier that can be called; its posts are refused.
  EXPECT_FALSE(make_display_notifier(nullptr)->post("x", "y"));
}

TEST(PlainNotifications, AreEscapedForAMarkupServerAndCanBeWithdrawnByKey) {
  auto display = std::make_shared<platform::headless::HeadlessNotificationDisplay>();
  auto notifier = make_display_notifier(display);
  EXPECT_TRUE(notifier->post_keyed("Sign-in <unavailable>", "Keys & <b>locks</b>", "sign-in-storage"));
  // Changed between two posts of the same notifier: the second body comes out unescaped, so
  // capabilities must not be fixed when the notifier is made.
  display->set_capabilities(std::vector<std::string>{"body"});
  EXPECT_TRUE(notifier->post("Plain", "a < b"));
  notifier->withdraw("sign-in-storage");
  const auto posted = display->posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0], system("Sign-in <unavailable>", "Keys &amp; &lt;b&gt;locks&lt;/b&gt;", false,
                              "sign-in-storage", ""));
  EXPECT_EQ(posted[1].body, "a < b");
  // The withdrawal is recorded apart from the posts, which is why posted() still holds both
  // entries.
  EXPECT_EQ(display->withdrawn(), (std::vector<std::string>{"sign-in-storage"}));
}

}  // namespace
}  // namespace brisel::notifications
