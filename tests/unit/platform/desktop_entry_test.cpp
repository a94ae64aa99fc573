// The per-user desktop entry and the default handler of the URL scheme.
#include "platform/desktop_entry.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/polling.hpp"
#include "support/scoped_process_settings.hpp"
#include "support/temp_dir.hpp"

namespace brisel::platform {
namespace {

// Checks the desktop entry, the autostart entry and the scheme's default handler, first as text
// and then on disk. Text is compared with exact expected lines, and entries are also loaded and
// launched through GLib, so the quoting is tested by rule and by effect. Installation gets its
// target folders as arguments, which lets the tests point it at a temporary root. The helper here
// cuts out the Exec line by the line breaks around it, so the entry must hold one that is not its
// first line.
std::string exec_line(const std::string& entry) {
  const auto start = entry.find("\nExec=");
  return entry.substr(start + 1, entry.find('\n', start + 1) - start - 1);
}

// Quoting only where a reserved character asks for it: xdg-open without a desktop
// environment splits the line on blanks and cannot run a quoted program path.
TEST(DesktopEntry, ExecQuotesThePathOnlyWhenTheRulesRequireItAndTakesTheLink) {
  struct Case {
    const char* path;
    const char* exec;
  };
  // Expected lines are raw strings, so each backslash shown is one in the file. Two escapes stack:
  // Exec quoting puts a backslash before a reserved character, and the entry format doubles each
  // backslash. A dollar sign thus gets two backslashes, and a single backslash becomes four. A
  // percent sign is doubled and also moves the path behind sh -c, where it arrives as $0 and the
  // link as $@.
  const std::vector<Case> cases = {
      {"/opt/brisel/brisel_work_desktop", R"(Exec=/opt/brisel/brisel_work_desktop %u)"},
      {"/opt/brisel-1.0/bin_x+y=z,w@v", R"(Exec=/opt/brisel-1.0/bin_x+y=z,w@v %u)"},
      {"/opt/50%/app", R"(Exec=sh -c "exec \\"\\$0\\" \\"\\$@\\"" /opt/50%%/app %u)"},
      {"/home/a b/app", R"(Exec="/home/a b/app" %u)"},
      {"/home/it's/app", R"(Exec="/home/it's/app" %u)"},
      {"/opt/~x/(y)/a;b", R"(Exec="/opt/~x/(y)/a;b" %u)"},
      {"/x/$HOME/`id`/\"q\"/50%", R"(Exec=sh -c "exec \\"\\$0\\" \\"\\$@\\"" "/x/\\$HOME/\\`id\\`/\\"q\\"/50%%" %u)"},
      {"/home/line\nExec=evil", R"(Exec="/home/line\nExec=evil" %u)"},
      {"/x/back\\slash", R"(Exec="/x/back\\\\slash" %u)"},
  };
  for (const auto& c : cases) {
    auto text = desktop_entry_text(c.path);
    ASSERT_TRUE(text) << c.path;
    EXPECT_EQ(exec_line(*text), c.exec);
    // The line break in front makes sure that the key starts a line of its own.
    EXPECT_NE(text->find("\nMimeType=x-scheme-handler/brisel-work;\n"), std::string::npos);
  }
  // Refused are paths that are not absolute or hold a control character such as the bell. The line
  // break in the cases above is accepted because the entry format has an escape for it.
  EXPECT_FALSE(desktop_entry_text("relative/app"));
  EXPECT_FALSE(desktop_entry_text("/x/bell\a/app"));
  // Not UTF-8: an entry could not hold it, and says why.
  EXPECT_FALSE(desktop_entry_text("/home/caf\xe9/app"));
  EXPECT_FALSE(autostart_entry_text("/home/caf\xe9/app"));
  EXPECT_NE(unwritable_path_message("/home/caf\xe9/app").find("not UTF-8"), std::string::npos);
}

// Both entries the program writes, for a program whose path holds what folders are named
// with: GLib loads each (it refuses an entry whose Exec line names no program it finds) and
// starts that program, with the link for the link handler.
TEST(DesktopEntry, GlibLoadsAndStartsTheEntriesWhateverTheProgramsPathHolds) {
  test::TempDir dir;
  const std::vector<std::string> pieces = {" ", "*", "?", "[", "\"", "'", "\\", "$", "`", "%", "-", "\n", "=", "%u"};
  int n = 0;
  for (const auto& piece : pieces) {
    SCOPED_TRACE("piece [" + piece + "]");
    // Folder and marker carry the same number, since the increment waits until the second name:
    // "3-[x" goes with "started-3". The trailing x keeps a blank from ending the folder name.
    const auto folder = dir.path() / (std::to_string(n) + "-" + piece + "x");
    const auto marker = dir.path() / ("started-" + std::to_string(n++));
    std::filesystem::create_directories(folder);
    const auto program = folder / "app";
    {
      // The scope closes the stream before the launch, as Linux refuses to run a file that is
      // still open for writing. The script prints its argument count and then each argument on a
      // line, so a start without a link leaves just "0". The marker lies outside the oddly named
      // folder, so plain single quotes are enough for its path.
      std::ofstream out(program);
      out << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >'" << marker.string() << "'\n";
    }
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    struct Entry {
      std::optional<std::string> text;
      GList* uris;
      std::string started;
    };
    // A one-element list on the stack, which the launch only reads, so there is nothing to free.
    // The cast is needed because GList holds its data as a non-const pointer.
    GList link{const_cast<char*>("brisel-work://open?x=1"), nullptr, nullptr};
    for (const auto& entry : {Entry{desktop_entry_text(program), &link, "1\nbrisel-work://open?x=1\n"},
                              Entry{autostart_entry_text(program), nullptr, "0\n"}}) {
      ASSERT_TRUE(entry.text);
      const auto file = folder / "entry.desktop";
      {
        std::ofstream out(file);
        out << *entry.text;
      }
      GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(file.c_str());
      ASSERT_NE(info, nullptr) << *entry.text;
      // Removes what the previous entry's start wrote, so that the check below sees only this
      // start. On the first round there is nothing to remove, which is not an error.
      std::filesystem::remove(marker);
      GError* error = nullptr;
      EXPECT_TRUE(g_app_info_launch_uris(G_APP_INFO(info), entry.uris, nullptr, &error))
          << (error ? error->message : "");
      if (error) g_error_free(error);
      g_object_unref(info);
      // The launch returns without waiting for the program to finish, so the marker is polled.
      // Comparing the whole text also rides out a moment when it is only partly written.
      EXPECT_TRUE(test::eventually([&] { return test::read_file(marker) == entry.started; }, std::chrono::seconds(30)))
          << test::read_file(marker) << *entry.text;
    }
  }
}

TEST(DesktopEntry, DefaultHandlerIsAddedButAnotherApplicationsChoiceStays) {
  const std::string line = "x-scheme-handler/brisel-work=com.brisellabs.work.desktop";
  struct Case {
    std::string before;
    std::string after;
  };
  // The line goes directly below the group header, ahead of existing entries, and a missing group
  // is appended after a blank line. Another program named under Default Applications stays. One
  // listed only under Added Associations is no default, so the line is still added.
  const std::vector<Case> cases = {
      {"", "[Default Applications]\n" + line + "\n"},
      {"[Default Applications]\ntext/html=firefox.desktop\n",
       "[Default Applications]\n" + line + "\ntext/html=firefox.desktop\n"},
      {"[Added Associations]\nx-scheme-handler/brisel-work=other.desktop;\n",
       "[Added Associations]\nx-scheme-handler/brisel-work=other.desktop;\n\n[Default Applications]\n" + line + "\n"},
      {"[Default Applications]\nx-scheme-handler/brisel-work=other.desktop\n",
       "[Default Applications]\nx-scheme-handler/brisel-work=other.desktop\n"},
      {"[Default Applications]\n" + line + "\n", "[Default Applications]\n" + line + "\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(with_default_scheme_handler(c.before, "brisel-work", kDesktopEntryName), c.after) << c.before;
}

TEST(DesktopEntry, InstallWritesEntryIconAndDefaultAndIsIdempotent) {
  const auto root = std::filesystem::temp_directory_path() / ("brisel-entry-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const DesktopEntryPaths paths{root / "data/applications", root / "config/mimeapps.list",
                                root / "data/icons/hicolor/scalable/apps"};
  ASSERT_TRUE(install_desktop_entry("/opt/brisel/app", paths, "brisel-work"));
  const auto entry = test::read_file(paths.applications_dir / kDesktopEntryName);
  EXPECT_EQ(exec_line(entry), R"(Exec=/opt/brisel/app %u)");
  EXPECT_NE(entry.find("\nIcon=com.brisellabs.work\n"), std::string::npos);
  const auto icon = test::read_file(paths.icons_dir / "com.brisellabs.work.svg");
  EXPECT_TRUE(icon.starts_with("<svg ")) << icon.substr(0, 40);
  EXPECT_EQ(icon, app_icon_svg());
  const auto mimeapps = test::read_file(paths.mimeapps_file);
  EXPECT_NE(mimeapps.find("x-scheme-handler/brisel-work=com.brisellabs.work.desktop"), std::string::npos);
  // A second run must find its own line and leave the file byte for byte the same, not add the
  // line again.
  ASSERT_TRUE(install_desktop_entry("/opt/brisel/app", paths, "brisel-work"));
  EXPECT_EQ(test::read_file(paths.mimeapps_file), mimeapps);
  // A relative program path fails here just as it does for the entry text.
  EXPECT_FALSE(install_desktop_entry("app", paths, "brisel-work"));
  std::filesystem::remove_all(root);
}

TEST(DesktopEntry, WhatTheDesktopReadsIsNeverWritableByOthersWhateverTheUmask) {
  using std::filesystem::perms;
  // A umask of 0 takes no bits away, so files and folders get exactly the modes the installer asks
  // for, and a missing write bit is its own doing.
  const test::ScopedUmask umask(0);
  test::TempDir dir;
  const auto root = dir.path();
  const DesktopEntryPaths paths{root / "data/applications", root / "config/mimeapps.list",
                                root / "data/icons/hicolor/scalable/apps"};
  const auto mode_of = [](const std::filesystem::path& path) { return std::filesystem::status(path).permissions() & perms::all; };
  ASSERT_TRUE(install_desktop_entry("/opt/brisel/app", paths, "brisel-work"));
  EXPECT_EQ(mode_of(paths.applications_dir / kDesktopEntryName), static_cast<perms>(0644));
  EXPECT_EQ(mode_of(paths.icons_dir / "com.brisellabs.work.svg"), static_cast<perms>(0644));
  EXPECT_EQ(mode_of(paths.mimeapps_file), static_cast<perms>(0644));
  // For folders only the write bits of group and others matter; whether those may read or enter is
  // left open.
  for (const auto* folder : {"data", "data/applications", "data/icons/hicolor/scalable/apps", "config"})
    EXPECT_EQ(mode_of(root / folder) & (perms::group_write | perms::others_write), perms::none) << folder;

  // Files an earlier start left open to all are closed at the next; the user's own narrower
  // choice for mimeapps.list stays.
  std::filesystem::permissions(paths.applications_dir / kDesktopEntryName, static_cast<perms>(0666));
  std::filesystem::permissions(paths.icons_dir / "com.brisellabs.work.svg", static_cast<perms>(0666));
  std::filesystem::permissions(paths.mimeapps_file, static_cast<perms>(0660));
  ASSERT_TRUE(install_desktop_entry("/opt/brisel/app", paths, "brisel-work"));
  EXPECT_EQ(mode_of(paths.applications_dir / kDesktopEntryName), static_cast<perms>(0644));
  EXPECT_EQ(mode_of(paths.icons_dir / "com.brisellabs.work.svg"), static_cast<perms>(0644));
  // 0660 loses just the group's write bit and becomes 0640. Read access for others is not added,
  // whereas the entry and the icon are set back to 0644.
  EXPECT_EQ(mode_of(paths.mimeapps_file), static_cast<perms>(0640));
}

}  // namespace
}  // namespace brisel::platform
