#include "calls/overlay.hpp"

#include <algorithm>
#include <utility>

#include "calls/page.hpp"
#include "config/app_context.hpp"

namespace brisel::calls {

platform::WindowSpec call_window_spec(std::string page) {
  platform::WindowSpec spec;
  spec.label = std::string(config::kCallWindowLabel);
  spec.title = std::string(kCallWindowTitle);
  spec.width = kCallWindowWidth;
  spec.height = kCallWindowHeight;
  spec.min_width = kCallWindowWidth;
  spec.min_height = kCallWindowHeight;
  spec.resizable = false;
  spec.decorations = false;
  spec.always_on_top = true;
  spec.all_workspaces = true;
  spec.escape_closes = true;
  spec.center = true;
  spec.visible = false;
  // It comes up by itself: keys the user is typing elsewhere must not reach its buttons,
  // nor may the desktop hand it the focus when another window goes. The person's pointer
  // press inside it gives it the keyboard.
  spec.focus = false;
  spec.keyboard_after_press = true;
  spec.url = "about:blank";
  spec.html = std::move(page);
  // Not the main page's web process: a web application that never yields would hold the
  // window back for the whole ring.
  spec.web_process = std::string(kCallWebProcess);
  // The page is the application's own and goes nowhere; only a reload of the blank
  // document it sits in may load.
  spec.on_navigation = [](const support::ParsedUrl& url) { return url.text == "about:blank"; };
  return spec;
}

void prepare_call_window(const platform::AppHandle& app) {
  app.prepare_web_process(kCallWebProcess);
}

void render_overlay(platform::Window& window, std::string page) {
  window.load_html(std::move(page));
}

void show_overlay_window(platform::Window& window) {
  // A new call, or another caller in the window: nobody has moved to it yet.
  window.withhold_keyboard();
  window.center();
  // Minimised for an earlier call, it comes back for this one.
  window.unminimize();
  window.show();
}

void CallOverlayManager::set_active(std::optional<std::string> call_id) {
  std::lock_guard lock(mutex_);
  active_ = std::move(call_id);
}

bool CallOverlayManager::should_close(std::optional<std::string_view> call_id) const {
  std::lock_guard lock(mutex_);
  return should_close_locked(call_id);
}

bool CallOverlayManager::should_close_locked(std::optional<std::string_view> call_id) const {
  if (!active_) return false;
  return !call_id || *call_id == *active_;
}

std::optional<std::string> CallOverlayManager::active_call() const {
  std::lock_guard lock(mutex_);
  return active_;
}

bool CallOverlayManager::knows(std::string_view call_id) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(calls_, [&](const Ringing& call) { return call.call_id == call_id; });
}

void CallOverlayManager::post_show_locked(const platform::AppHandle& app) {
  app.post_main([weak = weak_from_this(), app, call_id = *active_, page = page_] {
    if (auto self = weak.lock()) self->show_now(app, call_id, page, false);
  });
}

std::uint64_t CallOverlayManager::show(const platform::AppHandle& app, wire::CallRingingPayload payload) {
  std::string page = overlay_html(payload, click_guard_);
  std::lock_guard lock(mutex_);
  std::erase_if(calls_, [&](const Ringing& call) { return call.call_id == payload.call_id; });
  const auto ringing = ++last_ringing_;
  calls_.push_back({payload.call_id, page, false, ringing});
  active_ = std::move(payload.call_id);
  page_ = std::move(page);
  post_show_locked(app);
  return ringing;
}

bool CallOverlayManager::rings(std::string_view call_id, std::uint64_t ringing) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(calls_,
                             [&](const Ringing& call) { return call.call_id == call_id && call.ringing == ringing; });
}

std::optional<std::string> CallOverlayManager::show_next_locked(const platform::AppHandle& app) {
  const auto next = std::find_if(calls_.rbegin(), calls_.rend(), [](const Ringing& call) { return !call.dismissed; });
  if (next == calls_.rend()) {
    active_.reset();
    page_.clear();
    app.post_main([weak = weak_from_this(), app] {
      if (auto self = weak.lock()) self->close_now(app);
    });
    return std::nullopt;
  }
  active_ = next->call_id;
  page_ = next->page;
  post_show_locked(app);
  return active_;
}

