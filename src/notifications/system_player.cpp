#include "notifications/system_player.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "core/atomic_fs.hpp"
#include "core/user_folders.hpp"

extern char** environ;

namespace brisel::notifications {

// ---- ChildProcess -------------------------------------------------------------------------

namespace {

// The process's environment with the given "NAME=value" entries put over it.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('=') + 1);
    const bool replaced =
        std::ranges::any_of(overrides, [&](const std::string& o) { return std::string_view(o).starts_with(name); });
    if (!replaced) out.emplace_back(text);
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

}  // namespace

std::expected<ChildProcess, int> ChildProcess::spawn(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args, const Options& options) {
  std::vector<char*> argv;
  std::string program_text = program.string();
  std::vector<std::string> copies = args;
  argv.push_back(program_text.data());
  for (auto& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::unexpected(ENOMEM);
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::unexpected(ENOMEM);
  }
  int error = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string output = options.output_terminal ? options.output_terminal->string() : "/dev/null";
  if (error == 0) error = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_NOCTTY, 0);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // Descriptors opened without close-on-exec elsewhere in the process stay out of the player.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t unblocked;
  sigset_t defaults;
  sigemptyset(&unblocked);
  sigemptyset(&defaults);
  for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &unblocked);
  if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> environment;
  std::vector<char*> envp;
  if (!options.environment.empty()) {
    environment = environment_with(options.environment);
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  if (error == 0)
    error = posix_spawn(&pid, program_text.c_str(), &actions, &attributes, argv.data(),
                        envp.empty() ? environ : envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return std::unexpected(error);
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(other.reaped_), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill_and_reap();
}

ChildProcess::State ChildProcess::poll() noexcept {
  if (pid_ <= 0) return State::Unknown;
  if (reaped_) return State::Exited;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return State::Running;
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
      return State::Exited;
    }
    if (errno == EINTR) continue;
    // Reaped by someone else: the pid may already name another process, never signal it.
    reaped_ = true;
    status_ = -1;
    return State::Unknown;
  }
}

