// The per-user desktop entry through which the system hands links of the application's
// URL scheme to it ("Exec=… %u"), and the default-handler line that points the scheme at
// that entry.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brisel::platform {

inline constexpr std::string_view kDesktopEntryName = "com.brisellabs.work.desktop";
// The entry's "Icon=" name, and the file that theme lookups find for it.
inline constexpr std::string_view kIconName = "com.brisellabs.work";
inline constexpr std::string_view kIconFileName = "com.brisellabs.work.svg";
// The class the program's windows carry (the application id), named by the entry's
// "StartupWMClass=": docks match windows to their launcher, and its badge, by it.
inline constexpr std::string_view kWindowClass = "com.brisellabs.work";

// The application icon (SVG), built into the program.
[[nodiscard]] std::string_view app_icon_svg();

// The program path as one argument of an "Exec=" value, escaped as desktop entries
// require: quoted when it holds a reserved character ('"', '`', '$' and '\\' escaped inside
// the quotes), '%' written "%%", then every backslash doubled and a newline, tab or carriage
// return written as its escape for the key file's string value. A path with a '%' is
// started through `sh -c 'exec "$0" "$@"'`, since desktops look for the program the first
// word names before they undouble '%'. None when the path is not absolute, is not UTF-8 or
// holds another control character.
[[nodiscard]] std::optional<std::string> exec_argument(const std::filesystem::path& program);

// The entry's text for the given executable; none when the path cannot be written as
// one Exec argument (see exec_argument).
[[nodiscard]] std::optional<std::string> desktop_entry_text(const std::filesystem::path& executable);

// The autostart entry that starts the program, without arguments, when the user logs in;
// none as for desktop_entry_text.
[[nodiscard]] std::optional<std::string> autostart_entry_text(const std::filesystem::path& program);

// mimeapps.list with "x-scheme-handler/<scheme>=<entry>" under [Default Applications],
// unless another application already is the default there (the user's choice stays).
[[nodiscard]] std::string with_default_scheme_handler(std::string_view mimeapps, std::string_view scheme,
                                                      std::string_view entry_name);

struct DesktopEntryPaths {
  std::filesystem::path applications_dir;  // $XDG_DATA_HOME/applications
  std::filesystem::path mimeapps_file;     // $XDG_CONFIG_HOME/mimeapps.list
  std::filesystem::path icons_dir;         // $XDG_DATA_HOME/icons/hicolor/scalable/apps
};

// The per-user locations from XDG_DATA_HOME/XDG_CONFIG_HOME (else ~/.local/share, ~/.config).
[[nodiscard]] std::optional<DesktopEntryPaths> user_desktop_entry_paths();

// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart): where the desktop looks for
// programs to start at login.
[[nodiscard]] std::optional<std::filesystem::path> user_autostart_dir();

// Why the program's path cannot stand in an entry, and what to do about it.
[[nodiscard]] std::string unwritable_path_message(const std::filesystem::path& program);

// Writes the entry and the icon (each when its content changed) and the default-handler
// line, atomically.
[[nodiscard]] std::expected<void, std::string> install_desktop_entry(const std::filesystem::path& executable,
                                                                     const DesktopEntryPaths& paths,
                                                                     std::string_view scheme);

}  // namespace brisel::platform
