/*
 * Pins down the in-memory store that stands in for a keychain: a missing key is its own error, a
 * second store overwrites, and removing an absent key succeeds. Injected faults must surface as
 * backend errors and leave the stored value alone.
 */
#include <gtest/gtest.h>

#include "auth/secure_store.hpp"

namespace brisel::auth {
namespace {

TEST(MemorySecureStore, BehavesAsTheKeychainContractSays) {
  MemorySecureStore store;
  EXPECT_EQ(store.load(kRefreshTokenKey).error(), SecureStoreError(SecureStoreNotFound{}));
  ASSERT_TRUE(store.store(kRefreshTokenKey, "first"));
  ASSERT_TRUE(store.store(kRefreshTokenKey, "second"));
  EXPECT_EQ(store.load(kRefreshTokenKey).value(), "second");
  EXPECT_TRUE(store.remove(kRefreshTokenKey));
  EXPECT_TRUE(store.remove(kRefreshTokenKey));
  EXPECT_FALSE(store.peek(kRefreshTokenKey));
}

TEST(MemorySecureStore, InjectedFaultsAreBackendErrorsAndChangeNothing) {
  MemorySecureStore store;
  store.put(kRefreshTokenKey, "kept");
  // The value goes in through put() beforehand, and peek() reads it back afterwards although load
  // is set to fail.
  store.set_faults({.store = "locked", .load = "locked", .remove = "locked"});
  EXPECT_EQ(store.store(kRefreshTokenKey, "new").error(), SecureStoreError(SecureStoreBackend{"locked"}));
  EXPECT_TRUE(std::holds_alternative<SecureStoreBackend>(store.load(kRefreshTokenKey).error()));
  EXPECT_FALSE(store.remove(kRefreshTokenKey));
  EXPECT_EQ(store.peek(kRefreshTokenKey), "kept");
  EXPECT_EQ(describe(SecureStoreBackend{"locked"}), "secure store: locked");
}

}  // namespace
}  // namespace brisel::auth
