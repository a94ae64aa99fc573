// The keychain store against the real Secret Service of the test session, and its failure
// paths on a private bus of their own: nothing on it, or a service that never answers.
#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <random>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/keyring_store.hpp"
#include "support/child_test.hpp"
#include "support/polling.hpp"
#include "support/processes.hpp"
#include "support/session.hpp"

extern char** environ;

namespace brisel::auth {
namespace {

using namespace std::chrono_literals;

// The same schema as the store's, so that only the service attribute tells the items apart.
const SecretSchema* same_schema() {
  static const SecretSchema schema = {"com.brisellabs.work.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

class KeyringStore : public testing::Test {
 protected:
  void SetUp() override {
    BRISEL_REQUIRE_TEST_SESSION();
    ASSERT_TRUE(store_.remove(kRefreshTokenKey));
  }
  void TearDown() override {
    if (test::in_test_session()) (void)store_.remove(kRefreshTokenKey);
  }
  KeyringSecureStore store_{KeyringSecureStore::Options{.timeout = 5s}};
};

TEST_F(KeyringStore, MissingItemIsNotFoundNotEmpty) {
  auto loaded = store_.load(kRefreshTokenKey);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(is_not_found(loaded.error()));
}

TEST_F(KeyringStore, StoreReplacesTheSecret) {
  ASSERT_TRUE(store_.store(kRefreshTokenKey, "first-refresh"));
  ASSERT_TRUE(store_.store(kRefreshTokenKey, "second-refresh \xC3\xA9"));
  EXPECT_EQ(store_.load(kRefreshTokenKey).value(), "second-refresh \xC3\xA9");
  // One item, not two: a lookup of every matching item finds a single one.
  GError* error = nullptr;
  GList* items = secret_password_search_sync(same_schema(), SECRET_SEARCH_ALL, nullptr, &error, "service",
                                             "brisel-work", "account", "desktop-refresh-token", nullptr);
  ASSERT_EQ(error, nullptr);
  EXPECT_EQ(g_list_length(items), 1U);
  g_list_free_full(items, g_object_unref);
}

TEST_F(KeyringStore, DeleteTwiceSucceedsBothTimes) {
  ASSERT_TRUE(store_.store(kRefreshTokenKey, "refresh"));
  EXPECT_TRUE(store_.remove(kRefreshTokenKey));
  EXPECT_TRUE(store_.remove(kRefreshTokenKey));
  EXPECT_TRUE(is_not_found(store_.load(kRefreshTokenKey).error()));
}

TEST_F(KeyringStore, AnItemOfAnotherServiceIsNeitherReadNorDeleted) {
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(same_schema(), SECRET_COLLECTION_DEFAULT, "other", "other-secret", nullptr,
                                         &error, "service", "another-app", "account", "desktop-refresh-token",
                                         nullptr));
  EXPECT_TRUE(is_not_found(store_.load(kRefreshTokenKey).error()));
  ASSERT_TRUE(store_.store(kRefreshTokenKey, "ours"));
  EXPECT_TRUE(store_.remove(kRefreshTokenKey));

  gchar* other = secret_password_lookup_sync(same_schema(), nullptr, &error, "service", "another-app", "account",
                                             "desktop-refresh-token", nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_STREQ(other, "other-secret");
  secret_password_free(other);
  secret_password_clear_sync(same_schema(), nullptr, nullptr, "service", "another-app", "account",
                             "desktop-refresh-token", nullptr);
}

// The environment the Secret Service on this process's bus was started with (the folders it
// keeps its keyrings in), read from /proc through the pid the bus knows it by.
std::map<std::string, std::string> secret_service_environment() {
  std::map<std::string, std::string> out;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return out;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
      nullptr);
  g_object_unref(bus);
  if (reply == nullptr) return out;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');)
    if (const auto equals = entry.find('='); equals != std::string::npos)
      out[entry.substr(0, equals)] = entry.substr(equals + 1);
  return out;
}

// The object paths of the items the store's service and account name, as the Secret Service
// lists them (each under the path of its collection).
std::vector<std::string> refresh_token_item_paths() {
  std::vector<std::string> paths;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) {
    ADD_FAILURE() << (error != nullptr ? error->message : "no Secret Service");
    if (error != nullptr) g_error_free(error);
    return paths;
  }
  GHashTable* attributes = secret_attributes_build(same_schema(), "service", "brisel-work", "account",
                                                   "desktop-refresh-token", nullptr);
  GList* items =
      secret_service_search_sync(service, same_schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  for (GList* item = items; item != nullptr; item = item->next)
    paths.emplace_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item->data)));
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return paths;
}

