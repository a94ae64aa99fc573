// The one place that decides whether a desktop notification reaches the desktop and whether
// it chimes: the store of notifications shown (kept across restarts in
// "shown-notifications.json"), the notifications on their way to the desktop, the
// notifications that chimed and the sound leases taken (this process only), the display gate
// that stops asking the desktop for a while after a display failed, the chime's pace, and the
// flag that says the service made this device the sound owner.
//
// The display lock is the claim on an id: a delivery takes it (under the seen lock, with no
// await) before asking the desktop, and it is let go when the desktop's answer arrives,
// however late, so one notification is never posted twice and no delivery waits on another
// one's server answer or chime. The short locks (seen, leases, gate, chime) are never nested
// and never held across co_await; only the store writer's own lock is taken inside the seen
// lock (never the other way round), so the file keeps the ids in the order of the memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/diagnostics.hpp"
#include "notifications/bounded_ids.hpp"
#include "notifications/native.hpp"
#include "notifications/ownership.hpp"
#include "notifications/playback.hpp"
#include "notifications/shown_store.hpp"
#include "platform/app.hpp"
#include "support/async.hpp"

namespace brisel::notifications {

namespace asio = boost::asio;

inline constexpr std::string_view kSeenStoreFileName = "shown-notifications.json";
inline constexpr std::size_t kSeenCapacity = 512;
// What the user is told when the store cannot be written.
inline constexpr std::string_view kStoreUnwritableTitle = "Could not save shown notifications";
inline constexpr std::string_view kStoreUnwritableBody =
    "Brisel Work could not write to its data folder: notifications may be shown again after a restart.";
// How long displays are held back after one failed.
inline constexpr std::chrono::seconds kDisplayGateWindow{300};
// How long a delivery waits for the desktop to take a notification: past it the display
// counts as failed (the notification stays unseen, and is fetched again by a catch-up), and
// an answer that still comes marks it shown.
inline constexpr std::chrono::milliseconds kDisplayAnswerTimeout{4000};
// At most one chime of each kind (a message, a catch-up summary) in this time.
inline constexpr std::chrono::milliseconds kChimeInterval{1000};

struct ManagerTimings {
  std::chrono::milliseconds display_timeout = kDisplayAnswerTimeout;
  std::chrono::steady_clock::duration gate_window = kDisplayGateWindow;
  std::chrono::milliseconds chime_interval = kChimeInterval;
};

// The kinds of chime paced apart.
enum class ChimeKind : std::uint8_t { Message = 0, Summary = 1 };

// The ids of notifications displayed (persisted) and chimed (this process), and whether the
// first catch-up of this process has run.
struct Seen {
  BoundedIds shown{kSeenCapacity};
  BoundedIds chimed{kSeenCapacity};
  bool catch_up_primed = false;
};

// The display gate while closed: why, how many displays it refused, since when.
struct BlockedDisplay {
  std::string reason;
  std::uint64_t suppressed = 0;
  std::chrono::steady_clock::time_point since;
  friend bool operator==(const BlockedDisplay&, const BlockedDisplay&) = default;
};

// The visual half of a display: success, or one fixed reason word ("settings_unavailable",
// "os_display_failed", ...).
using DisplayResult = std::expected<void, std::string>;

// What a delivery reaches outside the manager: the desktop's display, the chime and the
// diagnostics. Implementations are called from several runtime threads at once.
class AlertSink {
 public:
  virtual ~AlertSink() = default;
  // The message chime; the report of the attempt.
  [[nodiscard]] virtual asio::awaitable<PlaybackReport> play_message_chime() = 0;
  virtual void record(std::string_view event, DiagnosticFields fields) = 0;
  [[nodiscard]] virtual asio::awaitable<DisplayResult> display_visual(DesktopNotification notification) = 0;
};

// The running application's sink: the managed RingPlayer on the blocking pool, the managed
// DesktopDiagnostics, and the managed platform::NotificationDisplay (display.hpp).
class AppAlertSink final : public AlertSink {
 public:
  explicit AppAlertSink(platform::AppHandle app) : app_(std::move(app)) {}

  // Without a RingPlayer or a pool, or when the chime's blocking call fails: a report with no
  // renderer and WorkerUnavailable.
  [[nodiscard]] asio::awaitable<PlaybackReport> play_message_chime() override;
  // Dropped without a managed DesktopDiagnostics.
  void record(std::string_view event, DiagnosticFields fields) override;
  [[nodiscard]] asio::awaitable<DisplayResult> display_visual(DesktopNotification notification) override;

