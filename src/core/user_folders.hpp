// The folders the program makes for its files. Whatever the process umask, none is
// writable by other users: a base folder of the user's made here gets 0700, as the XDG base
// directory rules ask of a program that creates one, and any other folder 0755 at most (the
// umask may narrow it further). A folder that exists is left as it is.
#pragma once

#include <filesystem>
#include <system_error>

namespace brisel::user_folders {

// ~/.local, ~/.local/share, ~/.local/state, ~/.local/bin, ~/.config, ~/.cache and the
// folders XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_STATE_HOME and XDG_CACHE_HOME name.
[[nodiscard]] bool is_base_folder(const std::filesystem::path& folder);

// Makes `folder` and every missing folder above it. Fails when something other than a
// folder is on the way.
[[nodiscard]] std::error_code make_folders(const std::filesystem::path& folder);

}  // namespace brisel::user_folders
