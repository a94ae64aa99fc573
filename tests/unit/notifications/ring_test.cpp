#include "notifications/ring.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "failure_lines.hpp"
#include "notifications/recording_renderer.hpp"
#include "notifications/ring_tasks.hpp"
#include "support/polling.hpp"
#include "support/processes.hpp"

namespace brisel::notifications {
namespace {

using namespace std::chrono_literals;
using test::eventually;

RingCommand stop(std::optional<std::string> label = std::nullopt) {
  return RingCommand{RingCommand::Stop{std::move(label)}};
}

// A player on two recording renderers with short timings; keeps the audio-failed lines.
struct Rig {
  std::shared_ptr<RecordingRenderer> platform = std::make_shared<RecordingRenderer>();
  std::shared_ptr<RecordingRenderer> in_process = std::make_shared<RecordingRenderer>();
  test::FailureLines lines;
  RingSettings settings;

  Rig() {
    settings.platform = platform;
    settings.in_process = in_process;
    settings.attempt_pause = 1ms;
    settings.wake_interval = 5ms;
    settings.reply_timeout = 2s;
    settings.failure_line = lines.writer();
  }

  [[nodiscard]] std::vector<std::string> failure_lines() const { return lines.lines(); }
  [[nodiscard]] int ringing() const {
    return platform->sounding(BuiltInSound::Ringtone) + in_process->sounding(BuiltInSound::Ringtone);
  }
  [[nodiscard]] int chiming() const {
    return platform->sounding(BuiltInSound::Message) + in_process->sounding(BuiltInSound::Message);
  }
};

TEST(RingPlayer, AudioFailedLineHasItsFixedForm) {
  EXPECT_EQ(audio_failed_line("call-ring", PlaybackStatus::WorkerTimedOut),
            "[brisel-desktop-audio-failed] label=call-ring status=WorkerTimedOut\n");
}

TEST(RingPlayer, StartLoopsTheRingtoneOnceForTheSameLabel) {
  Rig rig;
  RingPlayer player(rig.settings);
  EXPECT_EQ(player.start("call-a"), PlaybackStatus::Started);
  EXPECT_EQ(player.start("call-a"), PlaybackStatus::Started);
  const auto requests = rig.platform->requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].sound, BuiltInSound::Ringtone);
  EXPECT_EQ(requests[0].repeat, Repeat::Loop);
  EXPECT_EQ(rig.ringing(), 1);
  EXPECT_TRUE(rig.in_process->requests().empty());
  EXPECT_TRUE(rig.failure_lines().empty());
}

TEST(RingPlayer, AnotherCallReplacesTheRingAndStopsFollowTheLabel) {
  Rig rig;
  RingPlayer player(rig.settings);
  ASSERT_EQ(player.start("call-a"), PlaybackStatus::Started);
  ASSERT_EQ(player.start("call-b"), PlaybackStatus::Started);
  EXPECT_EQ(rig.ringing(), 1);
  EXPECT_EQ(rig.platform->requests().size(), 2U);

  ASSERT_TRUE(player.send(stop("call-a")));
  ASSERT_EQ(player.start("call-b"), PlaybackStatus::Started);  // a round trip: the stop was handled
  EXPECT_EQ(rig.ringing(), 1);
  ASSERT_TRUE(player.send(stop("call-b")));
  EXPECT_TRUE(eventually([&] { return rig.ringing() == 0; }));

  ASSERT_EQ(player.start("call-c"), PlaybackStatus::Started);
  ASSERT_TRUE(player.send(stop()));
  EXPECT_TRUE(eventually([&] { return rig.ringing() == 0; }));
}

