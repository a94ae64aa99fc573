// The synchronous part of AuthManager: no request is made, so no service is needed.
#include "auth/manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <limits>
#include <ostream>

namespace brisel::auth {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh manager over an in-memory store and a scripted random source. Members are
// destroyed in reverse order, so the fixture's reference to the manager goes before the pool and
// the io_context whose executor it was given. Nothing here runs the io_context.
class ManagerSync : public testing::Test {
 protected:
  void SetUp() override {
    AuthManagerOptions options;
    // Capturing this lets a test flip fail_random_ after creation and affect the next draw. The
    // counter is not reset between draws: the first byte is 1, then 2 and so on, wrapping from 255
    // to 0, so two successive generations yield different proofs.
    options.random = [this](std::span<std::uint8_t> out) {
      if (fail_random_) return false;
      for (auto& byte : out) byte = static_cast<std::uint8_t>(++counter_);
      return true;
    };
    auto created =
        AuthManager::create(AppConfig{"http://127.0.0.1:9", "https://app.test", ""},
                            std::make_unique<MemorySecureStore>(), io_.get_executor(), pool_, std::move(options));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences a null
    // auth_.
    ASSERT_TRUE(created);
    auth_ = *created;
  }

  boost::asio::io_context io_;
  boost::asio::thread_pool pool_{1};
  std::shared_ptr<AuthManager> auth_;
  bool fail_random_ = false;
  std::uint8_t counter_ = 0;
};

TEST_F(ManagerSync, SignInUrlCarriesTheProofsAndIsStableWhilePending) {
  auto first = auth_->begin_login_for_path("/messages/abc");
  ASSERT_TRUE(first);
  // A copy, so the comparisons below do not depend on what later calls do to the manager's own
  // proofs.
  const auto proofs = *auth_->pending_login();
  EXPECT_EQ(*first, "https://app.test/desktop/authorize?state=" + proofs.state +
                        "&device_nonce=" + proofs.device_nonce + "&code_challenge=" + proofs.code_challenge);
  // The verifier must stay out of the URL: PKCE sends only its hash at this stage, and the
  // verifier later proves who began the sign-in.
  EXPECT_EQ(first->find(proofs.code_verifier), std::string::npos);
  EXPECT_EQ(first->find(proofs.device_id), std::string::npos);

  // While a sign-in is pending, a second call returns the same URL and the first accepted path
  // wins, so "/calls" does not replace "/messages/abc".
  auto second = auth_->begin_login_for_path("/calls");
  EXPECT_EQ(second, first);
  EXPECT_EQ(auth_->after_auth_path(), "/messages/abc");
  EXPECT_EQ(auth_->state(), SessionState::Unknown);
}

TEST_F(ManagerSync, ARefusedPathLeavesRoomForALaterOne) {
  // "/login" is refused as a return path, yet the sign-in itself starts. The path stays empty,
  // which is why "/calls" can still fill it although the proofs are already pending.
  ASSERT_TRUE(auth_->begin_login_for_path("/login"));
  EXPECT_FALSE(auth_->after_auth_path());
  ASSERT_TRUE(auth_->begin_login_for_path("/calls"));
  EXPECT_EQ(auth_->after_auth_path(), "/calls");
}

TEST_F(ManagerSync, SignOutMakesFreshProofsNextTime) {
  auto first = auth_->begin_login_for_path("/calls");
  auth_->mark_signed_out(reason::kUserLogout);
  EXPECT_FALSE(auth_->after_auth_path());
  // With the pending proofs gone, this call draws again and the running counter makes the URL
  // differ. Passing no path also shows that "/calls" was not carried over the sign-out.
  auto second = auth_->begin_login_for_path(std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_FALSE(auth_->after_auth_path());
}

TEST_F(ManagerSync, StorageUnavailableKeepsThePendingSignIn) {
  auto first = auth_->begin_login_for_path("/calls");
  auth_->mark_storage_unavailable();
  // Equal URLs mean the same proofs were reused. The URL is still returned while
  // sign_in_may_start() is false, so the two answers are independent.
  EXPECT_EQ(auth_->begin_login_for_path(std::nullopt), first);
  EXPECT_FALSE(auth_->sign_in_may_start());
}

TEST_F(ManagerSync, AFailingRandomSourceChangesNothing) {
  auth_->apply_signed_in("token", "org-a", "m-1");
  const auto scope = auth_->scope();
  // Set only after the manager has a session, so the comparisons below can show that a failed draw
  // leaves scope and state as they were, and that a valid path is not kept without proofs.
  fail_random_ = true;
  auto url = auth_->begin_login_for_path("/calls");
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().code(), "rng");
  EXPECT_FALSE(auth_->pending_login());
  EXPECT_FALSE(auth_->after_auth_path());
  EXPECT_EQ(auth_->scope(), scope);
  EXPECT_EQ(auth_->state(), SessionState::SignedIn);
}

TEST_F(ManagerSync, TheClientTokenFollowsTheSession) {
  auth_->apply_signed_in("token-1", "org-a", "m-1");
  EXPECT_EQ(auth_->api().current_token(), "token-1");
  auth_->mark_signed_out_preserving_user_logout(reason::kRefreshNotFound);
  EXPECT_FALSE(auth_->has_access_token());
  EXPECT_EQ(auth_->auth_reason_word(), reason::kRefreshNotFound);
  // Signing in again clears the earlier reason. Losing storage adds none of its own, so the word
  // falls back to "unknown" instead of repeating the refresh reason.
  auth_->apply_signed_in("token-2", std::nullopt, std::nullopt);
  auth_->mark_storage_unavailable();
  EXPECT_FALSE(auth_->has_access_token());
  EXPECT_EQ(auth_->auth_reason_word(), "unknown");
}

TEST_F(ManagerSync, ScopedActionsRunOnlyForTheCurrentScope) {
  auth_->apply_signed_in("token", "org-a", "m-1");
  const auto scope = auth_->scope();
  int runs = 0;
  EXPECT_TRUE(auth_->if_scope_current(scope, [&] { ++runs; }));
  // Invalidation alone makes the saved scope stale, though the session is not signed out. The
  // second action must not run, so the count stays at 1.
  auth_->invalidate_scope();
  EXPECT_FALSE(auth_->if_scope_current(scope, [&] { ++runs; }));
  EXPECT_EQ(runs, 1);
}

struct ClassifyCase {
  const char* name;
  ApiError error;
  DesktopStateError expected;
};

// GoogleTest finds this by argument-dependent lookup; without it a failure would show the struct's
// raw bytes.
void PrintTo(const ClassifyCase& c, std::ostream* os) {
  *os << c.name;
}

class Classify : public testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, SortsDesktopStateErrors) {
  EXPECT_EQ(manager::classify(GetParam().error), GetParam().expected);
}

