// Starting the program again: by a path that survives an update, without the links the
// first launch was given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisel::platform {

// The launcher an install places in its root, beside `current` and `versions/`: it starts
// `current`'s program, and first puts `current` back when a new version cannot even load.
inline constexpr std::string_view kLauncherName = "launcher";

// The install an executable belongs to: when it lies inside an installed version,
// <root>/versions/<version>/<path>, with <root>/current beside it, that <root>. Wherever the
// root is (the user's data folder, or the share folder of the prefix `cmake --install` was
// given), the program and its updates keep to it.
[[nodiscard]] std::optional<std::filesystem::path> install_root_of(const std::filesystem::path& executable);

// The same for the running program; none when it runs from anywhere else (a build tree) or
// /proc/self/exe cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> running_install_root();

// The path to start this program by again, and the one desktop and autostart entries name.
// For an installed version it is the install's launcher (or, in a root without one,
// <root>/current/<path>): the updater points "current" at the newest version, so a start
// after an update runs the new one. Otherwise it is the executable's real path. None when
// /proc/self/exe cannot be read.
[[nodiscard]] std::optional<std::filesystem::path> stable_executable_path();

// The same rule for a given real executable path.
[[nodiscard]] std::filesystem::path stable_executable_path(const std::filesystem::path& executable);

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

// Keeps a copy of the environment this process was started with, before anything sets a
// variable for this process alone (the rendering's GDK_GL, GTK_OVERLAY_SCROLLING): a
// restart hands on the user's environment, not those. The first call's copy stays; call it
// while this is the one thread.
void keep_start_environment();

// Replaces this process with `argv[0]` and `argv`, in the kept start environment (else the
// present one); returns (with the reason) only when that fails.
[[nodiscard]] std::string start_in_place(std::vector<std::string> argv);

// Replaces this process with the program at its stable path (or the installed one) and the arguments of
// restart_arguments; returns (with the reason) only when that fails.
[[nodiscard]] std::string restart_process(const std::vector<std::string>& args,
                                          const std::vector<std::string>& link_schemes);

}  // namespace brisel::platform
