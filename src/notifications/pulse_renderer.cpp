/*
 * Decoded sounds go to a PulseAudio stream whose bytes are pulled by callbacks on the library's
 * own loop thread. A play request reuses a live connection or opens a new one, then pairs a fresh
 * stream with the feed state its callbacks read. The calling thread and the loop thread share that
 * state under the loop lock, apart from one atomic flag. Each playback shares ownership of its
 * connection, so replacing a broken one leaves existing playbacks with a valid loop until they are
 * destroyed.
 */
#include "notifications/pulse_renderer.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace brisel::notifications {

namespace {

// Holds the threaded main loop's lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }

 private:
  pa_threaded_mainloop* loop_;
};

// The 0 means the signal does not wait for the woken thread to acknowledge it, so the loop thread
// carries on at once.
void signal_loop(void* loop) noexcept {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Waits, with the loop lock held, until settled() gives an answer or the time-out passes
// (a timer on the loop wakes the wait). False on time-out.
template <class Settled>
bool wait_settled(pa_threaded_mainloop* loop, pa_context* context, std::chrono::milliseconds timeout, Settled settled) {
  struct Timer {
    pa_threaded_mainloop* loop;
    bool fired = false;
  } timer{loop};
  // The deadline is in microseconds on the library's clock: a time-out of 1000 ms adds 1,000,000.
  // The event holds a pointer to the timer on this stack frame, so it has to be freed before
  // returning.
  pa_time_event* event = pa_context_rttime_new(
      context, pa_rtclock_now() + static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC,
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) noexcept {
        auto* t = static_cast<Timer*>(data);
        t->fired = true;
        signal_loop(t->loop);
      },
      &timer);
  if (event == nullptr) return false;
  // The wait gives up the loop lock while it sleeps and holds it again on waking, which is what
  // lets callbacks run. Any signal may wake it, so the state is asked again each time; it is asked
  // before the timer flag, so an answer arriving together with the time-out still counts.
  std::optional<bool> answer;
  while (!(answer = settled()) && !timer.fired) pa_threaded_mainloop_wait(loop);
  pa_threaded_mainloop_get_api(loop)->time_free(event);
  return answer.value_or(false);
}

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The state callback is removed before the disconnect, which would otherwise trigger it.
  // Stopping the loop waits for its thread, and that thread needs the lock, so the lock's scope
  // ends first.
  ~Connection() {
    if (loop_ == nullptr) return;
    {
      LoopLock lock(loop_);
      if (context_ != nullptr) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
      }
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // None when the server cannot be reached in time.
  static std::shared_ptr<Connection> open(const std::string& app_name, std::chrono::milliseconds timeout) {
    auto connection = std::make_shared<Connection>();
    connection->loop_ = pa_threaded_mainloop_new();
    if (connection->loop_ == nullptr) return nullptr;
    pa_threaded_mainloop_set_name(connection->loop_, "brisel-pulse");
    if (pa_threaded_mainloop_start(connection->loop_) < 0) {
      // A loop that never started is freed here and cleared, so the destructor does not try to
      // lock and stop it.
      pa_threaded_mainloop_free(connection->loop_);
      connection->loop_ = nullptr;
      return nullptr;
    }
    pa_threaded_mainloop* loop = connection->loop_;
    // Declared after the connection, so on an early return the lock is released before the
    // connection's destructor stops the loop.
    LoopLock lock(loop);
    connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(loop), app_name.c_str());
    pa_context* context = connection->context_;
    if (context == nullptr) return nullptr;
    pa_context_set_state_callback(
        context, [](pa_context*, void* data) noexcept { signal_loop(data); }, loop);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
    const bool ready = wait_settled(loop, context, timeout, [context]() -> std::optional<bool> {
      const pa_context_state_t state = pa_context_get_state(context);
      if (state == PA_CONTEXT_READY) return true;
      // Failed or terminated ends the wait at once; the states on the way to ready keep it
      // waiting.
      if (!PA_CONTEXT_IS_GOOD(state)) return false;
      return std::nullopt;
    });
    if (!ready) return nullptr;
    return connection;
  }

  [[nodiscard]] bool ready() const {
    LoopLock lock(loop_);
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  [[nodiscard]] pa_threaded_mainloop* loop() const noexcept { return loop_; }
  [[nodiscard]] pa_context* context() const noexcept { return context_; }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// What the loop thread's callbacks touch; owned by the playback, which unhooks every
// callback under the loop lock before it goes.
struct StreamFeed {
  std::shared_ptr<const sounds::DecodedSound> sound;
  Repeat repeat = Repeat::Once;
  std::size_t position = 0;  // bytes of the sound already written
  // Set once the drain is requested, which keeps later write callbacks from asking for a second
  // one.
  pa_operation* drain = nullptr;
  // Atomic because finished() reads it without the loop lock.
  std::atomic<bool> drained{false};
  pa_threaded_mainloop* loop = nullptr;
};

// Runs on the loop thread with its lock held. A looping sound wraps within one request: with 1000
// bytes in total, position 900 and 300 wanted, it writes 100, starts over, writes 200 and leaves
// the position at 200.
void feed_stream(pa_stream* stream, std::size_t wanted, void* data) noexcept {
  auto* feed = static_cast<StreamFeed*>(data);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(feed->sound->samples.data());
  const std::size_t total = feed->sound->samples.size() * sizeof(std::int16_t);
  while (wanted > 0) {
    if (feed->position >= total) {
      if (feed->repeat == Repeat::Once) break;
      feed->position = 0;
    }
    const std::size_t chunk = std::min(wanted, total - feed->position);
    // With no free callback given, the library copies the bytes during the call.
    if (pa_stream_write(stream, bytes + feed->position, chunk, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
    feed->position += chunk;
    wanted -= chunk;
  }
  // Writing the last byte is not the end of the sound, as the server still has audio buffered. The
  // drain reports back once that has played.
  if (feed->repeat == Repeat::Once && feed->position >= total && feed->drain == nullptr) {
    feed->drain = pa_stream_drain(
        stream,
        [](pa_stream*, int, void* d) noexcept {
          auto* f = static_cast<StreamFeed*>(d);
          f->drained = true;
          signal_loop(f->loop);
        },
        feed);
  }
}

class PulsePlayback final : public Playback {
 public:
  PulsePlayback(std::shared_ptr<Connection> connection, std::unique_ptr<StreamFeed> feed)
      : connection_(std::move(connection)), feed_(std::move(feed)) {}
  PulsePlayback(const PulsePlayback&) = delete;
  PulsePlayback& operator=(const PulsePlayback&) = delete;

  ~PulsePlayback() override {
    LoopLock lock(connection_->loop());
    release_stream();
  }

  // Made with the loop lock held; SinkUnavailable when the stream does not come up.
  std::optional<PlaybackStatus> connect(BuiltInSound which, std::chrono::milliseconds timeout) {
    const auto& sound = *feed_->sound;
    const pa_sample_spec spec{PA_SAMPLE_S16LE, sound.sample_rate, static_cast<std::uint8_t>(sound.channels)};
    const std::string role(sounds::pulse_media_role(which));
    pa_proplist* properties = pa_proplist_new();
    if (properties == nullptr) return PlaybackStatus::SinkUnavailable;
    pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, role.c_str());
    stream_ = pa_stream_new_with_proplist(connection_->context(),
                                          which == BuiltInSound::Ringtone ? "ringtone" : "message chime", &spec,
                                          nullptr, properties);
    pa_proplist_free(properties);
    if (stream_ == nullptr) return PlaybackStatus::SinkUnavailable;
    // Both callbacks are set before connecting, so neither a state change nor the first request
    // for data is missed.
    pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* data) noexcept { signal_loop(data); }, connection_->loop());
    pa_stream_set_write_callback(stream_, feed_stream, feed_.get());
    // A short buffer, so that the first notes are not held back behind a long prebuffer.
    pa_buffer_attr buffer{};
    buffer.maxlength = static_cast<std::uint32_t>(-1);
    // The target is 200 ms of audio in bytes: at 48,000 Hz, stereo, 16-bit, that is 9600 frames of
    // 4 bytes, or 38,400. Fields set to -1 are left to the server.
    buffer.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(200 * PA_USEC_PER_MSEC, &spec));
    buffer.prebuf = static_cast<std::uint32_t>(-1);
    buffer.minreq = static_cast<std::uint32_t>(-1);
    buffer.fragsize = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(stream_, nullptr, &buffer, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0)
      return PlaybackStatus::SinkUnavailable;
    pa_stream* stream = stream_;
    const bool ready =
        wait_settled(connection_->loop(), connection_->context(), timeout, [stream]() -> std::optional<bool> {
          const pa_stream_state_t state = pa_stream_get_state(stream);
          if (state == PA_STREAM_READY) return true;
          if (!PA_STREAM_IS_GOOD(state)) return false;
          return std::nullopt;
        });
    if (!ready) return PlaybackStatus::SinkUnavailable;
    return std::nullopt;
  }

  // Needs the loop lock. The drain goes first because its callback holds a raw pointer to the
  // feed. Calling it again is harmless, since both handles are cleared; play() relies on this when
  // a connect fails and the destructor follows.
  void release_stream() noexcept {
    if (feed_->drain != nullptr) {
      pa_operation_cancel(feed_->drain);
      pa_operation_unref(feed_->drain);
      feed_->drain = nullptr;
    }
    if (stream_ == nullptr) return;
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) != PA_STREAM_UNCONNECTED) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  // A stream that failed or was terminated also counts as finished, so a looping sound ends here
  // when its connection breaks.
  bool finished() override {
    if (feed_->drained) return true;
    LoopLock lock(connection_->loop());
    return stream_ == nullptr || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
  }

 private:
  std::shared_ptr<Connection> connection_;  // outlives the stream
  std::unique_ptr<StreamFeed> feed_;
  pa_stream* stream_ = nullptr;
};

