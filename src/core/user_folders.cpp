/*
 * Creates a folder together with its missing ancestors and picks the permission bits for each one
 * it makes. make_folders climbs from the wanted folder to the nearest existing one, then creates
 * downwards, asking is_base_folder for the mode at each step. The base folders are read from the
 * environment on every call, so nothing is kept between calls.
 */
#include "core/user_folders.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace brisel::user_folders {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An unset, empty or relative value counts as not set.
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::filesystem::path(value).lexically_normal();
}

std::filesystem::path without_trailing_slash(const std::filesystem::path& path) {
  auto normal = path.lexically_normal();
  // Normalising keeps a final slash, so "/a/b/" would not compare equal to "/a/b"; the root itself
  // stays "/".
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

}  // namespace

bool is_base_folder(const std::filesystem::path& folder) {
  const auto candidate = without_trailing_slash(folder);
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
    if (const auto base = absolute_env(name); base && without_trailing_slash(*base) == candidate) return true;
  const auto home = absolute_env("HOME");
  if (!home) return false;
  constexpr std::array<const char*, 6> kBelowHome = {".local", ".local/share", ".local/state",
                                                    ".local/bin", ".config", ".cache"};
  for (const char* below : kBelowHome)
    if (without_trailing_slash(*home / below) == candidate) return true;
  return false;
}

std::error_code make_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  // The missing folders, innermost first.
  std::vector<std::filesystem::path> missing;
  for (auto at = without_trailing_slash(folder); !at.empty();) {
    const auto status = std::filesystem::status(at, ec);
    if (status.type() == std::filesystem::file_type::directory) break;
    if (status.type() != std::filesystem::file_type::not_found)
      return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    missing.push_back(at);
    // A relative path ends at its first component, which has no parent to climb to.
    if (!at.has_parent_path() || at.parent_path() == at) break;
    at = at.parent_path();
  }
  // Outermost first, since mkdir makes one level only and needs the parent to exist.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const mode_t mode = is_base_folder(*it) ? 0700 : 0755;
    if (::mkdir(it->c_str(), mode) == 0) continue;
    // Saved at once, because the is_directory call below may overwrite errno.
    const int error = errno;
    // Made meanwhile by someone else: fine when it is a folder.
    if (error != EEXIST || !std::filesystem::is_directory(*it, ec)) return {error, std::generic_category()};
  }
  return {};
}

}  // namespace brisel::user_folders