  [[nodiscard]] const platform::AppHandle& app() const noexcept { return app_; }

 private:
  platform::AppHandle app_;
};

class NotificationManager : public std::enable_shared_from_this<NotificationManager> {
 public:
  using Clock = std::chrono::steady_clock;

  // `executor` runs the desktop's answers and the gate's timer. Nothing is persisted.
  [[nodiscard]] static std::shared_ptr<NotificationManager> create(asio::any_io_executor executor,
                                                                   ManagerTimings timings = {});
  // Loads the seen store from the file (never fails: a missing, unreadable or malformed file
  // gives an empty store) and rewrites it whenever an id is recorded, on `pool` (the
  // application's blocking pool; without one, a thread of the manager's own).
  [[nodiscard]] static std::shared_ptr<NotificationManager> with_store_path(
      asio::any_io_executor executor, std::filesystem::path path, ManagerTimings timings = {},
      std::shared_ptr<asio::thread_pool> pool = nullptr);
  [[nodiscard]] static std::shared_ptr<NotificationManager> with_seen(asio::any_io_executor executor,
                                                                      std::optional<std::filesystem::path> path,
                                                                      Seen seen, ManagerTimings timings = {},
                                                                      std::shared_ptr<asio::thread_pool> pool = nullptr);

  NotificationManager(const NotificationManager&) = delete;
  NotificationManager& operator=(const NotificationManager&) = delete;
  // Writes what the store file does not hold yet.
  ~NotificationManager();

  // ---- the seen store
  // The ids count as seen at once (is_seen and the rest read them); the file is rewritten
  // off the calling thread, several records folded into one write.
  void record_seen(std::string_view id);
  // Adds the new ids in order (the oldest leave past 512) and has the file rewritten, even
  // when every id was known.
  void record_many_seen(const std::vector<std::string>& ids);
  // As record_many_seen, and done once the file holding the ids is synced (a crash from then
  // on keeps them), or its write failed. No thread waits meanwhile.
  [[nodiscard]] asio::awaitable<void> keep_shown(std::vector<std::string> ids);
  // Blocks until the file holds every id recorded so far; the last write's error.
  std::error_code flush_store();
  // At quit: every notification handed to the server whose answer has not come yet counts
  // as shown (it is on the desktop, or about to be), with what it stands for, and the file
  // is written before this returns; no answer is waited for. The last write's error.
  std::error_code keep_in_flight_and_flush();
  // The display of this notification (claimed by display_once) has handed it to the server.
  void note_posted(std::string_view id);
  [[nodiscard]] bool is_seen(std::string_view id) const;
  // Shown, or on its way to the desktop.
  [[nodiscard]] bool is_seen_or_claimed(std::string_view id) const;
  [[nodiscard]] std::vector<std::string> seen_ids() const;  // oldest first
  [[nodiscard]] const std::optional<std::filesystem::path>& store_path() const noexcept { return store_path_; }
  // Called (outside the manager's locks) when the store file could not be written, once
  // until a write succeeds again; every record tries the write again.
  void set_store_failure_listener(std::function<void(std::error_code)> listener);

  // ---- chimes and sound leases (this process only)
  [[nodiscard]] bool is_audio_seen(std::string_view id) const;
  void record_audio_seen(std::string_view id);
  // The previous flag; the flag is set from now on.
  [[nodiscard]] bool prime_catch_up();
  // Whether a catch-up of this process has run, without setting the flag.
  [[nodiscard]] bool catch_up_primed() const;
  // The ids the list gave the first catch-up of the process when more were behind them
  // (none otherwise): what lies behind them was left alone on purpose.
  void set_catch_up_baseline(std::vector<std::string> listed_ids);
  [[nodiscard]] std::vector<std::string> catch_up_baseline() const;
  // True the first time a lease id is offered.
  [[nodiscard]] bool accept_lease(std::string_view lease_id);

