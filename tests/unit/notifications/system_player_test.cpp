/*
 * Tests playing sounds through an external player program, from the bottom up: the sound file on
 * disk, the child process, the wait for a player's confirmation, and the renderer that joins them.
 * Shell scripts take the place of real players, so no audio device is needed; they print the words
 * a player would print and log their arguments. Real files, processes and environment variables
 * are used, so waits go through polling with a limit. Many tests end by checking that this process
 * has no children left, which means a child leaked by one test can make a later one fail.
 */
#include "notifications/system_player.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "failure_lines.hpp"
#include "support/polling.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace brisel::notifications {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// A file that cannot be opened reads as empty text, not as an error. Tests that poll a log rely on
// this while the player has yet to create it.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// The write must be finished and closed before the script is run, because Linux refuses to execute
// a file that is still open for writing. write_file closes its stream on return. The mode is set
// afterwards, as a newly written file has no execute bit.
std::filesystem::path script(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  const auto path = dir / name;
  write_file(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// Uses lstat, so a link is reported as itself and not as its target. The mask keeps the setuid,
// setgid and sticky bits along with the permissions, so comparing with 0700 also shows that none
// of those is set.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat info {};
  ::lstat(p.c_str(), &info);
  return info.st_mode & 07777;
}

// A file moved into place by a rename brings its own inode number. The same number before and
// after therefore shows that the path still names the same file.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat info {};
  ::lstat(p.c_str(), &info);
  return info.st_ino;
}

// Allows up to two seconds for the children to go. Tests that instead look at direct_children()
// straight after dropping an object demand more: the child must be gone by the time the destructor
// returns.
bool no_children_left() {
  return eventually([] { return test::direct_children().empty(); }, 2s);
}

// ---- the sound folder ---------------------------------------------------------------------

TEST(SoundFolder, CreatesAPrivateFolderAndWritesOnlyWhenTheFileDiffers) {
  test::TempDir dir;
  const auto folder = dir.path() / "cache" / "deeper" / "brisel-work-desktop-sounds";  // parents made too
  auto path = ensure_platform_sound_file(folder, "RIFF-bytes", "ringtone");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, folder / "ringtone.wav");
  EXPECT_EQ(read_file(*path), "RIFF-bytes");
  EXPECT_EQ(mode_of(folder), 0700U);
  EXPECT_EQ(mode_of(*path), 0600U);

  const auto inode = inode_of(*path);
  ASSERT_TRUE(ensure_platform_sound_file(folder, "RIFF-bytes", "ringtone"));
  EXPECT_EQ(inode_of(*path), inode) << "an unchanged file is not rewritten";

  write_file(*path, "tampered");
  ASSERT_TRUE(ensure_platform_sound_file(folder, "RIFF-bytes", "ringtone"));
  EXPECT_EQ(read_file(*path), "RIFF-bytes");
  // This text starts with the expected bytes, so a comparison that stopped at the end of the
  // expected text would wrongly take the file as unchanged.
  write_file(*path, "RIFF-bytes and more");
  ASSERT_TRUE(ensure_platform_sound_file(folder, "RIFF-bytes", "ringtone"));
  EXPECT_EQ(read_file(*path), "RIFF-bytes");

  // The listing must hold the sound file alone, after one first write, one call that changed
  // nothing and two replacements.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"ringtone.wav"}) << "no temporary file is left behind";
}

TEST(SoundFolder, NarrowsAnOpenFolderOfItsOwn) {
  test::TempDir dir;
  const auto folder = dir.path() / "sounds";
  // The mode is widened by a separate chmod because the mode given at creation is cut down by the
  // umask, which would make the starting state depend on the machine.
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0777);
  ASSERT_TRUE(ensure_platform_sound_file(folder, "x", "message"));
  EXPECT_EQ(mode_of(folder), 0700U);
}

