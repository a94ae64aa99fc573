// What a tree of files looks like to other users: the modes of its files and folders.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace brisel::test {

[[nodiscard]] inline std::filesystem::perms mode_of(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
}

// Every file below `folder` (links included, folders not), by its path relative to it.
[[nodiscard]] inline std::set<std::string> files_below(const std::filesystem::path& folder) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (!entry.is_directory() || entry.is_symlink()) files.insert(std::filesystem::relative(entry.path(), folder).string());
  return files;
}

// What below `folder` (itself included) users other than its owner could write: links aside,
// whose own bits mean nothing.
[[nodiscard]] inline std::vector<std::string> writable_by_others(const std::filesystem::path& folder) {
  using std::filesystem::perms;
  std::vector<std::string> found;
  const auto check = [&](const std::filesystem::path& path) {
    const auto status = std::filesystem::symlink_status(path);
    if (std::filesystem::is_symlink(status)) return;
    if ((status.permissions() & (perms::group_write | perms::others_write)) != perms::none)
      found.push_back(path.string());
  };
  check(folder);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) check(entry.path());
  return found;
}

}  // namespace brisel::test
