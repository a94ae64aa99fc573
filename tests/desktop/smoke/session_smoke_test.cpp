// Proves that each part of the test session is really up: a notification daemon that
// invokes actions, an unlocked Secret Service, and audio reaching the null sink.
#include <fcntl.h>
#include <libnotify/notify.h>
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
  ASSERT_TRUE(notify_init("brisel-smoke"));
  NotifyNotification* note = notify_notification_new("Smoke test", "Click me", nullptr);
  bool invoked = false;
  std::string action;
  struct Result {
    bool* invoked;
    std::string* action;
  } result{&invoked, &action};
  notify_notification_add_action(
      note, "default", "Open",
      [](NotifyNotification*, char* name, gpointer data) {
        auto* r = static_cast<Result*>(data);
        *r->action = name;
        *r->invoked = true;
      },
      &result, nullptr);
  GError* error = nullptr;
  ASSERT_TRUE(notify_notification_show(note, &error)) << (error ? error->message : "");

  // The daemon needs a moment to map the notification before it takes an action on it.
  bool accepted = false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!invoked && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    if (!accepted) accepted = run_command({"dunstctl", "action", "0"}) == 0;
    iterate_until(invoked, 100ms);
  }
  EXPECT_TRUE(invoked);
  EXPECT_EQ(action, "default");
  g_object_unref(note);
  notify_uninit();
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

TEST(SessionSmoke, ToneIsHeardOnTheNullSinkMonitor) {
  BRISEL_REQUIRE_TEST_SESSION();
  const std::string sink = brisel::test::test_sink();
  ASSERT_FALSE(sink.empty());
  brisel::test::SinkRecorder recorder(sink);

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
  std::this_thread::sleep_for(200ms);

  const auto samples = recorder.stop();
  EXPECT_GT(samples.size(), 2400u) << "the recorder captured almost nothing";
  EXPECT_GT(brisel::test::peak(samples), 4000) << "the tone did not reach the sink";
}

}  // namespace