TEST(SoundFolder, RefusesAPlantedSymlinkAndAFolderOfAnotherUser) {
  test::TempDir dir;
  const auto elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  const auto folder = dir.path() / "brisel-work-desktop-sounds";
  std::filesystem::create_directory_symlink(elsewhere, folder);
  // The link leads to an empty folder that belongs to this user, so a check that followed links
  // would find nothing wrong with it. The refusal has to come from looking at the link itself.
  EXPECT_EQ(ensure_platform_sound_file(folder, "x", "ringtone"), std::unexpected(PlaybackStatus::FileUnavailable));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "nothing was written through the link";

  // With a dangling link the danger is creation: making the folder through the link would bring
  // "missing" into being, so its absence is checked as well.
  const auto dangling = dir.path() / "dangling";
  std::filesystem::create_directory_symlink(dir.path() / "missing", dangling);
  EXPECT_EQ(ensure_platform_sound_file(dangling, "x", "ringtone"), std::unexpected(PlaybackStatus::FileUnavailable));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));

  const auto theirs = dir.path() / "theirs";
  std::filesystem::create_directory(theirs);
  // The last argument is the user id the folder must belong to. Asking for the next id makes this
  // user's own folder count as someone else's, so the test needs no second account and no root
  // rights.
  EXPECT_EQ(ensure_platform_sound_file(theirs, "x", "ringtone", ::geteuid() + 1),
            std::unexpected(PlaybackStatus::FileUnavailable));
  EXPECT_TRUE(std::filesystem::is_empty(theirs));

  const auto a_file = dir.path() / "a-file";
  write_file(a_file, "");
  EXPECT_EQ(ensure_platform_sound_file(a_file, "x", "ringtone"), std::unexpected(PlaybackStatus::FileUnavailable));
  // Here the parent is a plain file, so the folder cannot even be created, and that failure must
  // come back as the same status.
  EXPECT_EQ(ensure_platform_sound_file(a_file / "below", "x", "ringtone"),
            std::unexpected(PlaybackStatus::FileUnavailable));
}

TEST(SoundFolder, ALinkAtTheFileIsReplacedNotFollowed) {
  test::TempDir dir;
  const auto folder = dir.path() / "sounds";
  ASSERT_TRUE(ensure_platform_sound_file(folder, "x", "ringtone"));
  const auto victim = dir.path() / "victim";
  write_file(victim, "precious");
  // The folder was set up by a normal call first, so that only the file inside it is out of the
  // ordinary. The link's target holds other text, so the call has to write, and the checks then
  // tell replacing the link from writing through it.
  std::filesystem::remove(folder / "ringtone.wav");
  std::filesystem::create_symlink(victim, folder / "ringtone.wav");
  ASSERT_TRUE(ensure_platform_sound_file(folder, "x", "ringtone"));
  EXPECT_FALSE(std::filesystem::is_symlink(folder / "ringtone.wav"));
  EXPECT_EQ(read_file(folder / "ringtone.wav"), "x");
  EXPECT_EQ(read_file(victim), "precious");
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope. The old value is copied at once, since the
  // pointer from getenv may stop being valid when setenv runs. The name is kept as a bare pointer
  // and must outlive the object; the tests pass literals. The environment belongs to the whole
  // process, so no other thread may read it during the change.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A copy would restore the variable a second time, possibly after a later scope has changed it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable was not set, which differs from being set to an empty text: the
  // destructor unsets it in the first case and puts the empty text back in the second.
  std::optional<std::string> old_;
};

TEST(SoundFolder, LivesInTheRuntimeFolderElseTheCache) {
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/7");
    ScopedEnv cache("XDG_CACHE_HOME", "/home/u/.cache");
    EXPECT_EQ(default_sound_folder(), "/run/user/7/brisel-work-desktop-sounds");
  }
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "relative/run");
    ScopedEnv cache("XDG_CACHE_HOME", "/home/u/.cache");
    EXPECT_EQ(default_sound_folder(), "/home/u/.cache/brisel-work-desktop-sounds");
  }
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv cache("XDG_CACHE_HOME", nullptr);
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(default_sound_folder(), "/home/u/.cache/brisel-work-desktop-sounds");
  }
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv cache("XDG_CACHE_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(default_sound_folder(), std::nullopt);
  }
}

// ---- child processes ----------------------------------------------------------------------

