#include "notifications/manager.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "notifications/delivery.hpp"
#include "notifications/display.hpp"
#include "notifications/ring.hpp"
#include "notifications/ring_tasks.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace brisel::notifications {

namespace {

DiagnosticFields with_count(DiagnosticFields fields, std::string_view key, std::uint64_t count) {
  return std::move(fields).with(key, std::to_string(count));
}

std::string_view bool_word(bool value) {
  return value ? "true" : "false";
}

PlaybackReport worker_unavailable() {
  return PlaybackReport{std::nullopt, PlaybackStatus::WorkerUnavailable, std::nullopt};
}

// The display's failure word when the desktop's answer never came or the question failed.
constexpr std::string_view kOsDisplayFailedWord = "os_display_failed";

}  // namespace

// ---- the application's sink --------------------------------------------------------------

asio::awaitable<PlaybackReport> AppAlertSink::play_message_chime() {
  auto player = app_.state<RingPlayer>();
  if (!player) co_return worker_unavailable();
  auto chime = ring::play_message_chime(std::move(player));
  co_return co_await std::move(chime);
}

void AppAlertSink::record(std::string_view event, DiagnosticFields fields) {
  diagnostics::record_app(app_, event, std::move(fields));
}

asio::awaitable<DisplayResult> AppAlertSink::display_visual(DesktopNotification notification) {
  co_return co_await notifications::display_visual(app_, std::move(notification));
}

// ---- the seen store file -----------------------------------------------------------------

namespace seen_store {

std::vector<std::string> parse(std::string_view text) {
  auto document = support::json::parse_strict(text, "shown-notifications");
  if (!document || !document->is_array()) return {};
  for (const auto& element : *document) {
    if (!element.is_string()) return {};
  }
  // Newest first: the last copy of an id is its newest, so a duplicate further back is
  // skipped rather than kept, where its eviction would forget an id still listed.
  std::vector<std::string> newest_first;
  std::unordered_set<std::string> taken;
  for (auto it = document->rbegin(); it != document->rend() && newest_first.size() < kSeenCapacity; ++it) {
    const auto& id = it->get_ref<const std::string&>();
    if (support::is_blank(id) || !taken.insert(id).second) continue;
    newest_first.push_back(id);
  }
  return {std::make_move_iterator(newest_first.rbegin()), std::make_move_iterator(newest_first.rend())};
}

std::string serialize(const std::deque<std::string>& ids) {
  support::json::Json array = support::json::Json::array();
  for (const auto& id : ids) array.push_back(id);
  return array.dump(-1, ' ', false, support::json::Json::error_handler_t::replace);
}

Seen load(const std::filesystem::path& path) {
  Seen seen;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return seen;
  std::string text;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return seen;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return seen;
  } catch (const std::exception&) {  // a read error: the store starts empty
    return seen;
  }
  for (const auto& id : parse(text)) seen.shown.insert(id);
  return seen;
}

}  // namespace seen_store

// ---- construction --------------------------------------------------------------------------

NotificationManager::NotificationManager(asio::any_io_executor executor, std::optional<std::filesystem::path> path,
                                         Seen seen, ManagerTimings timings)
    : executor_(std::move(executor)), timings_(timings), store_path_(std::move(path)), seen_(std::move(seen)) {}

NotificationManager::~NotificationManager() {
  if (!store_) return;
  (void)store_->flush();
  // A write a pool job may still start finds nothing left to write and tells nobody.
  store_->set_result_listener(nullptr);
}

std::shared_ptr<NotificationManager> NotificationManager::create(asio::any_io_executor executor,
                                                                 ManagerTimings timings) {
  return with_seen(std::move(executor), std::nullopt, Seen{}, timings);
}

std::shared_ptr<NotificationManager> NotificationManager::with_store_path(asio::any_io_executor executor,
                                                                          std::filesystem::path path,
                                                                          ManagerTimings timings,
                                                                          std::shared_ptr<asio::thread_pool> pool) {
  Seen seen = seen_store::load(path);
  return with_seen(std::move(executor), std::move(path), std::move(seen), timings, std::move(pool));
}