  // ---- the display gate
  // Closes the gate with this reason from `now`; true when the reason is new (the gate was
  // open, or closed for another reason). `display`, when given, is the number of the display
  // that failed: it closes nothing when that display or one started after it was shown since,
  // and, started before the gate closed for this same reason, it leaves the gate as it is (a
  // burst's failures close it once).
  [[nodiscard]] bool block_display(std::string_view reason, Clock::time_point now, std::uint64_t display = 0);
  // The server showed the display with this number (whenever it answered): the gate opens
  // (with the reopening's record and listener, trigger "display_succeeded", when it held
  // displays back), and the failures of displays started before it close nothing.
  void display_succeeded(std::uint64_t display, AlertSink& sink);
  // False, counting the refusal, while the gate closed less than 300 s before `now`.
  [[nodiscard]] bool display_allowed(Clock::time_point now);
  void clear_display_gate();
  // Opens the gate; when it was closed, records "notification.display_retry_allowed" with
  // the trigger, the reason and the count of refused displays. Triggers: "foreground",
  // "permission_changed", "reconnect", "display_succeeded".
  // A reopened gate calls the reopen listener, so what it held back is fetched again.
  void reopen_display(const platform::AppHandle& app, std::string_view trigger);
  void reopen_display(AlertSink& sink, std::string_view trigger);
  // A notification server took the name (a new one after one went, or one replacing it):
  // the gate opens at once (trigger "server_changed", with its listener, so what it held
  // back is fetched again), and the failures of displays started before it close nothing:
  // they failed for the server that went, and each such failure asks for a catch-up.
  void server_changed(const platform::AppHandle& app);
  void server_changed(AlertSink& sink);
  // Called (on the thread that reopened the gate) each time a closed gate opens: by a
  // reopen_display or when the gate's window has passed.
  void set_reopen_listener(std::function<void()> listener);
  [[nodiscard]] std::optional<BlockedDisplay> display_gate() const;

  // ---- the sound-ownership flag: set from each "ready" frame, cleared when a connection ends
  void set_sound_ownership(bool owner) noexcept { sound_ownership_.store(owner); }
  [[nodiscard]] bool sound_ownership() const noexcept { return sound_ownership_.load(); }

  // ---- deliveries
  // A pushed notification or a ringing call: skipped when its id was shown before or is on
  // its way, else displayed and, once the desktop took it, chimed (at the chime's pace).
  // True when it was displayed.
  [[nodiscard]] asio::awaitable<bool> show(platform::AppHandle app, DesktopNotification notification);
  // The items of one catch-up (from DesktopNotification::from_summary, in list order): up
  // to three unseen ones one by one, four or more as one summary.
  [[nodiscard]] asio::awaitable<void> show_catch_up(platform::AppHandle app, std::vector<DesktopNotification> items,
                                                    bool has_more);
  [[nodiscard]] const ManagerTimings& timings() const noexcept { return timings_; }

  // The steps.
  [[nodiscard]] asio::awaitable<bool> deliver(std::shared_ptr<AlertSink> sink, DesktopNotification notification,
                                              Clock::time_point now);
  [[nodiscard]] asio::awaitable<void> deliver_catch_up(std::shared_ptr<AlertSink> sink,
                                                       std::vector<DesktopNotification> items, bool has_more,
                                                       Clock::time_point now);
  // Claims the id (and `also_marked`), asks the desktop and waits for it at most the
  // display time-out. When the desktop takes it, whenever that is, the id and `also_marked`
  // are recorded seen together and "notification.displayed" is recorded; the claim is let go
  // with the desktop's answer. False, without asking, when the id is seen or claimed.
  [[nodiscard]] asio::awaitable<bool> display_once(std::shared_ptr<AlertSink> sink, DesktopNotification notification,
                                                   Clock::time_point now, std::vector<std::string> also_marked = {});
  // The chime of a displayed notification (or, with `displayed` false, the record that it
  // does not chime).
  [[nodiscard]] asio::awaitable<void> play_audio_once(std::shared_ptr<AlertSink> sink,
                                                      DesktopNotification notification, bool displayed = true,
                                                      ChimeKind kind = ChimeKind::Message);
  // True, taking the slot, when no chime of this kind was taken less than the interval ago.
  [[nodiscard]] bool take_chime_slot(ChimeKind kind, Clock::time_point now);
  // Gives back the slot taken at `taken` (when no later chime took it since).
  void return_chime_slot(ChimeKind kind, Clock::time_point taken, std::optional<Clock::time_point> before);