std::optional<int> ChildProcess::exit_code() const noexcept {
  if (!reaped_ || status_ < 0 || !WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

void ChildProcess::kill_and_reap() noexcept {
  if (pid_ <= 0 || reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  status_ = status;
}

// ---- the sound folder ---------------------------------------------------------------------

namespace {

constexpr std::string_view kSoundFolderName = "brisel-work-desktop-sounds";

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

bool make_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return true;
  if (errno != ENOENT) return false;
  return !user_folders::make_folders(folder.parent_path()) && (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST);
}

bool holds_exactly(int folder_fd, const std::string& name, std::string_view bytes) {
  const Descriptor file(::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) != bytes.size())
    return false;
  std::string content(bytes.size(), '\0');
  std::size_t read_bytes = 0;
  while (read_bytes < content.size()) {
    const ssize_t n = ::read(file.get(), content.data() + read_bytes, content.size() - read_bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    read_bytes += static_cast<std::size_t>(n);
  }
  return content == bytes;
}

}  // namespace

std::optional<std::filesystem::path> default_sound_folder() {
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) return *runtime / kSoundFolderName;
  if (auto cache = absolute_env("XDG_CACHE_HOME")) return *cache / kSoundFolderName;
  if (auto home = absolute_env("HOME")) return *home / ".cache" / kSoundFolderName;
  return std::nullopt;
}

std::expected<std::filesystem::path, PlaybackStatus> ensure_platform_sound_file(const std::filesystem::path& folder,
                                                                                std::string_view bytes,
                                                                                std::string_view name, uid_t owner) {
  const auto unavailable = std::unexpected(PlaybackStatus::FileUnavailable);
  if (!make_folder(folder)) return unavailable;
  // Opened without following a link, then checked through the descriptor: a link or a
  // folder planted by another user at this path is refused, and nothing can swap the
  // folder between the check and the writes.
  const Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!dir.valid() || ::fstat(dir.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != owner)
    return unavailable;
  if ((info.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) return unavailable;

  const std::string file = std::string(name) + ".wav";
  if (!holds_exactly(dir.get(), file, bytes) && atomic_fs::write_atomic_at(dir.get(), file, bytes, 0600))
    return unavailable;
  return folder / file;
}

// ---- the player ---------------------------------------------------------------------------

std::optional<PlayerKind> player_kind(const std::filesystem::path& program) {
  const auto name = program.filename().string();
  if (name == "pw-play" || name == "pw-cat") return PlayerKind::PipeWire;
  if (name == "paplay") return PlayerKind::Pulse;
  return std::nullopt;
}

std::vector<std::string> player_arguments(PlayerKind kind, BuiltInSound sound, const std::filesystem::path& file) {
  if (kind == PlayerKind::PipeWire)
    return {"--playback", "--verbose", "--media-role", std::string(sounds::pipewire_media_role(sound)), file.string()};
  return {"--verbose", "--property=media.role=" + std::string(sounds::pulse_media_role(sound)), file.string()};
}

std::string_view confirmation_words(PlayerKind kind) noexcept {
  return kind == PlayerKind::PipeWire ? "-> streaming" : "Stream successfully created.";
}

namespace {

// The controlling side of a pseudo-terminal, closed with the object.
class Terminal {
 public:
  static std::optional<Terminal> open() {
    Terminal t(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (t.fd_ < 0 || ::grantpt(t.fd_) != 0 || ::unlockpt(t.fd_) != 0) return std::nullopt;
    std::array<char, 128> name{};
    if (::ptsname_r(t.fd_, name.data(), name.size()) != 0) return std::nullopt;
    t.name_ = name.data();
    return t;
  }
  Terminal(Terminal&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}
  Terminal& operator=(Terminal&&) = delete;
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] const std::string& name() const noexcept { return name_; }

 private:
  explicit Terminal(int fd) : fd_(fd) {}
  int fd_;
  std::string name_;
};

// What the player printed, read until the words appear (true), the player's side of the
// terminal is gone with the player, or the deadline passes or `abandon` says so (false).
bool read_until_confirmed(const Terminal& terminal, ChildProcess& child, std::string_view words,
                          std::chrono::steady_clock::time_point deadline, const std::function<bool()>& abandon) {
  constexpr auto kSlice = std::chrono::milliseconds(10);
  std::string seen;
  std::array<char, 1024> buffer{};
  for (;;) {
    pollfd watched{terminal.fd(), POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(kSlice.count()));
    if (ready < 0 && errno != EINTR) return false;
    bool hung_up = (watched.revents & (POLLHUP | POLLERR)) != 0;
    for (;;) {
      const ssize_t n = ::read(terminal.fd(), buffer.data(), buffer.size());
      if (n > 0) {
        seen.append(buffer.data(), static_cast<std::size_t>(n));
        if (seen.find(words) != std::string::npos) return true;
        // Only the tail can still hold the start of the words.
        if (seen.size() > 4096) seen.erase(0, seen.size() - words.size());
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno == EIO) hung_up = true;  // nobody holds the other side any more
      break;
    }
    if (hung_up || child.poll() != ChildProcess::State::Running) {
      // Ended without the words: whatever it still printed was read above.
      if (child.poll() != ChildProcess::State::Running) return false;
      // It closed its output but runs on: nothing more can come, wait out the slice only.
      std::this_thread::sleep_for(kSlice);
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (abandon && abandon()) return false;
  }
}

}  // namespace

std::expected<ChildProcess, PlaybackStatus> spawn_platform_player(const std::filesystem::path& player, PlayerKind kind,
                                                                  BuiltInSound sound, const std::filesystem::path& file,
                                                                  std::chrono::milliseconds limit,
                                                                  const std::function<bool()>& abandon) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Without a terminal nothing could confirm the player: the start fails, and the
  // in-process output (which confirms its stream itself) takes the sound.
  auto terminal = Terminal::open();
  if (!terminal) return std::unexpected(PlaybackStatus::NativeProcessFailed);
  ChildProcess::Options options;
  options.output_terminal = terminal->name();
  options.environment = {"LC_ALL=C"};
  auto child = ChildProcess::spawn(player, player_arguments(kind, sound, file), options);
  if (!child) return std::unexpected(PlaybackStatus::NativeProcessUnavailable);
  if (read_until_confirmed(*terminal, *child, confirmation_words(kind), deadline, abandon)) return std::move(*child);
  child->kill_and_reap();
  return std::unexpected(PlaybackStatus::NativeProcessFailed);
}

namespace {

// Wakes a waiting loop thread at once when its ring is stopped.
class StopSignal {
 public:
  void request() {
    std::lock_guard lock(mutex_);
    stop_ = true;
    changed_.notify_all();
  }
  // True when a stop was asked for (before or during the wait).
  bool wait_for(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return stop_; });
  }
  bool requested() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
};

struct LoopState {
  StopSignal stop;
  std::atomic<bool> ended{false};
};

class ProcessPlayback final : public Playback {
 public:
  explicit ProcessPlayback(ChildProcess child) : child_(std::move(child)) {}
  bool finished() override { return child_.poll() != ChildProcess::State::Running; }

 private:
  ChildProcess child_;  // killed and reaped when the playback goes
};

class LoopPlayback final : public Playback {
 public:
  LoopPlayback(std::shared_ptr<LoopState> state, std::thread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}
  LoopPlayback(const LoopPlayback&) = delete;
  LoopPlayback& operator=(const LoopPlayback&) = delete;
  ~LoopPlayback() override {
    state_->stop.request();
    thread_.join();
  }
  bool finished() override { return state_->ended.load(); }

 private:
  std::shared_ptr<LoopState> state_;
  std::thread thread_;
};

// Restarts in a row that may fail before a loop gives up. One restart's player may miss its
// confirmation on a busy machine (the sound server took more than the confirm limit to start
// its stream): the ring must go on with the next one, not fall silent while the call rings.
constexpr int kLoopRestartAttempts = 5;

// Plays the file again and again until stopped: a player that ends is restarted, but never
// sooner than the relaunch interval after the previous start, so one that fails at once
// cannot spin; a loop whose restarts fail kLoopRestartAttempts times in a row ends.
void run_platform_loop(const std::filesystem::path& player, PlayerKind kind, const std::filesystem::path& file,
                       std::optional<ChildProcess> child, LoopState& state, const SystemPlayerOptions& options) {
  auto last_start = std::chrono::steady_clock::now();
  int failed_restarts = 0;
  while (!state.stop.requested()) {
    if (!child) {
      const auto since = std::chrono::steady_clock::now() - last_start;
      if (since < options.relaunch_interval && state.stop.wait_for(options.relaunch_interval - since)) break;
      last_start = std::chrono::steady_clock::now();
      auto next = spawn_platform_player(player, kind, BuiltInSound::Ringtone, file, options.confirm_limit,
                                        [&state] { return state.stop.requested(); });
      if (!next) {
        if (state.stop.requested()) break;
        if (++failed_restarts < kLoopRestartAttempts) continue;
        if (options.failure_line) options.failure_line("call-ring-loop", next.error());
        return;
      }
      failed_restarts = 0;
      child = std::move(*next);
    }
    switch (child->poll()) {
      case ChildProcess::State::Running:
        if (state.stop.wait_for(options.poll_interval)) return;  // the child goes with this frame
        break;
      case ChildProcess::State::Exited:
        child.reset();
        break;
      case ChildProcess::State::Unknown:
        return;
    }
  }
}

}  // namespace