std::shared_ptr<NotificationManager> NotificationManager::with_seen(asio::any_io_executor executor,
                                                                    std::optional<std::filesystem::path> path,
                                                                    Seen seen, ManagerTimings timings,
                                                                    std::shared_ptr<asio::thread_pool> pool) {
  auto manager = std::shared_ptr<NotificationManager>(
      new NotificationManager(std::move(executor), std::move(path), std::move(seen), timings));
  if (!manager->store_path_) return manager;
  // The manager holds only a pool of its own: a job on the application's pool must never end
  // up holding the last reference to it.
  if (!pool) pool = manager->own_pool_ = std::make_shared<asio::thread_pool>(1);
  manager->store_ = std::make_shared<ShownStoreWriter>(*manager->store_path_, manager->seen_.shown, pool);
  manager->store_->set_result_listener(
      [weak = std::weak_ptr<NotificationManager>(manager), executor = manager->executor_](std::error_code error) {
        asio::post(executor, [weak, error] {
          if (auto self = weak.lock()) self->store_written(error);
        });
      });
  return manager;
}

// ---- seen, chimed, leases ------------------------------------------------------------------

void NotificationManager::store_written(std::error_code error) {
  std::function<void(std::error_code)> tell;
  {
    std::lock_guard lock(seen_mutex_);
    // A failed write keeps the ids in memory; the next record writes them all.
    if (!error) {
      store_failure_told_ = false;
    } else if (!std::exchange(store_failure_told_, true)) {
      tell = store_failure_listener_;
    }
  }
  if (tell) tell(error);
}

void NotificationManager::set_store_failure_listener(std::function<void(std::error_code)> listener) {
  std::lock_guard lock(seen_mutex_);
  store_failure_listener_ = std::move(listener);
}

void NotificationManager::record_seen(std::string_view id) {
  record_many_seen({std::string(id)});
}

void NotificationManager::record_many_seen(const std::vector<std::string>& ids) {
  (void)note_shown(ids);
}

std::uint64_t NotificationManager::note_shown(const std::vector<std::string>& ids) {
  std::vector<std::function<void(bool)>> woken;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(seen_mutex_);
    for (const auto& id : ids) {
      seen_.shown.insert(id);
      const auto [first, last] = shown_waiters_.equal_range(id);
      for (auto it = first; it != last; ++it) woken.push_back(std::move(it->second.second));
      shown_waiters_.erase(first, last);
    }
    if (store_) ticket = store_->record(ids);
  }
  for (auto& wake : woken) wake(true);
  return ticket;
}

asio::awaitable<void> NotificationManager::keep_shown(std::vector<std::string> ids) {
  auto self = shared_from_this();
  const auto ticket = self->note_shown(ids);
  if (!self->store_) co_return;
  support::Handoff<std::error_code> written(co_await asio::this_coro::executor);
  self->store_->when_written(ticket, written.sender());
  try {
    (void)co_await written.receive();
  } catch (const boost::system::system_error&) {  // the writer went first, at quit
  }
}

std::error_code NotificationManager::flush_store() {
  return store_ ? store_->flush() : std::error_code{};
}

void NotificationManager::note_posted(std::string_view id) {
  std::lock_guard lock(seen_mutex_);
  const std::string key(id);
  if (claims_.contains(key)) posted_.insert(key);
}

std::error_code NotificationManager::keep_in_flight_and_flush() {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(seen_mutex_);
    for (const auto& id : posted_) {
      const auto& also = claims_.at(id);
      ids.insert(ids.end(), also.begin(), also.end());
      ids.push_back(id);
    }
  }
  // Recorded like any shown notification: a late answer that still comes records nothing new.
  if (!ids.empty()) (void)note_shown(ids);
  return flush_store();
}

bool NotificationManager::is_seen(std::string_view id) const {
  std::lock_guard lock(seen_mutex_);
  return seen_.shown.contains(id);
}

std::vector<std::string> NotificationManager::seen_ids() const {
  std::lock_guard lock(seen_mutex_);
  return {seen_.shown.order().begin(), seen_.shown.order().end()};
}

bool NotificationManager::is_seen_or_claimed(std::string_view id) const {
  std::lock_guard lock(seen_mutex_);
  return seen_.shown.contains(id) || claimed_.contains(std::string(id));
}

