// Where versions live and how one is put in place.
//
//   <root>/versions/<version>/   one complete build per version, side by side
//   <root>/current               a symbolic link to "versions/<version>", swapped by rename
//
// A version folder appears (by rename) only once its files are complete and synced, and
// `current` is only ever replaced whole, so a crash or power loss at any moment leaves
// either the old version or the new one to start. Nothing is overwritten in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/restart.hpp"

namespace brisel::updater {

// The program inside a version folder.
inline constexpr std::string_view kProgramPath = "bin/brisel-work-desktop";

struct Layout {
  std::filesystem::path root;  // the install's root: $XDG_DATA_HOME/com.brisellabs.work, or <prefix>/share/com.brisellabs.work

  [[nodiscard]] std::filesystem::path versions() const { return root / "versions"; }
  [[nodiscard]] std::filesystem::path current_link() const { return root / "current"; }
  // The stable path of the installed program, through the `current` link.
  [[nodiscard]] std::filesystem::path current_program() const { return current_link() / kProgramPath; }
  // The install's launcher, which starts `current`'s program (an install made by an update
  // alone has none).
  [[nodiscard]] std::filesystem::path launcher() const { return root / platform::kLauncherName; }
};

// What `current` is. The launcher follows it wherever it leads, so it is read here as a
// link, whatever its spelling (relative, absolute, through another path to the same
// folder), that lands on a version folder of this root.
enum class CurrentKind {
  Missing,   // no `current` at all: a first install
  Version,   // a link to <root>/versions/<version>
  Unusable,  // a folder, a file, or a link that leads anywhere else
};
struct CurrentLink {
  CurrentKind kind = CurrentKind::Missing;
  std::string version;  // with Version
};
[[nodiscard]] CurrentLink read_current(const Layout& layout);

// The version `current` names; none when it is missing or not a link to a version folder
// of this root.
[[nodiscard]] std::optional<std::string> current_version(const Layout& layout);

// Why an install cannot take an update from the user running this program. Trying again
// changes neither: only an administrator, the package manager or a deliberate install can.
enum class InstallBlock {
  ReadOnly,        // the install's folders are not the user's to write (a system prefix)
  UnusableCurrent, // `current` is a folder or a link that leads elsewhere: nothing is pruned around it
};
// None when the user can install updates here.
[[nodiscard]] std::optional<InstallBlock> install_block(const Layout& layout);

// A version on trial: installed, made current, and not yet through its first start (the
// main window shown and the event loop running a few seconds, or an orderly quit after the
// window was shown). Kept in <root>/.first-start until then.
struct FirstStartTrial {
  std::string version;
  std::string previous;  // what `current` named before; empty for a first install
  bool started = false;  // a launch of `version` has begun its trial
};

[[nodiscard]] std::optional<FirstStartTrial> read_trial(const Layout& layout);

// What a launch of `running_version` finds of a trial.
enum class TrialAtLaunch {
  None,        // no trial of this version (or none that could be judged now)
  Started,     // this launch is the new version's first start: marked as begun
  Running,     // another launch of this version is on its first start right now
  RolledBack,  // an earlier launch of this version ended before its mark: `current` names the previous one again
  Moved,       // while this launch waited for the lock, `current` came to name another version
};

// Held by the launch that runs a version's first start, until its mark or its end (a crash
// or a kill ends it too): a later launch that finds the trial begun and this lock free
// knows that launch ended before its mark.
class TrialLock {
 public:
  explicit TrialLock(int fd) noexcept : fd_(fd) {}
  TrialLock(const TrialLock&) = delete;
  TrialLock& operator=(const TrialLock&) = delete;
  ~TrialLock();

 private:
  int fd_;
};

struct LaunchTrial {
  TrialAtLaunch outcome = TrialAtLaunch::None;
  std::shared_ptr<TrialLock> lock;  // with Started
};

// Called once per launch, before anything else uses the install folder and before anything
// that can fail at start. It removes what an interrupted install left (when no install
// runs), then, when this version is on trial, decides under the install lock; when an
// install holds that lock longer than `lock_wait`, nothing is changed this time.
// Started and Running go on with this launch; RolledBack and Moved ask it to start what
// `current` names at once, before any window.
[[nodiscard]] LaunchTrial begin_launch(const Layout& layout, std::string_view running_version,
                                       std::chrono::milliseconds lock_wait = std::chrono::seconds(30));

// The running version got through its first start: its trial ends. True when one ended.
bool confirm_first_start(const Layout& layout, std::string_view running_version);

// The version rolled back since the last call (the note is taken, so the user hears it once).
[[nodiscard]] std::optional<std::string> take_rollback_note(const Layout& layout);

// The launcher's text (data/launcher), as this build carries it.
[[nodiscard]] std::string_view launcher_text();

// Puts this build's launcher in the install's root when it is missing or another (an install
// an update made has none; an update brings its own version's), whole, by a rename. True
// when it was written.
bool place_launcher(const Layout& layout);

// Bounds on what one archive may unpack to.
struct UnpackLimits {
  std::uint64_t max_bytes = std::uint64_t{1} << 30;  // file contents, all entries together
  std::size_t max_entries = 20000;
};

// Points between the steps, for tests that stop the process there.
enum class InstallStage {
  Unpacked,  // the staging folder is complete and synced; nothing visible has changed
  Placed,    // versions/<version> exists; `current` still names the old version
  Swapped,   // `current` names the new version
};
using StageHook = std::function<void(InstallStage)>;

struct InstallError {
  std::string text;  // a fixed phrase, with at most an entry's name
  std::optional<InstallBlock> block;  // set when the install is not the user's to update
};

// One install, from the download to the swap. Holds an exclusive lock on the versions
// folder for its whole life (a second install, in this or another process, fails), and
// removes what an earlier, interrupted install left behind. An install the user cannot
// write, or whose `current` is not a usable link, is refused before anything is fetched. Its private download folder
// (mode 0700) and everything in it are removed when it ends.
class InstallSession {
 public:
  [[nodiscard]] static std::expected<InstallSession, InstallError> begin(Layout layout);

  InstallSession(InstallSession&& other) noexcept;
  InstallSession& operator=(InstallSession&&) = delete;
  InstallSession(const InstallSession&) = delete;
  InstallSession& operator=(const InstallSession&) = delete;
  ~InstallSession();

  // Where the archive is to be downloaded; the file does not exist yet.
  [[nodiscard]] std::filesystem::path download_file() const { return download_dir_ / "update.tar.gz"; }

  // Unpacks the (already verified) gzip tar archive into a staging folder, checks that it
  // holds the program, then places it as versions/<version> and swaps `current` to it.
  // After the swap the new version is on trial (see FirstStartTrial), and only `current`
  // and the one it replaced stay in versions/: older and never-current folders go.
  // Entries with absolute paths, "..", links that lead out of the folder, hard links,
  // devices or paths through a link are refused, as is going past `limits`. On failure
  // the old version and `current` are untouched.
  [[nodiscard]] std::expected<void, InstallError> install(const std::filesystem::path& archive,
                                                          std::string_view version, const UnpackLimits& limits,
                                                          const StageHook& hook = {});

 private:
  InstallSession(Layout layout, int lock_fd, std::filesystem::path download_dir);

  Layout layout_;
  int lock_fd_ = -1;
  std::filesystem::path download_dir_;
};

}  // namespace brisel::updater
