// The plain notifier against the notification server on the test's own session bus (whose
// every notification it counts), and against one that takes every call and never answers
// (in a child process on a session bus of its own).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "notifications/display.hpp"
#include "platform/freedesktop/libnotify_display.hpp"
#include "support/polling.hpp"
#include "support/session.hpp"
#include "support/silent_notification_server.hpp"

namespace brisel {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildMode = "BRISEL_NOTIFIER_CHILD";

int command_count(const char* command) {
  std::string out;
  if (FILE* pipe = popen(command, "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  return std::atoi(out.c_str());
}

std::shared_ptr<notifications::PlainNotifier> desktop_notifier() {
  return notifications::make_display_notifier(
      platform::freedesktop::make_libnotify_display({"Brisel Work", "com.brisellabs.work"}));
}

int shown_count() {
  return command_count("dunstctl count displayed") + command_count("dunstctl count waiting") +
         command_count("dunstctl count history");
}

TEST(PlainNotifier, PostsToTheDesktopNotificationServer) {
  BRISEL_REQUIRE_TEST_SESSION();
  if (std::getenv(kChildMode) != nullptr) GTEST_SKIP();
  const int before = shown_count();
  auto notifier = desktop_notifier();
  ASSERT_TRUE(
      notifier->post("Desktop sign-in unavailable", "Brisel Work could not access secure storage for this device."));
  EXPECT_TRUE(test::eventually([&] { return shown_count() > before; }));
  std::system("dunstctl close-all");  // dunst here keeps notifications until closed
}

// Runs only as the child of the test below.
TEST(PlainNotifierChild, ASilentServerBlocksNoCaller) {
  if (std::getenv(kChildMode) == nullptr) GTEST_SKIP() << "run by PlainNotifier.ASilentServerBlocksNoCaller";
  auto& server = test::SilentNotificationServer::start();  // serves until the process ends
  ASSERT_TRUE(test::eventually([&] { return server.owned(); }));
  {
    auto notifier = desktop_notifier();
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(notifier->post("Desktop sign-in unavailable", "body"));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    }
    EXPECT_TRUE(test::eventually([&] { return server.calls_taken() > 0; }));
    const auto start = std::chrono::steady_clock::now();
    notifier.reset();  // a post is still held by the server
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  test::end_child_test();  // the serving thread never ends
}

TEST(PlainNotifier, ASilentServerBlocksNoCaller) {
  BRISEL_REQUIRE_TEST_SESSION();
  if (std::getenv(kChildMode) != nullptr) GTEST_SKIP();
  EXPECT_TRUE(test::run_child_on_own_bus("PlainNotifierChild.ASilentServerBlocksNoCaller", kChildMode));
}

}  // namespace
}  // namespace brisel
