#include "platform/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/app.hpp"
#include "support/url.hpp"

namespace brisel::platform {

std::filesystem::path stable_executable_path(const std::filesystem::path& executable,
                                             const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto data = std::filesystem::weakly_canonical(data_dir, ec);
  if (ec) return executable;
  const auto inside = executable.lexically_relative(data / "versions");
  auto part = inside.begin();
  // Below the versions folder there must be a version and a path inside it.
  if (inside.empty() || part == inside.end() || *part == ".." || *part == "." || std::next(part) == inside.end())
    return executable;
  std::filesystem::path stable = data / "current";
  for (++part; part != inside.end(); ++part) stable /= *part;
  // A broken installation without the link: the running file is still there to start.
  if (!std::filesystem::exists(stable, ec)) return executable;
  return stable;
}

std::optional<std::filesystem::path> stable_executable_path() {
  std::error_code ec;
  const auto executable = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const auto data = default_data_dir();
  return data ? stable_executable_path(executable, *data) : executable;
}

std::vector<std::string> restart_arguments(const std::filesystem::path& program, const std::vector<std::string>& args,
                                           const std::vector<std::string>& link_schemes) {
  std::vector<std::string> out{program.string()};
  for (std::size_t i = 1; i < args.size(); ++i) {
    bool is_link = false;
    if (const auto url = support::parse_url(args[i]))
      for (const auto& scheme : link_schemes) is_link = is_link || url->scheme == scheme;
    if (!is_link) out.push_back(args[i]);
  }
  return out;
}

namespace {

std::mutex installed_mutex;
std::optional<std::filesystem::path> installed_program;

}  // namespace

void restart_into_installed(std::filesystem::path program) {
  std::lock_guard lock(installed_mutex);
  installed_program = std::move(program);
}

std::filesystem::path restart_program(const std::filesystem::path& stable,
                                      const std::optional<std::filesystem::path>& installed) {
  return installed ? *installed : stable;
}

std::string restart_process(const std::vector<std::string>& args, const std::vector<std::string>& link_schemes) {
  std::optional<std::filesystem::path> installed;
  {
    std::lock_guard lock(installed_mutex);
    installed = installed_program;
  }
  const auto stable = stable_executable_path();
  if (!stable && !installed) return "the running executable cannot be found";
  const auto program = restart_program(stable.value_or(std::filesystem::path{}), installed);
  auto argv_text = restart_arguments(program, args, link_schemes);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv(argv_text.front().c_str(), argv.data());
  return std::strerror(errno);
}

}  // namespace brisel::platform