bool NotificationManager::claim(const std::string& id, const std::vector<std::string>& also) {
  std::lock_guard lock(seen_mutex_);
  const auto taken = [this](const std::string& one) { return seen_.shown.contains(one) || claimed_.contains(one); };
  // A summary claims the items it stands for with it: none may be on its way already.
  if (taken(id) || std::ranges::any_of(also, taken)) return false;
  claimed_.insert(id);
  for (const auto& other : also) claimed_.insert(other);
  claims_[id] = also;
  return true;
}

void NotificationManager::release(const std::string& id, const std::vector<std::string>& also) {
  std::lock_guard lock(seen_mutex_);
  claimed_.erase(id);
  for (const auto& other : also) claimed_.erase(other);
  claims_.erase(id);
  posted_.erase(id);
}

bool NotificationManager::take_chime_slot(ChimeKind kind, Clock::time_point now) {
  std::lock_guard lock(chime_mutex_);
  auto& last = last_chime_[static_cast<std::size_t>(kind)];
  if (last && now >= *last && now - *last < timings_.chime_interval) return false;
  last = now;
  return true;
}

void NotificationManager::return_chime_slot(ChimeKind kind, Clock::time_point taken,
                                            std::optional<Clock::time_point> before) {
  std::lock_guard lock(chime_mutex_);
  auto& last = last_chime_[static_cast<std::size_t>(kind)];
  if (last == taken) last = before;
}

bool NotificationManager::is_audio_seen(std::string_view id) const {
  std::lock_guard lock(seen_mutex_);
  return seen_.chimed.contains(id);
}

void NotificationManager::record_audio_seen(std::string_view id) {
  std::lock_guard lock(seen_mutex_);
  seen_.chimed.insert(id);
}

bool NotificationManager::prime_catch_up() {
  std::lock_guard lock(seen_mutex_);
  return std::exchange(seen_.catch_up_primed, true);
}

bool NotificationManager::catch_up_primed() const {
  std::lock_guard lock(seen_mutex_);
  return seen_.catch_up_primed;
}

void NotificationManager::set_catch_up_baseline(std::vector<std::string> listed_ids) {
  std::lock_guard lock(seen_mutex_);
  catch_up_baseline_ = std::move(listed_ids);
}

std::vector<std::string> NotificationManager::catch_up_baseline() const {
  std::lock_guard lock(seen_mutex_);
  return catch_up_baseline_;
}

bool NotificationManager::accept_lease(std::string_view lease_id) {
  std::lock_guard lock(leases_mutex_);
  return leases_.accept(lease_id);
}

// ---- the display gate ----------------------------------------------------------------------

bool NotificationManager::block_display(std::string_view reason, Clock::time_point now, std::uint64_t display) {
  std::lock_guard lock(gate_mutex_);
  // The server showed a display started after this one (or this one itself, late): it works,
  // whatever this one's failure says. A server that took the name after it started is
  // another server than the one that failed it.
  if (display != 0 && (display <= last_shown_display_ || display <= server_changed_after_)) return false;
  const bool is_new = !blocked_display_ || blocked_display_->reason != reason;
  // The rest of a burst that failed together (displays started before the gate closed): the
  // gate stays as the first failure closed it, so its window, its count and the reopening
  // scheduled for it are not started again by each.
  if (!is_new && display != 0 && display <= gate_closed_after_) return false;
  blocked_display_ = BlockedDisplay{std::string(reason), 0, now};
  gate_closed_after_ = displays_started_.load();
  return is_new;
}

void NotificationManager::display_succeeded(std::uint64_t display, AlertSink& sink) {
  std::optional<BlockedDisplay> was;
  {
    std::lock_guard lock(gate_mutex_);
    last_shown_display_ = std::max(last_shown_display_, display);
    was = std::exchange(blocked_display_, std::nullopt);
  }
  // What the gate held back meanwhile is fetched again; a gate that refused nothing opens
  // without a word.
  if (was && was->suppressed > 0) told_reopened(sink, "display_succeeded", *was);
}