TEST(ChildProcess, HasNothingButNullStdioAndNoInheritedDescriptors) {
  // Not close-on-exec: a careless spawn would hand it to the child.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  auto child = ChildProcess::spawn("/bin/sleep", {"30"});
  ::close(leaked[0]);
  ::close(leaked[1]);
  ASSERT_TRUE(child);
  // On Linux this folder has one link per open descriptor, named by its number and pointing at
  // what is open. A leaked pipe end would appear as an extra entry.
  const auto fd_dir = std::filesystem::path("/proc") / std::to_string(child->pid()) / "fd";
  const std::map<std::string, std::string> expected{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
  // Until exec is done the child shows the parent's descriptors, and the program may hold a
  // file open for a moment while it starts: wait until the set settles.
  std::map<std::string, std::string> fds;
  EXPECT_TRUE(eventually([&] {
    // The map is emptied on each try, or a descriptor closed since the last look would stay in it.
    // The error code keeps a folder that cannot be opened, or a descriptor that closes before its
    // link is read, from throwing; the set is then simply not equal yet.
    fds.clear();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(fd_dir, ec))
      fds[entry.path().filename()] = std::filesystem::read_symlink(entry.path(), ec).string();
    return fds == expected;
  }));
  // Repeats the comparison so that a failure prints the descriptors seen last, which the polling
  // check cannot do.
  EXPECT_EQ(fds, expected);
}

TEST(ChildProcess, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  test::TempDir dir;
  const auto out = dir.path() / "out";
  // Holds what a shell would act on: a separator, two kinds of command substitution, quotes and a
  // wildcard. Had a shell read it, the touch would leave a file named "pwned" in the working
  // directory.
  const std::string hostile = "a b; $(touch pwned) `x` \"q\" *";
  // The script prints its argument count and then each argument with a bar after it, into the file
  // named by the first. Two arguments therefore give "2|<out>|<hostile>|", and a split or joined
  // argument would change the count.
  auto child = ChildProcess::spawn(script(dir.path(), "echo-args", "printf '%s|' \"$#\" \"$@\" > \"$1\""),
                                   {out.string(), hostile});
  ASSERT_TRUE(child);
  ASSERT_TRUE(eventually([&] { return child->poll() == ChildProcess::State::Exited; }));
  EXPECT_EQ(read_file(out), "2|" + out.string() + "|" + hostile + "|");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  EXPECT_TRUE(no_children_left());
}

TEST(ChildProcess, ReportsExitCodesAndStartFailures) {
  auto ok = ChildProcess::spawn("/bin/true", {});
  auto bad = ChildProcess::spawn("/bin/false", {});
  ASSERT_TRUE(ok && bad);
  ASSERT_TRUE(eventually([&] { return ok->poll() == ChildProcess::State::Exited; }));
  ASSERT_TRUE(eventually([&] { return bad->poll() == ChildProcess::State::Exited; }));
  // The codes are read after poll() has reported the exit, since before that there is no code to
  // report.
  EXPECT_EQ(ok->exit_code(), 0);
  EXPECT_EQ(bad->exit_code(), 1);
  // A program that cannot be started is reported by spawn itself, with the system's error number,
  // and not as a child that exits soon after.
  EXPECT_EQ(ChildProcess::spawn("/nonexistent/player", {}).error(), ENOENT);
  test::TempDir dir;
  write_file(dir.path() / "not-a-program", "hello");
  // This file exists but has no execute permission and no format the kernel knows. Just the
  // failure is checked, not which error number it gives.
  EXPECT_FALSE(ChildProcess::spawn(dir.path() / "not-a-program", {}));
}

TEST(ChildProcess, ARunningChildIsKilledAndReapedWhenDropped) {
  {
    auto child = ChildProcess::spawn("/bin/sleep", {"30"});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->poll(), ChildProcess::State::Running);
    // After the move two objects leave the scope, but one child exists. The new owner must kill
    // and reap it, and the emptied one must do nothing.
    ChildProcess moved = std::move(*child);
    EXPECT_EQ(moved.poll(), ChildProcess::State::Running);
  }
  // Looks without waiting: the program would sleep for 30 seconds, so an empty list means the
  // destructor both killed it and collected it before returning.
  EXPECT_TRUE(test::direct_children().empty());
}

std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::istringstream in(read_file(p));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// ---- the player ---------------------------------------------------------------------------