// The regular files under `roots` that hold `text`.
std::vector<std::string> files_holding(const std::vector<std::filesystem::path>& roots, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& root : roots) {
    std::error_code ec;
    auto it = std::filesystem::recursive_directory_iterator(
        root, std::filesystem::directory_options::skip_permission_denied, ec);
    for (const std::filesystem::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      std::error_code type_error;
      if (!it->is_regular_file(type_error) || it->file_size(type_error) > (64U << 20)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (content.find(text) != std::string::npos) found.push_back(it->path().string());
    }
  }
  return found;
}

// The token has to outlive a logout: it is an item of the login keyring, which is kept on disk
// encrypted with the login password, not of the session collection, which goes with the
// session. And it is written to no file in the clear: not the keyring's, nor one of ours.
TEST_F(KeyringStore, TheTokenIsInTheLoginKeyringAndInNoFileInTheClear) {
  const auto keyring = secret_service_environment();
  ASSERT_TRUE(keyring.contains("XDG_DATA_HOME") && keyring.contains("HOME")) << "the keyring's folders";
  const auto login_file = std::filesystem::path(keyring.at("XDG_DATA_HOME")) / "keyrings" / "login.keyring";
  std::error_code ec;
  const auto written_before = std::filesystem::last_write_time(login_file, ec);

  const std::string token = "refresh-token-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}());
  ASSERT_TRUE(store_.store(kRefreshTokenKey, token));
  ASSERT_EQ(store_.load(kRefreshTokenKey).value_or(""), token);

  const auto paths = refresh_token_item_paths();
  ASSERT_EQ(paths.size(), 1U) << testing::PrintToString(paths);
  EXPECT_TRUE(paths[0].starts_with("/org/freedesktop/secrets/collection/login/")) << paths[0];

  // The keyring wrote the item to its file (the positive control of the search below: the
  // file the token went to is one of those searched, and holds it only encrypted).
  EXPECT_TRUE(test::eventually([&] {
    std::error_code now_ec;
    const auto written = std::filesystem::last_write_time(login_file, now_ec);
    return !now_ec && (ec || written != written_before);
  })) << login_file;
  std::vector<std::filesystem::path> roots = {keyring.at("HOME"), keyring.at("XDG_DATA_HOME")};
  for (const char* variable :
       {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"})
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') roots.emplace_back(value);
  EXPECT_EQ(files_holding(roots, token), std::vector<std::string>{});
}

// ---- failure paths, each in a child process on a bus of its own (GLib keeps one session
// bus connection per process, so the bus cannot be changed under a running test)

class NestedBus {
 public:
  NestedBus() {
    dir_ = std::filesystem::temp_directory_path() / ("brisel-nested-bus-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);  // an earlier, killed process of this id may have left it
    std::filesystem::create_directories(dir_ / "services");
    std::ofstream(dir_ / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << dir_.string() << "</listen><auth>EXTERNAL</auth><servicedir>" << (dir_ / "services").string()
        << "</servicedir><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    auto args = test::dying_with_this_process({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(),
                                               "--nofork", "--nopidfile", "--print-address=1"});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char buffer[512];
    std::string line;
    ssize_t n = 0;
    while (line.find('\n') == std::string::npos && (n = read(fds[0], buffer, sizeof buffer)) > 0)
      line.append(buffer, n);
    close(fds[0]);
    address_ = line.substr(0, line.find('\n'));
  }
  ~NestedBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  [[nodiscard]] const std::string& address() const { return address_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// Runs one child test of this executable with the given bus; success when the child ran
// that test and it passed.
testing::AssertionResult run_child(const std::string& test_name, const std::string& mode, const std::string& bus) {
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe");
  const test::ChildTestReport report(test_name);
  const std::string filter_arg = "--gtest_filter=" + test_name;
  const std::string output_arg = report.output_argument();
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>(filter_arg.c_str()),
                             const_cast<char*>(output_arg.c_str()), nullptr};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (!entry.starts_with("DBUS_SESSION_BUS_ADDRESS=")) env_text.push_back(entry);
  }
  env_text.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
  env_text.push_back("BRISEL_KEYRING_CHILD=" + mode);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
    return testing::AssertionFailure() << "could not start the child";
  int status = 0;
  waitpid(pid, &status, 0);
  return report.passed(status);
}

const char* child_mode() {
  return std::getenv("BRISEL_KEYRING_CHILD");
}

void expect_every_operation_unavailable(std::chrono::milliseconds timeout, bool cut_off) {
  KeyringSecureStore store(KeyringSecureStore::Options{.timeout = timeout});
  // Answered at all, well before the bus's own time-out (25 s) would end a silent call:
  // how soon within that depends on the machine's load, not on the store.
  const auto bound = 20s;
  const auto check = [&](auto&& operation) {
    const auto start = std::chrono::steady_clock::now();
    auto result = operation();
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
    ASSERT_FALSE(result);
    ASSERT_TRUE(std::holds_alternative<SecureStoreBackend>(result.error()));
    const auto& text = std::get<SecureStoreBackend>(result.error()).text;
    EXPECT_EQ(text.find("refresh-secret"), std::string::npos);
    EXPECT_EQ(text.find("in time") != std::string::npos, cut_off) << text;
  };
  check([&] { return store.store(kRefreshTokenKey, "refresh-secret"); });
  check([&] { return store.load(kRefreshTokenKey); });
  check([&] { return store.remove(kRefreshTokenKey); });
}

TEST(KeyringStoreChild, NothingOnTheBus) {
  if (child_mode() == nullptr || std::string(child_mode()) != "nobody") GTEST_SKIP() << "run by the parent test";
  expect_every_operation_unavailable(1500ms, false);
}

// Owns the Secret Service name and accepts every call without ever answering, as a
// keyring waiting on an unlock prompt would.
TEST(KeyringStoreChild, ServiceThatNeverAnswers) {
  if (child_mode() == nullptr || std::string(child_mode()) != "hung") GTEST_SKIP() << "run by the parent test";
  static std::atomic<bool> owned{false};
  std::thread owner([] {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer) { g_object_ref(invocation); },  // never answered
        nullptr,
        nullptr,
        {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Secret.Service'>"
        "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
        "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
        "<method name='SearchItems'><arg type='a{ss}' direction='in'/><arg type='ao' direction='out'/>"
        "<arg type='ao' direction='out'/></method>"
        "</interface></node>",
        nullptr);
    g_dbus_connection_register_object(connection, "/org/freedesktop/secrets", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    g_bus_own_name_on_connection(
        connection, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer) { owned = true; }, nullptr, nullptr, nullptr);
    for (;;) g_main_context_iteration(context, TRUE);
  });
  owner.detach();  // serves until the process exits
  ASSERT_TRUE(test::eventually([] { return owned.load(); }, 30s));
  expect_every_operation_unavailable(700ms, true);

  // At exit a call still waiting on it is answered at once, and no later call waits.
  KeyringSecureStore store(KeyringSecureStore::Options{.timeout = 30s});
  // The calls above were cancelled past their grace; a cancelled D-Bus call returns at once,
  // so the count falls to none, and then shows this load in libsecret's hands.
  ASSERT_TRUE(test::eventually([] { return KeyringSecureStore::unfinished_calls() == 0; }));
  auto waiting = std::async(std::launch::async, [&store] { return store.load(kRefreshTokenKey); });
  ASSERT_TRUE(test::eventually([] { return KeyringSecureStore::unfinished_calls() > 0; }));
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  store.cancel_pending();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  for (auto result : {waiting.get(), store.load(kRefreshTokenKey)}) {
    ASSERT_FALSE(result);
    EXPECT_NE(std::get<SecureStoreBackend>(result.error()).text.find("ending"), std::string::npos);
  }
  test::end_child_test();  // the serving thread never ends
}

// ---- a Secret Service that answers through a prompt, late

// Owns the Secret Service name and stores through a prompt, as a keyring waiting for the
// user to unlock it does: CreateItem hands out a prompt, and the prompt completes once
// `complete_when` holds (looked at every 10 ms from the prompt's start), whether or not the
// client asked to dismiss it meanwhile (the user unlocked just as the client gave up). The
// moment is one the test waits for, never a fixed delay, which a busy machine may outrun.
void serve_a_late_prompt(std::function<bool()> complete_when, std::atomic<bool>& owned) {
  static std::function<bool()> condition;
  condition = std::move(complete_when);
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer) {
        const std::string name(method);
        if (name == "OpenSession") {
          const gchar* algorithm = nullptr;
          GVariant* input = nullptr;
          g_variant_get(parameters, "(&sv)", &algorithm, &input);
          g_variant_unref(input);
          if (std::string(algorithm) != "plain") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                       "plain only");
            return;
          }
          g_dbus_method_invocation_return_value(
              invocation, g_variant_new("(vo)", g_variant_new_string(""), "/org/freedesktop/secrets/session/s1"));
        } else if (name == "CreateItem") {
          g_dbus_method_invocation_return_value(invocation,
                                                g_variant_new("(oo)", "/", "/org/freedesktop/secrets/prompt/p1"));
        } else if (name == "Prompt") {
          g_dbus_method_invocation_return_value(invocation, nullptr);
          GSource* later = g_timeout_source_new(10);
          g_source_set_callback(
              later,
              [](gpointer data) -> gboolean {
                if (!condition()) return G_SOURCE_CONTINUE;
                g_dbus_connection_emit_signal(
                    static_cast<GDBusConnection*>(data), nullptr, "/org/freedesktop/secrets/prompt/p1",
                    "org.freedesktop.Secret.Prompt", "Completed",
                    g_variant_new("(bv)", FALSE,
                                  g_variant_new_object_path("/org/freedesktop/secrets/collection/login/1")),
                    nullptr);
                return G_SOURCE_REMOVE;
              },
              bus, nullptr);
          g_source_attach(later, g_main_context_get_thread_default());
          g_source_unref(later);
        } else {
          g_dbus_method_invocation_return_value(invocation, nullptr);  // Dismiss: noted, nothing more
        }
      },
      nullptr,
      nullptr,
      {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
      "<node>"
      "<interface name='org.freedesktop.Secret.Service'>"
      "<method name='OpenSession'><arg type='s' direction='in'/><arg type='v' direction='in'/>"
      "<arg type='v' direction='out'/><arg type='o' direction='out'/></method>"
      "</interface>"
      "<interface name='org.freedesktop.Secret.Collection'>"
      "<method name='CreateItem'><arg type='a{sv}' direction='in'/><arg type='(oayays)' direction='in'/>"
      "<arg type='b' direction='in'/><arg type='o' direction='out'/><arg type='o' direction='out'/></method>"
      "</interface>"
      "<interface name='org.freedesktop.Secret.Prompt'>"
      "<method name='Prompt'><arg type='s' direction='in'/></method><method name='Dismiss'/>"
      "<signal name='Completed'><arg type='b'/><arg type='v'/></signal>"
      "</interface></node>",
      nullptr);
  g_dbus_connection_register_object(connection, "/org/freedesktop/secrets", node->interfaces[0], &vtable, nullptr,
                                    nullptr, nullptr);
  // libsecret stores into the default collection through its alias path.
  g_dbus_connection_register_object(connection, "/org/freedesktop/secrets/aliases/default", node->interfaces[1],
                                    &vtable, nullptr, nullptr, nullptr);
  g_dbus_connection_register_object(connection, "/org/freedesktop/secrets/prompt/p1", node->interfaces[2], &vtable,
                                    nullptr, nullptr, nullptr);
  g_bus_own_name_on_connection(
      connection, "org.freedesktop.secrets", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer flag) { static_cast<std::atomic<bool>*>(flag)->store(true); },
      nullptr, &owned, nullptr);
  for (;;) g_main_context_iteration(context, TRUE);
}

