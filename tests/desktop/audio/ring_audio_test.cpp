// The ring worker on the real sound server of the test session: what it plays is measured
// on the null sink's monitor, through the system player and again in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "notifications/pulse_renderer.hpp"
#include "notifications/ring.hpp"
#include "notifications/system_player.hpp"
#include "support/polling.hpp"
#include "support/processes.hpp"
#include "support/session.hpp"
#include "support/signal.hpp"
#include "support/sink_recorder.hpp"
#include "support/stream_roles.hpp"
#include "support/temp_dir.hpp"

namespace brisel::notifications {
namespace {

using namespace std::chrono_literals;
using test::SinkRecorder;

constexpr double kRingNotes[] = {523.25, 659.25, 783.99, 1046.50};

// The system players as the product finds them (pw-play first), paplay alone, or none
// (the in-process output).
enum class Players { Available, Paplay, Hidden };

std::string players_name(Players players) {
  switch (players) {
    case Players::Available:
      return "SystemPlayer";
    case Players::Paplay:
      return "Paplay";
    case Players::Hidden:
      break;
  }
  return "InProcess";
}

// Failure lines name the case instead of dumping the enum's bytes.
[[maybe_unused]] void PrintTo(Players players, std::ostream* out) {
  *out << players_name(players);
}

// The product's players with limits a busy machine keeps within: at load 50 on 8 cores a
// system player took longer than the product's 1 s to confirm its stream (the product then
// plays in process, which the tests of a failing player check), and the worker longer than
// its 2 s to answer. What is checked here is which output plays and what is heard, not how
// soon.
RingSettings session_settings(Players players) {
  SystemPlayerOptions options;
  if (players == Players::Hidden) options.candidates = {};
  if (players == Players::Paplay) options.candidates = {"/usr/bin/paplay"};
  options.sound_folder = default_sound_folder();  // the session's private runtime folder
  options.confirm_limit = std::chrono::seconds(20);
  RingSettings settings;
  settings.platform = std::make_shared<SystemPlayerRenderer>(std::move(options));
  settings.in_process = make_pulse_renderer("brisel-audio-test");
  settings.reply_timeout = std::chrono::seconds(60);
  return settings;
}

// A whole turn of the ring's loop (1.64 s: four notes, then a second of silence).
constexpr auto kTurn = 1'900ms;
// Longer than a turn: a stretch this quiet means the sound stopped, not that the loop was
// between two runs of its notes.
constexpr auto kQuietSpan = 1'800ms;
// How long a sound may take to reach the monitor, or to leave it, on a busy machine.
constexpr auto kLimit = test::kSoundArrivalLimit;

// Heard: loud, and each listed note clearly stronger than a tone the sounds never use.
void expect_heard(const std::vector<std::int16_t>& samples, std::initializer_list<double> notes) {
  ASSERT_GT(samples.size(), 4'800U) << "the recorder captured almost nothing";
  EXPECT_GT(test::peak(samples), 4'000);
  const double control = test::tone_strength(samples, 300.0, SinkRecorder::kRate);
  for (const double note : notes)
    EXPECT_GT(test::tone_strength(samples, note, SinkRecorder::kRate), 3 * control + 20) << note << " Hz";
}

// Waits for a stretch of `span`, from sample `from` on, in which the notes are heard.
void expect_heard_in(SinkRecorder& recorder, std::chrono::milliseconds span, std::initializer_list<double> notes,
                     std::size_t from = 0) {
  const auto stretch =
      recorder.find_stretch(span, kLimit, [&](const auto& s) { return test::notes_heard(s, notes); }, from);
  // Names the note that was missing; the whole recording's peak tells a sound never played
  // from one played broken up (a loaded machine's sound server dropping buffers).
  expect_heard(stretch, notes);
  if (testing::Test::HasFailure())
    ADD_FAILURE() << "the recording's peak from sample " << from << " on: " << test::peak(recorder.taken(), from);
}

// Silence must come within a few seconds of now: a quiet stretch longer than a turn.
bool falls_silent(SinkRecorder& recorder) {
  const auto stretch = recorder.find_stretch(kQuietSpan, kLimit, test::quiet, recorder.mark());
  if (test::quiet(stretch)) return true;
  ADD_FAILURE() << "still sounding, peak " << test::peak(stretch) << " over " << stretch.size() << " samples";
  return false;
}

bool falls_silent() {
  SinkRecorder recorder(test::test_sink());
  return falls_silent(recorder);
}

bool no_player_left() {
  return test::eventually([] { return test::direct_children().empty(); }, 3s);
}

class RingAudio : public ::testing::TestWithParam<Players> {};

TEST_P(RingAudio, RingIsHeardUntilStopped) {
  BRISEL_REQUIRE_TEST_SESSION();
  RingPlayer player(session_settings(GetParam()));
  SinkRecorder recorder(test::test_sink());
  ASSERT_EQ(player.start("call-1"), PlaybackStatus::Started);
  expect_heard_in(recorder, kTurn, {kRingNotes[0], kRingNotes[1], kRingNotes[2], kRingNotes[3]});

  ASSERT_TRUE(player.send(RingCommand{RingCommand::Stop{std::string("another-call")}}));
  // The ring goes on through two turns, gaps and all: the silence check below, made here,
  // finds no quiet stretch (its positive control), and the notes go on.
  const auto from = recorder.mark();
  const auto still = recorder.find_stretch(kQuietSpan, 3'500ms, test::quiet, from);
  EXPECT_FALSE(test::quiet(still)) << "quiet while the ring should go on";
  expect_heard_in(recorder, kTurn, {kRingNotes[0]}, from);

  ASSERT_TRUE(player.send(RingCommand{RingCommand::Stop{std::string("call-1")}}));
  EXPECT_TRUE(falls_silent(recorder));
  (void)recorder.stop();  // its parecord is a child too
  EXPECT_TRUE(no_player_left());
}

TEST_P(RingAudio, ChimeIsHeardOnceAndReportsItsRenderer) {
  BRISEL_REQUIRE_TEST_SESSION();
  RingPlayer player(session_settings(GetParam()));
  SinkRecorder recorder(test::test_sink());
  const auto report = player.play_message();
  expect_heard_in(recorder, 700ms, {783.99, 1046.50});
  if (GetParam() != Players::Hidden) {
    EXPECT_EQ(report, (PlaybackReport{PlaybackRenderer::Platform, PlaybackStatus::Started, std::nullopt}));
  } else {
    EXPECT_EQ(report, (PlaybackReport{PlaybackRenderer::InProcess, PlaybackStatus::Started,
                                      PlaybackStatus::NativeProcessUnavailable}));
  }
  EXPECT_TRUE(falls_silent(recorder));
  (void)recorder.stop();  // its parecord is a child too
  EXPECT_TRUE(no_player_left());
}

TEST_P(RingAudio, RingStopsByItselfAtTheCap) {
  BRISEL_REQUIRE_TEST_SESSION();
  auto settings = session_settings(GetParam());
  settings.ring_cap = 1'000ms;
  RingPlayer player(std::move(settings));
  SinkRecorder recorder(test::test_sink());
  ASSERT_EQ(player.start("call-1"), PlaybackStatus::Started);
  // Heard first, so that the silence after it is the cap's doing and not a ring that never began.
  expect_heard_in(recorder, 500ms, {kRingNotes[0]});
  EXPECT_TRUE(falls_silent(recorder));
  (void)recorder.stop();  // its parecord is a child too
  EXPECT_TRUE(no_player_left());
}

// Hands every request on, but throws for the chime: the worker dies in the middle of a ring.
class DiesOnChime final : public SoundRenderer {
 public:
  explicit DiesOnChime(std::shared_ptr<SoundRenderer> inner) : inner_(std::move(inner)) {}
  std::expected<std::unique_ptr<Playback>, PlaybackStatus> play(BuiltInSound sound, Repeat repeat) override {
    if (sound == BuiltInSound::Message) throw std::runtime_error("the sound system went away");
    return inner_->play(sound, repeat);
  }

 private:
  std::shared_ptr<SoundRenderer> inner_;
};

TEST_P(RingAudio, WorkerKilledMidRingIsReplacedOnTheNextSend) {
  BRISEL_REQUIRE_TEST_SESSION();
  auto settings = session_settings(GetParam());
  settings.platform = std::make_shared<DiesOnChime>(settings.platform);
  settings.in_process = std::make_shared<DiesOnChime>(settings.in_process);
  settings.reply_timeout = std::chrono::seconds(10);  // the dead worker's chime is waited for this long
  RingPlayer player(std::move(settings));
  ASSERT_EQ(player.start("call-1"), PlaybackStatus::Started);
  ASSERT_EQ(player.play_message().status, PlaybackStatus::WorkerTimedOut);
  EXPECT_TRUE(falls_silent());  // the dead worker's ring went with it
  EXPECT_TRUE(no_player_left());

  SinkRecorder recorder(test::test_sink());                    // listening before the first note
  ASSERT_EQ(player.start("call-2"), PlaybackStatus::Started);  // a new worker
  expect_heard_in(recorder, kTurn, {kRingNotes[0], kRingNotes[3]});
  player.shutdown();
  EXPECT_TRUE(falls_silent(recorder));
  (void)recorder.stop();  // its parecord is a child too
  EXPECT_TRUE(no_player_left());
}

// The sound server is told what each sound is: the ring a phone stream, the chime an event
// (PipeWire's names for them; the pulse protocol's "phone" and "event" arrive as these).
TEST_P(RingAudio, RingIsAPhoneStreamAndTheChimeAnEvent) {
  BRISEL_REQUIRE_TEST_SESSION();
  std::optional<test::StreamRoleWatch> watching(std::in_place);
  auto& watch = *watching;
  // What is checked is what the streams say they are, not how soon the worker answers: with
  // the sanitiser on a machine at load 45 on 8 cores, starting the system player took longer
  // than the 2 s the product's callers wait.
  RingPlayer player(session_settings(GetParam()));
  ASSERT_EQ(player.start("call-1"), PlaybackStatus::Started);
  // A busy machine may let the ring start its next turn (a stream of its own) before the
  // monitor is read: every stream seen is the ring's, and each one a phone stream.
  EXPECT_TRUE(test::eventually([&] { return !watch.roles().empty(); }));
  for (const auto& role : watch.roles()) EXPECT_EQ(role, "Communication");
  ASSERT_TRUE(player.send(RingCommand{RingCommand::Stop{}}));
  EXPECT_TRUE(falls_silent());
  const auto ring_streams = watch.roles().size();

  ASSERT_EQ(player.play_message().status, PlaybackStatus::Started);
  EXPECT_TRUE(test::eventually([&] { return watch.roles().size() > ring_streams; }));
  const auto roles = watch.roles();
  ASSERT_GT(roles.size(), ring_streams);
  // The ring's player may have been restarted meanwhile: every ring stream is a phone one.
  for (std::size_t i = 0; i < ring_streams; ++i) EXPECT_EQ(roles[i], "Communication") << i;
  // A player that gave up at its start on a busy machine is tried again, and the chime may end
  // up in the in-process output: every stream of the chime is an event one.
  for (std::size_t i = ring_streams; i < roles.size(); ++i) EXPECT_EQ(roles[i], "Notification") << i;
  watching.reset();  // the monitor is a child of ours too
  EXPECT_TRUE(no_player_left());
}

INSTANTIATE_TEST_SUITE_P(Renderers, RingAudio, ::testing::Values(Players::Available, Players::Paplay, Players::Hidden),
                         [](const ::testing::TestParamInfo<Players>& param) { return players_name(param.param); });

// No output for it (the player gives up a moment after its start, as pw-play does with no
// output device): the system player is not counted as playing, and the chime goes to the
// in-process output, which is heard.
TEST(RingAudioPlayer, APlayerThatFailsAfterItsStartIsNotCountedAsPlaying) {
  BRISEL_REQUIRE_TEST_SESSION();
  test::TempDir dir;
  const auto player_path = dir.path() / "pw-play";
  {
    std::ofstream script(player_path);
    script << "#!/bin/sh\nsleep 0.2\nexit 1\n";
  }
  std::filesystem::permissions(player_path, std::filesystem::perms::owner_all);
  auto settings = session_settings(Players::Available);
  SystemPlayerOptions options;
  options.candidates = {player_path};
  options.sound_folder = default_sound_folder();
  settings.platform = std::make_shared<SystemPlayerRenderer>(std::move(options));
  settings.attempts = 1;
  RingPlayer player(std::move(settings));

  SinkRecorder recorder(test::test_sink());
  const auto report = player.play_message();
  expect_heard_in(recorder, 700ms, {783.99, 1046.50});
  EXPECT_EQ(report, (PlaybackReport{PlaybackRenderer::InProcess, PlaybackStatus::Started,
                                    PlaybackStatus::NativeProcessFailed}));
  const auto from = recorder.mark();
  ASSERT_EQ(player.start("call-1"), PlaybackStatus::Started);
  expect_heard_in(recorder, kTurn, {kRingNotes[0], kRingNotes[3]}, from);
  player.shutdown();
  (void)recorder.stop();  // its parecord is a child too
  EXPECT_TRUE(no_player_left());
}

TEST(RingAudioPlayer, LoopThreadIsNamedWithinTheLimit) {
  BRISEL_REQUIRE_TEST_SESSION();
  RingPlayer player(session_settings(Players::Available));
  ASSERT_EQ(player.start("call-1"), PlaybackStatus::Started);
  auto has = [](const char* name) {
    const auto names = test::thread_names();
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  EXPECT_TRUE(test::eventually([&] { return has("brisel-ring") && has("brisel-snd-loop"); }));
  ASSERT_TRUE(player.send(RingCommand{RingCommand::Stop{}}));
  EXPECT_TRUE(test::eventually([&] { return !has("brisel-snd-loop"); }));
  EXPECT_TRUE(no_player_left());
}

}  // namespace
}  // namespace brisel::notifications
