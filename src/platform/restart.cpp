/*
 * Works out which program file to start again and replaces the process with it through exec. A
 * restart takes the program noted by restart_into_installed, or else the stable path derived from
 * /proc/self/exe, filters the arguments and hands both to start_in_place. Two pieces of
 * process-wide state feed it: the installed program, guarded by a mutex, and the start
 * environment, which has no lock and so must be kept before other threads run.
 */
#include "platform/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "support/url.hpp"

extern char** environ;

namespace brisel::platform {

namespace {

struct InstalledPlace {
  std::filesystem::path root;
  std::filesystem::path inside;  // the path below the version folder
};

// Climbs from the file towards the root while `inside` gathers the path walked so far. For
// /opt/app/versions/1.2/bin/prog it grows from "prog" to "bin/prog"; at "1.2" the parent is
// "versions", so the root is /opt/app.
std::optional<InstalledPlace> installed_place(const std::filesystem::path& executable) {
  namespace fs = std::filesystem;
  if (!executable.is_absolute()) return std::nullopt;
  // The nearest "versions" folder above the file with a version folder and a path below it.
  fs::path inside;
  fs::path version;
  for (fs::path at = executable; at.has_relative_path(); at = at.parent_path()) {
    const fs::path parent = at.parent_path();
    // An empty `inside` means `at` is still the file itself: one lying directly in "versions"
    // belongs to no version, and the climb goes on.
    if (parent.filename() == "versions" && !inside.empty()) {
      const auto name = at.filename().string();
      // A hidden folder name ends the search at once instead of trying a "versions" folder higher
      // up.
      if (name.empty() || name.starts_with('.')) return std::nullopt;
      std::error_code ec;
      const fs::path root = parent.parent_path();
      // A broken installation without the link: the running file is still there to start.
      if (!fs::exists(root / "current", ec)) return std::nullopt;
      return InstalledPlace{root, inside};
    }
    inside = inside.empty() ? at.filename() : at.filename() / inside;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto executable = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return executable;
}

}  // namespace

std::optional<std::filesystem::path> install_root_of(const std::filesystem::path& executable) {
  auto place = installed_place(executable);
  if (!place) return std::nullopt;
  return std::move(place->root);
}

std::optional<std::filesystem::path> running_install_root() {
  const auto executable = running_executable();
  return executable ? install_root_of(*executable) : std::nullopt;
}

std::filesystem::path stable_executable_path(const std::filesystem::path& executable) {
  const auto place = installed_place(executable);
  if (!place) return executable;
  const auto launcher = place->root / kLauncherName;
  // The launcher must be executable by this user; otherwise the path through `current` is tried.
  if (::access(launcher.c_str(), X_OK) == 0) return launcher;
  std::error_code ec;
  const auto stable = place->root / "current" / place->inside;
  // The version `current` points at may not contain this file, so the real path remains the last
  // resort.
  if (!std::filesystem::exists(stable, ec)) return executable;
  return stable;
}

std::optional<std::filesystem::path> stable_executable_path() {
  const auto executable = running_executable();
  if (!executable) return std::nullopt;
  return stable_executable_path(*executable);
}

std::vector<std::string> restart_arguments(const std::filesystem::path& program, const std::vector<std::string>& args,
                                           const std::vector<std::string>& link_schemes) {
  std::vector<std::string> out{program.string()};
  // Starts at 1 because `program` takes the place of args[0]; empty `args` gives just the program.
  for (std::size_t i = 1; i < args.size(); ++i) {
    bool is_link = false;
    // An argument that does not parse as a URL is kept.
    if (const auto url = support::parse_url(args[i]))
      for (const auto& scheme : link_schemes) is_link = is_link || url->scheme == scheme;
    if (!is_link) out.push_back(args[i]);
  }
  return out;
}

namespace {

std::mutex installed_mutex;
std::optional<std::filesystem::path> installed_program;

// Written once while the process has one thread, read-only afterwards.
std::optional<std::vector<std::string>> start_environment;

}  // namespace

void keep_start_environment() {
  if (start_environment) return;
  std::vector<std::string> copy;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) copy.emplace_back(*entry);
  start_environment = std::move(copy);
}

std::string start_in_place(std::vector<std::string> argv_text) {
  if (argv_text.empty()) return "no program to start";
  std::vector<char*> argv;
  // These pointers refer to the strings' own buffers, so `argv_text` must stay unchanged until
  // exec.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (!start_environment) {
    // execv does not search PATH, so the first argument has to be a path; it returns only on
    // failure.
    execv(argv_text.front().c_str(), argv.data());
    return std::strerror(errno);
  }
  // A copy, because exec wants pointers to non-const characters and the kept environment stays
  // untouched.
  std::vector<std::string> env_text = *start_environment;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  execve(argv_text.front().c_str(), argv.data(), envp.data());
  return std::strerror(errno);
}

void restart_into_installed(std::filesystem::path program) {
  std::lock_guard lock(installed_mutex);
  installed_program = std::move(program);
}

std::filesystem::path restart_program(const std::filesystem::path& stable,
                                      const std::optional<std::filesystem::path>& installed) {
  return installed ? *installed : stable;
}

std::string restart_process(const std::vector<std::string>& args, const std::vector<std::string>& link_schemes) {
  std::optional<std::filesystem::path> installed;
  {
    // Copied out so that the lock is not held during the file lookups and exec below.
    std::lock_guard lock(installed_mutex);
    installed = installed_program;
  }
  const auto stable = stable_executable_path();
  if (!stable && !installed) return "the running executable cannot be found";
  // The empty path is never started: without a stable path, the check above guarantees an
  // installed one.
  const auto program = restart_program(stable.value_or(std::filesystem::path{}), installed);
  return start_in_place(restart_arguments(program, args, link_schemes));
}

}  // namespace brisel::platform
