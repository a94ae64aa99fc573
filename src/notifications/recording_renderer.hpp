// A renderer that plays nothing and keeps what it was asked to play, for tests: every
// request, which playbacks are still sounding, and scripted failures.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "notifications/renderer.hpp"

namespace brisel::notifications {

class RecordingRenderer final : public SoundRenderer {
 public:
  struct Request {
    BuiltInSound sound;
    Repeat repeat;
    bool started;  // false when a scripted failure answered it
  };

  // The next plays fail with these statuses, in order; later plays start.
  void fail_next(std::vector<PlaybackStatus> statuses) {
    std::lock_guard lock(state_->mutex);
    state_->failures.insert(state_->failures.end(), statuses.begin(), statuses.end());
  }
  // Every play from now on fails with this status (none: they start again).
  void fail_always(std::optional<PlaybackStatus> status) {
    std::lock_guard lock(state_->mutex);
    state_->always = status;
  }
  // Runs on the worker's thread before each play; may throw to make the worker end.
  void on_play(std::function<void(BuiltInSound)> hook) {
    std::lock_guard lock(state_->mutex);
    state_->hook = std::move(hook);
  }
  // Marks every once-played sound as played out.
  void finish_all_once() {
    std::lock_guard lock(state_->mutex);
    state_->once_finished = true;
  }

  [[nodiscard]] std::vector<Request> requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }
  // Playbacks made and not yet destroyed, by sound.
  [[nodiscard]] int sounding(BuiltInSound sound) const {
    std::lock_guard lock(state_->mutex);
    return state_->sounding[static_cast<std::size_t>(sound)];
  }

  std::expected<std::unique_ptr<Playback>, PlaybackStatus> play(BuiltInSound sound, Repeat repeat) override {
    std::function<void(BuiltInSound)> hook;
    {
      std::lock_guard lock(state_->mutex);
      hook = state_->hook;
    }
    if (hook) hook(sound);
    std::lock_guard lock(state_->mutex);
    std::optional<PlaybackStatus> failure = state_->always;
    if (!failure && !state_->failures.empty()) {
      failure = state_->failures.front();
      state_->failures.pop_front();
    }
    state_->requests.push_back({sound, repeat, !failure});
    if (failure) return std::unexpected(*failure);
    ++state_->sounding[static_cast<std::size_t>(sound)];
    return std::make_unique<RecordedPlayback>(state_, sound, repeat);
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<Request> requests;
    std::deque<PlaybackStatus> failures;
    std::optional<PlaybackStatus> always;
    std::function<void(BuiltInSound)> hook;
    int sounding[2] = {0, 0};
    bool once_finished = false;
  };

  class RecordedPlayback final : public Playback {
   public:
    RecordedPlayback(std::shared_ptr<State> state, BuiltInSound sound, Repeat repeat)
        : state_(std::move(state)), sound_(sound), repeat_(repeat) {}
    RecordedPlayback(const RecordedPlayback&) = delete;
    RecordedPlayback& operator=(const RecordedPlayback&) = delete;
    ~RecordedPlayback() override {
      std::lock_guard lock(state_->mutex);
      --state_->sounding[static_cast<std::size_t>(sound_)];
    }
    bool finished() override {
      std::lock_guard lock(state_->mutex);
      return repeat_ == Repeat::Once && state_->once_finished;
    }

   private:
    std::shared_ptr<State> state_;
    BuiltInSound sound_;
    Repeat repeat_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brisel::notifications
