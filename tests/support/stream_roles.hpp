// The media roles of the playback streams the test session's PipeWire sees, read from a
// pw-dump monitor that runs for the object's life, so that even a sound shorter than a
// poll's interval is seen.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/own_sink.hpp"

namespace brisel::test {

class StreamRoleWatch {
 public:
  // Returns once the monitor printed the graph as it stands (or after a few seconds).
  StreamRoleWatch() {
    static int counter = 0;
    file_ = std::filesystem::temp_directory_path() /
            ("brisel-pw-dump-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".json");
    // One an earlier process of this id left would pass the wait below before the monitor ran.
    std::error_code stale;
    std::filesystem::remove(file_, stale);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // not past a test that crashed
      const int out = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0) ::_exit(127);
      ::dup2(out, STDOUT_FILENO);
      // Line-buffered: into a file, pw-dump would keep its updates until its buffer fills.
      ::execlp("stdbuf", "stdbuf", "-oL", "pw-dump", "--monitor", "--no-colors", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::error_code ec;
    while (std::chrono::steady_clock::now() < deadline && std::filesystem::file_size(file_, ec) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  StreamRoleWatch(const StreamRoleWatch&) = delete;
  StreamRoleWatch& operator=(const StreamRoleWatch&) = delete;
  ~StreamRoleWatch() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }

  // The role of each playback stream seen so far ("" for one without a role), in the
  // order they appeared; a stream is counted once. With a sink of the program's own
  // (own_sink.hpp), only the streams that play to it: other test programs play beside it.
  [[nodiscard]] std::vector<std::string> roles() const {
    std::ifstream in(file_);
    struct Seen {
      std::string role;
      std::string target;
    };
    std::vector<Seen> out;
    std::map<long long, std::size_t> live;  // object id -> its entry; ids are reused after a removal
    std::string chunk;
    for (std::string line; std::getline(in, line);) {
      chunk += line;
      chunk += '\n';
      if (line != "]") continue;  // every update is one array, closed on a line of its own
      const auto update = nlohmann::json::parse(chunk, nullptr, false);
      chunk.clear();
      if (!update.is_array()) continue;
      for (const auto& object : update) {
        if (!object.is_object()) continue;
        const long long id = object.value("id", -1LL);
        if (!object.contains("info") || !object["info"].is_object()) {
          live.erase(id);  // removed
          continue;
        }
        const auto& info = object["info"];
        if (!info.contains("props") || !info["props"].is_object()) continue;
        const auto& props = info["props"];
        if (props.value("media.class", "") != "Stream/Output/Audio") continue;
        auto [at, added] = live.try_emplace(id, out.size());
        if (added) out.emplace_back();
        out[at->second].role = props.value("media.role", "");
        // The sink a stream was sent to by name (PULSE_SINK, PIPEWIRE_NODE).
        if (props.contains("target.object") && props["target.object"].is_string())
          out[at->second].target = props["target.object"].get<std::string>();
      }
    }
    const char* own = std::getenv(OwnSink::kMarker);
    std::vector<std::string> roles;
    for (auto& seen : out)
      if (own == nullptr || seen.target == own) roles.push_back(std::move(seen.role));
    return roles;
  }

 private:
  std::filesystem::path file_;
  pid_t pid_ = -1;
};

}  // namespace brisel::test