  // True once the notification is shown, waiting at most `limit` (a lease may come before
  // its notification was displayed); false when it was not by then.
  [[nodiscard]] asio::awaitable<bool> wait_shown(std::string id, Clock::duration limit);

  // The chime of a sound lease the service gave this device (no display lock: a lease chime
  // may sound while a notification is delivered). Started without playing when the
  // notification chimed already; records "notification.audio" with "source" "assignment".
  [[nodiscard]] asio::awaitable<PlaybackStatus> assigned_audio(std::shared_ptr<AlertSink> sink,
                                                               wire::SoundAssignment assignment);

 private:
  NotificationManager(asio::any_io_executor executor, std::optional<std::filesystem::path> path, Seen seen,
                      ManagerTimings timings);

  // Records the ids in memory and hands them to the store's writer: the ticket to wait for
  // (0 without a store file).
  [[nodiscard]] std::uint64_t note_shown(const std::vector<std::string>& ids);
  // The outcome of a store write, on the executor: tells the failure listener once.
  void store_written(std::error_code error);
  // False when the id (or one of `also`) is shown or claimed; else claims them all.
  [[nodiscard]] bool claim(const std::string& id, const std::vector<std::string>& also);
  void release(const std::string& id, const std::vector<std::string>& also);
  // Reopens the gate by itself once its window has passed, if nothing reopened or closed it
  // again since.
  void schedule_gate_reopen(std::shared_ptr<AlertSink> sink, Clock::time_point since);
  void notify_reopened();
  void told_reopened(AlertSink& sink, std::string_view trigger, const BlockedDisplay& was);

  const asio::any_io_executor executor_;
  const ManagerTimings timings_;
  const std::optional<std::filesystem::path> store_path_;
  // The pool the store is written on, when the manager made its own.
  std::shared_ptr<asio::thread_pool> own_pool_;
  // Taken inside the seen lock (so the file keeps the ids in the order of the memory), and
  // never the other way round.
  std::shared_ptr<ShownStoreWriter> store_;
  mutable std::mutex seen_mutex_;
  Seen seen_;
  std::unordered_set<std::string> claimed_;
  // The claims by their notification's id, each with the ids it stands for too, and those
  // of them handed to the server.
  std::unordered_map<std::string, std::vector<std::string>> claims_;
  std::unordered_set<std::string> posted_;
  // The waits for an id to be shown (wait_shown), each with its ticket and its wake-up.
  std::unordered_multimap<std::string, std::pair<std::uint64_t, std::function<void(bool)>>> shown_waiters_;
  std::uint64_t next_shown_waiter_ = 0;
  std::vector<std::string> catch_up_baseline_;
  bool store_failure_told_ = false;
  std::function<void(std::error_code)> store_failure_listener_;
  mutable std::mutex leases_mutex_;
  LeaseLedger leases_;
  mutable std::mutex gate_mutex_;
  std::optional<BlockedDisplay> blocked_display_;
  // The newest display (by start) the server showed; displays are numbered from 1.
  std::uint64_t last_shown_display_ = 0;
  // How many displays had started when the gate last closed.
  std::uint64_t gate_closed_after_ = 0;
  // How many displays had started when a server last took the name.
  std::uint64_t server_changed_after_ = 0;
  std::atomic<std::uint64_t> displays_started_{0};
  std::function<void()> reopen_listener_;
  mutable std::mutex chime_mutex_;
  std::optional<Clock::time_point> last_chime_[2];
  std::atomic<bool> sound_ownership_{false};
};

namespace seen_store {

// The newest 512 ids of a store file's text, in stored order: blank ids are skipped, and of
// an id stored twice only the newest copy is kept. Anything but a JSON array of strings
// gives none.
[[nodiscard]] std::vector<std::string> parse(std::string_view text);
// The compact JSON array of the ids.
[[nodiscard]] std::string serialize(const std::deque<std::string>& ids);
[[nodiscard]] Seen load(const std::filesystem::path& path);

}  // namespace seen_store

namespace catch_up {

inline constexpr std::size_t kSummaryThreshold = 4;
inline constexpr std::string_view kSummaryRoute = "/messages/inbox";

// The one notification that stands for four or more unseen catch-up items.
[[nodiscard]] DesktopNotification summary(const std::vector<DesktopNotification>& unseen, bool has_more,
                                          bool first_run);

}  // namespace catch_up
}  // namespace brisel::notifications