void start_late_prompt_service(std::function<bool()> complete_when) {
  static std::atomic<bool> owned{false};
  std::thread([complete_when = std::move(complete_when)] { serve_a_late_prompt(complete_when, owned); }).detach();
  ASSERT_TRUE(test::eventually([] { return owned.load(); }, 30s));
}

// The prompt completes only once the time-out has passed and the store waits in the grace
// that follows: the store went through, and saying otherwise would make the refresh delete
// the rotated token that was just kept. The grace is long here so that a busy machine's
// slow delivery of the prompt's answer stays within it; the default one is the other
// tests' (the silent service's).
TEST(KeyringStoreChild, StoreCompletedWithinTheGrace) {
  if (child_mode() == nullptr || std::string(child_mode()) != "late") GTEST_SKIP() << "run by the parent test";
  start_late_prompt_service([] { return KeyringSecureStore::calls_in_grace() > 0; });
  KeyringSecureStore store(KeyringSecureStore::Options{.timeout = 300ms, .grace = 60s});
  auto stored = store.store(kRefreshTokenKey, "refresh-secret");
  EXPECT_TRUE(stored) << auth::describe(stored.error());
  EXPECT_EQ(KeyringSecureStore::calls_in_grace(), 0U);
  test::end_child_test();  // the serving thread never ends
}

