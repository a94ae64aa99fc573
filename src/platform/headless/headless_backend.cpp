/*
 * Runs an application without a display, on a queue of functions that the thread inside run()
 * takes one at a time. Most window operations post their change to that queue, where it is written
 * to the window's log and applied under the window's own mutex. Test controls such as navigate()
 * and run_event() post a function too, then wait for it, so handlers see injected events on the
 * main thread. The backend's mutex guards the queue, the window map and the recorded requests, and
 * is released before a handler is called, since handlers may call back in. HeadlessRunner builds
 * the application and gives the loop a thread.
 */
#include "platform/headless/headless_backend.hpp"

#include <future>

namespace brisel::platform::headless {

using namespace std::chrono_literals;

// --- HeadlessWindow ------------------------------------------------------------------

HeadlessWindow::HeadlessWindow(HeadlessBackend& backend, WindowSpec spec)
    : backend_(backend), label_(spec.label), spec_(std::move(spec)) {
  // Reads spec_, not spec: the parameter has been moved from by now. label_ could still be copied
  // from it because it is declared before spec_ and so initialised first.
  visible_ = spec_.visible;
  focused_ = spec_.visible && spec_.focus;
  // HTML wins over a URL when the spec has both.
  if (spec_.html) {
    url_ = "about:blank";
    html_ = spec_.html;
    written_by_app_ = true;
  } else {
    url_ = spec_.url;
  }
}

// Takes effect only when the main thread gets to it, and not at all if the window is gone or
// closed by then. The change runs with the window's mutex held, so it must set fields directly: a
// call to url() or another locking method from inside it would deadlock. Capturing this in a
// change is fine, as self keeps the window alive while it runs.
void HeadlessWindow::record(std::string op, std::function<void()> change) {
  backend_.post_main([weak = weak_from_this(), op = std::move(op), change = std::move(change)] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mutex_);
    if (self->closed_) return;
    self->operations_.push_back(op);
    if (change) change();
  });
}

void HeadlessWindow::show() {
  record("show", [this] { visible_ = true; });
}
void HeadlessWindow::hide() {
  record("hide", [this] {
    visible_ = false;
    focused_ = false;
  });
}
void HeadlessWindow::unminimize() {
  record("unminimize", [this] { minimized_ = false; });
}
void HeadlessWindow::set_focus() {
  // Judged when the operation runs, not when it is asked for: show() then set_focus() gives a
  // hidden window the focus, the other order leaves it without. The operation is logged either
  // way.
  record("set_focus", [this] { focused_ = visible_ && !minimized_; });
}
void HeadlessWindow::withhold_keyboard() {
  record("withhold_keyboard");
}
void HeadlessWindow::center() {
  record("center");
}
// Does not go through record(), because the backend must be told after the window's lock is
// released: the destroyed handler may read this window. A second close finds closed_ set and
// reports nothing.
void HeadlessWindow::close() {
  backend_.post_main([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      if (self->closed_) return;
      self->operations_.emplace_back("close");
      self->closed_ = true;
      self->visible_ = false;
    }
    self->backend_.window_closed(self->label_);
  });
}
// The answer is given at once, before the posted change has run.
bool HeadlessWindow::set_urgent(bool urgent) {
  record(urgent ? "urgent:on" : "urgent:off", [this, urgent] { urgent_ = urgent; });
  return true;
}
bool HeadlessWindow::set_badge_count(std::optional<std::int64_t> count) {
  // Goes straight to the backend on the calling thread, so it is neither queued nor listed among
  // the window's operations.
  return backend_.badge_requested(count);
}
void HeadlessWindow::evaluate_script(std::string script) {
  record("eval", [this, script = std::move(script)] { scripts_.push_back(script); });
}
void HeadlessWindow::clear_browsing_data(std::function<void(bool)> cleared) {
  record("clear_browsing_data");
  if (!cleared) return;
  // Posted after the record, outside the window's lock, as the engine reports back later.
  backend_.post_main([weak = weak_from_this(), cleared = std::move(cleared)] {
    // Only asks whether the window object still exists; a closed window that someone still holds
    // gets its answer too.
    if (weak.lock()) cleared(true);
  });
}
void HeadlessWindow::show_notice(std::string text) {
  record("notice " + text, [] {});
}

