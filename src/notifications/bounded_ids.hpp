// A set of ids that remembers the newest ones only: insertion order is kept, and past the
// capacity the oldest id leaves both the order and the set.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace brisel::notifications {

class BoundedIds {
 public:
  explicit BoundedIds(std::size_t capacity) : capacity_(capacity) {}

  // False when the id is held already (nothing changes); otherwise appends it and evicts
  // the oldest ids beyond the capacity.
  bool insert(std::string_view id);
  [[nodiscard]] bool contains(std::string_view id) const;

  // Oldest first.
  [[nodiscard]] const std::deque<std::string>& order() const noexcept { return order_; }
  [[nodiscard]] std::size_t size() const noexcept { return order_.size(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };

  std::size_t capacity_;
  std::deque<std::string> order_;
  std::unordered_set<std::string, Hash, std::equal_to<>> ids_;
};

}  // namespace brisel::notifications