// Past the grace the caller is answered; the call itself is let go only when libsecret
// returns, and then nothing of it is left. The prompt completes only after the caller
// was answered, however long the machine took to get there.
TEST(KeyringStoreChild, ACallPastTheGraceIsReleasedWhenLibsecretReturns) {
  if (child_mode() == nullptr || std::string(child_mode()) != "later") GTEST_SKIP() << "run by the parent test";
  static std::atomic<bool> caller_answered{false};
  start_late_prompt_service([] { return caller_answered.load(); });
  KeyringSecureStore store(KeyringSecureStore::Options{.timeout = 300ms, .grace = 200ms});
  auto stored = store.store(kRefreshTokenKey, "refresh-secret");
  ASSERT_FALSE(stored);
  EXPECT_NE(std::get<SecureStoreBackend>(stored.error()).text.find("in time"), std::string::npos);
  EXPECT_EQ(KeyringSecureStore::unfinished_calls(), 1U);
  EXPECT_EQ(KeyringSecureStore::calls_in_grace(), 0U);
  caller_answered = true;
  EXPECT_TRUE(test::eventually([] { return KeyringSecureStore::unfinished_calls() == 0; }, 60s));
  test::end_child_test();
}

// ---- a locked login keyring with nothing to unlock it

// Locks the login collection of the keyring daemon on this process's bus.
bool lock_login_collection() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GError* error = nullptr;
  const char* paths[] = {"/org/freedesktop/secrets/collection/login"};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
      g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (reply != nullptr) g_variant_unref(reply);
  const bool ok = error == nullptr;
  if (error != nullptr) g_error_free(error);
  return ok;
}

