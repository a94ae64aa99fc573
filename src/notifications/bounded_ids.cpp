/*
 * Pairs a hash set for lookup with a deque for age; every held id is in both.
 */
#include "notifications/bounded_ids.hpp"

namespace brisel::notifications {

bool BoundedIds::insert(std::string_view id) {
  if (contains(id)) return false;
  ids_.emplace(id);
  order_.emplace_back(id);
  while (order_.size() > capacity_) {
    // The set goes first, while front() still holds the id's text.
    ids_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

bool BoundedIds::contains(std::string_view id) const {
  return ids_.find(id) != ids_.end();
}

}  // namespace brisel::notifications
