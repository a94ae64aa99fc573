/*
 * Turns store errors into text and implements the in-memory store. One mutex guards its items,
 * faults and call counters; store, load and remove each count the call first, then return a set
 * fault before touching the items, so a faulted call is counted but leaves the items as they were.
 */
#include "auth/secure_store.hpp"

namespace brisel::auth {

std::string describe(const SecureStoreError& error) {
  // Ruling out not-found first leaves the backend alternative, so std::get below finds what it
  // asks for.
  if (is_not_found(error)) return "secure store: no item";
  return "secure store: " + std::get<SecureStoreBackend>(error).text;
}

std::expected<void, SecureStoreError> MemorySecureStore::store(std::string_view key, std::string_view secret) {
  std::lock_guard lock(mutex_);
  ++store_calls_;
  if (faults_.store) return std::unexpected(SecureStoreBackend{*faults_.store});
  items_.insert_or_assign(std::string(key), std::string(secret));
  return {};
}

std::expected<std::string, SecureStoreError> MemorySecureStore::load(std::string_view key) {
  std::lock_guard lock(mutex_);
  ++load_calls_;
  if (faults_.load) return std::unexpected(SecureStoreBackend{*faults_.load});
  auto found = items_.find(key);
  if (found == items_.end()) return std::unexpected(SecureStoreNotFound{});
  return found->second;
}

std::expected<void, SecureStoreError> MemorySecureStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  ++remove_calls_;
  if (faults_.remove) return std::unexpected(SecureStoreBackend{*faults_.remove});
  if (auto found = items_.find(key); found != items_.end()) items_.erase(found);
  return {};
}

void MemorySecureStore::set_faults(Faults faults) {
  std::lock_guard lock(mutex_);
  // Replaces all three faults at once: passing only a load fault clears an earlier store fault,
  // and a default Faults clears them all.
  faults_ = std::move(faults);
}

void MemorySecureStore::put(std::string_view key, std::string_view secret) {
  std::lock_guard lock(mutex_);
  // Not counted in store_calls, so arranging items leaves the counts of the code under test alone.
  items_.insert_or_assign(std::string(key), std::string(secret));
}

std::optional<std::string> MemorySecureStore::peek(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto found = items_.find(key);
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

int MemorySecureStore::store_calls() const {
  std::lock_guard lock(mutex_);
  return store_calls_;
}

int MemorySecureStore::load_calls() const {
  std::lock_guard lock(mutex_);
  return load_calls_;
}

int MemorySecureStore::remove_calls() const {
  std::lock_guard lock(mutex_);
  return remove_calls_;
}

}  // namespace brisel::auth
