#include "platform/desktop_entry.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <sys/stat.h>

#include "core/atomic_fs.hpp"
#include "core/user_folders.hpp"
#include "support/text.hpp"

namespace brisel::platform {

namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// $variable when it is an absolute path, else ~/fallback.
std::optional<std::filesystem::path> xdg_base(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && *value == '/') return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home != '/') return std::nullopt;
  return std::filesystem::path(home) / fallback;
}

}  // namespace

// Quoted only when a reserved character asks for it, because launchers that split the line
// on blanks (xdg-open without a desktop environment) cannot run a quoted program path.
std::optional<std::string> exec_argument(const std::filesystem::path& program) {
  if (!program.is_absolute()) return std::nullopt;
  const std::string& path = program.native();
  // A desktop entry is UTF-8 text: a path in another encoding cannot be named in one.
  if (!support::is_valid_utf8(path)) return std::nullopt;
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  bool quote = false;
  bool percent = false;
  for (char c : path) {
    // Only these control characters have an escape in a key file's value.
    const bool escaped_control = c == '\n' || c == '\t' || c == '\r';
    if ((static_cast<unsigned char>(c) < 0x20 && !escaped_control) || c == 0x7f) return std::nullopt;
    if (kReserved.find(c) != std::string_view::npos || c == '\r') quote = true;
    percent = percent || c == '%';
  }
  std::string argument = quote ? "\"" : "";
  for (char c : path) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    if (c == '%') {
      argument += "%%";
      continue;
    }
    argument += c;
  }
  if (quote) argument += '"';
  // Desktops check that the first word names an existing program before they undouble '%':
  // a path with one is started through `sh`, whose name they find.
  if (percent) argument = R"(sh -c "exec \"\$0\" \"\$@\"" )" + argument;
  std::string escaped;
  for (char c : argument) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else if (c == '\t') {
      escaped += "\\t";
    } else if (c == '\r') {
      escaped += "\\r";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

namespace {

// The lines every entry of the program starts with; `exec_tail` follows the program path on
// the Exec line.
std::optional<std::string> entry_head(const std::filesystem::path& program, std::string_view exec_tail) {
  auto exec = exec_argument(program);
  if (!exec) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Brisel Work\n"
         "Comment=Team messages and calls from Brisel Work\n"
         "Exec=" +
         *exec + std::string(exec_tail) +
         "\n"
         "Icon=" +
         std::string(kIconName) +
         "\n"
         "Terminal=false\n"
         "StartupWMClass=" +
         std::string(kWindowClass) + "\n";
}

}  // namespace

std::optional<std::string> desktop_entry_text(const std::filesystem::path& executable) {
  auto head = entry_head(executable, " %u");
  if (!head) return std::nullopt;
  return *head +
         "Categories=Network;InstantMessaging;\n"
         "MimeType=x-scheme-handler/brisel-work;\n"
         "StartupNotify=true\n";
}

std::optional<std::string> autostart_entry_text(const std::filesystem::path& program) {
  auto head = entry_head(program, "");
  if (!head) return std::nullopt;
  return *head + "X-GNOME-Autostart-enabled=true\n";
}

std::string with_default_scheme_handler(std::string_view mimeapps, std::string_view scheme,
                                        std::string_view entry_name) {
  const std::string key = "x-scheme-handler/" + std::string(scheme);
  const std::string line = key + "=" + std::string(entry_name);
  std::vector<std::string> lines;
  std::istringstream in{std::string(mimeapps)};
  for (std::string l; std::getline(in, l);) lines.push_back(l);

  bool in_defaults = false;
  std::optional<std::size_t> defaults_header;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string t = trim(lines[i]);
    if (!t.empty() && t.front() == '[') {
      in_defaults = t == "[Default Applications]";
      if (in_defaults) defaults_header = i;
      continue;
    }
    if (!in_defaults) continue;
    const std::size_t eq = t.find('=');
    if (eq == std::string::npos || trim(t.substr(0, eq)) != key) continue;
    const std::string value = trim(t.substr(eq + 1));
    if (value.empty() || value == entry_name || value == std::string(entry_name) + ";") {
      lines[i] = line;
    }
    // Another application is the default: leave the user's choice alone.
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  if (defaults_header) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*defaults_header) + 1, line);
  } else {
    if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back("[Default Applications]");
    lines.push_back(line);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::optional<DesktopEntryPaths> user_desktop_entry_paths() {
  auto data = xdg_base("XDG_DATA_HOME", ".local/share");
  auto config = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!data || !config) return std::nullopt;
  return DesktopEntryPaths{*data / "applications", *config / "mimeapps.list",
                           *data / "icons" / "hicolor" / "scalable" / "apps"};
}

std::optional<std::filesystem::path> user_autostart_dir() {
  auto config = xdg_base("XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  return *config / "autostart";
}

namespace {

// What the desktop reads: the user's to change, everyone's to read.
constexpr unsigned kSharedFileMode = 0644;

// The user's own file keeps the bits it has, less any write bit for others; a new one is
// read by all.
unsigned rewritten_mode(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return kSharedFileMode;
  return static_cast<unsigned>(info.st_mode) & kSharedFileMode;
}

// Rewrites `file` when its bytes differ or it is open to writes by others.
std::expected<void, std::string> place_file(const std::filesystem::path& file, std::string_view text, unsigned mode) {
  std::error_code ec;
  const bool same = read_file(file) == text &&
                    (std::filesystem::status(file, ec).permissions() & std::filesystem::perms::all) ==
                        static_cast<std::filesystem::perms>(mode);
  if (same) return {};
  if (auto failed = atomic_fs::write_atomic(file, text, mode)) return std::unexpected(failed.message());
  return {};
}

}  // namespace

std::string unwritable_path_message(const std::filesystem::path& program) {
  if (!support::is_valid_utf8(program.native()))
    return "the program's path is not UTF-8, which a desktop entry cannot hold, so links and the desktop cannot start "
           "it; install it in a folder whose path is UTF-8";
  return "the program's path cannot be written in a desktop entry (not absolute, or a control character)";
}

std::expected<void, std::string> install_desktop_entry(const std::filesystem::path& executable,
                                                       const DesktopEntryPaths& paths, std::string_view scheme) {
  auto text = desktop_entry_text(executable);
  if (!text) return std::unexpected(unwritable_path_message(executable));
  if (auto ec = user_folders::make_folders(paths.applications_dir)) return std::unexpected(ec.message());
  if (auto placed = place_file(paths.applications_dir / kDesktopEntryName, *text, kSharedFileMode); !placed)
    return placed;
  if (auto ec = user_folders::make_folders(paths.icons_dir)) return std::unexpected(ec.message());
  if (auto placed = place_file(paths.icons_dir / kIconFileName, app_icon_svg(), kSharedFileMode); !placed)
    return placed;
  if (auto ec = user_folders::make_folders(paths.mimeapps_file.parent_path())) return std::unexpected(ec.message());
  const std::string current = read_file(paths.mimeapps_file).value_or("");
  const std::string updated = with_default_scheme_handler(current, scheme, kDesktopEntryName);
  return place_file(paths.mimeapps_file, updated, rewritten_mode(paths.mimeapps_file));
}

}  // namespace brisel::platform
