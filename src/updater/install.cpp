#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>
#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/user_folders.hpp"
#include "updater/version.hpp"

namespace brisel::updater {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLockName = ".lock";
constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::string_view kDownloadPrefix = ".download-";
constexpr std::string_view kRetiredPrefix = ".retired-";
constexpr std::string_view kLinkTempPrefix = ".current-";
constexpr std::string_view kLauncherTempPrefix = ".launcher-";
constexpr std::string_view kVersionsName = "versions";
constexpr std::string_view kTrialName = ".first-start";
constexpr std::string_view kRollbackNoteName = ".rolled-back";
constexpr std::string_view kTrialLockName = ".first-start.lock";

std::unexpected<InstallError> install_failed(std::string text) {
  return std::unexpected(InstallError{std::move(text), std::nullopt});
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Fd open_directory(int at, const char* name) {
  return Fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A fresh, private folder named prefix + six random characters.
std::optional<fs::path> make_unique_dir(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::nullopt;
  return fs::path(pattern);
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// Removes every folder or link an interrupted install can leave behind.
void clear_leftovers(const Layout& layout) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(layout.versions(), ec)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(kStagingPrefix) || name.starts_with(kDownloadPrefix) || name.starts_with(kRetiredPrefix))
      remove_tree(entry.path());
  }
  for (const auto& entry : fs::directory_iterator(layout.root, ec)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(kLinkTempPrefix) || name.starts_with(kLauncherTempPrefix)) fs::remove(entry.path(), ec);
  }
}

bool sync_directory(const fs::path& path) {
  const Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir.valid() && ::fsync(dir.get()) == 0;
}

// Every folder of the tree, so that the names of the files (each synced when written) and
// links are durable too. Not the whole file system: that can hold much unrelated work.
bool sync_folders(const fs::path& top) {
  if (!sync_directory(top)) return false;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec) && !sync_directory(it->path())) return false;
  }
  return !ec;
}

// ---- archive entries

