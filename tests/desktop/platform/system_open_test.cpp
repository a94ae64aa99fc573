// The system "open" of the GTK backend: the opener found on the search path gets the target
// as its one argument and nothing of the application's own input or output, refuses
// targets that would read as options, and is reaped by the main loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/gtk/gtk_backend.hpp"
#include "support/polling.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace brisel::test {
namespace {

// An "xdg-open" that writes where its own input, output and error lead (read by a subshell,
// whose redirection leaves the script's descriptors alone), then its arguments, one a
// line, to `record`.
void write_recording_opener(const std::filesystem::path& folder, const std::filesystem::path& record) {
  std::filesystem::create_directories(folder);
  const auto script = folder / "xdg-open";
  std::ofstream(script) << "#!/bin/sh\n(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2; printf '%s\\n' \"$@\") > '"
                        << record.string() << ".tmp'\nmv '" << record.string() << ".tmp' '" << record.string() << "'\n";
  ::chmod(script.c_str(), 0755);
}

// Standard input replaced by the read end of a pipe while the object lives: a child that
// inherited it would show a pipe, not /dev/null, whatever the test runner gave this process.
class PipeAsInput {
 public:
  PipeAsInput() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    saved_ = ::dup(STDIN_FILENO);
    ::dup2(fds[0], STDIN_FILENO);  // the copy on 0 is inheritable, as a real one would be
    ::close(fds[0]);
    write_end_ = fds[1];
  }
  PipeAsInput(const PipeAsInput&) = delete;
  PipeAsInput& operator=(const PipeAsInput&) = delete;
  ~PipeAsInput() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDIN_FILENO);
      ::close(saved_);
    }
    if (write_end_ >= 0) ::close(write_end_);
  }
  [[nodiscard]] bool ok() const { return write_end_ >= 0 && saved_ >= 0; }

 private:
  int saved_ = -1;
  int write_end_ = -1;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SystemOpen, TheOpenerGetsTheTargetAndNothingOfTheApplicationsInputOrOutput) {
  TempDir dir;
  const auto record = dir.path() / "opened";
  write_recording_opener(dir.path() / "bin", record);
  const PathInFront opener_first(dir.path() / "bin");
  std::expected<void, platform::PlatformError> opened;
  {
    const PipeAsInput input;
    ASSERT_TRUE(input.ok());
    opened = platform::gtk::spawn_system_open("https://example.com/a b?c=1&d");
  }
  ASSERT_TRUE(opened) << opened.error().message;
  // The child watch that reaps the opener runs on the default main context.
  ASSERT_TRUE(eventually([&] {
    g_main_context_iteration(nullptr, FALSE);
    return std::filesystem::exists(record) && direct_children().empty();
  }));
  EXPECT_EQ(lines_of(read_file(record)),
            (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null", "https://example.com/a b?c=1&d"}));
}

// How the opener ended reaches the caller from the main loop: an opener with nothing to
// show the target with exits non-zero (xdg-open's 3), which is a failure to hear of.
TEST(SystemOpen, TheCallerHearsHowTheOpenerEnded) {
  struct Case {
    const char* name;
    int exit_status;
  };
  for (const auto& c : {Case{"opened", 0}, Case{"no handler", 3}, Case{"failed", 4}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "bin");
    const auto script = dir.path() / "bin" / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nexit " << c.exit_status << "\n";
    ::chmod(script.c_str(), 0755);
    const PathInFront opener_first(dir.path() / "bin");
    std::optional<std::expected<void, platform::PlatformError>> ended;
    const auto opened = platform::gtk::spawn_system_open(
        dir.path().string(), [&ended](std::expected<void, platform::PlatformError> result) { ended = result; });
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(eventually([&] {
      g_main_context_iteration(nullptr, FALSE);
      return ended.has_value();
    }));
    EXPECT_EQ(ended->has_value(), c.exit_status == 0);
    if (!*ended) {
      EXPECT_NE(ended->error().message.find(std::to_string(c.exit_status)), std::string::npos)
          << ended->error().message;
    }
    EXPECT_TRUE(eventually([] { return direct_children().empty(); }));
  }
}

TEST(SystemOpen, TargetsThatReadAsOptionsAreRefused) {
  TempDir dir;
  write_recording_opener(dir.path() / "bin", dir.path() / "opened");
  const PathInFront opener_first(dir.path() / "bin");
  for (const char* target : {"", "-", "--help", "-e rm"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(platform::gtk::spawn_system_open(target));
  }
  EXPECT_TRUE(direct_children().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "opened"));
}

}  // namespace
}  // namespace brisel::test