void HeadlessWindow::load_html(std::string html) {
  record("load_html", [this, html = std::move(html)] {
    html_ = html;
    url_ = "about:blank";
    written_by_app_ = true;
  });
}

void HeadlessWindow::load_url(std::string url) {
  // Only notes the address. url() changes when a test plays the load through navigate() or
  // page_load().
  record("load_url", [this, url = std::move(url)] { loaded_urls_.push_back(url); });
}

std::string HeadlessWindow::url() const {
  std::lock_guard lock(mutex_);
  return url_;
}
bool HeadlessWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
std::vector<std::string> HeadlessWindow::operations() const {
  std::lock_guard lock(mutex_);
  return operations_;
}
std::vector<std::string> HeadlessWindow::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}
bool HeadlessWindow::minimized() const {
  std::lock_guard lock(mutex_);
  return minimized_;
}
bool HeadlessWindow::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}
bool HeadlessWindow::urgent() const {
  std::lock_guard lock(mutex_);
  return urgent_;
}
bool HeadlessWindow::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}
std::vector<std::string> HeadlessWindow::loaded_urls() const {
  std::lock_guard lock(mutex_);
  return loaded_urls_;
}
std::optional<std::string> HeadlessWindow::html() const {
  std::lock_guard lock(mutex_);
  return html_;
}
// Applied directly and left out of operations(), since it stands for the user's act and not the
// application's.
void HeadlessWindow::minimize_now() {
  std::lock_guard lock(mutex_);
  minimized_ = true;
  focused_ = false;
}
void HeadlessWindow::set_url_now(std::string url) {
  std::lock_guard lock(mutex_);
  url_ = std::move(url);
  // Any address set this way counts as a page the application did not write, even about:blank.
  written_by_app_ = false;
}
bool HeadlessWindow::written_by_app_now() const {
  std::lock_guard lock(mutex_);
  return written_by_app_;
}

// --- HeadlessBackend -----------------------------------------------------------------

int HeadlessBackend::run(const BackendOptions& options, BackendEvents& events, std::vector<std::string> args) {
  {
    std::lock_guard lock(mutex_);
    // Set before on_ready(), so on_main_thread() already answers true during setup.
    main_thread_ = std::this_thread::get_id();
    events_ = &events;
    init_scripts_ = options.init_scripts;
  }
  // Called without the lock, because setup may create windows or post work, and both take the
  // mutex.
  auto ready = events.on_ready(std::move(args));
  {
    std::lock_guard lock(mutex_);
    // A failed setup ends with status 1, even if quit() gave another code during on_ready(). The
    // loop below still runs what setup had posted.
    if (!ready) {
      setup_error_ = ready.error();
      exit_code_ = 1;
      quit_ = true;
    }
    // Set after a failed setup as well, so wait_ready() does not tell success from failure;
    // setup_error() does.
    ready_ = true;
  }
  cv_.notify_all();

  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(mutex_);
      // quit() does not cut the queue short: with three functions waiting, all three run, and so
      // does whatever they post, before the loop ends.
      cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) {  // quit with nothing left to run; later posts are dropped
        // Cleared under the same lock that found the queue empty, so a post lands either in time
        // to be run or after this, when post_main() drops it.
        events_ = nullptr;
        break;
      }
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // An exception from one posted function must not end the loop for those behind it.
    try {
      next();
    } catch (...) {
    }
  }

  // Declared before the lock, so it is destroyed after the lock is released: windows that go away
  // here do so outside the mutex.
  std::map<std::string, std::shared_ptr<HeadlessWindow>, std::less<>> windows;
  std::lock_guard lock(mutex_);
  events_ = nullptr;
  windows_.swap(windows);
  return exit_code_.value_or(0);
}