// The error code outranks the status: 401 with "organization_missing" means an organization is
// needed, while a bare 401 is Unauthorized. Failures that carry no status fall to Other.
INSTANTIATE_TEST_SUITE_P(
    Table, Classify,
    testing::Values(ClassifyCase{"org_required_403", ApiError::Status{403, "org.organization_required", {}},
                                 DesktopStateError::OrganizationNeeded},
                    ClassifyCase{"org_missing_401", ApiError::Status{401, "organization_missing", {}},
                                 DesktopStateError::OrganizationNeeded},
                    ClassifyCase{"plain_401", ApiError::Status{401, {}, {}}, DesktopStateError::Unauthorized},
                    ClassifyCase{"server_500", ApiError::Status{500, {}, {}}, DesktopStateError::Other},
                    ClassifyCase{"transport", ApiError::Transport{"refused"}, DesktopStateError::Other},
                    ClassifyCase{"decode", ApiError::Decode{"bad"}, DesktopStateError::Other}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

api::dto::DesktopStateResponse answer_with(std::optional<std::uint64_t> next_ms, std::string notifications_status,
                                           std::optional<std::uint64_t> important) {
  api::dto::DesktopStateResponse answer;
  answer.version = 1;
  answer.status.bucket = "open";
  answer.status.next_transition_in_ms = next_ms;
  answer.notifications.status = std::move(notifications_status);
  answer.notifications.important_total = important;
  answer.messages.unread_total = 4;
  return answer;
}

TEST(ReadyFields, TimeToTransitionNeverNegativeAndSaturated) {
  // The second argument is time already elapsed and is subtracted: 1500 ms less 2 s would be
  // negative and becomes 0, while 1500 less 500 leaves 1000. An absent time stays absent, which
  // differs from 0, a transition due now.
  EXPECT_EQ(manager::ready_fields(answer_with(1500, "ready", 0), 2s).next_transition, 0ms);
  EXPECT_EQ(manager::ready_fields(answer_with(1500, "ready", 0), 500ms).next_transition, 1000ms);
  EXPECT_EQ(manager::ready_fields(answer_with(std::nullopt, "ready", 0), 0s).next_transition, std::nullopt);
  const auto huge = manager::ready_fields(answer_with(std::numeric_limits<std::uint64_t>::max(), "ready", 0), 0s);
  EXPECT_EQ(huge.next_transition, kMaxTransitionDelay);
  // Adding it to a clock reading stays in range.
  const auto deadline = std::chrono::steady_clock::now() + *huge.next_transition;
  EXPECT_GT(deadline, std::chrono::steady_clock::now());
}

TEST(ReadyFields, BadgeOnlyFromAReadyCount) {
  EXPECT_EQ(manager::ready_fields(answer_with({}, "ready", 7), 0s).badge_count, 7U);
  EXPECT_EQ(manager::ready_fields(answer_with({}, "stale", 7), 0s).badge_count, std::nullopt);
  EXPECT_EQ(manager::ready_fields(answer_with({}, "Ready", 7), 0s).badge_count, std::nullopt);
  EXPECT_EQ(manager::ready_fields(answer_with({}, "ready", std::nullopt), 0s).badge_count, std::nullopt);
  // 2^40 does not fit in 32 bits, so the badge stops at 4294967295; plain truncation would give 0.
  EXPECT_EQ(manager::ready_fields(answer_with({}, "ready", 1ULL << 40), 0s).badge_count,
            std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(manager::ready_fields(answer_with({}, "ready", 7), 0s).unread_total, 4U);
}

}  // namespace
}  // namespace brisel::auth