// The entry's path as components: "./" and "." parts dropped, a trailing "/" allowed.
// None for an absolute path, "..", or an empty name.
std::optional<std::vector<std::string>> entry_components(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const auto part = path.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// A link may climb with leading ".." parts (through real folders, never past the top),
// then only descend. Every link placed so stays inside the folder however links chain.
bool link_stays_inside(std::string_view target, std::size_t parent_depth) {
  if (target.empty() || target.front() == '/') return false;
  bool climbing = true;
  std::size_t depth = parent_depth;
  while (!target.empty()) {
    const auto slash = target.find('/');
    const auto part = target.substr(0, slash);
    if (part == "..") {
      if (!climbing || depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      climbing = false;
    }
    if (slash == std::string_view::npos) break;
    target.remove_prefix(slash + 1);
  }
  return true;
}

struct ArchiveDeleter {
  void operator()(archive* a) const noexcept { archive_read_free(a); }
};

// A release archive holds one folder, `top` (so that unpacking it by hand adds one entry
// where it lands), whose content is the version folder; an archive without that folder
// (packaged before it had one, or by hand) is the version folder itself.
class Unpacker {
 public:
  Unpacker(int root_fd, const UnpackLimits& limits, std::string top)
      : root_fd_(root_fd), limits_(limits), top_(std::move(top)) {}

  std::expected<void, InstallError> run(const fs::path& archive_path) {
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader) return install_failed("unpack: no archive reader");
    archive* a = reader.get();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
    if (archive_read_open_filename(a, archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
      return install_failed("unpack: archive unreadable");
    std::size_t entries = 0;
    for (;;) {
      archive_entry* entry = nullptr;
      const int rc = archive_read_next_header(a, &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) return install_failed("unpack: archive damaged");
      if (++entries > limits_.max_entries) return install_failed("unpack: too many entries");
      if (auto done = unpack_entry(a, entry); !done) return done;
    }
    if (entries == 0) return install_failed("unpack: archive empty");
    return {};
  }

 private:
  std::expected<void, InstallError> unpack_entry(archive* a, archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    if (raw_name == nullptr) return install_failed("unpack: entry without a name");
    const std::string name(raw_name);
    auto parts = entry_components(name);
    if (!parts) return install_failed("unpack: entry escapes the folder: " + name);
    if (archive_entry_hardlink(entry) != nullptr) return install_failed("unpack: hard link refused: " + name);
    const auto type = archive_entry_filetype(entry);
    if (!parts->empty()) {
      // The first named entry tells whether the archive has its top folder; then every
      // entry lies inside it.
      if (!below_top_) below_top_ = parts->front() == top_;
      if (*below_top_) {
        if (parts->front() != top_) return install_failed("unpack: entry outside the archive's folder: " + name);
        parts->erase(parts->begin());
      }
    }
    if (parts->empty()) {
      if (type == AE_IFDIR) return {};  // the top folder itself
      return install_failed("unpack: entry without a name");
    }
    const std::string leaf = parts->back();
    parts->pop_back();
    auto parent = open_parent(*parts);
    if (!parent) return install_failed("unpack: entry passes through a link or file: " + name);

    switch (type) {
      case AE_IFDIR: {
        if (::mkdirat(parent->get(), leaf.c_str(), 0755) != 0 && errno != EEXIST)
          return install_failed("unpack: folder not created: " + name);
        if (!open_directory(parent->get(), leaf.c_str()).valid())
          return install_failed("unpack: entry passes through a link or file: " + name);
        return {};
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(entry);
        if (target == nullptr || !link_stays_inside(target, parts->size()))
          return install_failed("unpack: link leads out of the folder: " + name);
        if (::symlinkat(target, parent->get(), leaf.c_str()) != 0) return install_failed("unpack: link not created: " + name);
        return {};
      }
      case AE_IFREG:
        return write_file(a, entry, parent->get(), leaf, name);
      default:
        return install_failed("unpack: entry type refused: " + name);
    }
  }

  // The folder that holds an entry, made as needed; a link or a file on the way fails.
  std::optional<Fd> open_parent(const std::vector<std::string>& parts) const {
    Fd current(::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return std::nullopt;
    for (const auto& part : parts) {
      Fd next = open_directory(current.get(), part.c_str());
      if (!next.valid() && errno == ENOENT) {
        if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
        next = open_directory(current.get(), part.c_str());
      }
      if (!next.valid()) return std::nullopt;
      current = std::move(next);
    }
    return current;
  }

  std::expected<void, InstallError> write_file(archive* a, archive_entry* entry, int parent_fd, const std::string& leaf,
                                               const std::string& name) {
    const la_int64_t announced = archive_entry_size(entry);
    if (announced < 0 || static_cast<std::uint64_t>(announced) > limits_.max_bytes - written_)
      return install_failed("unpack: archive too large");
    const mode_t mode = (archive_entry_perm(entry) & 0111) != 0 ? 0755 : 0644;
    const Fd out(::openat(parent_fd, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!out.valid()) return install_failed("unpack: file not created: " + name);
    std::array<char, 64 * 1024> block{};
    for (;;) {
      const la_ssize_t got = archive_read_data(a, block.data(), block.size());
      if (got == 0) break;
      if (got < 0) return install_failed("unpack: archive damaged");
      if (static_cast<std::uint64_t>(got) > limits_.max_bytes - written_) return install_failed("unpack: archive too large");
      written_ += static_cast<std::uint64_t>(got);
      const char* data = block.data();
      auto left = static_cast<std::size_t>(got);
      while (left > 0) {
        const ssize_t n = ::write(out.get(), data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return install_failed("unpack: file not written: " + name);
        data += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    // The umask may have taken the execute bits the archive asked for.
    if (::fchmod(out.get(), mode) != 0) return install_failed("unpack: file not written: " + name);
    if (::fsync(out.get()) != 0) return install_failed("unpack: file not synced: " + name);
    return {};
  }

  int root_fd_;
  const UnpackLimits& limits_;
  std::string top_;
  std::optional<bool> below_top_;
  std::uint64_t written_ = 0;
};

// Writes a small file whole, through a temporary and a rename.
bool write_small_file(const fs::path& path, std::string_view text) {
  const fs::path temp = path.string() + ".tmp";
  {
    const Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return false;
    if (::write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(out.get()) != 0)
      return false;
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) fs::remove(temp, ec);
  return !ec;
}

std::optional<std::string> read_small_file(const fs::path& path) {
  const Fd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in.valid()) return std::nullopt;
  std::array<char, 512> block{};
  const ssize_t n = ::read(in.get(), block.data(), block.size());
  if (n < 0) return std::nullopt;
  return std::string(block.data(), static_cast<std::size_t>(n));
}

bool write_trial(const Layout& layout, const FirstStartTrial& trial) {
  return write_small_file(layout.root / kTrialName,
                          trial.version + "\n" + trial.previous + "\n" + (trial.started ? "started" : "installed") + "\n");
}

bool point_current_at(const Layout& layout, const std::string& version) {
  const fs::path temp_link = layout.root / (std::string(kLinkTempPrefix) + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove(temp_link, ec);
  fs::create_symlink(fs::path(kVersionsName) / version, temp_link, ec);
  if (ec) return false;
  fs::rename(temp_link, layout.current_link(), ec);
  if (ec) {
    fs::remove(temp_link, ec);
    return false;
  }
  (void)sync_directory(layout.root);
  return true;
}

// Keeps `current` and the one before it; every other version folder goes. Dot names (the
// lock, this install's download) are the install's own.
void prune_versions(const Layout& layout, const std::string& current, const std::optional<std::string>& previous) {
  std::error_code ec;
  std::vector<fs::path> gone;
  for (const auto& entry : fs::directory_iterator(layout.versions(), ec)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with('.') || name == current || (previous && name == *previous)) continue;
    gone.push_back(entry.path());
  }
  for (const auto& path : gone) remove_tree(path);
}

bool holds_program(int root_fd) {
  struct stat st {};
  const std::string program(kProgramPath);
  return ::fstatat(root_fd, program.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & S_IXUSR) != 0;
}

Fd open_install_lock(const Layout& layout) {
  const auto lock_path = layout.versions() / kLockName;
  return Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// The install lock, waited for up to `wait`; invalid when it stays taken (or cannot be
// opened: no versions folder yet).
Fd take_install_lock(const Layout& layout, std::chrono::milliseconds wait) {
  std::error_code ec;
  if (!fs::is_directory(layout.versions(), ec)) return {};
  Fd lock = open_install_lock(layout);
  if (!lock.valid()) return {};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return {};
    if (std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return lock;
}

}  // namespace

CurrentLink read_current(const Layout& layout) {
  std::error_code ec;
  const auto status = fs::symlink_status(layout.current_link(), ec);
  if (status.type() == fs::file_type::not_found) return {CurrentKind::Missing, {}};
  if (ec || status.type() != fs::file_type::symlink) return {CurrentKind::Unusable, {}};
  const auto target = fs::read_symlink(layout.current_link(), ec);
  if (ec || target.empty()) return {CurrentKind::Unusable, {}};
  // Where the link leads, as the launcher resolves it: relative to the root it lies in, and
  // through the file system's own links (never by text: "alias/.." is where the link
  // "alias" leads, then up).
  fs::path landing = target.is_absolute() ? target : layout.root / target;
  if (!landing.has_filename()) landing = landing.parent_path();
  const std::string name = landing.filename().string();
  if (name.empty() || name.starts_with('.')) return {CurrentKind::Unusable, {}};  // "." and ".." too
  const auto versions = fs::canonical(layout.versions(), ec);
  if (ec) return {CurrentKind::Unusable, {}};
  const auto folder = fs::canonical(landing.parent_path(), ec);
  if (ec || folder != versions) return {CurrentKind::Unusable, {}};
  return {CurrentKind::Version, name};
}

std::optional<std::string> current_version(const Layout& layout) {
  auto current = read_current(layout);
  if (current.kind != CurrentKind::Version) return std::nullopt;
  return std::move(current.version);
}

std::optional<InstallBlock> install_block(const Layout& layout) {
  // The nearest folder that exists on the way down to versions/ is where this user must be
  // able to create what an install makes; the root and versions/ themselves when they exist.
  const auto writable = [](const fs::path& path) { return ::access(path.c_str(), W_OK | X_OK) == 0; };
  std::error_code ec;
  for (fs::path at = layout.versions(); !at.empty(); at = at.parent_path()) {
    if (fs::exists(at, ec)) {
      if (!writable(at)) return InstallBlock::ReadOnly;
      break;
    }
    if (at == at.parent_path()) break;
  }
  if (fs::exists(layout.root, ec) && !writable(layout.root)) return InstallBlock::ReadOnly;
  if (read_current(layout).kind == CurrentKind::Unusable) return InstallBlock::UnusableCurrent;
  return std::nullopt;
}

namespace {

std::optional<std::unexpected<InstallError>> blocked_install(const Layout& layout) {
  const auto block = install_block(layout);
  if (!block) return std::nullopt;
  return std::unexpected(InstallError{*block == InstallBlock::ReadOnly
                                          ? "install: the install's folders are not writable"
                                          : "install: `current` is not a link to a version of this install",
                                      block});
}

}  // namespace

InstallSession::InstallSession(Layout layout, int lock_fd, fs::path download_dir)
    : layout_(std::move(layout)), lock_fd_(lock_fd), download_dir_(std::move(download_dir)) {}

InstallSession::InstallSession(InstallSession&& other) noexcept
    : layout_(std::move(other.layout_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      download_dir_(std::exchange(other.download_dir_, {})) {}

InstallSession::~InstallSession() {
  if (!download_dir_.empty()) remove_tree(download_dir_);
  if (lock_fd_ >= 0) ::close(lock_fd_);  // closing releases the lock
}

std::expected<InstallSession, InstallError> InstallSession::begin(Layout layout) {
  if (auto blocked = blocked_install(layout)) return *blocked;
  if (user_folders::make_folders(layout.versions())) return install_failed("install: versions folder not created");
  Fd lock = open_install_lock(layout);
  if (!lock.valid()) return install_failed("install: lock not opened");
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return install_failed("install: another install is running");
  // Again under the lock: a launch may have moved `current` meanwhile.
  if (auto blocked = blocked_install(layout)) return *blocked;
  clear_leftovers(layout);
  auto download_dir = make_unique_dir(layout.versions(), kDownloadPrefix);
  if (!download_dir) return install_failed("install: download folder not created");
  return InstallSession(std::move(layout), lock.release(), std::move(*download_dir));
}

std::expected<void, InstallError> InstallSession::install(const fs::path& archive_path, std::string_view version,
                                                          const UnpackLimits& limits, const StageHook& hook) {
  // The version names a folder: only a semantic version, which holds no "/" and is never
  // "." or "..", may do so.
  if (!SemanticVersion::parse(version)) return install_failed("install: version is not a semantic version");
  const std::string version_name(version);
  // Never pruned around: a `current` that is no link into versions/ names nothing to keep.
  const auto current = read_current(layout_);
  if (current.kind == CurrentKind::Unusable) return *blocked_install(layout_);
  const auto previous =
      current.kind == CurrentKind::Version ? std::optional<std::string>(current.version) : std::nullopt;

  auto staging = make_unique_dir(layout_.versions(), kStagingPrefix);
  if (!staging) return install_failed("install: staging folder not created");
  struct StagingGuard {
    fs::path path;
    ~StagingGuard() {
      if (!path.empty()) remove_tree(path);
    }
  } staging_guard{*staging};

  {
    const Fd staging_fd(::open(staging->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging_fd.valid()) return install_failed("install: staging folder not opened");
    // mkdtemp made it 0700; a version folder is read like any installed program.
    if (::fchmod(staging_fd.get(), 0755) != 0) return install_failed("install: staging folder not prepared");
    Unpacker unpacker(staging_fd.get(), limits, "brisel-work-" + version_name);
    if (auto done = unpacker.run(archive_path); !done) return done;
    if (!holds_program(staging_fd.get())) return install_failed("install: archive holds no program");
    if (!sync_folders(*staging)) return install_failed("install: folders not synced");
  }
  if (hook) hook(InstallStage::Unpacked);

  const fs::path target = layout_.versions() / version_name;
  std::optional<fs::path> retired;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) {
    // Only an interrupted earlier install of this same version leaves its folder without
    // `current` naming it; when `current` does name it, that version is in place already.
    if (current_version(layout_) == version_name) return {};
    retired = make_unique_dir(layout_.versions(), kRetiredPrefix);
    if (!retired) return install_failed("install: old folder not moved aside");
    fs::rename(target, *retired / "old", ec);
    if (ec) return install_failed("install: old folder not moved aside");
  }
  fs::rename(*staging, target, ec);
  if (ec) return install_failed("install: version folder not placed");
  staging_guard.path.clear();
  if (!sync_directory(layout_.versions())) return install_failed("install: versions folder not synced");
  if (hook) hook(InstallStage::Placed);

  // The trial is written before the swap: a trial naming a version that never became
  // current is ignored at launch.
  const FirstStartTrial trial{version_name, previous.value_or(""), false};
  if (!write_trial(layout_, trial)) return install_failed("install: trial not recorded");
  // The new version is in place from the rename on; a failed flush only leaves it to the
  // file system when the swap becomes durable, and must not be reported as "unchanged".
  if (!point_current_at(layout_, version_name)) {
    fs::remove(layout_.root / kTrialName, ec);
    return install_failed("install: link not swapped");
  }
  if (hook) hook(InstallStage::Swapped);
  if (retired) remove_tree(*retired);
  prune_versions(layout_, version_name, previous);
  return {};
}

bool place_launcher(const Layout& layout) {
  const auto path = layout.launcher();
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(path, ec)) && fs::file_size(path, ec) == launcher_text().size()) {
    std::ifstream in(path, std::ios::binary);
    std::string text(launcher_text().size(), '\0');
    if (in.read(text.data(), static_cast<std::streamsize>(text.size())) && text == launcher_text()) return false;
  }
  const fs::path temp = layout.root / (std::string(kLauncherTempPrefix) + std::to_string(::getpid()));
  {
    const Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (!out.valid()) return false;
    const auto text = launcher_text();
    const bool written = ::write(out.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                         ::fchmod(out.get(), 0755) == 0 && ::fsync(out.get()) == 0;
    if (!written) {
      fs::remove(temp, ec);
      return false;
    }
  }
  fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return false;
  }
  return true;
}

std::optional<FirstStartTrial> read_trial(const Layout& layout) {
  const auto text = read_small_file(layout.root / kTrialName);
  if (!text) return std::nullopt;
  std::vector<std::string> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (lines.size() != 3 || !SemanticVersion::parse(lines[0]) ||
      (!lines[1].empty() && !SemanticVersion::parse(lines[1])) || (lines[2] != "installed" && lines[2] != "started"))
    return std::nullopt;
  return FirstStartTrial{lines[0], lines[1], lines[2] == "started"};
}

TrialLock::~TrialLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

LaunchTrial begin_launch(const Layout& layout, std::string_view running_version, std::chrono::milliseconds lock_wait) {
  // What an interrupted install left (its download, its staging folder) goes now rather
  // than at the next install; only when no install runs, whose folders they would be.
  if (Fd lock = take_install_lock(layout, std::chrono::milliseconds::zero()); lock.valid()) clear_leftovers(layout);

  const auto ours = [&] {
    const auto trial = read_trial(layout);
    return trial && trial->version == running_version ? trial : std::nullopt;
  };
  if (!ours() || current_version(layout) != running_version) return {};
  // Every decision on a trial, as every move of `current`, is made under the install lock:
  // a second launch during a rollback waits for it and then starts what `current` names.
  const Fd install_lock = take_install_lock(layout, lock_wait);
  if (!install_lock.valid()) return {};
  if (current_version(layout) != running_version) return {TrialAtLaunch::Moved, nullptr};
  auto trial = ours();
  if (!trial) return {};  // its first start got through meanwhile

  const auto lock_path = layout.root / kTrialLockName;
  Fd trial_lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!trial_lock.valid()) return {};
  if (::flock(trial_lock.get(), LOCK_EX | LOCK_NB) != 0) return {TrialAtLaunch::Running, nullptr};

  if (!trial->started) {
    trial->started = true;
    if (!write_trial(layout, *trial)) return {};
    return {TrialAtLaunch::Started, std::make_shared<TrialLock>(trial_lock.release())};
  }
  // An earlier launch of this version began and ended before its mark.
  std::error_code ec;
  const bool previous_there =
      !trial->previous.empty() && fs::exists(layout.versions() / trial->previous / kProgramPath, ec);
  if (!previous_there) {
    // Nothing to go back to: the trial ends, the version stays.
    fs::remove(layout.root / kTrialName, ec);
    return {};
  }
  if (!write_small_file(layout.root / kRollbackNoteName, trial->version + "\n")) return {};
  if (!point_current_at(layout, trial->previous)) return {};
  fs::remove(layout.root / kTrialName, ec);
  return {TrialAtLaunch::RolledBack, nullptr};
}

bool confirm_first_start(const Layout& layout, std::string_view running_version) {
  const auto trial = read_trial(layout);
  if (!trial || trial->version != running_version) return false;
  std::error_code ec;
  return fs::remove(layout.root / kTrialName, ec);
}

std::optional<std::string> take_rollback_note(const Layout& layout) {
  const fs::path path = layout.root / kRollbackNoteName;
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  std::error_code ec;
  fs::remove(path, ec);
  while (!text->empty() && text->back() == '\n') text->pop_back();
  if (!SemanticVersion::parse(*text)) return std::nullopt;
  return text;
}

}  // namespace brisel::updater
