// What the framework hands to the application: run events, page loads and page commands.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/json.hpp"

namespace brisel::platform {

struct ExitRequested {
  int code = 0;
};
// Preventable: see RunEventControl::prevent_default.
struct CloseRequested {
  std::string label;
};
struct FocusChanged {
  std::string label;
  bool focused = false;
};
// The machine woke from sleep.
struct Resumed {};
// The user asked for the application again while it runs without a visible window.
struct Reopen {};

using RunEvent = std::variant<ExitRequested, CloseRequested, FocusChanged, Resumed, Reopen>;

// Lets a handler keep a window open when it was asked to close.
class RunEventControl {
 public:
  void prevent_default() noexcept { prevented_ = true; }
  [[nodiscard]] bool prevented() const noexcept { return prevented_; }

 private:
  bool prevented_ = false;
};

// Started: the new document is committed and its address known; Finished: it has loaded;
// Failed: the top-level document could not be fetched over the network (the engine shows
// nothing of its own; the previous document stays until the application writes another).
enum class PageLoadPhase { Started, Finished, Failed };

// Why a top-level load failed, as far as the words shown to the user differ.
enum class LoadFailure { None, ConnectionRefused, HostNotFound, TimedOut, Network };

struct PageLoad {
  std::string window_label;
  PageLoadPhase phase = PageLoadPhase::Started;
  std::string url;                          // with Failed: the address that could not be loaded
  LoadFailure failure = LoadFailure::None;  // set with Failed only
  // The document is one the application wrote in place (Window::load_html or
  // WindowSpec::html), not one the page or a reload brought.
  bool written_by_app = false;
};

// Texts the framework itself answers with; the page sees them as the rejection value.
inline constexpr std::string_view kCommandNotAllowed = "command not allowed";
inline constexpr std::string_view kCommandNotFound = "command not found";
inline constexpr std::string_view kCommandDropped = "command was not answered";
inline constexpr std::string_view kCommandBadMessage = "malformed command message";

// One admitted page command. Window label and URL are what the native side knows about
// the calling web view, never fields of the page's message.
struct CommandCall {
  std::string command;
  support::json::Json args;
  std::string window_label;
  std::string page_url;
};

// A command's answer: a JSON value resolves the page's promise, an error text rejects it.
struct CommandAnswer {
  bool ok = true;
  support::json::Json value;  // when ok
  std::string error;          // when not ok
};

// The channel back to the calling page. Copies share one answer: the first resolve or
// reject wins and later ones are ignored; when the last copy goes away unanswered the page
// is rejected with kCommandDropped, so no promise waits forever.
class Reply {
 public:
  using Sink = std::function<void(CommandAnswer)>;

  explicit Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void resolve(support::json::Json value = nullptr) const { state_->answer({true, std::move(value), {}}); }
  void reject(std::string_view message) const { state_->answer({false, nullptr, std::string(message)}); }
  [[nodiscard]] bool answered() const noexcept { return state_->done.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
      if (!done.load()) answer({false, nullptr, std::string(kCommandDropped)});
    }
    void answer(CommandAnswer a) {
      if (done.exchange(true)) return;
      // Runs from a destructor too: nothing may leave it.
      try {
        if (sink) sink(std::move(a));
      } catch (...) {
      }
      sink = nullptr;
    }
    std::atomic<bool> done{false};
    Sink sink;
  };
  std::shared_ptr<State> state_;
};

}  // namespace brisel::platform
