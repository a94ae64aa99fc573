/*
 * Uses one desktop entry file as the switch for starting at login. The file is the whole state:
 * nothing read from it is kept between calls, so a change made by another program is seen at the
 * next question. Asking scans the entry's text, enabling builds that text from the program path
 * and writes it, and disabling deletes the file. Each operation first checks that there is a
 * folder to work in.
 */
#include "platform/login_items.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "core/atomic_fs.hpp"
#include "core/user_folders.hpp"
#include "platform/desktop_entry.hpp"

namespace brisel::platform {

namespace {

// The result is a view into `text` and must not outlive it. Dropping a trailing '\r' lets a file
// with CRLF line ends compare equal too.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

// Whether the entry's main group leaves it switched on.
bool entry_switched_on(const std::string& text) {
  std::istringstream in(text);
  bool in_main_group = false;
  // On until a key says otherwise, so an empty file counts as on.
  bool on = true;
  for (std::string raw; std::getline(in, raw);) {
    const std::string_view line = trimmed(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Each group header decides anew, so keys under a later group are ignored.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = trimmed(line.substr(0, eq));
    const auto value = trimmed(line.substr(eq + 1));
    // Nothing turns `on` back to true: "Hidden=true" followed by "Hidden=false" still ends as off.
    if (key == "Hidden" && value == "true") on = false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") on = false;
  }
  return on;
}

PlatformError failure(std::string_view what, const std::error_code& ec) {
  return PlatformError{std::string(what) + ": " + ec.message()};
}

class XdgAutostart final : public LoginItems {
 public:
  XdgAutostart(std::optional<std::filesystem::path> folder, ProgramPathSource program)
      : folder_(std::move(folder)), program_(std::move(program)) {}

  std::expected<bool, PlatformError> is_enabled() override {
    if (!folder_) return no_folder();
    const auto entry = *folder_ / kDesktopEntryName;
    std::error_code ec;
    const auto status = std::filesystem::status(entry, ec);
    // Tested before `ec`, which may be set for a missing file too; the other order could report a
    // plain "not enabled" as an error.
    if (status.type() == std::filesystem::file_type::not_found) return false;
    if (ec) return std::unexpected(failure("autostart entry unreadable", ec));
    if (status.type() != std::filesystem::file_type::regular)
      return std::unexpected(PlatformError{"autostart entry is not a file"});
    std::ifstream in(entry, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.is_open() || in.bad()) return std::unexpected(PlatformError{"autostart entry unreadable"});
    return entry_switched_on(text);
  }

  std::expected<void, PlatformError> enable() override {
    if (!folder_) return no_folder();
    // Calling an empty std::function would throw, so a missing source counts as an unknown path.
    const auto program = program_ ? program_() : std::nullopt;
    if (!program) return std::unexpected(PlatformError{"program path unknown"});
    // The text is built before the disk is touched, so a refused path leaves no new folder behind.
    const auto text = autostart_entry_text(*program);
    if (!text) return std::unexpected(PlatformError{unwritable_path_message(*program)});
    if (auto ec = user_folders::make_folders(*folder_)) return std::unexpected(failure("autostart folder", ec));
    // Read by the session at login, like any desktop entry.
    if (auto written = atomic_fs::write_atomic(*folder_ / kDesktopEntryName, *text, 0644))
      return std::unexpected(failure("autostart entry not written", written));
    return {};
  }

  std::expected<void, PlatformError> disable() override {
    if (!folder_) return no_folder();
    std::error_code ec;
    std::filesystem::remove(*folder_ / kDesktopEntryName, ec);
    // When part of the path is not a folder, no entry can exist there, which is as good as
    // removed.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      return std::unexpected(failure("autostart entry not removed", ec));
    return {};
  }

 private:
  static std::unexpected<PlatformError> no_folder() {
    return std::unexpected(PlatformError{"no autostart folder (neither XDG_CONFIG_HOME nor HOME is set)"});
  }

  std::optional<std::filesystem::path> folder_;
  // Asked at each enable(), so the entry names the path as it is then.
  ProgramPathSource program_;
};

}  // namespace

std::shared_ptr<LoginItems> make_xdg_autostart(std::optional<std::filesystem::path> folder, ProgramPathSource program) {
  return std::make_shared<XdgAutostart>(std::move(folder), std::move(program));
}

}  // namespace brisel::platform