bool NotificationManager::display_allowed(Clock::time_point now) {
  std::lock_guard lock(gate_mutex_);
  if (!blocked_display_) return true;
  const auto elapsed = now > blocked_display_->since ? now - blocked_display_->since : Clock::duration::zero();
  if (elapsed >= kDisplayGateWindow) return true;
  ++blocked_display_->suppressed;
  return false;
}

void NotificationManager::clear_display_gate() {
  std::lock_guard lock(gate_mutex_);
  blocked_display_.reset();
}

std::optional<BlockedDisplay> NotificationManager::display_gate() const {
  std::lock_guard lock(gate_mutex_);
  return blocked_display_;
}

void NotificationManager::reopen_display(AlertSink& sink, std::string_view trigger) {
  std::optional<BlockedDisplay> was;
  {
    std::lock_guard lock(gate_mutex_);
    was = std::exchange(blocked_display_, std::nullopt);
  }
  if (was) told_reopened(sink, trigger, *was);
}

void NotificationManager::server_changed(const platform::AppHandle& app) {
  AppAlertSink sink(app);
  server_changed(sink);
}

void NotificationManager::server_changed(AlertSink& sink) {
  std::optional<BlockedDisplay> was;
  {
    std::lock_guard lock(gate_mutex_);
    server_changed_after_ = displays_started_.load();
    was = std::exchange(blocked_display_, std::nullopt);
  }
  if (was) told_reopened(sink, "server_changed", *was);
}

void NotificationManager::told_reopened(AlertSink& sink, std::string_view trigger, const BlockedDisplay& was) {
  sink.record("notification.display_retry_allowed",
              with_count(DiagnosticFields{}.with("trigger", trigger).with("reason", was.reason), "suppressed",
                         was.suppressed));
  notify_reopened();
}

void NotificationManager::set_reopen_listener(std::function<void()> listener) {
  std::lock_guard lock(gate_mutex_);
  reopen_listener_ = std::move(listener);
}

void NotificationManager::notify_reopened() {
  std::function<void()> listener;
  {
    std::lock_guard lock(gate_mutex_);
    listener = reopen_listener_;
  }
  if (listener) listener();
}

void NotificationManager::schedule_gate_reopen(std::shared_ptr<AlertSink> sink, Clock::time_point since) {
  {
    // Without a listener nobody acts on the reopening: the gate lets displays through by
    // itself once its window has passed.
    std::lock_guard lock(gate_mutex_);
    if (!reopen_listener_) return;
  }
  auto timer = std::make_shared<asio::steady_timer>(executor_, timings_.gate_window);
  // Weak: a manager that is gone reopens nothing.
  timer->async_wait([timer, sink = std::move(sink), since,
                     weak = std::weak_ptr<NotificationManager>(shared_from_this())](boost::system::error_code error) {
    auto self = weak.lock();
    if (error || !self) return;
    {
      std::lock_guard lock(self->gate_mutex_);
      if (!self->blocked_display_ || self->blocked_display_->since != since) return;
    }
    self->reopen_display(*sink, "window_elapsed");
  });
}

void NotificationManager::reopen_display(const platform::AppHandle& app, std::string_view trigger) {
  AppAlertSink sink(app);
  reopen_display(sink, trigger);
}

// ---- deliveries ----------------------------------------------------------------------------

asio::awaitable<bool> NotificationManager::show(platform::AppHandle app, DesktopNotification notification) {
  auto self = shared_from_this();
  auto delivered = self->deliver(std::make_shared<AppAlertSink>(std::move(app)), std::move(notification), Clock::now());
  co_return co_await std::move(delivered);
}

asio::awaitable<void> NotificationManager::show_catch_up(platform::AppHandle app,
                                                         std::vector<DesktopNotification> items, bool has_more) {
  auto self = shared_from_this();
  auto delivered =
      self->deliver_catch_up(std::make_shared<AppAlertSink>(std::move(app)), std::move(items), has_more, Clock::now());
  co_await std::move(delivered);
}

asio::awaitable<bool> NotificationManager::deliver(std::shared_ptr<AlertSink> sink, DesktopNotification notification,
                                                   Clock::time_point now) {
  auto self = shared_from_this();
  const auto fields = notification.diagnostic_fields();
  if (self->is_seen_or_claimed(notification.id)) {
    sink->record("notification.skipped_duplicate", fields);
    co_return false;
  }
  sink->record("notification.received", fields);
  // The chime follows the display: a notification the desktop did not take does not chime.
  auto display = self->display_once(sink, notification, now);
  const bool displayed = co_await std::move(display);
  auto audio = self->play_audio_once(sink, std::move(notification), displayed);
  co_await std::move(audio);
  co_return displayed;
}

