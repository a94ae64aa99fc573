// A notification server that owns the server's name on the session bus and takes every call
// without ever answering, one that answers Notify as slowly as the test says, and the way to run a test in a child process on a session bus of
// its own (GLib keeps one session bus per process, so a test cannot swap it in place).
#pragma once

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "child_test.hpp"

extern char** environ;

namespace brisel::test {

class SilentNotificationServer {
 public:
  // Serves on a thread of its own until the process ends; waits until the name is owned.
  static SilentNotificationServer& start() {
    static auto* server = new SilentNotificationServer();
    return *server;
  }
  [[nodiscard]] bool owned() const { return owned_.load(); }
  [[nodiscard]] int calls_taken() const { return calls_.load(); }

 private:
  SilentNotificationServer() {
    std::thread([this] { serve(); }).detach();
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer data) {
          g_object_ref(invocation);  // never answered
          ++static_cast<SilentNotificationServer*>(data)->calls_;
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
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_bus_own_name_on_connection(
        connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<SilentNotificationServer*>(data)->owned_ = true;
        },
        nullptr, this, nullptr);
    for (;;) g_main_context_iteration(context, TRUE);
  }

  std::atomic<bool> owned_{false};
  std::atomic<int> calls_{0};
};

// A notification server that answers the capability query at once and each Notify after
// the delay the test gave for its summary (none: at once), on a thread of its own until the
// process ends. Counts the Notify calls per summary.
class SlowNotificationServer {
 public:
  static SlowNotificationServer& start() {
    static auto* server = new SlowNotificationServer();
    return *server;
  }
  [[nodiscard]] bool owned() const { return owned_.load(); }
  void answer_after(const std::string& summary, std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delays_[summary] = delay;
  }
  // The delay of every summary the test gave none of its own.
  void answer_all_after(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    default_delay_ = delay;
  }
  [[nodiscard]] int notified(const std::string& summary) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(summary);
    return it == counts_.end() ? 0 : it->second;
  }
  // The Notify calls per summary so far, taken at once.
  [[nodiscard]] std::map<std::string, int> counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  // Every Notify call so far, each with the moment it arrived.
  [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }

 private:
  SlowNotificationServer() {
    std::thread([this] { serve(); }).detach();
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<SlowNotificationServer*>(data);
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      const gchar* capabilities[] = {"body", "actions", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
      return;
    }
    if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "slow", "test", "1", "1.2"));
      return;
    }
    if (g_strcmp0(method, "Notify") != 0) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    const gchar* summary = nullptr;
    g_variant_get_child(parameters, 3, "&s", &summary);
    std::chrono::milliseconds delay{0};
    guint32 id = 0;
    {
      std::lock_guard lock(self->mutex_);
      delay = self->default_delay_;
      ++self->counts_[summary];
      self->arrivals_.push_back(std::chrono::steady_clock::now());
      if (auto it = self->delays_.find(summary); it != self->delays_.end()) delay = it->second;
      id = ++self->next_id_;
    }
    auto* pending = new std::pair<GDBusMethodInvocation*, guint32>(invocation, id);
    // On the serving thread's own context, where the call came in.
    GSource* source = g_timeout_source_new(static_cast<guint>(delay.count()));
    g_source_set_callback(
        source,
        +[](gpointer p) -> gboolean {
          std::unique_ptr<std::pair<GDBusMethodInvocation*, guint32>> answer(
              static_cast<std::pair<GDBusMethodInvocation*, guint32>*>(p));
          g_dbus_method_invocation_return_value(answer->first, g_variant_new("(u)", answer->second));
          return G_SOURCE_REMOVE;
        },
        pending, nullptr);
    g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable = {&SlowNotificationServer::on_call, nullptr, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "</interface></node>",
        nullptr);
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_bus_own_name_on_connection(
        connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<SlowNotificationServer*>(data)->owned_ = true; },
        nullptr, this, nullptr);
    for (;;) g_main_context_iteration(context, TRUE);
  }

  std::atomic<bool> owned_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::chrono::milliseconds default_delay_{0};
  std::map<std::string, int> counts_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  guint32 next_id_ = 0;
};

// Runs one test of this executable again, in a child on a new session bus with the given
// variable set; success when the child ran that test and it passed.
inline testing::AssertionResult run_child_on_own_bus(const std::string& test_name, const char* mode_variable) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  const ChildTestReport report(test_name);
  std::string tool = "dbus-run-session";
  std::string separator = "--";
  std::string filter = "--gtest_filter=" + test_name;
  std::string output = report.output_argument();
  std::string self = exe;
  std::vector<char*> argv = {tool.data(), separator.data(), self.data(), filter.data(), output.data(), nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(mode_variable) + "=1");
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, tool.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
    return testing::AssertionFailure() << "could not start " << tool;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return testing::AssertionFailure() << "lost the child";
  return report.passed(status);
}

}  // namespace brisel::test