bool secret_service_on_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned != FALSE;
}

// A locked keyring hides its items: libsecret then answers as if there were none. That is
// no reason to sign the user out and in again (the sign-in could not keep its token there
// either): it is a keyring that cannot be read.
TEST(KeyringStoreChild, LockedKeyring) {
  if (child_mode() == nullptr || std::string(child_mode()) != "locked") GTEST_SKIP() << "run by the parent test";
  ASSERT_TRUE(test::eventually(secret_service_on_bus, 60s));
  KeyringSecureStore store(KeyringSecureStore::Options{.timeout = 5s});
  ASSERT_TRUE(store.store(kRefreshTokenKey, "refresh-secret"));
  ASSERT_EQ(store.load(kRefreshTokenKey).value_or(""), "refresh-secret");
  ASSERT_TRUE(lock_login_collection());

  const auto is_locked_error = [](const auto& result) {
    if (result) return false;
    const auto* backend = std::get_if<SecureStoreBackend>(&result.error());
    return backend != nullptr && backend->text.find("locked") != std::string::npos &&
           backend->text.find("refresh-secret") == std::string::npos;
  };
  EXPECT_TRUE(is_locked_error(store.load(kRefreshTokenKey))) << "an item that cannot be read";
  EXPECT_TRUE(is_locked_error(store.load("another-account"))) << "no item, but nowhere to keep one";
  EXPECT_TRUE(is_locked_error(store.remove(kRefreshTokenKey))) << "an item that cannot be removed";
  auto stored = store.store(kRefreshTokenKey, "other-secret");
  EXPECT_FALSE(stored);
}