namespace {

// One question to the desktop, shared by the delivery that waits for it (at most the display
// time-out) and the task that hears the answer (whenever it comes). The answer is kept here
// too: a delivery whose time-out fired as the answer came reads it from here, and never waits
// for a hand-over a second time.
struct PendingDisplay {
  std::mutex mutex;
  bool given_up = false;  // the delivery stopped waiting
  bool answered = false;
  DisplayResult result;
};

}  // namespace

asio::awaitable<bool> NotificationManager::display_once(std::shared_ptr<AlertSink> sink,
                                                        DesktopNotification notification, Clock::time_point now,
                                                        std::vector<std::string> also_marked) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  if (!self->display_allowed(now)) co_return false;
  if (!self->claim(notification.id, also_marked)) {
    sink->record("notification.skipped_duplicate", notification.diagnostic_fields());
    co_return false;
  }
  // In the order the displays started: the gate follows the newest the server showed.
  const std::uint64_t attempt = ++self->displays_started_;

  auto pending = std::make_shared<PendingDisplay>();
  support::Handoff<DisplayResult> answer(co_await asio::this_coro::executor);
  // The answer is heard by a task of its own, so that neither this delivery's time-out nor
  // the cancellation of the run around it loses it: a notification the desktop took is
  // marked shown, with everything it stands for, whenever the desktop says so, and its
  // success reopens a gate that a time-out closed meanwhile.
  auto hear = [](std::shared_ptr<NotificationManager> manager, std::shared_ptr<AlertSink> to, DesktopNotification shown,
                 std::vector<std::string> marked, std::shared_ptr<PendingDisplay> state, std::uint64_t number,
                 std::function<void(DisplayResult)> send) -> asio::awaitable<void> {
    DisplayResult result = std::unexpected(std::string(kOsDisplayFailedWord));
    try {
      auto visual = to->display_visual(shown);
      result = co_await std::move(visual);
    } catch (const std::exception&) {  // counted as a failed display
    }
    bool late = false;
    {
      std::lock_guard lock(state->mutex);
      late = state->given_up;
    }
    if (result) {
      std::vector<std::string> ids = marked;
      ids.push_back(shown.id);
      // Kept on disk before it counts as displayed and before its chime: after a crash it is
      // not shown again. The write runs on the pool; this task waits holding no thread.
      auto kept = manager->keep_shown(std::move(ids));
      co_await std::move(kept);
      auto fields = shown.diagnostic_fields().with("surface", "os_notification");
      if (late) fields = std::move(fields).with("late", "true");
      to->record("notification.displayed", std::move(fields));
      manager->display_succeeded(number, *to);
    }
    manager->release(shown.id, marked);
    {
      std::lock_guard lock(state->mutex);
      state->answered = true;
      state->result = result;
    }
    send(std::move(result));
  };
  auto heard = hear(self, sink, notification, also_marked, pending, attempt, answer.sender());
  asio::co_spawn(self->executor_, std::move(heard), asio::detached);

  asio::steady_timer timer(co_await asio::this_coro::executor, self->timings_.display_timeout);
  auto received = answer.receive();
  auto expired = timer.async_wait(asio::use_awaitable);
  auto first = std::move(received) || std::move(expired);
  std::variant<DisplayResult, std::monostate> outcome = co_await std::move(first);
  DisplayResult result = std::unexpected(std::string(kOsDisplayFailedWord));
  if (outcome.index() == 0) {
    result = std::move(std::get<0>(outcome));
  } else {
    bool answered = false;
    {
      std::lock_guard lock(pending->mutex);
      answered = pending->answered;
      if (answered) result = pending->result;
      pending->given_up = !answered;
    }
    if (!answered) {
      sink->record(
          "notification.display_timed_out",
          notification.diagnostic_fields().with("timeoutMs", std::to_string(self->timings_.display_timeout.count())));
    }
  }
  if (result) co_return true;
  bool server_went = false;
  {
    std::lock_guard lock(self->gate_mutex_);
    server_went = attempt <= self->server_changed_after_;
  }
  // Failed by a server that is gone, after the one that took its place was told: the gate
  // stays open, and what this one stood for is left to a catch-up.
  if (server_went) {
    self->notify_reopened();
    co_return false;
  }
  if (self->block_display(result.error(), now, attempt)) {
    sink->record("notification.display_unavailable", notification.diagnostic_fields().with("reason", result.error()));
    self->schedule_gate_reopen(sink, now);
  }
  co_return false;
}

