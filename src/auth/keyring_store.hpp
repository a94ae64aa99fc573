// The refresh token in the user's login keyring (Secret Service), as the item with the
// attributes service "brisel-work" and account = key. No Secret Service, or one that
// fails, is a backend error: the secret is never kept anywhere else.
#pragma once

#include <chrono>

#include "auth/secure_store.hpp"

namespace brisel::auth {

inline constexpr std::string_view kKeyringService = "brisel-work";

class KeyringSecureStore final : public SecureStore {
 public:
  struct Options {
    // A locked keyring may wait on an unlock prompt; past this the call is cancelled
    // and reported as a backend error.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  };

  KeyringSecureStore() = default;
  explicit KeyringSecureStore(Options options) : options_(options) {}

  [[nodiscard]] std::expected<void, SecureStoreError> store(std::string_view key, std::string_view secret) override;
  [[nodiscard]] std::expected<std::string, SecureStoreError> load(std::string_view key) override;
  [[nodiscard]] std::expected<void, SecureStoreError> remove(std::string_view key) override;

 private:
  Options options_;
};

}  // namespace brisel::auth
