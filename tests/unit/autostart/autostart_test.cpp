// The product's start-at-login entry: in the user's autostart folder, starting this very
// executable by its stable path (which rule the restart tests cover).
#include "autostart/autostart.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/desktop_entry.hpp"
#include "support/temp_dir.hpp"

namespace brisel::autostart {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(AutostartEntry, TheUsersEntryStartsThisExecutable) {
  TempDir dir;
  const char* before = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  auto items = user_login_items();
  const auto enabled = items->enable();
  if (before != nullptr) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ASSERT_TRUE(enabled);
  const auto text = test::read_file(dir.path() / "config/autostart" / std::string(platform::kDesktopEntryName));
  const auto exec = platform::exec_argument(fs::canonical("/proc/self/exe"));
  ASSERT_TRUE(exec);
  EXPECT_NE(text.find("\nExec=" + *exec + "\n"), std::string::npos) << text;
  EXPECT_EQ(items->is_enabled(), true);
  ASSERT_TRUE(items->disable());
  EXPECT_EQ(items->is_enabled(), false);
}

}  // namespace
}  // namespace brisel::autostart
