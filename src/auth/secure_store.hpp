// The one long-lived secret of the application, the refresh token, kept by key in a
// credential store. Every operation is synchronous and may block (a keyring prompt):
// callers run them on the keyring's own pool.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brisel::auth {

inline constexpr std::string_view kRefreshTokenKey = "desktop-refresh-token";

struct SecureStoreNotFound {
  friend bool operator==(const SecureStoreNotFound&, const SecureStoreNotFound&) = default;
};
// The credential store's own description; it never carries the secret.
struct SecureStoreBackend {
  std::string text;
  friend bool operator==(const SecureStoreBackend&, const SecureStoreBackend&) = default;
};
using SecureStoreError = std::variant<SecureStoreNotFound, SecureStoreBackend>;

[[nodiscard]] inline bool is_not_found(const SecureStoreError& error) noexcept {
  return std::holds_alternative<SecureStoreNotFound>(error);
}
// A short text for logs and error values; never contains a secret.
[[nodiscard]] std::string describe(const SecureStoreError& error);

class SecureStore {
 public:
  virtual ~SecureStore() = default;
  // Creates or replaces the secret.
  [[nodiscard]] virtual std::expected<void, SecureStoreError> store(std::string_view key, std::string_view secret) = 0;
  // NotFound when no item exists for the key (never an empty text).
  [[nodiscard]] virtual std::expected<std::string, SecureStoreError> load(std::string_view key) = 0;
  // A missing item counts as removed.
  [[nodiscard]] virtual std::expected<void, SecureStoreError> remove(std::string_view key) = 0;
  // The application is ending: calls waiting on the credential store return at once with a
  // backend error, and later calls fail the same way. Never blocks.
  virtual void cancel_pending() {}
};

// Kept in memory only; for tests, with faults that can be switched on per operation.
class MemorySecureStore final : public SecureStore {
 public:
  struct Faults {
    std::optional<std::string> store{};   // backend text returned by store
    std::optional<std::string> load{};    // backend text returned by load
    std::optional<std::string> remove{};  // backend text returned by remove
  };

  [[nodiscard]] std::expected<void, SecureStoreError> store(std::string_view key, std::string_view secret) override;
  [[nodiscard]] std::expected<std::string, SecureStoreError> load(std::string_view key) override;
  [[nodiscard]] std::expected<void, SecureStoreError> remove(std::string_view key) override;

  void set_faults(Faults faults);
  // Direct access that bypasses the faults, for arranging and checking.
  void put(std::string_view key, std::string_view secret);
  [[nodiscard]] std::optional<std::string> peek(std::string_view key) const;
  [[nodiscard]] int store_calls() const;
  [[nodiscard]] int load_calls() const;
  [[nodiscard]] int remove_calls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> items_;
  Faults faults_;
  int store_calls_ = 0;
  int load_calls_ = 0;
  int remove_calls_ = 0;
};

}  // namespace brisel::auth