asio::awaitable<void> NotificationManager::play_audio_once(std::shared_ptr<AlertSink> sink,
                                                           DesktopNotification notification, bool displayed,
                                                           ChimeKind kind) {
  auto self = shared_from_this();
  AudioDecision decision;
  if (notification.catch_up) {
    decision.value = AudioDecision::Suppressed{"catch_up_baseline"};
  } else if (!notification.audible) {
    decision.value = AudioDecision::Suppressed{"policy_silent"};
  } else if (!displayed) {
    decision.value = AudioDecision::Suppressed{"not_displayed"};
  } else if (self->sound_ownership()) {
    decision.value = AudioDecision::Suppressed{"server_owner"};
  } else if (self->is_audio_seen(notification.id)) {
    decision.value = AudioDecision::Rejected{};
  } else {
    const auto taken = Clock::now();
    std::optional<Clock::time_point> before;
    {
      std::lock_guard lock(self->chime_mutex_);
      before = self->last_chime_[static_cast<std::size_t>(kind)];
    }
    if (!self->take_chime_slot(kind, taken)) {
      decision.value = AudioDecision::Suppressed{"rate_limited"};
    } else {
      auto chime = sink->play_message_chime();
      PlaybackReport report = co_await std::move(chime);
      // Only a chime that started counts, so a sound lease for the same notification can
      // still try, and a chime that made no sound leaves the pace as it was.
      if (report.status == PlaybackStatus::Started) {
        self->record_audio_seen(notification.id);
      } else {
        self->return_chime_slot(kind, taken, before);
      }
      decision.value = AudioDecision::Chime{report};
    }
  }
  sink->record("notification.audio", delivery::audio_fields(notification, decision));
}

asio::awaitable<bool> NotificationManager::wait_shown(std::string id, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  // Woken by the record that marks the id shown, or by the limit.
  support::Handoff<bool> shown(co_await asio::this_coro::executor);
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(self->seen_mutex_);
    if (self->seen_.shown.contains(id)) co_return true;
    ticket = ++self->next_shown_waiter_;
    self->shown_waiters_.emplace(id, std::make_pair(ticket, shown.sender()));
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto received = shown.receive();
  auto expired = timer.async_wait(asio::use_awaitable);
  auto first = std::move(received) || std::move(expired);
  try {
    (void)co_await std::move(first);
  } catch (const boost::system::system_error&) {  // the waiter was dropped: the record below answers
  }
  std::function<void(bool)> unused;  // let go outside the lock
  {
    std::lock_guard lock(self->seen_mutex_);
    const auto [from, to] = self->shown_waiters_.equal_range(id);
    for (auto it = from; it != to; ++it) {
      if (it->second.first == ticket) {
        unused = std::move(it->second.second);
        self->shown_waiters_.erase(it);
        break;
      }
    }
  }
  co_return self->is_seen(id);
}

asio::awaitable<PlaybackStatus> NotificationManager::assigned_audio(std::shared_ptr<AlertSink> sink,
                                                                    wire::SoundAssignment assignment) {
  auto self = shared_from_this();
  auto fields = native::assignment_diagnostic_fields(assignment).with("source", "assignment");
  if (self->is_audio_seen(assignment.notification_id)) {
    sink->record("notification.audio",
                 std::move(fields).with("decision", "rejected").with("reason", "duplicate_event"));
    co_return PlaybackStatus::Started;
  }
  auto chime = sink->play_message_chime();
  const PlaybackReport report = co_await std::move(chime);
  if (report.status == PlaybackStatus::Started) self->record_audio_seen(assignment.notification_id);
  sink->record("notification.audio", delivery::report_fields(std::move(fields), report));
  co_return report.status;
}

