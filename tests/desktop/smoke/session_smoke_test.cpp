// Proves that each part of the test session is really up: a notification daemon that
// invokes actions, an unlocked Secret Service, and audio reaching the null sink.
#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/session.hpp"
#include "support/signal.hpp"
#include "support/sink_recorder.hpp"

namespace {

using namespace std::chrono_literals;

bool iterate_until(const bool& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(5ms);
  }
  return done;
}

int run_command(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SessionSmoke, NotificationDefaultActionReachesTheSender) {
  BRISEL_REQUIRE_TEST_SESSION();
  // "action 0" acts on the oldest notification shown; clear what other tests left.
  run_command({"dunstctl", "close-all"});
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  // The action comes back as a signal naming the notification's id.
  struct Result {
    guint32 id = 0;
    bool invoked = false;
    std::string action;
  } result;
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.Notifications", "org.freedesktop.Notifications", "ActionInvoked",
      "/org/freedesktop/Notifications", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        auto* r = static_cast<Result*>(data);
        guint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &name);
        if (id != r->id) return;
        r->action = name;
        r->invoked = true;
      },
      &result, nullptr);
  const gchar* actions[] = {"default", "Open", nullptr};
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
      "Notify", g_variant_new("(susss^asa{sv}i)", "brisel-smoke", 0U, "", "Smoke test", "Click me", actions, nullptr, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_NE(reply, nullptr) << (error ? error->message : "");
  g_variant_get(reply, "(u)", &result.id);
  g_variant_unref(reply);

  // The daemon needs a moment to map the notification before it takes an action on it.
  bool accepted = false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!result.invoked && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    if (!accepted) accepted = run_command({"dunstctl", "action", "0"}) == 0;
    iterate_until(result.invoked, 100ms);
  }
  EXPECT_TRUE(result.invoked);
  EXPECT_EQ(result.action, "default");
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  g_object_unref(bus);
}

const SecretSchema* smoke_schema() {
  static const SecretSchema schema = {"com.brisellabs.work.SmokeTest",
                                      SECRET_SCHEMA_NONE,
                                      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

TEST(SessionSmoke, SecretIsStoredReadBackAndDeleted) {
  BRISEL_REQUIRE_TEST_SESSION();
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(smoke_schema(), SECRET_COLLECTION_DEFAULT, "smoke", "s3cret-value",
                                         nullptr, &error, "service", "smoke", "account", "smoke-account", nullptr))
      << (error ? error->message : "");
  gchar* read = secret_password_lookup_sync(smoke_schema(), nullptr, &error, "service", "smoke", "account",
                                            "smoke-account", nullptr);
  ASSERT_NE(read, nullptr) << (error ? error->message : "");
  EXPECT_STREQ(read, "s3cret-value");
  secret_password_free(read);
  EXPECT_TRUE(secret_password_clear_sync(smoke_schema(), nullptr, &error, "service", "smoke", "account",
                                         "smoke-account", nullptr));
  read = secret_password_lookup_sync(smoke_schema(), nullptr, &error, "service", "smoke", "account",
                                     "smoke-account", nullptr);
  EXPECT_EQ(read, nullptr);
}

// Played to the default device, the tone reaches this program's own sink and no other: the
// session's shared sink (the server's default), which another test program may be
// recording at the same moment, hears nothing of it.
TEST(SessionSmoke, ToneIsHeardOnTheProgramsOwnNullSinkAlone) {
  BRISEL_REQUIRE_TEST_SESSION();
  const std::string sink = brisel::test::test_sink();
  ASSERT_FALSE(sink.empty());
  const auto shared = brisel::test::run_for_output({"pactl", "get-default-sink"});
  ASSERT_TRUE(shared.has_value());
  const std::string shared_sink = shared->substr(0, shared->find('\n'));
  brisel::test::SinkRecorder recorder(sink);
  brisel::test::SinkRecorder shared_recorder(shared_sink);

  const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
  int error = 0;
  pa_simple* out = pa_simple_new(nullptr, "brisel-smoke", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                                 nullptr, &error);
  ASSERT_NE(out, nullptr) << pa_strerror(error);
  std::vector<std::int16_t> tone(48000 / 2);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
  ASSERT_EQ(pa_simple_write(out, tone.data(), tone.size() * sizeof(std::int16_t), &error), 0);
  ASSERT_EQ(pa_simple_drain(out, &error), 0);
  pa_simple_free(out);

  // The monitor hands on what was mixed a little later than the drain returns.
  const auto loud = [](const brisel::test::SinkRecorder::Samples& s) { return brisel::test::peak(s) > 4000; };
  const auto stretch = recorder.find_stretch(200ms, brisel::test::kSoundArrivalLimit, loud);
  EXPECT_GT(stretch.size(), 2400u) << "the recorder captured almost nothing";
  EXPECT_TRUE(loud(stretch)) << "the tone did not reach the sink";
  // Recorded over the same time, up to the moment the tone was heard on the own sink.
  const auto elsewhere = shared_recorder.stop();
  EXPECT_GT(elsewhere.size(), 2400u) << "the shared sink's recorder captured almost nothing";
  EXPECT_LT(brisel::test::peak(elsewhere), 300) << "the tone reached the shared sink " << shared_sink;
}

}  // namespace