// A stand-in for a system player, alone in a folder of its own so that its file name
// ("pw-play", "paplay") says which kind it is.
std::filesystem::path fake_player(const std::filesystem::path& dir, const std::string& name, const std::string& body) {
  // The counter gives each fake a folder of its own, so two players with the same name in one test
  // do not overwrite each other. It runs on across tests in the same process, so a folder's number
  // should not be relied on.
  static int counter = 0;
  const auto folder = dir / ("player-" + std::to_string(counter++));
  std::filesystem::create_directories(folder);
  return script(folder, name, body);
}

// What pw-play prints (verbose) when its stream is linked to an output and running.
const std::string kStreaming = "echo 'stream state changed paused -> streaming'; ";

// The last part of the path decides the kind, which is what lets scripts in temporary folders pass
// as real players.
TEST(PlatformPlayer, KnowsPlayersByTheirName) {
  EXPECT_EQ(player_kind("/usr/bin/pw-play"), PlayerKind::PipeWire);
  EXPECT_EQ(player_kind("/usr/bin/pw-cat"), PlayerKind::PipeWire);
  EXPECT_EQ(player_kind("/usr/bin/paplay"), PlayerKind::Pulse);
  EXPECT_EQ(player_kind("/usr/bin/aplay"), std::nullopt);
  EXPECT_EQ(player_kind("/bin/true"), std::nullopt);
}

TEST(PlatformPlayer, StartsOnlyOnThePlayersConfirmationThatItsStreamRuns) {
  test::TempDir dir;
  // The file is never created. The fakes do not open it, so these results depend on the players'
  // words and exits alone.
  const auto file = dir.path() / "x.wav";
  struct Case {
    std::string what;
    std::filesystem::path player;
    PlayerKind kind;
    std::optional<PlaybackStatus> failure;
  };
  const auto pw = [&](const std::string& body) { return fake_player(dir.path(), "pw-play", body); };
  const auto pa = [&](const std::string& body) { return fake_player(dir.path(), "paplay", body); };
  // The confirmation decides, not the exit code: a player that confirms and has already ended is a
  // success, while a clean exit without the words is a failure. In the two-write case the phrase
  // is cut inside its arrow and no newline follows, so the pieces must be joined and matched
  // without waiting for a full line. A missing program has a status of its own, apart from one
  // that started and failed.
  const std::vector<Case> cases = {
      {"confirms and plays on", pw(kStreaming + "exec sleep 30"), PlayerKind::PipeWire, std::nullopt},
      {"confirms and has played out", pw(kStreaming + "exit 0"), PlayerKind::PipeWire, std::nullopt},
      {"confirms on standard error", pw(kStreaming + ">&2; exec sleep 30"), PlayerKind::PipeWire, std::nullopt},
      {"confirms in two writes", pw("printf 'stream state changed paused -'; sleep 0.05; printf '> streaming'; exec sleep 30"),
       PlayerKind::PipeWire, std::nullopt},
      {"pulse player's stream ready", pa("echo 'Stream successfully created.'; exec sleep 30"), PlayerKind::Pulse,
       std::nullopt},
      // The fault this guards: no output device, the player gives up a moment after its
      // start, later than any fixed probe would look.
      {"fails a little after its start", pw("sleep 0.2; exit 1"), PlayerKind::PipeWire,
       PlaybackStatus::NativeProcessFailed},
      {"ends cleanly without a stream", pw("exit 0"), PlayerKind::PipeWire, PlaybackStatus::NativeProcessFailed},
      {"runs on but never confirms", pw("echo 'stream state changed unconnected -> connecting'; exec sleep 30"),
       PlayerKind::PipeWire, PlaybackStatus::NativeProcessFailed},
      {"the other kind's words", pa(kStreaming + "exec sleep 30"), PlayerKind::Pulse, PlaybackStatus::NativeProcessFailed},
      {"killed", pw("kill -9 $$"), PlayerKind::PipeWire, PlaybackStatus::NativeProcessFailed},
      {"missing", "/nonexistent/pw-play", PlayerKind::PipeWire, PlaybackStatus::NativeProcessUnavailable},
  };
  for (const auto& c : cases) {
    const auto before = std::chrono::steady_clock::now();
    // The limit is 1.5 seconds, and successes must return within one. A success that came from
    // sitting out the limit would thus be caught, while the player that never confirms uses up the
    // whole limit and fails.
    auto child = spawn_platform_player(c.player, c.kind, BuiltInSound::Message, file, 1'500ms);
    if (c.failure) {
      EXPECT_EQ(child.error(), *c.failure) << c.what;
    } else {
      EXPECT_TRUE(child) << c.what;
      if (child) {
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1'000ms) << c.what << ": answered at the words";
      }
    }
  }
  EXPECT_TRUE(no_children_left());
}

TEST(PlatformPlayer, TellsEachPlayerTheSoundsRoleAndRunsItUntranslated) {
  test::TempDir dir;
  const auto file = dir.path() / "x.wav";
  const auto log = dir.path() / "args";
  // The log line is written before the confirmation, and spawning returns after the confirmation,
  // so the four lines stand in the order of the calls and are complete when read.
  const std::string record = "echo \"$LC_ALL|$*\" >> " + log.string() + "; ";
  // Sets a German locale in the parent. The log must still show "C", because a player that
  // translated its messages would never print the words being waited for.
  ScopedEnv german("LC_ALL", "de_DE.UTF-8");
  const auto pw = fake_player(dir.path(), "pw-play", record + kStreaming + "exit 0");
  const auto pa = fake_player(dir.path(), "paplay", record + "echo 'Stream successfully created.'");
  for (const auto sound : {BuiltInSound::Ringtone, BuiltInSound::Message}) {
    EXPECT_TRUE(spawn_platform_player(pw, PlayerKind::PipeWire, sound, file, 2s));
    EXPECT_TRUE(spawn_platform_player(pa, PlayerKind::Pulse, sound, file, 2s));
  }
  const auto f = file.string();
  EXPECT_EQ(lines_of(log), (std::vector<std::string>{
                               "C|--playback --verbose --media-role Communication " + f,
                               "C|--verbose --property=media.role=phone " + f,
                               "C|--playback --verbose --media-role Notification " + f,
                               "C|--verbose --property=media.role=event " + f,
                           }));
}

TEST(PlatformPlayer, APlayerThatTalksOnAfterItsConfirmationIsNotHeldUp) {
  test::TempDir dir;
  const auto done = dir.path() / "done";
  // Far more than a terminal's buffer holds: were nobody to take it, the player would block.
  auto child = spawn_platform_player(
      fake_player(dir.path(), "pw-play",
                  kStreaming + "i=0; while [ $i -lt 3000 ]; do echo 'stream time: now:0 rate:1/48000 ticks:0 "
                               "delay:0 queued:0 buffered:0'; i=$((i+1)); done; touch " + done.string() +
                      "; exec sleep 30"),
      PlayerKind::PipeWire, BuiltInSound::Ringtone, dir.path() / "x.wav", 2s);
  ASSERT_TRUE(child);
  // The marker is made after the last of 3,000 lines, about 200,000 bytes in total, so it appears
  // only if the output is still being taken after the call has returned.
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(done); }));
  EXPECT_EQ(child->poll(), ChildProcess::State::Running);
}

