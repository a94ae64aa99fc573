// The plain notifier against the session's notification server, and against one that
// takes every call and never answers (in a child process on a session bus of its own).
#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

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

extern char** environ;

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
  EXPECT_TRUE(test::eventually([&] { return shown_count() > before; }, 10s));
  std::system("dunstctl close-all");  // dunst here keeps notifications until closed
}

std::atomic<int> calls_taken{0};

// Owns the notification server's name and takes every call without answering.
void serve_without_answering(std::atomic<bool>& owned) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  static const GDBusInterfaceVTable vtable = {[](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                 const gchar*, GVariant*, GDBusMethodInvocation* invocation, gpointer) {
                                                g_object_ref(invocation);  // never answered
                                                ++calls_taken;
                                              },
                                              nullptr,
                                              nullptr,
                                              {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "</interface></node>",
      nullptr);
  g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  g_bus_own_name_on_connection(
      connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer data) { static_cast<std::atomic<bool>*>(data)->store(true); },
      nullptr, &owned, nullptr);
  for (;;) g_main_context_iteration(context, TRUE);
}

// Runs only as the child of the test below.
TEST(PlainNotifierChild, ASilentServerBlocksNoCaller) {
  if (std::getenv(kChildMode) == nullptr) GTEST_SKIP() << "run by PlainNotifier.ASilentServerBlocksNoCaller";
  static std::atomic<bool> owned{false};
  std::thread(serve_without_answering, std::ref(owned)).detach();  // serves until the process ends
  ASSERT_TRUE(test::eventually([] { return owned.load(); }, 5s));
  {
    auto notifier = desktop_notifier();
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(notifier->post("Desktop sign-in unavailable", "body"));
      EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    }
    EXPECT_TRUE(test::eventually([] { return calls_taken.load() > 0; }, 5s));
    const auto start = std::chrono::steady_clock::now();
    notifier.reset();  // a post is still held by the server
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  std::fflush(stdout);
  std::_Exit(testing::Test::HasFailure() ? 1 : 0);  // the serving thread never ends
}

TEST(PlainNotifier, ASilentServerBlocksNoCaller) {
  BRISEL_REQUIRE_TEST_SESSION();
  if (std::getenv(kChildMode) != nullptr) GTEST_SKIP();
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  std::string tool = "dbus-run-session";
  std::string separator = "--";
  std::string filter = "--gtest_filter=PlainNotifierChild.ASilentServerBlocksNoCaller";
  std::string self = exe;
  std::vector<char*> argv = {tool.data(), separator.data(), self.data(), filter.data(), nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildMode) + "=1");
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, tool.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace brisel
