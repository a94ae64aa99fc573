// The per-user desktop entry and the default handler of the URL scheme.
#include "platform/desktop_entry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace brisel::platform {
namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string exec_line(const std::string& entry) {
  const auto start = entry.find("\nExec=");
  return entry.substr(start + 1, entry.find('\n', start + 1) - start - 1);
}

TEST(DesktopEntry, ExecQuotesThePathAndTakesTheLink) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const std::vector<Case> cases = {
      {"/opt/brisel/brisel_work_desktop", R"(Exec="/opt/brisel/brisel_work_desktop" %u)"},
      {"/home/a b/app", R"(Exec="/home/a b/app" %u)"},
      {"/x/$HOME/`id`/\"q\"/50%", R"(Exec="/x/\\$HOME/\\`id\\`/\\"q\\"/50%%" %u)"},
      {"/x/back\\slash", R"(Exec="/x/back\\\\slash" %u)"},
  };
  for (const auto& c : cases) {
    auto text = desktop_entry_text(c.path);
    ASSERT_TRUE(text) << c.path;
    EXPECT_EQ(exec_line(*text), c.exec);
    EXPECT_NE(text->find("\nMimeType=x-scheme-handler/brisel-work;\n"), std::string::npos);
  }
  EXPECT_FALSE(desktop_entry_text("relative/app"));
  EXPECT_FALSE(desktop_entry_text("/x/line\nExec=evil"));
}

TEST(DesktopEntry, DefaultHandlerIsAddedButAnotherApplicationsChoiceStays) {
  const std::string line = "x-scheme-handler/brisel-work=com.brisellabs.work.desktop";
  struct Case {
    std::string before;
    std::string after;
  };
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

TEST(DesktopEntry, InstallWritesBothFilesAndIsIdempotent) {
  const auto root = std::filesystem::temp_directory_path() / ("brisel-entry-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  const DesktopEntryPaths paths{root / "data/applications", root / "config/mimeapps.list"};
  ASSERT_TRUE(install_desktop_entry("/opt/brisel/app", paths, "brisel-work"));
  const auto entry = read(paths.applications_dir / kDesktopEntryName);
  EXPECT_EQ(exec_line(entry), R"(Exec="/opt/brisel/app" %u)");
  const auto mimeapps = read(paths.mimeapps_file);
  EXPECT_NE(mimeapps.find("x-scheme-handler/brisel-work=com.brisellabs.work.desktop"), std::string::npos);
  ASSERT_TRUE(install_desktop_entry("/opt/brisel/app", paths, "brisel-work"));
  EXPECT_EQ(read(paths.mimeapps_file), mimeapps);
  EXPECT_FALSE(install_desktop_entry("app", paths, "brisel-work"));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace brisel::platform