TEST(PlatformPlayer, AWaitForTheConfirmationEndsWhenAbandoned) {
  test::TempDir dir;
  const auto asked = std::chrono::steady_clock::now();
  // The last argument is asked during the wait and ends it by returning true, here after 100 ms.
  // The limit of 60 seconds is far away, so an answer within 30 seconds cannot come from the
  // limit, nor from the player ending by itself.
  auto child = spawn_platform_player(fake_player(dir.path(), "pw-play", "exec sleep 30"), PlayerKind::PipeWire,
                                     BuiltInSound::Ringtone, dir.path() / "x.wav", 60s, [&] {
                                       return std::chrono::steady_clock::now() - asked > 100ms;
                                     });
  EXPECT_EQ(child.error(), PlaybackStatus::NativeProcessFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
  EXPECT_TRUE(no_children_left());
}

// Holds what a renderer test needs. The folder path is made from the temporary directory, so that
// member must stay declared first. Tests declare the rig before the renderer, which means the
// renderer is destroyed while the directory and the collected lines still exist.
struct PlayerRig {
  test::TempDir dir;
  std::filesystem::path folder = dir.path() / "sounds";
  test::FailureLines lines;

  SystemPlayerOptions options(std::filesystem::path player) {
    SystemPlayerOptions o;
    // A missing program always comes first, so each test using the rig also passes over a
    // candidate that does not exist.
    o.candidates = {"/nonexistent/pw-play", std::move(player)};
    o.sound_folder = folder;
    // The times are short to keep the tests quick. The relaunch interval of 100 ms is also the
    // figure the restart-rate test counts with, so the two must change together.
    o.confirm_limit = 2s;
    o.poll_interval = 10ms;
    o.relaunch_interval = 100ms;
    o.failure_line = lines.writer();
    return o;
  }
  std::vector<std::string> failure_lines() const { return lines.lines(); }
};


TEST(PlatformPlayer, PicksTheFirstPlayerThatExists) {
  PlayerRig rig;
  SystemPlayerRenderer none(rig.options("/nonexistent/paplay"));
  EXPECT_FALSE(none.player());
  EXPECT_EQ(none.play(BuiltInSound::Message, Repeat::Once).error(), PlaybackStatus::NativeProcessUnavailable);
  SystemPlayerRenderer unknown(rig.options("/bin/true"));
  EXPECT_FALSE(unknown.player()) << "a program that cannot confirm its stream is no player";

  const auto paplay = fake_player(rig.dir.path(), "paplay", "echo 'Stream successfully created.'");
  auto options = rig.options(paplay);
  // Without a folder the player is still found, and it is play() that fails. The status tells this
  // apart from a missing player.
  options.sound_folder.reset();
  SystemPlayerRenderer no_folder(options);
  EXPECT_EQ(no_folder.player(), paplay);
  EXPECT_EQ(no_folder.play(BuiltInSound::Message, Repeat::Once).error(), PlaybackStatus::FileUnavailable);
}

TEST(PlatformPlayer, ChimeRunsThePlayerOnceOnTheSoundFile) {
  PlayerRig rig;
  const auto log = rig.dir.path() / "calls";
  // The player gets five arguments, the sound file last, so the script logs the count and the
  // fifth: "5:" and then the path.
  SystemPlayerRenderer renderer(rig.options(
      fake_player(rig.dir.path(), "pw-play", "echo \"$#:$5\" >> " + log.string() + "; " + kStreaming + "exec sleep 30")));
  auto playback = renderer.play(BuiltInSound::Message, Repeat::Once);
  ASSERT_TRUE(playback);
  EXPECT_FALSE((*playback)->finished());
  EXPECT_EQ(read_file(rig.folder / "message.wav"), sounds::wav_bytes(BuiltInSound::Message));
  ASSERT_TRUE(eventually([&] { return !lines_of(log).empty(); }));
  EXPECT_EQ(lines_of(log), std::vector<std::string>{"5:" + (rig.folder / "message.wav").string()});
  // The arrow reaches the pointer inside the result, so this drops the playback itself. Its player
  // would sleep on for 30 seconds, and the next check allows no delay, so dropping it must stop
  // and reap the player.
  playback->reset();
  EXPECT_TRUE(test::direct_children().empty());
}

TEST(PlatformPlayer, ChimeIsFinishedWhenThePlayerEnds) {
  PlayerRig rig;
  SystemPlayerRenderer renderer(rig.options(fake_player(rig.dir.path(), "pw-play", kStreaming + "exit 0")));
  auto playback = renderer.play(BuiltInSound::Message, Repeat::Once);
  ASSERT_TRUE(playback);
  EXPECT_TRUE(eventually([&] { return (*playback)->finished(); }));
}

TEST(PlatformPlayer, LoopRestartsAPlayerThatEndsButNeverFasterThanItsInterval) {
  PlayerRig rig;
  const auto log = rig.dir.path() / "runs";
  SystemPlayerRenderer renderer(
      rig.options(fake_player(rig.dir.path(), "pw-play", "echo \"$5\" >> " + log.string() + "; " + kStreaming)));
  auto playback = renderer.play(BuiltInSound::Ringtone, Repeat::Loop);
  ASSERT_TRUE(playback);
  // Waiting for four runs proves that the loop restarts at all; without it, a loop that never
  // restarted would pass the rate check below.
  ASSERT_TRUE(eventually([&] { return lines_of(log).size() >= 4; }));
  const auto started = std::chrono::steady_clock::now();
  const auto runs_before = lines_of(log).size();
  std::this_thread::sleep_for(500ms);
  const auto runs = lines_of(log).size() - runs_before;
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The clock starts before the first count and stops after the second, so a slow machine can only
  // raise the allowance. For 500 ms it is 5 + 1 = 6 runs, the extra one for a restart that was due
  // just as the window opened.
  EXPECT_LE(runs, static_cast<std::size_t>(elapsed / 100ms) + 1) << "restarted faster than every 100 ms";
  EXPECT_FALSE((*playback)->finished());
  // The loop is stopped before the log is read, so no run adds to it meanwhile. A stop that was
  // asked for is no failure, hence the check for no failure lines at the end.
  playback->reset();
  for (const auto& line : lines_of(log)) EXPECT_EQ(line, (rig.folder / "ringtone.wav").string());
  EXPECT_TRUE(test::direct_children().empty());
  EXPECT_TRUE(rig.failure_lines().empty());
}

TEST(PlatformPlayer, LoopStopsAtOnceAndReapsItsPlayer) {
  PlayerRig rig;
  auto options = rig.options(fake_player(rig.dir.path(), "pw-play", kStreaming + "exec sleep 30"));
  options.poll_interval = 1h;  // the stop must not wait for the next poll
  SystemPlayerRenderer renderer(options);
  auto playback = renderer.play(BuiltInSound::Ringtone, Repeat::Loop);
  ASSERT_TRUE(playback);
  EXPECT_EQ(test::direct_children().size(), 1U);
  const auto before = std::chrono::steady_clock::now();
  playback->reset();
  // Ten seconds leaves room for a busy machine, yet stays below the player's 30-second sleep and
  // the one-hour poll, so neither of those can be what ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_TRUE(test::direct_children().empty());
}

// One restart whose player misses its confirmation (a busy machine's sound server) is
// followed by the next: the ring goes on.
TEST(PlatformPlayer, LoopGoesOnPastARestartThatFailed) {
  PlayerRig rig;
  const auto log = rig.dir.path() / "runs";
  // The second run ends before it confirms; every other confirms and plays a moment.
  SystemPlayerRenderer renderer(rig.options(fake_player(
      rig.dir.path(), "pw-play",
      "echo run >> " + log.string() + "; [ \"$(wc -l < " + log.string() + ")\" -eq 2 ] && exit 3; " + kStreaming +
          "sleep 0.05")));
  auto playback = renderer.play(BuiltInSound::Ringtone, Repeat::Loop);
  ASSERT_TRUE(playback);
  // The script logs each run before it decides whether to fail, so the failed one counts too. Four
  // lines mean two more starts after the failure.
  EXPECT_TRUE(eventually([&] { return lines_of(log).size() >= 4; }));
  EXPECT_FALSE((*playback)->finished());
  playback->reset();
  // The ring recovered, so the missed restart must not be reported.
  EXPECT_TRUE(rig.failure_lines().empty());
  EXPECT_TRUE(no_children_left());
}

TEST(PlatformPlayer, LoopThatCannotRestartFallsSilentAndSaysSo) {
  PlayerRig rig;
  const auto marker = rig.dir.path() / "ran-once";
  // The first run finds no marker, creates it and confirms, so play() succeeds. Later runs find
  // the marker and exit before confirming, so no restart can work.
  SystemPlayerRenderer renderer(rig.options(fake_player(
      rig.dir.path(), "pw-play",
      "[ -e " + marker.string() + " ] && exit 3; touch " + marker.string() + "; " + kStreaming + "sleep 0.05")));
  auto playback = renderer.play(BuiltInSound::Ringtone, Repeat::Loop);
  ASSERT_TRUE(playback);
  // One failed restart is not enough to end a loop, as the test before shows. Here they keep
  // failing, and the playback must in the end call itself finished instead of trying forever.
  EXPECT_TRUE(eventually([&] { return (*playback)->finished(); }));
  // The whole list is compared, so the failure must be reported exactly once and not again for
  // each failed restart.
  EXPECT_EQ(
      rig.failure_lines(),
      std::vector<std::string>{"[brisel-desktop-audio-failed] label=call-ring-loop status=NativeProcessFailed\n"});
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace brisel::notifications