void HeadlessBackend::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first code stays: quit(3) followed by quit(0) makes run() return 3.
    if (!exit_code_) exit_code_ = code;
    quit_ = true;
  }
  cv_.notify_all();
}

void HeadlessBackend::post_main(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    // events_ is also null before run() starts; ready_ tells the two apart, so work posted early
    // is kept for the loop.
    if (quit_ && ready_ && events_ == nullptr) return;  // the loop has ended
    queue_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

// False for every thread until run() has started, as a default thread id matches no running
// thread.
bool HeadlessBackend::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return main_thread_ == std::this_thread::get_id();
}

std::expected<std::shared_ptr<Window>, PlatformError> HeadlessBackend::create_window(WindowSpec spec) {
  auto window = std::make_shared<HeadlessWindow>(*this, std::move(spec));
  std::lock_guard lock(mutex_);
  // The label is read from the window because spec has been moved into it. A window already under
  // that label is replaced in the map.
  windows_[window->label()] = window;
  return window;
}

namespace {

// Status 0 is success; status 3 becomes the error "the opener exited with status 3".
void tell_opener_end(const OpenFinished& finished, int status) {
  if (status == 0) return finished({});
  finished(std::unexpected(PlatformError{"the opener exited with status " + std::to_string(status)}));
}

}  // namespace

void HeadlessBackend::hold_openers(bool hold) {
  std::lock_guard lock(mutex_);
  hold_openers_ = hold;
}

void HeadlessBackend::release_openers() {
  std::vector<std::pair<OpenFinished, int>> held;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock and posted after it, since post_main() locks the same mutex.
    // Holding stays on: openers started later wait for the next release.
    held.swap(held_openers_);
  }
  for (auto& [finished, status] : held)
    post_main([finished = std::move(finished), status = status] { tell_opener_end(finished, status); });
}

std::expected<void, PlatformError> HeadlessBackend::open_external(std::string_view target, OpenFinished finished) {
  int status = 0;
  {
    std::lock_guard lock(mutex_);
    // An opener that fails to start is not listed in opened(), and finished is never called for
    // it.
    if (fail_open_) return std::unexpected(PlatformError{"could not start the opener"});
    opened_.emplace_back(target);
    // The status is fixed when the opener starts; a later open_exit_status() does not alter one
    // already held.
    status = open_exit_status_;
    if (hold_openers_) {
      // An empty callback is replaced by one that does nothing, so release_openers() can call each
      // without a check.
      held_openers_.emplace_back(finished ? std::move(finished) : OpenFinished([](auto) {}), status);
      return {};
    }
  }
  // Posted, so the callback never runs inside this call.
  if (finished) post_main([finished = std::move(finished), status] { tell_opener_end(finished, status); });
  return {};
}

void HeadlessBackend::open_exit_status(int status) {
  std::lock_guard lock(mutex_);
  open_exit_status_ = status;
}

bool HeadlessBackend::wait_ready(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return ready_; });
}

