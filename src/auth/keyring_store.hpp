// The refresh token in the user's login keyring (Secret Service), as the item with the
// attributes service "brisel-work" and account = key. No Secret Service, or one that
// fails, is a backend error: the secret is never kept anywhere else. Calls run on one
// keyring thread of the process; the calling thread only waits for the answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "auth/secure_store.hpp"

namespace brisel::auth {

inline constexpr std::string_view kKeyringService = "brisel-work";

class KeyringSecureStore final : public SecureStore {
 public:
  struct Options {
    // A locked keyring may wait on an unlock prompt; past this the call is cancelled
    // and, unless it completes within a short grace, reported as a backend error.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // How long a call past its time-out may still finish before it is cancelled.
    std::chrono::milliseconds grace{500};
  };

  KeyringSecureStore();
  explicit KeyringSecureStore(Options options);

  // A keyring that cannot be read (locked with nothing to unlock it, silent, absent) is a
  // backend error, never NotFound: only a keyring that answers "no such item" means that
  // there is no token.
  [[nodiscard]] std::expected<void, SecureStoreError> store(std::string_view key, std::string_view secret) override;
  [[nodiscard]] std::expected<std::string, SecureStoreError> load(std::string_view key) override;
  [[nodiscard]] std::expected<void, SecureStoreError> remove(std::string_view key) override;
  void cancel_pending() override;

  // Keyring calls of the whole process that libsecret has not finished yet, including ones
  // whose callers were already answered (cut off by the time-out or cancelled at exit).
  [[nodiscard]] static std::size_t unfinished_calls();
  // Of those, the calls past their time-out that are still in their grace: their callers
  // wait for an answer that may yet come.
  [[nodiscard]] static std::size_t calls_in_grace();

  class Loop;

 private:
  [[nodiscard]] std::expected<bool, SecureStoreError> locked_item_exists(const std::string& account);
  [[nodiscard]] std::expected<bool, SecureStoreError> default_collection_locked();
  [[nodiscard]] SecureStoreError gone() const;

  Options options_;
  std::uint64_t id_;
  std::atomic<bool> cancelled_{false};
};

}  // namespace brisel::auth
