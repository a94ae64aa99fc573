// A notification server without a desktop, for tests: it answers the capability query
// with what the test set (or stays silent), keeps every posted notification, and lets the
// test answer one as the user would (a click, a dismissal).
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/notification_display.hpp"

namespace brisel::platform::headless {

struct HeadlessNotificationOptions {
  // None: no server (queries are answered with none at once).
  std::optional<std::vector<std::string>> capabilities = std::vector<std::string>{"actions", "body", "body-markup"};
  // Refuse every post, as a server that answers Notify with an error.
  bool refuse_posts = false;
  // Keep queries or posts unanswered until the test releases them (a server that hangs).
  bool hold_queries = false;
  bool hold_posts = false;
};

class HeadlessNotificationDisplay final : public NotificationDisplay {
 public:
  explicit HeadlessNotificationDisplay(HeadlessNotificationOptions options = {});

  void query_server(ServerCallback done) override;
  void post(SystemNotification notification, PostCallback posted, AnswerCallback answered) override;
  void withdraw(std::string key) override;

  // --- Test controls, from any thread ---
  void set_capabilities(std::optional<std::vector<std::string>> capabilities);
  void set_refuse_posts(bool refuse);
  void set_hold(bool queries, bool posts);
  // Answers the held queries and posts with the current settings; how many there were.
  std::size_t release_held();
  // Drops the held callbacks uncalled, as a backend that lost them.
  std::size_t drop_held();
  // The user's answer to the index-th posted notification (in posting order). False when
  // there is none, it offers no action or it was answered already.
  bool answer(std::size_t index, NotificationAnswer answer);

  // --- Read-back ---
  // Every notification the server took, in order.
  [[nodiscard]] std::vector<SystemNotification> posted() const;
  [[nodiscard]] std::size_t queries() const;
  // The keys withdrawn, in order.
  [[nodiscard]] std::vector<std::string> withdrawn() const;
  [[nodiscard]] std::size_t held() const;

 private:
  struct Entry {
    SystemNotification notification;
    AnswerCallback answered;  // empty once answered, or without an action
  };
  struct HeldPost {
    SystemNotification notification;
    PostCallback posted;
    AnswerCallback answered;
  };

  // Called with the lock held; returns the callback to run once it is released.
  std::function<void()> settle_post(HeldPost post);
  std::function<void()> settle_query(ServerCallback done);

  HeadlessNotificationOptions options_;
  mutable std::mutex mutex_;
  std::vector<Entry> posted_;
  std::vector<ServerCallback> held_queries_;
  std::vector<HeldPost> held_posts_;
  std::vector<std::string> withdrawn_;
  std::size_t queries_ = 0;
};

}  // namespace brisel::platform::headless
