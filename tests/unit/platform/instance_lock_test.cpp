// One running copy per data folder without a session bus: the first claim holds the lock
// and listens, a later one hands its arguments to it and gets its answer, a copy that has
// ended leaves the lock to the next, and the message survives any bytes an argument holds.
#include "platform/instance_lock.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "support/temp_dir.hpp"

namespace brisel::platform {
namespace {

using namespace std::chrono_literals;

// Answers one hand-over on `lock` with `status`, within a few seconds; the message read.
std::future<std::optional<HandOver>> answer_one(const InstanceLock& lock, int status) {
  return std::async(std::launch::async, [&lock, status]() -> std::optional<HandOver> {
    pollfd p{lock.listen_fd(), POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return std::nullopt;
    const auto peer = lock.accept_peer();
    if (!peer) return std::nullopt;
    auto message = read_hand_over(*peer, 5s);
    answer_hand_over(*peer, status);
    return message;
  });
}

TEST(InstanceLock, ASecondClaimHandsItsArgumentsToTheFirst) {
  test::TempDir dir;
  const auto folder = dir.path() / "data";
  auto first = InstanceClaim::claim(folder, {{"brisel"}, "/"});
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->lock);
  EXPECT_FALSE(first->handed_over);
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(folder / std::string(kInstanceSocketName)).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto answered = answer_one(*first->lock, 0);
  const HandOver mine{{"brisel", "brisel-work://auth/callback?state=a b&c=ü"}, "/home/some one"};
  auto second = InstanceClaim::claim(folder, mine, 20s);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->lock);
  EXPECT_EQ(second->handed_over, 0);
  EXPECT_EQ(answered.get(), mine);
}

TEST(InstanceLock, TheRunningCopysAnswerIsTheSecondLaunchsStatus) {
  test::TempDir dir;
  auto first = InstanceClaim::claim(dir.path(), {{"brisel"}, "/"});
  ASSERT_TRUE(first && first->lock);
  auto answered = answer_one(*first->lock, 3);
  auto second = InstanceClaim::claim(dir.path(), {{"brisel", "--x"}, "/"}, 20s);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->handed_over, 3);
  EXPECT_TRUE(answered.get());
}

// A copy that ended (crashed: its socket file stays) leaves the lock to the next launch.
TEST(InstanceLock, ACopyThatEndedLeavesTheLockToTheNext) {
  test::TempDir dir;
  {
    auto first = InstanceClaim::claim(dir.path(), {{"brisel"}, "/"});
    ASSERT_TRUE(first && first->lock);
  }
  ASSERT_TRUE(std::filesystem::exists(dir.path() / std::string(kInstanceSocketName)));
  auto next = InstanceClaim::claim(dir.path(), {{"brisel"}, "/"}, 5s);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->lock);
}

// A copy that holds the lock and never answers: the launch gives up within its limit and
// says so, rather than waiting for ever.
TEST(InstanceLock, ACopyThatNeverAnswersIsAnError) {
  test::TempDir dir;
  auto first = InstanceClaim::claim(dir.path(), {{"brisel"}, "/"});
  ASSERT_TRUE(first && first->lock);
  auto second = InstanceClaim::claim(dir.path(), {{"brisel"}, "/"}, 300ms);
  EXPECT_FALSE(second);
}

TEST(InstanceLock, OnlyWellFormedMessagesAreRead) {
  const HandOver sample{{"brisel", "", "two words"}, ""};
  EXPECT_EQ(decode_hand_over(encode_hand_over(sample)), sample);
  for (const std::string_view bad : {std::string_view(""), std::string_view("cwd"), std::string_view("cwd\0", 4),
                                     std::string_view("cwd\0arg", 7)}) {
    EXPECT_FALSE(decode_hand_over(bad)) << bad.size();
  }
}

}  // namespace
}  // namespace brisel::platform
