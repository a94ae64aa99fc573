// Whole-file writes through a sibling temporary file and a rename, so readers see either
// the old file or the new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace brisel::atomic_fs {

// The temporary name for a target: its last extension replaced by
// "tmp.<pid>.<counter>" (appended when the name has none).
[[nodiscard]] std::filesystem::path temporary_path_for(const std::filesystem::path& target, std::uint64_t pid,
                                                       std::uint64_t counter);

// Writes the bytes to a temporary file beside the target and renames it over the target.
// A failed write removes its temporary file, so repeated failures cannot fill the disk.
// The target's folder must exist. The file gets exactly the permission bits `mode`, whatever
// the process umask; without them it is the user's alone (0600).
[[nodiscard]] std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes);
[[nodiscard]] std::error_code write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                           unsigned mode);

// As write_atomic, and durable once it returns: the file's bytes reach the disk before the
// rename, and the folder's entry after it, so a crash leaves the old file or the new one,
// never an empty one.
[[nodiscard]] std::error_code write_atomic_synced(const std::filesystem::path& target, std::string_view bytes);
[[nodiscard]] std::error_code write_atomic_synced(const std::filesystem::path& target, std::string_view bytes,
                                                  unsigned mode);

// The same inside an opened folder, for folders that must not be reached through a path
// someone could swap: the temporary file is created exclusively, neither it nor the target
// is followed if it is a symbolic link (a link at the target is replaced, its target is
// left alone), and the file gets the given permission bits.
[[nodiscard]] std::error_code write_atomic_at(int folder_fd, const std::string& name, std::string_view bytes,
                                              unsigned mode);

}  // namespace brisel::atomic_fs
