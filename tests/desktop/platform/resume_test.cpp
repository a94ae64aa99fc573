// Waking from sleep: logind's PrepareForSleep(false) on the system bus becomes a Resumed
// run event. The test brings its own bus and plays logind on it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "gtk_harness.hpp"

extern char** environ;

namespace brisel::test {
namespace {

// A private dbus-daemon with an empty service folder; stopped by the destructor.
class PrivateBus {
 public:
  explicit PrivateBus(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "services");
    const auto config = dir / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << dir.string() << "</listen><auth>EXTERNAL</auth><servicedir>"
                          << (dir / "services").string()
                          << "</servicedir><policy context=\"default\"><allow send_destination=\"*\"/>"
                             "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    address_file_ = dir / "address";
    std::string exe = "dbus-daemon";
    std::string config_arg = "--config-file=" + config.string();
    std::string nofork = "--nofork";
    std::string print = "--print-address=3";
    char* argv[] = {exe.data(), config_arg.data(), nofork.data(), print.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 3, address_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, exe.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The bus address once the daemon has written it.
  [[nodiscard]] std::string address() const {
    std::string text;
    wait_for([&] {
      std::ifstream in(address_file_);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      return !text.empty() && text.back() == '\n';  // written whole
    }, 5s);
    return text.empty() ? text : text.substr(0, text.find('\n'));
  }

 private:
  pid_t pid_ = 0;
  std::filesystem::path address_file_;
};

TEST(Resume, PrepareForSleepFalseFromLogindIsAResumedEvent) {
  BRISEL_REQUIRE_TEST_SESSION();
  PrivateBus bus(temp_dir("system-bus") / "bus");
  const std::string address = bus.address();
  ASSERT_FALSE(address.empty());
  // The backend connects to the system bus when it starts; no other thread runs yet.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

  auto recorder = std::make_shared<Recorder>();
  auto options = recording_options(recorder, "resume");
  options.watch_sleep = true;
  std::atomic<int> resumed{0};
  run_gtk_app(
      recording_builder(recorder, "resume"), options,
      [&](const platform::AppHandle&) {
        GError* error = nullptr;
        GDBusConnection* logind = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        ASSERT_NE(logind, nullptr) << (error ? error->message : "");
        GVariant* owned = g_dbus_connection_call_sync(
            logind, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
        ASSERT_NE(owned, nullptr) << (error ? error->message : "");
        g_variant_unref(owned);
        auto emit = [&](gboolean going_to_sleep) {
          g_dbus_connection_emit_signal(logind, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                        "PrepareForSleep", g_variant_new("(b)", going_to_sleep), nullptr);
          g_dbus_connection_flush_sync(logind, nullptr, nullptr);
        };
        // The backend subscribes once its bus connection is up: repeat until heard.
        emit(TRUE);
        const bool heard = wait_for([&] {
          emit(FALSE);
          return resumed.load() > 0;
        }, 10s);
        EXPECT_TRUE(heard);
        g_object_unref(logind);
      },
      [&](const platform::AppHandle&, const platform::RunEvent& event, platform::RunEventControl&) {
        if (std::holds_alternative<platform::Resumed>(event)) ++resumed;
      });
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace brisel::test
