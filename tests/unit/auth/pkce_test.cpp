/*
 * Checks how sign-in proofs are generated, using the system source for their format and a counting
 * source for the order of draws. Each proof comes from its own draw, and generation stops at the
 * first draw that fails.
 */
#include "auth/pkce.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace brisel::auth {
namespace {

// Counts draws and fails from the given draw on (0-based); -1 never fails.
pkce::RandomSource counting_source(int& draws, int fail_at = -1) {
  // The counter is held by reference and must outlive the source. Draw 0 fills bytes from 0, draw
  // 1 from 31, draw 2 from 62, so each draw is recognizable.
  return [&draws, fail_at](std::span<std::uint8_t> out) {
    const int index = draws++;
    if (index == fail_at) return false;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(index * 31 + i);
    return true;
  };
}

TEST(Pkce, ChallengeMatchesRfc7636AppendixB) {
  EXPECT_EQ(pkce::code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, ProofsHaveTheirShapes) {
  const auto proofs = pkce::generate(pkce::system_random());
  ASSERT_TRUE(proofs);
  const std::regex token("[A-Za-z0-9_-]{43}");
  for (const auto* text : {&proofs->state, &proofs->device_nonce, &proofs->code_verifier, &proofs->code_challenge}) {
    EXPECT_TRUE(std::regex_match(*text, token)) << *text;
  }
  // The fixed 4 and the [89ab] digit are the version and variant marks of a random UUID.
  EXPECT_TRUE(std::regex_match(proofs->device_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << proofs->device_id;
  EXPECT_EQ(proofs->code_challenge, pkce::code_challenge_s256(proofs->code_verifier));
  const auto again = pkce::generate(pkce::system_random());
  ASSERT_TRUE(again);
  EXPECT_NE(again->state, proofs->state);
  EXPECT_NE(again->device_id, proofs->device_id);
}

TEST(Pkce, DrawsVerifierThenStateThenNonce) {
  int draws = 0;
  const auto proofs = pkce::generate(counting_source(draws));
  ASSERT_TRUE(proofs);
  // One counter shared by three sources replays draws 0, 1 and 2, so swapping two fields would
  // break equality.
  int expected_draws = 0;
  EXPECT_EQ(proofs->code_verifier, *pkce::random_token(counting_source(expected_draws)));
  EXPECT_EQ(proofs->state, *pkce::random_token(counting_source(expected_draws)));
  EXPECT_EQ(proofs->device_nonce, *pkce::random_token(counting_source(expected_draws)));
}

TEST(Pkce, AFailedDrawEndsTheGenerationWithNoLaterDraw) {
  // Four draws are covered; failing at index 2 must leave the count at 3.
  for (int fail_at = 0; fail_at < 4; ++fail_at) {
    int draws = 0;
    const auto proofs = pkce::generate(counting_source(draws, fail_at));
    ASSERT_FALSE(proofs);
    EXPECT_EQ(draws, fail_at + 1);
    EXPECT_FALSE(proofs.error().empty());
  }
}

}  // namespace
}  // namespace brisel::auth
