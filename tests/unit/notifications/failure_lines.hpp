// Collects the audio-failed lines a player writes, for tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "notifications/renderer.hpp"

namespace brisel::test {

class FailureLines {
 public:
  // A writer to hand to the settings; it stays valid after this object is gone.
  [[nodiscard]] notifications::FailureLine writer() const {
    return [state = state_](std::string_view label, notifications::PlaybackStatus status) {
      std::lock_guard lock(state->mutex);
      state->lines.push_back(notifications::audio_failed_line(label, status));
    };
  }
  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brisel::test
