/*
 * Checks the encoding, hashing, random and comparison helpers against fixed answers, with
 * base64url_encode also turning the digest into text that can be compared.
 */
#include "support/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisel::support {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(bytes(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes(plain));
    // The URL form carries no padding, so "Zg==" must become "Zg" before it is compared.
    std::string url = encoded;
    while (!url.empty() && url.back() == '=') url.pop_back();
    EXPECT_EQ(base64url_encode(bytes(plain)), url);
    EXPECT_EQ(base64url_decode(url), bytes(plain));
  }
  // These 24 bits split into the sextets 62, 63, 62, 63, the two values on which the alphabets
  // differ.
  const std::vector<std::uint8_t> high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(base64url_encode(high), "-_-_");
  EXPECT_EQ(base64_encode(high), "+/+/");
}

TEST(Base64, RejectsMalformedText) {
  // "Zh==" has correct padding, but its second character leaves the unused bits 0001 where zeros
  // are required.
  for (const char* bad : {"Zg", "Z===", "Zh==", "Zm9v!", "Zm9vY"}) EXPECT_FALSE(base64_decode(bad)) << bad;
  // Padding and the standard alphabet are refused here, and a lone "A" holds six bits, too few for
  // a byte.
  for (const char* bad : {"Zg==", "+/+/", "Zh", "A"}) EXPECT_FALSE(base64url_decode(bad)) << bad;
}

TEST(Sha256, KnownDigest) {
  const auto digest = sha256("abc");
  EXPECT_EQ(base64url_encode(digest), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
}

TEST(RandomBytes, GivesTheCountAskedFor) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(random_bytes(0)->empty());
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
  EXPECT_TRUE(constant_time_equal("state", "state"));
  EXPECT_FALSE(constant_time_equal("state", "statf"));
  // The explicit length keeps the trailing NUL in the view, so this pair differs in length alone.
  EXPECT_FALSE(constant_time_equal("state", std::string_view("state\0", 6)));
  EXPECT_FALSE(constant_time_equal("", "a"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace brisel::support
