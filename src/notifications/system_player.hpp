// The system sound player as a child process (pw-play or paplay), playing copies of the
// built-in sounds kept in a folder private to the user.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "notifications/renderer.hpp"

namespace brisel::notifications {

// A child process that is always reaped: destroying one that still runs kills it first.
class ChildProcess {
 public:
  enum class State : std::uint8_t { Running, Exited, Unknown };

  struct Options {
    // Where standard output and error go: /dev/null, or this terminal (opened without
    // making it the child's controlling terminal).
    std::optional<std::filesystem::path> output_terminal;
    // "NAME=value" entries set in the child's environment over the process's own.
    std::vector<std::string> environment;
  };

  // Runs the program with the arguments as its argument vector (no shell), standard
  // input, output and error on /dev/null (unless the options send the output elsewhere)
  // and no other descriptor inherited. The error is the errno of the failed start.
  [[nodiscard]] static std::expected<ChildProcess, int> spawn(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args,
                                                              const Options& options = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Asks without waiting; an exited child is reaped here.
  [[nodiscard]] State poll() noexcept;
  // The exit code once it exited normally; none while running or after a signal.
  [[nodiscard]] std::optional<int> exit_code() const noexcept;
  [[nodiscard]] pid_t pid() const noexcept { return pid_; }

  // Kills a child that has not been reaped and waits for it. Idempotent.
  void kill_and_reap() noexcept;

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// The sound folder: "brisel-work-desktop-sounds" in $XDG_RUNTIME_DIR, else in the user's
// cache folder ($XDG_CACHE_HOME, else ~/.cache). None when neither can be named.
[[nodiscard]] std::optional<std::filesystem::path> default_sound_folder();

// Makes sure the folder holds the bytes under "<name>.wav" and returns that file's path.
// The folder is created with mode 0700; an existing one must be a real folder (not a
// symbolic link) owned by the given user, and is narrowed to 0700. A file that differs is
// replaced through a temporary file and a rename; nothing in the folder is followed.
[[nodiscard]] std::expected<std::filesystem::path, PlaybackStatus> ensure_platform_sound_file(
    const std::filesystem::path& folder, std::string_view bytes, std::string_view name, uid_t owner = ::geteuid());

// The system players this renderer knows, told apart by their file name ("pw-play" or
// "pw-cat", "paplay"): each is told the stream's role in its own way and says in its own
// words (asked to be verbose) that the sound server took the stream.
enum class PlayerKind : std::uint8_t { PipeWire, Pulse };
[[nodiscard]] std::optional<PlayerKind> player_kind(const std::filesystem::path& program);

// The arguments of one run on the file: verbose, with the sound's media role.
[[nodiscard]] std::vector<std::string> player_arguments(PlayerKind kind, BuiltInSound sound,
                                                        const std::filesystem::path& file);

// The words a verbose player of that kind prints once its stream runs on the server:
// PipeWire's stream reaching "streaming" (linked to an output and running), the pulse
// stream becoming ready.
[[nodiscard]] std::string_view confirmation_words(PlayerKind kind) noexcept;

struct SystemPlayerOptions {
  // The first that exists, is executable and is a known player at construction is the player.
  std::vector<std::filesystem::path> candidates = {"/usr/bin/pw-play", "/usr/bin/paplay"};
  std::optional<std::filesystem::path> sound_folder;  // none: every play is FileUnavailable
  // How long a player may take to confirm that its stream runs; later, or never (it ends
  // first, or says nothing), counts as a failed start.
  std::chrono::milliseconds confirm_limit{1'000};
  std::chrono::milliseconds poll_interval{80};        // how often a looping player is watched
  std::chrono::milliseconds relaunch_interval{100};   // the fastest a looping player is restarted
  FailureLine failure_line = write_audio_failed_line;
};

// Starts one run of the player on the file and waits for its confirmation, reading what
// it prints through a pseudo-terminal of its own (a pipe would leave its lines in its
// output buffer until it ends). NativeProcessUnavailable when it cannot be started;
// NativeProcessFailed when it ends, or the limit passes, or `abandon` answers true (asked
// every few milliseconds) before it confirmed. A failed child is killed and reaped. Once
// confirmed, the terminal is closed: the player's later lines are dropped (its writes fail)
// and it plays on. The child runs in the C locale, so that its words are not translated.
[[nodiscard]] std::expected<ChildProcess, PlaybackStatus> spawn_platform_player(
    const std::filesystem::path& player, PlayerKind kind, BuiltInSound sound, const std::filesystem::path& file,
    std::chrono::milliseconds limit, const std::function<bool()>& abandon = {});

class SystemPlayerRenderer final : public SoundRenderer {
 public:
  explicit SystemPlayerRenderer(SystemPlayerOptions options);

  // Once: one run of the player. Loop: a thread "brisel-snd-loop" that restarts the
  // player whenever it ends, until the playback is destroyed.
  [[nodiscard]] std::expected<std::unique_ptr<Playback>, PlaybackStatus> play(BuiltInSound sound,
                                                                              Repeat repeat) override;

  [[nodiscard]] const std::optional<std::filesystem::path>& player() const noexcept { return player_; }

 private:
  SystemPlayerOptions options_;
  std::optional<std::filesystem::path> player_;
  PlayerKind kind_ = PlayerKind::PipeWire;
};

}  // namespace brisel::notifications
