/*
 * Looks up logged request headers by case-insensitive name, parks answers behind a gate that a
 * test opens later, and builds scripted answers. A held answer shares ownership of its gate, and
 * the gate's arrival count and callbacks are reached here only under one mutex.
 */
#include <algorithm>
#include <utility>

#include "devservice/hold_state.hpp"
#include "devservice/model.hpp"

namespace brisel::devservice {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // Folds only A to Z, independent of locale: 'H' (72) becomes 'h' (104).
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::size_t LoggedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [&](const Header& h) { return iequals(h.name, name); }));
}

Hold::Hold() : state_(std::make_shared<State>()) {}

void Hold::release() {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(state_->mutex);
    state_->open = true;
    // Taken under the lock but run after it, so a callback that locks this mutex again cannot
    // deadlock.
    wakers.swap(state_->wakers);
  }
  for (auto& wake : wakers) wake();
}

std::size_t Hold::arrived() const {
  std::lock_guard lock(state_->mutex);
  return state_->arrived;
}

bool Hold::wait_arrived(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The predicate is tested before waiting, so a count already reached returns at once; false
  // means the time ran out.
  return state_->arrived_cv.wait_for(lock, timeout, [&] { return state_->arrived >= count; });
}

ScriptedAnswer ScriptedAnswer::json(unsigned status, std::string body) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.headers = {{"Content-Type", "application/json"}};
  return answer;
}

ScriptedAnswer ScriptedAnswer::error(unsigned status, std::string_view code, std::string_view message) {
  const auto model_answer = Answer::error(status, code, message);
  // Reuses the model's error body, so scripted and real errors match.
  return json(status, model_answer.body);
}

ScriptedAnswer ScriptedAnswer::held(std::shared_ptr<Hold> gate) {
  ScriptedAnswer answer;
  answer.hold = std::move(gate);
  answer.use_model = true;
  return answer;
}

ScriptedAnswer ScriptedAnswer::failing(Fault fault) {
  ScriptedAnswer answer;
  answer.fault = fault;
  return answer;
}

}  // namespace brisel::devservice
