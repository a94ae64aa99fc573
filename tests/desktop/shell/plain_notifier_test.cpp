#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "notifications/plain_notifier.hpp"
#include "support/session.hpp"

namespace brisel {
namespace {

std::string command_output(const char* command) {
  std::string out;
  if (FILE* pipe = popen(command, "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  return out;
}

TEST(PlainNotifier, PostsToTheDesktopNotificationServer) {
  BRISEL_REQUIRE_TEST_SESSION();
  const auto before = std::stoi("0" + command_output("dunstctl count history"));
  auto notifier = notifications::make_libnotify_notifier("Brisel Work");
  ASSERT_TRUE(notifier->post("Desktop sign-in unavailable", "Brisel Work could not access secure storage for this device."));
  const auto shown = std::stoi("0" + command_output("dunstctl count displayed")) +
                     std::stoi("0" + command_output("dunstctl count waiting")) +
                     std::stoi("0" + command_output("dunstctl count history"));
  EXPECT_GT(shown, before);
  std::system("dunstctl close-all");  // dunst here keeps notifications until closed
}

}  // namespace
}  // namespace brisel