asio::awaitable<void> NotificationManager::deliver_catch_up(std::shared_ptr<AlertSink> sink,
                                                            std::vector<DesktopNotification> items, bool has_more,
                                                            Clock::time_point now) {
  auto self = shared_from_this();
  const bool primed = self->prime_catch_up();
  if (items.empty()) co_return;
  if (primed) {
    // Past the first run of the process the items chime by the normal policy; the first
    // run keeps them silent: it only sets the baseline.
    for (auto& item : items) {
      item.catch_up = false;
      item.audible = native::alert_audio_for_notification(item.kind, item.priority, item.target_type);
    }
  }
  std::vector<DesktopNotification> unseen;
  for (auto& item : items) {
    if (!self->is_seen(item.id)) unseen.push_back(std::move(item));
  }
  if (unseen.empty()) {
    sink->record("notification.catch_up_skipped", DiagnosticFields{}.with("reason", "no_unseen"));
    co_return;
  }
  // One that a delivery has on its way to the desktop is that delivery's to show (or, if the
  // desktop does not take it, left unseen for the next catch-up): a summary that stood for it
  // too would announce it twice.
  std::erase_if(unseen, [&](const DesktopNotification& item) {
    if (!self->is_seen_or_claimed(item.id)) return false;
    sink->record("notification.skipped_duplicate", item.diagnostic_fields());
    return true;
  });
  if (unseen.size() < catch_up::kSummaryThreshold) {
    // Each shown before any chimes: a chime never holds back the next notification.
    std::vector<std::pair<DesktopNotification, bool>> shown;
    for (auto& item : unseen) {
      if (self->is_seen_or_claimed(item.id)) {
        sink->record("notification.skipped_duplicate", item.diagnostic_fields());
        continue;
      }
      sink->record("notification.received", item.diagnostic_fields());
      auto one = self->display_once(sink, item, now);
      const bool displayed = co_await std::move(one);
      shown.emplace_back(std::move(item), displayed);
    }
    for (auto& [item, displayed] : shown) {
      auto audio = self->play_audio_once(sink, std::move(item), displayed);
      co_await std::move(audio);
    }
    co_return;
  }
  std::vector<std::string> ids;
  ids.reserve(unseen.size());
  for (const auto& item : unseen) ids.push_back(item.id);
  auto summary = catch_up::summary(unseen, has_more, !primed);
  if (self->is_seen_or_claimed(summary.id)) {
    sink->record("notification.skipped_duplicate", summary.diagnostic_fields());
    co_return;
  }
  sink->record("notification.received", summary.diagnostic_fields());
  // The summary's items are marked with it, by the task that hears the desktop's answer: a
  // run cut off after the desktop took the summary does not leave them to the next one.
  auto display = self->display_once(sink, summary, now, ids);
  const bool displayed = co_await std::move(display);
  auto audio = self->play_audio_once(sink, summary, displayed, ChimeKind::Summary);
  if (displayed)
    sink->record("notification.catch_up_summary_displayed",
                 with_count(DiagnosticFields{}, "count", unseen.size()).with("hasMore", bool_word(has_more)));
  co_await std::move(audio);
}

// ---- the catch-up summary ------------------------------------------------------------------

namespace catch_up {

DesktopNotification summary(const std::vector<DesktopNotification>& unseen, bool has_more, bool first_run) {
  DesktopNotification out;
  out.id = "notification.catch_up:";
  bool audible = false;
  for (std::size_t i = 0; i < unseen.size(); ++i) {
    if (i > 0) out.id += ',';
    out.id += unseen[i].id;
    audible = audible || unseen[i].audible;
  }
  const std::string count = std::to_string(unseen.size());
  out.title = "Unread notifications waiting";
  out.target_type = "notification_summary";
  out.body = (has_more ? "You have at least " : "You have ") + count + " unread notifications in Brisel Work.";
  out.route = std::string(kSummaryRoute);
  out.kind = "catch_up_summary";
  out.priority = "high";
  out.audible = audible;
  out.catch_up = first_run;
  return out;
}

}  // namespace catch_up
}  // namespace brisel::notifications
