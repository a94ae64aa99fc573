// The system sound player as a child process (pw-play or paplay), playing copies of the
// built-in sounds kept in a folder private to the user.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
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

  // Runs the program with the arguments as its argument vector (no shell), standard
  // input, output and error on /dev/null and no other descriptor inherited. The error is
  // the errno of the failed start.
  [[nodiscard]] static std::expected<ChildProcess, int> spawn(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args);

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

struct SystemPlayerOptions {
  // The first that exists and is executable at construction is the player.
  std::vector<std::filesystem::path> candidates = {"/usr/bin/pw-play", "/usr/bin/paplay"};
  std::optional<std::filesystem::path> sound_folder;  // none: every play is FileUnavailable
  std::chrono::milliseconds startup_probe{40};        // a failure this early counts as a failed start
  std::chrono::milliseconds poll_interval{80};        // how often a looping player is watched
  std::chrono::milliseconds relaunch_interval{100};   // the fastest a looping player is restarted
  FailureLine failure_line = write_audio_failed_line;
};

// Starts one run of the player on the file: NativeProcessUnavailable when it cannot be
// started, NativeProcessFailed when it failed within the start-up probe (the child is
// reaped either way). A player that exited with status 0 in that time counts as started.
[[nodiscard]] std::expected<ChildProcess, PlaybackStatus> spawn_platform_player(const std::filesystem::path& player,
                                                                                const std::filesystem::path& file,
                                                                                std::chrono::milliseconds probe);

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
};

}  // namespace brisel::notifications
