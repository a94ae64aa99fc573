#include "notifications/display.hpp"

#include <gtest/gtest.h>

#include "platform/headless/headless_notification_display.hpp"

namespace brisel::notifications {
namespace {

TEST(NotificationDisplay, OnlyAPathInsideTheWebApplicationIsFollowed) {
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

TEST(NotificationDisplay, AnswerWords) {
  using platform::NotificationAnswer;
  EXPECT_EQ(answer_outcome_word(NotificationAnswer::Activated), "default");
  EXPECT_EQ(answer_outcome_word(NotificationAnswer::Action), "action");
  EXPECT_EQ(answer_outcome_word(NotificationAnswer::Reply), "reply");
  EXPECT_EQ(answer_outcome_word(NotificationAnswer::Dismissed), "closed");
}

TEST(NotificationDisplay, TheBodyIsEscapedOnlyForAServerThatReadsMarkup) {
  DesktopNotification n;
  n.title = "<i>Ada</i> & co";
  n.body = "a < b & 'c'";
  n.route = "/messages/x";
  const platform::NotificationServerInfo markup{{"body", "body-markup", "actions"}};
  const platform::NotificationServerInfo plain{{"body"}};
  EXPECT_EQ(system_notification(n, markup),
            (platform::SystemNotification{"<i>Ada</i> & co", "a &lt; b &amp; &#39;c&#39;", true}));
  EXPECT_EQ(system_notification(n, plain), (platform::SystemNotification{"<i>Ada</i> & co", "a < b & 'c'", true}));
  n.body.reset();
  n.route.reset();
  EXPECT_EQ(system_notification(n, markup), (platform::SystemNotification{"<i>Ada</i> & co", "", false}));
}

TEST(PlainNotifications, GoThroughTheDisplayWithoutAnActionAndBoundWhatIsInFlight) {
  auto display = std::make_shared<platform::headless::HeadlessNotificationDisplay>(
      platform::headless::HeadlessNotificationOptions{.hold_posts = true});
  auto notifier = make_display_notifier(display, 2);
  EXPECT_TRUE(notifier->post("Could not set status", "Try again."));
  EXPECT_TRUE(notifier->post("Second", "b"));
  EXPECT_FALSE(notifier->post("Third", "c"));  // two still on their way
  EXPECT_EQ(display->release_held(), 2u);
  EXPECT_TRUE(notifier->post("Fourth", "d"));
  EXPECT_EQ(display->drop_held(), 1u);  // a dropped post counts as done too
  EXPECT_TRUE(notifier->post("Fifth", "e"));
  const auto posted = display->posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0], (platform::SystemNotification{"Could not set status", "Try again.", false}));
  EXPECT_FALSE(make_display_notifier(nullptr)->post("x", "y"));
}

}  // namespace
}  // namespace brisel::notifications
