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

// What below `folder` (itself included) users other than its owner could write: what has a
// write bit for its group or for others and is reached through folders they may pass (a
// folder closed to them, 0700, keeps what a library made inside it to the owner). Links
// aside, whose own bits mean nothing.
[[nodiscard]] inline std::vector<std::string> writable_by_others(const std::filesystem::path& folder) {
  using std::filesystem::perms;
  const auto open_to_others = [](const std::filesystem::file_status& status, perms bits) {
    return (status.permissions() & bits) != perms::none;
  };
  std::vector<std::string> found;
  const auto check = [&](const std::filesystem::path& path, const std::filesystem::file_status& status) {
    if (!std::filesystem::is_symlink(status) && open_to_others(status, perms::group_write | perms::others_write))
      found.push_back(path.string());
  };
  const auto top = std::filesystem::symlink_status(folder);
  check(folder, top);
  if (!open_to_others(top, perms::group_exec | perms::others_exec)) return found;
  for (std::filesystem::recursive_directory_iterator it(folder), end; it != end; ++it) {
    const auto status = it->symlink_status();
    check(it->path(), status);
    if (std::filesystem::is_directory(status) && !open_to_others(status, perms::group_exec | perms::others_exec))
      it.disable_recursion_pending();
  }
  return found;
}

}  // namespace brisel::test