class PulseRenderer final : public SoundRenderer {
 public:
  PulseRenderer(std::string app_name, std::chrono::milliseconds timeout)
      : app_name_(std::move(app_name)), timeout_(timeout) {}

  std::expected<std::unique_ptr<Playback>, PlaybackStatus> play(BuiltInSound sound, Repeat repeat) override {
    // Held through both waits, so with a 1000 ms time-out a call can take about two seconds: one
    // for the connection and one for the stream.
    std::lock_guard guard(mutex_);
    if (!connection_ || !connection_->ready()) connection_ = Connection::open(app_name_, timeout_);
    if (!connection_) return std::unexpected(PlaybackStatus::OutputUnavailable);
    auto decoded = decoded_sound(sound);
    if (!decoded) return std::unexpected(PlaybackStatus::DecodeFailed);

    auto feed = std::make_unique<StreamFeed>();
    feed->sound = std::move(decoded);
    feed->repeat = repeat;
    feed->loop = connection_->loop();
    auto playback = std::make_unique<PulsePlayback>(connection_, std::move(feed));
    std::optional<PlaybackStatus> failed;
    {
      LoopLock lock(connection_->loop());
      failed = playback->connect(sound, timeout_);
      if (failed) playback->release_stream();
    }
    if (failed) return std::unexpected(*failed);
    return playback;
  }

 private:
  std::shared_ptr<const sounds::DecodedSound> decoded_sound(BuiltInSound sound) {
    // Reached only from play() with the mutex held. The enum value is the index, so it has to stay
    // below the array's size of 2. A failed decode leaves the slot empty and is tried again on the
    // next play.
    auto& slot = decoded_[static_cast<std::size_t>(sound)];
    if (!slot) {
      auto decoded = sounds::decode_wav(sounds::wav_bytes(sound));
      if (decoded) slot = std::make_shared<const sounds::DecodedSound>(std::move(*decoded));
    }
    return slot;
  }

  std::mutex mutex_;
  std::string app_name_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<Connection> connection_;
  std::array<std::shared_ptr<const sounds::DecodedSound>, 2> decoded_{};
};

}  // namespace

// Nothing contacts the server here; an unreachable one first shows as an error from play().
std::shared_ptr<SoundRenderer> make_pulse_renderer(std::string app_name, std::chrono::milliseconds timeout) {
  return std::make_shared<PulseRenderer>(std::move(app_name), timeout);
}

}  // namespace brisel::notifications