TEST(RingPlayer, RingStopsAtItsCapEvenUnderASteadyStreamOfCommands) {
  Rig rig;
  rig.settings.ring_cap = 150ms;
  rig.settings.wake_interval = 1h;  // only commands wake the worker
  RingPlayer player(rig.settings);
  ASSERT_EQ(player.start("call-a"), PlaybackStatus::Started);
  std::atomic<bool> done{false};
  std::thread chatter([&] {
    while (!done) {
      player.send(stop("someone-else"));
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_TRUE(eventually([&] { return rig.ringing() == 0; }));
  done = true;
  chatter.join();
}

// A call rung again while its ring still sounds gets a whole cap from the new ringing: the
// first ringing's cap does not end it.
TEST(RingPlayer, ACallRungAgainRingsForAWholeCapFromTheNewRinging) {
  Rig rig;
  rig.settings.ring_cap = 1'500ms;
  RingPlayer player(rig.settings);
  const auto first = std::chrono::steady_clock::now();
  ASSERT_EQ(player.start("call-a"), PlaybackStatus::Started);
  std::this_thread::sleep_for(900ms);
  ASSERT_EQ(player.start("call-a"), PlaybackStatus::Started);
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.ringing(), 1);  // the same ring, not a second one
  std::this_thread::sleep_for(first + rig.settings.ring_cap + 300ms - std::chrono::steady_clock::now());
  // Only while the second ringing's cap has surely not passed (a stalled test says nothing).
  const int ringing = rig.ringing();
  if (std::chrono::steady_clock::now() - again < rig.settings.ring_cap) {
    EXPECT_EQ(ringing, 1) << "the first ringing's cap ended the second";
  }
  EXPECT_TRUE(eventually([&] { return rig.ringing() == 0; }, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - again, rig.settings.ring_cap);
}

TEST(RingPlayer, RingStopsAtItsCapWhenNothingHappens) {
  Rig rig;
  rig.settings.ring_cap = 100ms;
  RingPlayer player(rig.settings);
  ASSERT_EQ(player.start("call-a"), PlaybackStatus::Started);
  EXPECT_TRUE(eventually([&] { return rig.ringing() == 0; }));
}

// An application at rest must not be woken for sounds it is not playing; while a ring or a
// chime sounds the worker still looks at it on every interval.
TEST(RingPlayer, AnIdleWorkerSleepsUntilACommandComes) {
  Rig rig;
  rig.settings.wake_interval = 1ms;
  RingPlayer player(rig.settings);
  ASSERT_EQ(player.play_message().status, PlaybackStatus::Started);
  const auto woken_over_100ms = [] {
    const auto before = test::thread_switches("brisel-ring");
    std::this_thread::sleep_for(100ms);
    return test::thread_switches("brisel-ring") - before;
  };
  EXPECT_GT(woken_over_100ms(), 10U);  // a chime sounds

  rig.platform->finish_all_once();
  ASSERT_TRUE(eventually([&] { return rig.chiming() == 0; }));
  EXPECT_LT(woken_over_100ms(), 5U);

  ASSERT_EQ(player.start("call-a"), PlaybackStatus::Started);  // a command still wakes it
  EXPECT_EQ(rig.ringing(), 1);
}

TEST(RingPlayer, ChimeFallsBackInProcessAndSaysWhy) {
  Rig rig;
  rig.platform->fail_always(PlaybackStatus::NativeProcessUnavailable);
  RingPlayer player(rig.settings);
  EXPECT_EQ(player.play_message(), (PlaybackReport{PlaybackRenderer::InProcess, PlaybackStatus::Started,
                                                   PlaybackStatus::NativeProcessUnavailable}));
  rig.platform->fail_always(std::nullopt);
  EXPECT_EQ(player.play_message(), (PlaybackReport{PlaybackRenderer::Platform, PlaybackStatus::Started, std::nullopt}));
  EXPECT_EQ(rig.in_process->requests().size(), 1U);
  EXPECT_EQ(rig.in_process->requests()[0].repeat, Repeat::Once);
  EXPECT_EQ(rig.chiming(), 2);
  EXPECT_TRUE(rig.failure_lines().empty());
}

TEST(RingPlayer, FiveAttemptsThenTheLastFailuresAreReported) {
  Rig rig;
  rig.platform->fail_always(PlaybackStatus::FileUnavailable);
  rig.in_process->fail_always(PlaybackStatus::OutputUnavailable);
  RingPlayer player(rig.settings);
  EXPECT_EQ(player.play_message(),
            (PlaybackReport{std::nullopt, PlaybackStatus::OutputUnavailable, PlaybackStatus::FileUnavailable}));
  EXPECT_EQ(rig.platform->requests().size(), 5U);
  EXPECT_EQ(rig.in_process->requests().size(), 5U);
  EXPECT_EQ(rig.failure_lines(),
            std::vector<std::string>{"[brisel-desktop-audio-failed] label=message-chime status=OutputUnavailable\n"});

  rig.in_process->fail_always(PlaybackStatus::SinkUnavailable);
  EXPECT_EQ(player.start("call-a"), PlaybackStatus::SinkUnavailable);
  EXPECT_EQ(rig.ringing(), 0);
  EXPECT_EQ(rig.failure_lines().back(), "[brisel-desktop-audio-failed] label=call-ring status=SinkUnavailable\n");
}

TEST(RingPlayer, ALaterAttemptCanStillSucceed) {
  Rig rig;
  rig.platform->fail_always(PlaybackStatus::NativeProcessFailed);
  rig.in_process->fail_next({PlaybackStatus::OutputUnavailable, PlaybackStatus::OutputUnavailable});
  RingPlayer player(rig.settings);
  EXPECT_EQ(player.start("call-a"), PlaybackStatus::Started);
  EXPECT_EQ(rig.in_process->requests().size(), 3U);
  EXPECT_EQ(rig.ringing(), 1);
}

TEST(RingPlayer, FailedStartLeavesNoRing) {
  Rig rig;
  RingPlayer player(rig.settings);
  ASSERT_EQ(player.start("call-a"), PlaybackStatus::Started);
  rig.platform->fail_always(PlaybackStatus::NativeProcessFailed);
  rig.in_process->fail_always(PlaybackStatus::DecodeFailed);
  EXPECT_EQ(player.start("call-b"), PlaybackStatus::DecodeFailed);
  EXPECT_EQ(rig.ringing(), 0);
}

TEST(RingPlayer, ChimePlaysOverTheRingAndIsTidiedWhenDone) {
  Rig rig;
  RingPlayer player(rig.settings);
  ASSERT_EQ(player.start("call-a"), PlaybackStatus::Started);
  ASSERT_EQ(player.play_message().status, PlaybackStatus::Started);
  EXPECT_EQ(rig.ringing(), 1);
  EXPECT_EQ(rig.chiming(), 1);
  rig.platform->finish_all_once();
  EXPECT_TRUE(eventually([&] { return rig.chiming() == 0; }));
  EXPECT_EQ(rig.ringing(), 1);
}

TEST(RingPlayer, AWorkerThatDiedIsReplacedByTheNextSend) {
  Rig rig;
  rig.platform->on_play([](BuiltInSound sound) {
    if (sound == BuiltInSound::Message) throw std::runtime_error("audio backend blew up");
  });
  RingPlayer player(rig.settings);
  ASSERT_EQ(player.start("call-a"), PlaybackStatus::Started);
  // The chime kills the worker mid-ring: its ring goes with it and the caller hears at once.
  EXPECT_EQ(player.play_message().status, PlaybackStatus::WorkerTimedOut);
  EXPECT_TRUE(eventually([&] { return rig.ringing() == 0; }));
  EXPECT_EQ(rig.failure_lines(),
            std::vector<std::string>{"[brisel-desktop-audio-failed] label=message-chime status=WorkerTimedOut\n"});

  EXPECT_TRUE(player.send(stop()));  // taken by a new worker
  EXPECT_EQ(player.start("call-b"), PlaybackStatus::Started);
  EXPECT_EQ(rig.ringing(), 1);
}

// A ring that takes its time to stop (a player process slow to end), once.
class SlowToStopOnce final : public SoundRenderer {
 public:
  SlowToStopOnce(std::shared_ptr<SoundRenderer> inner, std::shared_ptr<std::atomic<bool>> release)
      : inner_(std::move(inner)), release_(std::move(release)) {}
  std::expected<std::unique_ptr<Playback>, PlaybackStatus> play(BuiltInSound sound, Repeat repeat) override {
    auto played = inner_->play(sound, repeat);
    if (!played || sound != BuiltInSound::Ringtone || slow_used_.exchange(true)) return played;
    return std::make_unique<Held>(std::move(*played), release_);
  }

 private:
  class Held final : public Playback {
   public:
    Held(std::unique_ptr<Playback> inner, std::shared_ptr<std::atomic<bool>> release)
        : inner_(std::move(inner)), release_(std::move(release)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() override {
      while (!*release_) std::this_thread::sleep_for(1ms);
    }
    bool finished() override { return inner_->finished(); }

   private:
    std::unique_ptr<Playback> inner_;
    std::shared_ptr<std::atomic<bool>> release_;
  };

  std::shared_ptr<SoundRenderer> inner_;
  std::shared_ptr<std::atomic<bool>> release_;
  std::atomic<bool> slow_used_{false};
};

// A worker that died is still stopping its ring when the next call rings: that start goes to
// a new worker and rings, instead of waiting in the dead one's queue to be dropped.
TEST(RingPlayer, AStartWhileADeadWorkerStopsItsRingGoesToTheNextWorker) {
  Rig rig;
  auto release = std::make_shared<std::atomic<bool>>(false);
  rig.settings.platform = std::make_shared<SlowToStopOnce>(rig.platform, release);
  rig.settings.join_limit = 50ms;  // the dead worker is left to finish its stop on its own
  rig.platform->on_play([](BuiltInSound sound) {
    if (sound == BuiltInSound::Message) throw std::runtime_error("audio backend blew up");
  });
  RingPlayer player(rig.settings);
  ASSERT_EQ(player.start("call-a"), PlaybackStatus::Started);
  EXPECT_EQ(player.play_message().status, PlaybackStatus::WorkerTimedOut);
  const auto status = player.start("call-b");
  *release = true;
  EXPECT_EQ(status, PlaybackStatus::Started);
  EXPECT_TRUE(eventually([&] { return rig.ringing() == 1; }));  // call-b's, once call-a's has stopped
}

// The send that finds the worker dead hands its command to a new worker and returns while
// the dead one is still stopping its ring: the caller may be the GTK main thread. The dead
// worker is joined later, once it has stopped, and nothing of it is left after shutdown.
TEST(RingPlayer, ASendAfterTheWorkerDiedDoesNotWaitForItsStop) {
  Rig rig;
  auto release = std::make_shared<std::atomic<bool>>(false);
  rig.settings.platform = std::make_shared<SlowToStopOnce>(rig.platform, release);
  rig.settings.join_limit = 1h;  // a close on the caller's thread would wait for the release
  rig.platform->on_play([](BuiltInSound sound) {
    if (sound == BuiltInSound::Message) throw std::runtime_error("audio backend blew up");
  });
  auto count = [] {
    auto names = test::thread_names();
    return std::count(names.begin(), names.end(), "brisel-ring");
  };
  const auto before = count();
  {
    RingPlayer player(rig.settings);
    ASSERT_EQ(player.start("call-a"), PlaybackStatus::Started);
    EXPECT_EQ(player.play_message().status, PlaybackStatus::WorkerTimedOut);  // the worker dies, its ring held

    std::atomic<bool> sent{false};
    std::thread caller([&] {
      EXPECT_TRUE(player.send(stop()));
      sent = true;
    });
    const bool returned_while_held = eventually([&] { return sent.load(); }, 5s);
    const bool still_held = !*release;
    *release = true;  // whatever happened, the caller and the dead worker may finish now
    caller.join();
    EXPECT_TRUE(returned_while_held);
    EXPECT_TRUE(still_held);
    EXPECT_EQ(player.start("call-b"), PlaybackStatus::Started);
    EXPECT_TRUE(eventually([&] { return rig.ringing() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return count() == before; }));
}

TEST(RingPlayer, ACallerThatGaveUpStillGetsItsRing) {
  Rig rig;
  rig.settings.reply_timeout = 20ms;
  // The player answers only once the caller has given up, however slow the machine.
  std::atomic<bool> release{false};
  rig.platform->on_play([&](BuiltInSound) {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  RingPlayer player(rig.settings);
  EXPECT_EQ(player.start("call-a"), PlaybackStatus::WorkerTimedOut);
  release = true;
  EXPECT_EQ(rig.failure_lines(),
            std::vector<std::string>{"[brisel-desktop-audio-failed] label=call-ring status=WorkerTimedOut\n"});
  EXPECT_TRUE(eventually([&] { return rig.ringing() == 1; }));
}

TEST(RingPlayer, ShutdownStopsTheSoundCutsRetriesShortAndRefusesLaterCommands) {
  Rig rig;
  rig.settings.attempt_pause = 1h;
  rig.settings.join_limit = 30s;
  RingPlayer player(rig.settings);
  ASSERT_EQ(player.start("call-a"), PlaybackStatus::Started);
  rig.platform->fail_always(PlaybackStatus::NativeProcessFailed);
  rig.in_process->fail_always(PlaybackStatus::OutputUnavailable);
  ASSERT_TRUE(player.send(RingCommand{RingCommand::PlayMessage{}}));
  ASSERT_TRUE(eventually([&] { return rig.in_process->requests().size() == 1; }));  // now in its long pause

  const auto before = std::chrono::steady_clock::now();
  player.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_EQ(rig.ringing(), 0);
  EXPECT_FALSE(player.send(stop()));
  EXPECT_EQ(player.start("call-b"), PlaybackStatus::WorkerUnavailable);
  EXPECT_EQ(player.play_message(), (PlaybackReport{std::nullopt, PlaybackStatus::WorkerUnavailable, std::nullopt}));
}

TEST(RingPlayer, WorkerThreadIsNamedAndGoneAfterShutdown) {
  Rig rig;
  auto count = [] {
    auto names = test::thread_names();
    return std::count(names.begin(), names.end(), "brisel-ring");
  };
  const auto before = count();
  {
    RingPlayer player(rig.settings);
    EXPECT_TRUE(eventually([&] { return count() == before + 1; }));
  }
  // A joined thread may still be listed for a moment while the kernel tears it down.
  EXPECT_TRUE(eventually([&] { return count() == before; })) << count() << " named threads, " << before << " before";
}

// Tasks wait for the worker without a thread: one runtime thread and no blocking pool at
// all, and other work runs on it while the worker is busy.
TEST(RingPlayer, AsyncCallersHoldNoThreadWhileTheWorkerAnswers) {
  Rig rig;
  std::atomic<bool> release{false};
  rig.platform->on_play([&](BuiltInSound) {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  auto player = std::make_shared<RingPlayer>(rig.settings);
  boost::asio::io_context runtime;
  std::optional<PlaybackStatus> status;
  std::optional<PlaybackReport> report;
  boost::asio::co_spawn(runtime, ring::start_ring(player, "call-a"),
                        [&](std::exception_ptr, PlaybackStatus s) { status = s; });
  boost::asio::co_spawn(runtime, ring::play_message_chime(player),
                        [&](std::exception_ptr, PlaybackReport r) { report = r; });
  bool other_work_ran = false;
  boost::asio::post(runtime, [&] {
    other_work_ran = true;
    release = true;
  });
  runtime.run();
  EXPECT_TRUE(other_work_ran);
  EXPECT_EQ(status, PlaybackStatus::Started);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, PlaybackStatus::Started);
  EXPECT_TRUE(rig.failure_lines().empty());
}

// The reply limit is raced on the task's executor: a worker that answers late (or dies
// without answering) costs the task that limit and nothing more, with the failure line.
TEST(RingPlayer, AsyncCallersStopWaitingAtTheReplyLimit) {
  struct Case {
    const char* name;
    bool worker_dies;
  };
  for (const Case c : {Case{"late answer", false}, Case{"worker dies", true}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.settings.reply_timeout = c.worker_dies ? 2s : 50ms;
    std::atomic<bool> release{false};
    rig.platform->on_play([&, dies = c.worker_dies](BuiltInSound) {
      if (dies) throw std::runtime_error("worker ends");
      while (!release) std::this_thread::sleep_for(1ms);
    });
    rig.in_process->on_play([&](BuiltInSound) {
      if (c.worker_dies) throw std::runtime_error("worker ends");
    });
    auto player = std::make_shared<RingPlayer>(rig.settings);
    boost::asio::io_context runtime;
    std::optional<PlaybackStatus> status;
    boost::asio::co_spawn(runtime, ring::start_ring(player, "call-a"),
                          [&](std::exception_ptr, PlaybackStatus s) { status = s; });
    const auto before = std::chrono::steady_clock::now();
    runtime.run();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(status, PlaybackStatus::WorkerTimedOut);
    EXPECT_EQ(rig.failure_lines(),
              std::vector<std::string>{"[brisel-desktop-audio-failed] label=call-ring status=WorkerTimedOut\n"});
    release = true;
    if (!c.worker_dies) {
      EXPECT_TRUE(eventually([&] { return rig.ringing() == 1; }));  // it still starts
    }
  }
}

// A worker slower than the reply limit: the first chime is taken at once and answered late
// (its answer counts), the ones queued behind it are withdrawn when their waits give up.
// Every chime reported failed stays silent, and every one reported started was heard once.
TEST(RingPlayer, AChimeTheWorkerHasNotStartedWhenItsWaitGivesUpNeverPlays) {
  enum class Caller { Task, Thread };
  for (const Caller caller : {Caller::Task, Caller::Thread}) {
    SCOPED_TRACE(caller == Caller::Task ? "task" : "thread");
    Rig rig;
    rig.settings.reply_timeout = 50ms;
    std::atomic<bool> slow{true};
    rig.platform->on_play([&](BuiltInSound sound) {
      if (sound == BuiltInSound::Message && slow) std::this_thread::sleep_for(200ms);
    });
    auto player = std::make_shared<RingPlayer>(rig.settings);
    constexpr int kChimes = 6;
    std::mutex mutex;
    std::vector<PlaybackStatus> reported;
    if (caller == Caller::Task) {
      boost::asio::io_context runtime;
      for (int i = 0; i < kChimes; ++i)
        boost::asio::co_spawn(runtime, ring::play_message_chime(player), [&](std::exception_ptr, PlaybackReport r) {
          std::lock_guard lock(mutex);
          reported.push_back(r.status);
        });
      runtime.run();
    } else {
      std::vector<std::thread> threads;
      for (int i = 0; i < kChimes; ++i)
        threads.emplace_back([&] {
          const auto status = player->play_message().status;
          std::lock_guard lock(mutex);
          reported.push_back(status);
        });
      for (auto& thread : threads) thread.join();
    }
    slow = false;
    // Answered only once the worker went through everything queued before it.
    ASSERT_EQ(player->play_message().status, PlaybackStatus::Started);
    ASSERT_EQ(reported.size(), static_cast<std::size_t>(kChimes));
    const auto started = std::count(reported.begin(), reported.end(), PlaybackStatus::Started);
    EXPECT_GE(started, 1);
    for (const auto status : reported) {
      if (status != PlaybackStatus::Started) {
        EXPECT_EQ(status, PlaybackStatus::WorkerTimedOut);
      }
    }
    const auto requests = rig.platform->requests();
    const auto heard = std::count_if(requests.begin(), requests.end(),
                                     [](const auto& request) { return request.sound == BuiltInSound::Message; });
    EXPECT_EQ(heard, started + 1);
  }
}

}  // namespace
}  // namespace brisel::notifications
