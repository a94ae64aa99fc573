// The incoming-call window: a small window of the application's own, above every other,
// that shows the ringing call written in place. Its manager knows which call the window is
// meant to show; every window operation runs on the main thread, in the order the calls
// changed the active call.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.hpp"
#include "platform/window.hpp"
#include "wire/records.hpp"

namespace brisel::calls {

inline constexpr std::string_view kCallWindowTitle = "Incoming call";
inline constexpr int kCallWindowWidth = 420;
inline constexpr int kCallWindowHeight = 268;

// The call window as it is created: hidden until its page has loaded.
[[nodiscard]] platform::WindowSpec call_window_spec(std::string page);

// The page goes into the window in place of whatever it shows.
void render_overlay(platform::Window& window, std::string page);
// Centre, show, focus; each step on its own.
void show_overlay_window(platform::Window& window);

// Held by shared_ptr (managed state); callable from any thread.
class CallOverlayManager : public std::enable_shared_from_this<CallOverlayManager> {
 public:
  // Replaces the active call; none clears it.
  void set_active(std::optional<std::string> call_id);
  // Whether a close for this call (none: any call) closes the window.
  [[nodiscard]] bool should_close(std::optional<std::string_view> call_id) const;
  [[nodiscard]] std::optional<std::string> active_call() const;

  // The call becomes the active one and its page is written into the call window, created
  // when there is none; the window shows once the page has loaded.
  void show(const platform::AppHandle& app, wire::CallRingingPayload payload);
  // Closes the window when it shows this call (none: whatever call). A close for another
  // call leaves the ringing call's window open.
  void close(const platform::AppHandle& app, std::optional<std::string_view> call_id);
  // Main thread, when the window goes by the user's hand (the window manager's close,
  // Escape) rather than ours: the call it shows stops being the active one. Answers that
  // call, or none when the window showed none.
  [[nodiscard]] std::optional<std::string> dismiss(const platform::AppHandle& app);

  // Main thread: a page load of any window (the shell's page-load handler hands them all).
  void on_page_load(const platform::AppHandle& app, const platform::PageLoad& load);

 private:
  [[nodiscard]] bool should_close_locked(std::optional<std::string_view> call_id) const;
  void show_now(const platform::AppHandle& app, const std::string& call_id, const std::string& page,
                bool waited_for_close);
  void close_now(const platform::AppHandle& app);
  [[nodiscard]] bool closing(const std::shared_ptr<platform::Window>& window) const;

  // The active call and its page. Changed and posted to the main thread under one hold, so
  // the window operations run in the order the active call changed.
  mutable std::mutex mutex_;
  std::optional<std::string> active_;
  std::string page_;

  // Main thread only: the window a close was sent to; it stays registered until the
  // desktop has destroyed it.
  std::weak_ptr<platform::Window> closing_;
  // Main thread only: the call whose page was last written into the window.
  std::optional<std::string> shown_call_;
};

}  // namespace brisel::calls
