// brisel-devservice: the local service for people. Serves the desktop API, the realtime
// WebSocket and the web application on the dev ports until SIGINT or SIGTERM, and keeps its
// model in a state file so that a restart does not end anybody's session.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <pthread.h>

#include "devservice/service.hpp"

namespace {

// Goes to stderr, so the text stays apart from the listening report that main prints on stdout.
void usage() {
  std::fprintf(stderr,
               "usage: brisel-devservice [--api-port N] [--web-port N] [--tls] [--push-delay-ms N]\n"
               "                         [--state-file PATH | --no-state] [--fresh]\n"
               "                         [--update-tls DIR] [--updates DIR]\n"
               "  defaults: API 47810, web 47811 on 127.0.0.1, plain HTTP; port 0 picks a free one\n"
               "  --update-tls DIR: the API port also answers HTTPS, with DIR's ca.pem, server.pem and\n"
               "         server.key (a dev build's dev-update-host folder, which its updater trusts)\n"
               "  --updates DIR: serves DIR/desktop-updater.json as /manifests/desktop-updater.json and\n"
               "         DIR's archives as /releases/NAME (what scripts/package --out DIR writes)\n"
               "  state: $XDG_STATE_HOME/brisel-devservice/state.json (else ~/.local/state/...);\n"
               "         --fresh starts from an empty model, --no-state keeps it in memory only\n");
}

// The user's state folder, as the XDG base directories define it.
std::optional<std::filesystem::path> default_state_file() {
  std::filesystem::path base;
  // Only an absolute path counts, so a relative or empty XDG_STATE_HOME falls through to HOME.
  // With XDG_STATE_HOME unset and HOME=/home/u the result is
  // /home/u/.local/state/brisel-devservice/state.json.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
    base = std::filesystem::path(home) / ".local/state";
  } else {
    // With neither variable usable there is no file, and main then runs as if --no-state had been
    // given.
    return std::nullopt;
  }
  return base / "brisel-devservice" / "state.json";
}

// Writes out only on success, so a refused text leaves the default port in place. The whole text
// must be a number: "80x" stops short of the end, and "" reads no digits at all. A number too
// large for long is clamped by strtol and then fails the 65535 bound.
bool parse_port(const char* text, std::uint16_t& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
  out = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  brisel::devservice::Options options;
  options.api_port = 47810;
  options.web_port = 47811;
  options.seed_demo = true;
  options.assign_sound_leases = true;
  // Set before the arguments are read, so --state-file and --no-state replace it. When both are
  // given, the later one wins.
  options.state_file = default_state_file();
  bool fresh = false;
  std::optional<std::filesystem::path> update_tls_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Each option that needs a value tests this first, so argv[i + 1] is not read past the end. An
    // option without its value, or with a port that does not parse, matches no branch and ends in
    // the usage text.
    const bool has_value = i + 1 < argc;
    if (arg == "--api-port" && has_value && parse_port(argv[i + 1], options.api_port)) {
      ++i;
    } else if (arg == "--web-port" && has_value && parse_port(argv[i + 1], options.web_port)) {
      ++i;
    } else if (arg == "--push-delay-ms" && has_value) {
      options.web_push_delay = std::chrono::milliseconds(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--tls") {
      options.tls = true;
    } else if (arg == "--update-tls" && has_value) {
      options.api_also_tls = true;
      update_tls_dir = argv[++i];
    } else if (arg == "--updates" && has_value) {
      options.update_dir = std::filesystem::absolute(argv[++i]);
    } else if (arg == "--state-file" && has_value && argv[i + 1][0] != '\0') {
      std::error_code ec;
      options.state_file = std::filesystem::absolute(argv[++i], ec);
      // The index has already moved on, so argv[i] is the value itself. If it can't be made
      // absolute, the path is used as typed.
      if (ec) options.state_file = argv[i];
    } else if (arg == "--no-state") {
      options.state_file.reset();
    } else if (arg == "--fresh") {
      fresh = true;
    } else {
      usage();
      // Asking for help counts as success; any other argument that lands here gives exit code 2.
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }

  // Signals are taken by sigwait below; the service's thread inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    // Must come before the service is built, so that the old state is gone by then. A file that
    // does not exist is no error here; a real failure throws and ends the program with code 1.
    if (fresh && options.state_file) std::filesystem::remove(*options.state_file);
    if (update_tls_dir) options.tls_material = brisel::devservice::read_tls_material(*update_tls_dir);
    brisel::devservice::Service service(options);
    std::printf("brisel-devservice listening\n");
    std::printf("  API:     %s\n", service.api_base_url().c_str());
    std::printf("  realtime: %s/api/v1/realtime/ws\n", service.ws_base_url().c_str());
    std::printf("  web app: %s  (sign in as %s)\n", service.web_app_url().c_str(),
                std::string(brisel::devservice::Service::demo_email()).c_str());
    if (options.tls) std::printf("  test CA: %s\n", service.ca_file().c_str());
    // Skipped with --tls, where the test CA line above is printed instead. The port is asked of
    // the service, because port 0 in the options means that a free one is picked.
    if (update_tls_dir && !options.tls)
      std::printf("  updates: https://%s:%u/manifests/desktop-updater.json (CA %s)\n", options.host.c_str(),
                  static_cast<unsigned>(service.api_port()), (*update_tls_dir / "ca.pem").c_str());
    if (options.update_dir) std::printf("  update packages: %s\n", options.update_dir->c_str());
    if (options.state_file) {
      std::printf("  state:   %s%s\n", options.state_file->c_str(), fresh ? " (started afresh)" : "");
    } else {
      std::printf("  state:   in memory only\n");
    }
    std::printf("Stop with Ctrl-C.\n");
    // The process now blocks in sigwait. When stdout is a pipe or a file it is usually fully
    // buffered, and a script waiting for these lines would see nothing without the flush.
    std::fflush(stdout);
    int received = 0;
    // Returns once either signal is pending. Because both were blocked before startup, a Ctrl-C
    // pressed while the service was being built is kept and taken here. Leaving the try block then
    // destroys the service.
    sigwait(&signals, &received);
    std::printf("brisel-devservice stopping\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brisel-devservice: %s\n", e.what());
    return 1;
  }
  return 0;
}