std::optional<std::string> CallOverlayManager::end(const platform::AppHandle& app, std::string_view call_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(calls_, [&](const Ringing& call) { return call.call_id == call_id; });
  if (!should_close_locked(call_id)) return std::nullopt;
  return show_next_locked(app);
}

CallOverlayManager::Ended CallOverlayManager::end_ringing(const platform::AppHandle& app, std::string_view call_id,
                                                          std::uint64_t ringing) {
  std::lock_guard lock(mutex_);
  const auto erased = std::erase_if(
      calls_, [&](const Ringing& call) { return call.call_id == call_id && call.ringing == ringing; });
  if (erased == 0) return {};
  if (!should_close_locked(call_id)) return {true, std::nullopt};
  return {true, show_next_locked(app)};
}

std::vector<std::string> CallOverlayManager::end_all(const platform::AppHandle& app) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> known;
  for (auto& call : calls_) known.push_back(std::move(call.call_id));
  calls_.clear();
  if (active_) (void)show_next_locked(app);  // none left: closes the window
  return known;
}

void CallOverlayManager::close(const platform::AppHandle& app, std::optional<std::string_view> call_id) {
  if (call_id) {
    (void)end(app, *call_id);
  } else {
    (void)end_all(app);
  }
}

bool CallOverlayManager::closing(const std::shared_ptr<platform::Window>& window) const {
  return window && closing_.lock() == window;
}

void CallOverlayManager::show_now(const platform::AppHandle& app, const std::string& call_id, const std::string& page,
                                  bool waited_for_close) {
  auto window = app.window(config::kCallWindowLabel);
  if (closing(window) && !waited_for_close) {
    // The previous call's window is still going (its destruction is queued behind this
    // task): build the new one once it has gone.
    app.post_main([weak = weak_from_this(), app, call_id, page] {
      if (auto self = weak.lock()) self->show_now(app, call_id, page, true);
    });
    return;
  }
  shown_call_ = call_id;
  if (window) {
    render_overlay(*window, page);  // shown again when the new page has loaded
    return;
  }
  (void)app.build_window(call_window_spec(page));
}

void CallOverlayManager::close_now(const platform::AppHandle& app) {
  auto window = app.window(config::kCallWindowLabel);
  if (!window) return;
  closing_ = window;
  shown_call_.reset();
  window->close();
}

Dismissal CallOverlayManager::dismiss(const platform::AppHandle& app) {
  auto window = app.window(config::kCallWindowLabel);
  if (window) closing_ = window;  // a show queued behind this one builds a new window
  auto call_id = std::exchange(shown_call_, std::nullopt);
  if (!call_id) return {};
  std::lock_guard lock(mutex_);
  // Kept, marked, until the call ends: its notification stays answerable until then.
  for (auto& call : calls_)
    if (call.call_id == *call_id) call.dismissed = true;
  // A show for another call is already on its way to the window: that call stays active.
  if (!should_close_locked(*call_id)) return {std::move(call_id), std::nullopt};
  if (std::ranges::none_of(calls_, [](const Ringing& call) { return !call.dismissed; })) {
    active_.reset();  // the window is already going
    page_.clear();
    return {std::move(call_id), std::nullopt};
  }
  auto next = show_next_locked(app);
  return {std::move(call_id), std::move(next)};
}

void CallOverlayManager::on_page_load(const platform::AppHandle& app, const platform::PageLoad& load) {
  if (load.window_label != config::kCallWindowLabel || load.phase != platform::PageLoadPhase::Finished) return;
  auto window = app.window(config::kCallWindowLabel);
  if (!window || closing(window)) return;
  if (load.written_by_app) {
    show_overlay_window(*window);
    return;
  }
  // Not the written page: the window reloaded (its web process died). Write the page of the
  // call ringing now, which may not be the call the window was made for.
  std::string page;
  {
    std::lock_guard lock(mutex_);
    if (!active_) return;
    page = page_;
  }
  render_overlay(*window, std::move(page));
}

}  // namespace brisel::calls
