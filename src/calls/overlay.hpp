// The incoming-call window: a small window of the application's own, above every other,
// that shows the ringing call written in place. Its manager knows which call the window is
// meant to show; every window operation runs on the main thread, in the order the calls
// changed the active call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calls/page.hpp"
#include "platform/app.hpp"
#include "platform/window.hpp"
#include "wire/records.hpp"

namespace brisel::calls {

inline constexpr std::string_view kCallWindowTitle = "Incoming call";
inline constexpr int kCallWindowWidth = 420;
inline constexpr int kCallWindowHeight = 268;

// The web process the call window's page runs in, apart from the main page's.
inline constexpr std::string_view kCallWebProcess = "calls";

// The call window as it is created: hidden until its page has loaded.
[[nodiscard]] platform::WindowSpec call_window_spec(std::string page);

// Starts the call window's web process before a call can ring, so that the window neither
// waits for a process to start nor for the main page's script to yield; from any thread.
void prepare_call_window(const platform::AppHandle& app);

// The page goes into the window in place of whatever it shows.
void render_overlay(platform::Window& window, std::string page);
// Centre and show, each step on its own; the window does not take the keyboard.
void show_overlay_window(platform::Window& window);

// What a dismissal did: the call the window showed, and the call ringing here that the
// window shows in its place (its ring is to start again).
struct Dismissal {
  std::optional<std::string> dismissed;
  std::optional<std::string> next;
};

// Held by shared_ptr (managed state); callable from any thread. It knows every call ringing
// here, in the order they came, and the one the window shows (the active call): when that one
// ends while another still rings, the window shows the other.
class CallOverlayManager : public std::enable_shared_from_this<CallOverlayManager> {
 public:
  // How long the window's buttons stay unavailable after it appears or shows another caller.
  explicit CallOverlayManager(std::chrono::milliseconds click_guard = kClickGuard) : click_guard_(click_guard) {}

  // Replaces the active call; none clears it.
  void set_active(std::optional<std::string> call_id);
  // Whether a close for this call (none: any call) closes the window.
  [[nodiscard]] bool should_close(std::optional<std::string_view> call_id) const;
  [[nodiscard]] std::optional<std::string> active_call() const;
  // Whether the call rings here, shown or not, or was dismissed here and has not ended.
  [[nodiscard]] bool knows(std::string_view call_id) const;

  // The call becomes the active one and its page is written into the call window, created
  // when there is none; the window shows once the page has loaded. Answers the number of
  // this ringing: a call rung again is a new ringing, whatever became of the earlier one.
  std::uint64_t show(const platform::AppHandle& app, wire::CallRingingPayload payload);
  // Whether this ringing of the call (show's answer) is the one ringing here now, shown or
  // not, dismissed or not.
  [[nodiscard]] bool rings(std::string_view call_id, std::uint64_t ringing) const;
  // The call is over here. When the window showed it, the window shows the latest other call
  // still ringing (answered with its id, whose ring is to start again) or closes. A call the
  // window does not show is only forgotten.
  std::optional<std::string> end(const platform::AppHandle& app, std::string_view call_id);
  // end() for this ringing of the call alone (show's answer): nothing when the call no
  // longer rings here or has been rung again since. Whether it ended the call, and the call
  // the window shows in its place.
  struct Ended {
    bool ended = false;
    std::optional<std::string> next;
  };
  Ended end_ringing(const platform::AppHandle& app, std::string_view call_id, std::uint64_t ringing);
  // Every call is over here (sign-out, a stopped link, quit): the window closes. Answers the
  // calls it knew, dismissed ones included.
  std::vector<std::string> end_all(const platform::AppHandle& app);
  // end() for this call, or end_all() for none.
  void close(const platform::AppHandle& app, std::optional<std::string_view> call_id);
  // Main thread, when the window goes by the user's hand (the window manager's close,
  // Escape) rather than ours: the call it shows stops being the active one, and the latest
  // other call still ringing is shown in a new window.
  [[nodiscard]] Dismissal dismiss(const platform::AppHandle& app);

  // Main thread: a page load of any window (the shell's page-load handler hands them all).
  void on_page_load(const platform::AppHandle& app, const platform::PageLoad& load);

 private:
  struct Ringing {
    std::string call_id;
    std::string page;
    bool dismissed = false;
    std::uint64_t ringing = 0;
  };

  [[nodiscard]] bool should_close_locked(std::optional<std::string_view> call_id) const;
  // Under the lock: the latest call still ringing and not dismissed becomes the active one
  // and is posted to the window; with none the window is closed. Answers the shown call.
  std::optional<std::string> show_next_locked(const platform::AppHandle& app);
  void post_show_locked(const platform::AppHandle& app);
  void show_now(const platform::AppHandle& app, const std::string& call_id, const std::string& page,
                bool waited_for_close);
  void close_now(const platform::AppHandle& app);
  [[nodiscard]] bool closing(const std::shared_ptr<platform::Window>& window) const;

  // The active call and its page. Changed and posted to the main thread under one hold, so
  // the window operations run in the order the active call changed.
  mutable std::mutex mutex_;
  std::optional<std::string> active_;
  std::string page_;
  std::vector<Ringing> calls_;
  std::uint64_t last_ringing_ = 0;
  const std::chrono::milliseconds click_guard_;

  // Main thread only: the window a close was sent to; it stays registered until the
  // desktop has destroyed it.
  std::weak_ptr<platform::Window> closing_;
  // Main thread only: the call whose page was last written into the window.
  std::optional<std::string> shown_call_;
};

}  // namespace brisel::calls