// Must not be called on the main thread: it would wait for a function that only that same thread
// can run, until the limit.
bool HeadlessBackend::on_main_wait(std::function<void()> fn) {
  // Only the posted function owns the promise: a post dropped because the loop has ended
  // breaks it, and the wait ends at once instead of running into its limit.
  auto done = std::make_shared<std::promise<void>>();
  // The promise is shared because std::function needs a callable it can copy, and a promise can
  // only be moved.
  auto future = done->get_future();
  post_main([fn = std::move(fn), done = std::move(done)] {
    try {
      fn();
    } catch (...) {
    }
    // Reached after an exception too, so a function that throws still counts as carried out.
    done->set_value();
  });
  if (future.wait_for(5s) != std::future_status::ready) return false;
  // A dropped post makes the future ready with a broken-promise error, which get() throws; that is
  // how it is told from a function that ran.
  try {
    future.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

// A longer chain may not be finished: what a second-round function posts can still be waiting on
// return.
void HeadlessBackend::sync() {
  // Two rounds: work posted by the first round's functions runs in the second.
  (void)on_main_wait([] {});
  (void)on_main_wait([] {});
}

std::optional<bool> HeadlessBackend::navigate(std::string_view label, std::string_view url) {
  std::optional<bool> answer;
  (void)on_main_wait([&] {
    auto w = window(label);
    const auto parsed = support::parse_url(url);
    if (!w || !parsed) return;
    // A window without a hook allows the navigation. The hook is called with no lock held, and a
    // refusal leaves the URL as it was.
    answer = w->spec().on_navigation ? w->spec().on_navigation(*parsed) : true;
    if (*answer) w->set_url_now(std::string(url));
  });
  return answer;
}

bool HeadlessBackend::navigate_frame(std::string_view label, std::string_view /*url*/) {
  bool found = false;
  (void)on_main_wait([&] { found = window(label) != nullptr; });
  return found;
}

void HeadlessBackend::request_new_window(std::string_view label, std::string_view url) {
  (void)on_main_wait([&] {
    auto w = window(label);
    const auto parsed = support::parse_url(url);
    if (w && parsed && w->spec().on_new_window) w->spec().on_new_window(*parsed);
  });
}

void HeadlessBackend::page_load(std::string_view label, PageLoadPhase phase, std::string_view url,
                                LoadFailure failure) {
  (void)on_main_wait([&] {
    auto w = window(label);
    if (!w) return;
    // Done before the event is delivered, so the handler finds the new URL in the window. Other
    // phases leave the URL and the written-by-application mark alone.
    if (phase == PageLoadPhase::Started) w->set_url_now(std::string(url));
    BackendEvents* events = nullptr;
    {
      std::lock_guard lock(mutex_);
      events = events_;
    }
    if (events)
      events->on_page_load(PageLoad{std::string(label), phase, std::string(url), failure, w->written_by_app_now()});
  });
}

std::optional<CommandAnswer> HeadlessBackend::send_message(std::string_view label, std::string_view message) {
  // Shared with the reply, which the handler may keep and answer after on_page_message() has
  // returned, even after this function has given up.
  auto answer = std::make_shared<std::promise<CommandAnswer>>();
  auto future = answer->get_future();
  (void)on_main_wait([&] {
    auto w = window(label);
    BackendEvents* events = nullptr;
    {
      std::lock_guard lock(mutex_);
      events = events_;
    }
    // Nothing fulfils the promise here, so the wait below runs its full length and the result is
    // none.
    if (!w || !events) return;
    events->on_page_message(label, w->url(), w->written_by_app_now(), message,
                            Reply([answer](CommandAnswer a) { answer->set_value(std::move(a)); }));
  });
  // A limit of its own, on top of the one in on_main_wait(): a slow handler with a late answer can
  // take close to ten seconds in all.
  if (future.wait_for(5s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

std::optional<CommandAnswer> HeadlessBackend::invoke(std::string_view label, std::string_view command,
                                                     support::json::Json args) {
  support::json::Json message = {{"cmd", std::string(command)}, {"args", std::move(args)}};
  auto text = support::json::dump(message);
  // Arguments that cannot be written as JSON give none, and no message is sent.
  if (!text) return std::nullopt;
  return send_message(label, *text);
}

bool HeadlessBackend::run_event(RunEvent event) {
  bool prevented = false;
  (void)on_main_wait([&] {
    BackendEvents* events = nullptr;
    {
      std::lock_guard lock(mutex_);
      events = events_;
    }
    if (!events) return;
    RunEventControl control;
    events->on_run_event(event, control);
    prevented = control.prevented();
    // The handler has run by now, so its decision is known. close() only posts the closing.
    if (auto* close = std::get_if<CloseRequested>(&event); close && !prevented)
      if (auto w = window(close->label)) w->close();
    // As on the desktop, an exit the system asks for ends the loop once the handler has run.
    if (auto* exit = std::get_if<ExitRequested>(&event)) quit(exit->code);
  });
  // Lets the posted close finish, so that on return the window has left the map and its destroyed
  // event has been delivered. Once the loop has ended, this returns at once.
  sync();
  return prevented;
}

void HeadlessBackend::second_launch(std::vector<std::string> args, std::string cwd) {
  (void)on_main_wait([&] {
    BackendEvents* events = nullptr;
    {
      std::lock_guard lock(mutex_);
      events = events_;
    }
    if (events) events->on_second_launch(std::move(args), std::move(cwd));
  });
}

void HeadlessBackend::minimize(std::string_view label) {
  (void)on_main_wait([&] {
    if (auto w = window(label)) w->minimize_now();
  });
}

std::shared_ptr<HeadlessWindow> HeadlessBackend::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  // The map's transparent comparison finds a string_view without building a string. The pointer
  // returned keeps a window readable after it closes.
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> HeadlessBackend::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}
std::vector<std::string> HeadlessBackend::init_scripts() const {
  std::lock_guard lock(mutex_);
  return init_scripts_;
}
std::optional<std::string> HeadlessBackend::setup_error() const {
  std::lock_guard lock(mutex_);
  return setup_error_;
}
std::optional<int> HeadlessBackend::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}
void HeadlessBackend::fail_open(bool fail) {
  std::lock_guard lock(mutex_);
  fail_open_ = fail;
}

std::vector<std::optional<std::int64_t>> HeadlessBackend::badge_requests() const {
  std::lock_guard lock(mutex_);
  return badges_;
}
std::optional<std::int64_t> HeadlessBackend::badge() const {
  std::lock_guard lock(mutex_);
  return badge_;
}
void HeadlessBackend::fail_badge(bool fail) {
  std::lock_guard lock(mutex_);
  fail_badge_ = fail;
}
bool HeadlessBackend::badge_requested(std::optional<std::int64_t> count) {
  std::lock_guard lock(mutex_);
  // A failed request leaves no trace: the list and the badge shown stay as they were.
  if (fail_badge_) return false;
  badges_.push_back(count);
  badge_ = count;
  return true;
}

void HeadlessBackend::window_closed(const std::string& label) {
  BackendEvents* events = nullptr;
  // Outlives the lock, so if this is the last reference the window is destroyed outside the mutex
  // and after the handler has run.
  std::shared_ptr<HeadlessWindow> gone;
  {
    std::lock_guard lock(mutex_);
    events = events_;
    auto it = windows_.find(label);
    if (it != windows_.end()) {
      gone = std::move(it->second);
      windows_.erase(it);
    }
  }
  // The entry is already erased, so a handler that looks the label up finds nothing.
  if (events) events->on_window_destroyed(label);
}

// --- HeadlessRunner ------------------------------------------------------------------

HeadlessRunner::HeadlessRunner(AppBuilder builder, RunEventHandler on_event, std::vector<std::string> args)
    : backend_(std::make_shared<HeadlessBackend>()) {
  auto built = builder.build(backend_);
  // Without an application no thread starts: started() stays false and join() returns -1 at once.
  if (!built) return;
  built_.emplace(std::move(*built));
  app_ = built_->handle();
  thread_ = std::thread([this, on_event = std::move(on_event), args = std::move(args)]() mutable {
    status_ = built_->run(std::move(on_event), std::move(args));
  });
  // The constructor returns once setup is over or after the default five seconds; started() tells
  // which.
  started_ = backend_->wait_ready();
}

int HeadlessRunner::join() {
  if (thread_.joinable()) thread_.join();
  // Written by the thread, so it is read only after the join.
  return status_;
}

HeadlessRunner::~HeadlessRunner() {
  // Skipped when join() has already been called. Otherwise the exit must come first, or the join
  // would wait on a loop that is itself waiting for work.
  if (thread_.joinable()) {
    app_.exit(0);
    thread_.join();
  }
}

}  // namespace brisel::platform::headless