SystemPlayerRenderer::SystemPlayerRenderer(SystemPlayerOptions options) : options_(std::move(options)) {
  for (const auto& candidate : options_.candidates) {
    const auto kind = player_kind(candidate);
    if (kind && candidate.is_absolute() && ::access(candidate.c_str(), X_OK) == 0) {
      player_ = candidate;
      kind_ = *kind;
      break;
    }
  }
}

std::expected<std::unique_ptr<Playback>, PlaybackStatus> SystemPlayerRenderer::play(BuiltInSound sound, Repeat repeat) {
  if (!options_.sound_folder) return std::unexpected(PlaybackStatus::FileUnavailable);
  auto file = ensure_platform_sound_file(*options_.sound_folder, sounds::wav_bytes(sound), sounds::name(sound));
  if (!file) return std::unexpected(file.error());
  if (!player_) return std::unexpected(PlaybackStatus::NativeProcessUnavailable);
  auto child = spawn_platform_player(*player_, kind_, sound, *file, options_.confirm_limit);
  if (!child) return std::unexpected(child.error());
  if (repeat == Repeat::Once) return std::make_unique<ProcessPlayback>(std::move(*child));

  auto state = std::make_shared<LoopState>();
  std::optional<ChildProcess> first(std::move(*child));
  try {
    std::thread loop([player = *player_, kind = kind_, path = *file, first = std::move(first), state,
                      options = options_]() mutable {
      pthread_setname_np(pthread_self(), "brisel-snd-loop");  // within the 15-byte limit
      try {
        run_platform_loop(player, kind, path, std::move(first), *state, options);
      } catch (...) {
        // The ring falls silent; the worker still stops it by its label or its cap.
      }
      state->ended = true;
    });
    return std::make_unique<LoopPlayback>(std::move(state), std::move(loop));
  } catch (const std::system_error&) {
    // No thread: the lambda holding the first child was destroyed, which killed and
    // reaped it.
    return std::unexpected(PlaybackStatus::NativeProcessFailed);
  }
}

}  // namespace brisel::notifications
