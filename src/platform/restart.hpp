// Starting the program again: by a path that survives an update, without the links the
// first launch was given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brisel::platform {

// The path to start this program by again. When the running executable lies inside an
// installed version, <data>/versions/<version>/<path>, it is <data>/current/<path>: the
// updater points "current" at the newest version, so a restart after an update runs the
// new one. Otherwise it is the executable's real path. The data folder is
// $XDG_DATA_HOME/com.brisellabs.work. None when /proc/self/exe cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> stable_executable_path();

// The same rule for a given real executable path and data folder.
[[nodiscard]] std::filesystem::path stable_executable_path(const std::filesystem::path& executable,
                                                           const std::filesystem::path& data_dir);

// The program path, then the first launch's arguments (after its program path) without
// links of the given schemes: those were handled once already.
[[nodiscard]] std::vector<std::string> restart_arguments(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         const std::vector<std::string>& link_schemes);

// After this process installed a version: a restart starts `program` (the installed
// version's, through `current`) wherever this one runs from, so that a build run from
// elsewhere never starts itself again, older than what it just installed. Any thread.
void restart_into_installed(std::filesystem::path program);

// The program a restart starts: the installed one when there is one, else `stable`.
[[nodiscard]] std::filesystem::path restart_program(const std::filesystem::path& stable,
                                                    const std::optional<std::filesystem::path>& installed);

// Replaces this process with the program at its stable path (or the installed one) and the arguments of
// restart_arguments; returns (with the reason) only when that fails.
[[nodiscard]] std::string restart_process(const std::vector<std::string>& args,
                                          const std::vector<std::string>& link_schemes);

}  // namespace brisel::platform