// Starts a login keyring of its own on `bus`, unlocked with a password, in temporary
// folders; stops it when destroyed.
class PrivateKeyring {
 public:
  explicit PrivateKeyring(const std::string& bus) {
    root_ = std::filesystem::temp_directory_path() / ("brisel-keyring-" + std::to_string(getpid()));
    std::filesystem::remove_all(root_);  // a keyring an earlier, killed process of this id left
    for (const char* sub : {"home", "data", "run"}) std::filesystem::create_directories(root_ / sub);
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      if (!entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !entry.starts_with("HOME=") &&
          !entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("XDG_RUNTIME_DIR="))
        env_text.push_back(entry);
    }
    env_text.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    env_text.push_back("HOME=" + (root_ / "home").string());
    env_text.push_back("XDG_DATA_HOME=" + (root_ / "data").string());
    env_text.push_back("XDG_RUNTIME_DIR=" + (root_ / "run").string());
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    auto args = test::dying_with_this_process(
        {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    const std::string password = "brisel-private-keyring";
    static_cast<void>(write(fds[1], password.data(), password.size()));
    close(fds[1]);
  }
  ~PrivateKeyring() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  [[nodiscard]] bool started() const { return pid_ > 0; }

 private:
  std::filesystem::path root_;
  pid_t pid_ = -1;
};

// Each failure path runs as a child test on a bus of its own.
struct ChildCase {
  const char* name;
  const char* child_test;
  const char* mode;
  bool private_keyring;  // a login keyring of its own on that bus
};

class KeyringStoreFailure : public testing::TestWithParam<ChildCase> {};

TEST_P(KeyringStoreFailure, RunsOnABusOfItsOwn) {
  BRISEL_REQUIRE_TEST_SESSION();
  if (child_mode() != nullptr) GTEST_SKIP();
  NestedBus bus;
  ASSERT_FALSE(bus.address().empty());
  std::optional<PrivateKeyring> keyring;
  if (GetParam().private_keyring) {
    keyring.emplace(bus.address());
    ASSERT_TRUE(keyring->started());
  }
  EXPECT_TRUE(run_child(GetParam().child_test, GetParam().mode, bus.address()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyringStoreFailure,
    testing::Values(ChildCase{"NoSecretServiceIsUnavailableWithinTheTimeOut", "KeyringStoreChild.NothingOnTheBus",
                              "nobody", false},
                    ChildCase{"ASilentSecretServiceIsCutOffByTheTimeOut", "KeyringStoreChild.ServiceThatNeverAnswers",
                              "hung", false},
                    ChildCase{"ALockedKeyringIsUnavailableNotEmpty", "KeyringStoreChild.LockedKeyring", "locked", true},
                    ChildCase{"AStoreThatCompletesWithinTheGraceSucceeds",
                              "KeyringStoreChild.StoreCompletedWithinTheGrace", "late", false},
                    ChildCase{"ACallCutOffByTheTimeOutIsReleasedWhenLibsecretReturns",
                              "KeyringStoreChild.ACallPastTheGraceIsReleasedWhenLibsecretReturns", "later", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace brisel::auth
