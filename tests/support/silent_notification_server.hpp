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
#include "private_bus.hpp"

extern char** environ;

namespace brisel::test {

// The server's interface as the test servers serve it.
inline constexpr const char* kNotificationsInterfaceXml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "</interface></node>";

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
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsInterfaceXml, nullptr);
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
  // How many Notify calls it has answered.
  [[nodiscard]] int answered() const { return answered_.load(); }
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
          ++SlowNotificationServer::start().answered_;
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
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsInterfaceXml, nullptr);
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    g_bus_own_name_on_connection(
        connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<SlowNotificationServer*>(data)->owned_ = true; },
        nullptr, this, nullptr);
    for (;;) g_main_context_iteration(context, TRUE);
  }

  std::atomic<bool> owned_{false};
  std::atomic<int> answered_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::chrono::milliseconds default_delay_{0};
  std::map<std::string, int> counts_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  guint32 next_id_ = 0;
};

// A notification server of the test's own on a connection of its own, so that two can run
// in one process: the first may let another take the name over, the second take it. Ids
// count from 1 on each, as a restarted server's do. It answers at once, and leaves the bus
// (as a real server ends) when it loses the name. Serves until the process ends.
class TakeoverNotificationServer {
 public:
  struct Options {
    std::vector<std::string> capabilities{"body", "actions"};
    bool allow_replacement = false;
    bool replace = false;
  };

  static TakeoverNotificationServer& start(Options options) { return *new TakeoverNotificationServer(std::move(options)); }

  [[nodiscard]] bool owned() const { return owned_.load(); }
  [[nodiscard]] bool gone() const { return gone_.load(); }
  [[nodiscard]] int notified(const std::string& summary) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(summary);
    return it == counts_.end() ? 0 : it->second;
  }
  [[nodiscard]] std::map<std::string, int> counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }
  // The body and the id of the last notification with this summary ("" and 0: none).
  [[nodiscard]] std::string body(const std::string& summary) const {
    std::lock_guard lock(mutex_);
    const auto it = bodies_.find(summary);
    return it == bodies_.end() ? std::string() : it->second;
  }
  [[nodiscard]] guint32 id(const std::string& summary) const {
    std::lock_guard lock(mutex_);
    const auto it = ids_.find(summary);
    return it == ids_.end() ? 0 : it->second;
  }
  [[nodiscard]] std::vector<guint32> closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }

 private:
  explicit TakeoverNotificationServer(Options options) : options_(std::move(options)) {
    std::thread([this] { serve(); }).detach();
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TakeoverNotificationServer*>(data);
    // Calls still queued here when it ended: an ended server answers and shows nothing.
    if (self->gone_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NoReply", "ended");
      return;
    }
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      std::vector<const gchar*> capabilities;
      for (const auto& c : self->options_.capabilities) capabilities.push_back(c.c_str());
      capabilities.push_back(nullptr);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities.data()));
      return;
    }
    if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "takeover", "test", "1", "1.2"));
      return;
    }
    if (g_strcmp0(method, "CloseNotification") == 0) {
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      {
        std::lock_guard lock(self->mutex_);
        self->closes_.push_back(id);
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    guint32 id = 0;
    {
      std::lock_guard lock(self->mutex_);
      id = ++self->next_id_;
      ++self->counts_[summary];
      self->bodies_[summary] = body;
      self->ids_[summary] = id;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusConnection* connection = open_private_bus(address);
    g_free(address);
    if (connection == nullptr) return;
    static const GDBusInterfaceVTable vtable = {&TakeoverNotificationServer::on_call, nullptr, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsInterfaceXml, nullptr);
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    int flags = G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE;
    if (options_.allow_replacement) flags |= G_BUS_NAME_OWNER_FLAGS_ALLOW_REPLACEMENT;
    if (options_.replace) flags |= G_BUS_NAME_OWNER_FLAGS_REPLACE;
    g_bus_own_name_on_connection(
        connection, "org.freedesktop.Notifications", static_cast<GBusNameOwnerFlags>(flags),
        [](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<TakeoverNotificationServer*>(data)->owned_ = true;
        },
        [](GDBusConnection* lost_on, const gchar*, gpointer data) {
          auto* self = static_cast<TakeoverNotificationServer*>(data);
          // Replaced: the server ends, once the answers it gave are out; what was sent to it
          // after that goes unanswered.
          if (self->owned_.exchange(false)) {
            self->gone_ = true;
            g_dbus_connection_flush_sync(lost_on, nullptr, nullptr);
            g_dbus_connection_close_sync(lost_on, nullptr, nullptr);
          }
        },
        this, nullptr);
    for (;;) g_main_context_iteration(context, TRUE);
  }

  const Options options_;
  std::atomic<bool> owned_{false};
  std::atomic<bool> gone_{false};
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, guint32> ids_;
  std::vector<guint32> closes_;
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
