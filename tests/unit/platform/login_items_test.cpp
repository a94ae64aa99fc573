// Start at login as an XDG autostart entry in a private folder: switched on and off and
// read back from the disk, the desktop's own switches honoured, folders that cannot hold
// the entry, and the Exec line that the desktop's launcher reads back as the program path.
#include "platform/login_items.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/desktop_entry.hpp"
#include "support/scoped_process_settings.hpp"
#include "support/temp_dir.hpp"

namespace brisel::platform {
namespace {

using test::read_file;
using test::TempDir;

ProgramPathSource program_at(std::filesystem::path path) {
  return [path = std::move(path)] { return std::optional<std::filesystem::path>(path); };
}

TEST(XdgAutostart, OnAndOffAreWrittenAndReadBackFromTheDisk) {
  TempDir dir;
  const auto folder = dir.path() / "config" / "autostart";  // missing until the first enable
  const auto entry = folder / std::string(kDesktopEntryName);
  auto items = make_xdg_autostart(folder, program_at("/opt/brisel/current/bin/brisel-work-desktop"));

  EXPECT_EQ(items->is_enabled(), false);
  ASSERT_TRUE(items->enable());
  EXPECT_EQ(items->is_enabled(), true);
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("\nExec=/opt/brisel/current/bin/brisel-work-desktop\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  // Written whole through a temporary file that does not stay behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()), 1);

  ASSERT_TRUE(items->enable());  // again: the same entry
  EXPECT_EQ(read_file(entry), text);
  ASSERT_TRUE(items->disable());
  EXPECT_EQ(items->is_enabled(), false);
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(items->disable());  // nothing left to remove
}

TEST(XdgAutostart, TheEntryAndItsFolderAreNeverWritableByOthersWhateverTheUmask) {
  using std::filesystem::perms;
  const test::ScopedUmask umask(0);
  TempDir dir;
  const auto folder = dir.path() / "config" / "autostart";
  auto items = make_xdg_autostart(folder, program_at("/opt/brisel/launcher"));
  ASSERT_TRUE(items->enable());
  const auto mode_of = [](const std::filesystem::path& path) { return std::filesystem::status(path).permissions() & perms::all; };
  EXPECT_EQ(mode_of(folder / std::string(kDesktopEntryName)), static_cast<perms>(0644));
  EXPECT_EQ(mode_of(folder), static_cast<perms>(0755));
  EXPECT_EQ(mode_of(dir.path() / "config"), static_cast<perms>(0755));
}

TEST(XdgAutostart, AnEntrySwitchedOffByTheDesktopCountsAsOff) {
  struct Case {
    const char* text;
    bool on;
  };
  const std::vector<Case> cases = {
      {"[Desktop Entry]\nType=Application\nExec=/x\n", true},
      {"[Desktop Entry]\nExec=/x\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled = false\r\n", false},
      {"[Desktop Entry]\nExec=/x\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      // Another group's keys do not switch the entry.
      {"[Desktop Entry]\nExec=/x\n[Desktop Action other]\nHidden=true\n", true},
      {"", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::ofstream(dir.path() / std::string(kDesktopEntryName)) << c.text;
    EXPECT_EQ(make_xdg_autostart(dir.path(), program_at("/x"))->is_enabled(), c.on) << c.text;
  }
}

TEST(XdgAutostart, AFolderThatCannotHoldTheEntryIsAnError) {
  TempDir dir;
  std::ofstream(dir.path() / "config") << "a file where the config folder should be";
  auto blocked = make_xdg_autostart(dir.path() / "config" / "autostart", program_at("/x"));
  EXPECT_FALSE(blocked->enable());
  EXPECT_EQ(blocked->is_enabled(), false);  // nothing can be there
  EXPECT_TRUE(blocked->disable());

  std::filesystem::create_directories(dir.path() / "odd" / std::string(kDesktopEntryName));
  auto folder_in_the_way = make_xdg_autostart(dir.path() / "odd", program_at("/x"));
  EXPECT_FALSE(folder_in_the_way->is_enabled());
  EXPECT_FALSE(folder_in_the_way->enable());

  auto nowhere = make_xdg_autostart(std::nullopt, program_at("/x"));
  EXPECT_FALSE(nowhere->is_enabled());
  EXPECT_FALSE(nowhere->enable());
  EXPECT_FALSE(nowhere->disable());

  for (const auto& program :
       {ProgramPathSource{}, ProgramPathSource([] { return std::optional<std::filesystem::path>(); }),
        program_at("relative/app"), program_at("/x/bell\a/app"), program_at("/x/caf\xe9/app")}) {
    auto unknown = make_xdg_autostart(dir.path() / "unknown", program);
    EXPECT_FALSE(unknown->enable());
    EXPECT_EQ(unknown->is_enabled(), false);
  }
}

// What a launcher does with the entry: GLib's key-file reader takes the string value, the
// "%%" field code becomes "%", and the shell-quoting rules split the rest into arguments.
std::optional<std::vector<std::string>> launcher_arguments(const std::string& entry_text) {
  GKeyFile* file = g_key_file_new();
  std::optional<std::vector<std::string>> out;
  if (g_key_file_load_from_data(file, entry_text.c_str(), entry_text.size(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    if (exec != nullptr) {
      std::string line;
      for (const char* c = exec; *c != '\0'; ++c) {
        line += *c;
        if (*c == '%' && c[1] == '%') ++c;
      }
      gint argc = 0;
      gchar** argv = nullptr;
      if (g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) {
        out.emplace(argv, argv + argc);
        g_strfreev(argv);
      }
      g_free(exec);
    }
  }
  g_key_file_free(file);
  return out;
}

TEST(XdgAutostart, TheExecLineReadsBackAsTheProgramPath) {
  const std::vector<std::string> paths = {
      "/opt/brisel/brisel-work-desktop",
      "/home/a b/brisel",
      "/home/it's/\"quoted\"/app",
      "/x/$HOME/`id`/app",
      "/opt/100%/app",
      "/x/back\\slash/a\\\\b",
      "/x/a;b&c|d>e<f~g*h?i#j(k)l",
      "/x/tab\there",
      "/x/line\nExec=evil",
      "/x/bell\a/app",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    if (path.find('\a') != std::string::npos) {
      EXPECT_FALSE(autostart_entry_text(path));  // no escape stands for this control character
      continue;
    }
    const auto text = autostart_entry_text(path);
    ASSERT_TRUE(text);
    // A path with '%' is started through sh, whose name a desktop finds.
    std::vector<std::string> expected{path};
    if (path.find('%') != std::string::npos) expected = {"sh", "-c", "exec \"$0\" \"$@\"", path};
    EXPECT_EQ(launcher_arguments(*text), expected);
  }
}

}  // namespace
}  // namespace brisel::platform
