#include "support/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brisel::support {
namespace {

TEST(UnicodeTrim, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  const std::string spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
                                "\xE2\x80\x80", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const auto& ws : spaces) {
    EXPECT_EQ(trim_unicode(ws + "a b" + ws + ws), "a b") << "code unit count " << ws.size();
    EXPECT_TRUE(is_blank(ws + ws));
  }
}

TEST(UnicodeTrim, KeepsLookAlikesAndInvalidBytes) {
  // U+200B (zero width space) and U+FEFF are not White_Space.
  EXPECT_EQ(trim_unicode("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(trim_unicode("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
  // A lone continuation byte or a truncated sequence is content, never white space.
  EXPECT_EQ(trim_unicode(" \x80 "), "\x80");
  EXPECT_EQ(trim_unicode("x \xE3\x80"), "x \xE3\x80");
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank("\xC2"));
}

TEST(Uuid, OnlyTheHyphenatedFormInEitherCase) {
  EXPECT_TRUE(is_hyphenated_uuid("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(is_hyphenated_uuid("123E4567-E89B-12D3-A456-426614174000"));
  for (const char* bad : {"{123e4567-e89b-12d3-a456-426614174000}", "urn:uuid:123e4567-e89b-12d3-a456-426614174000",
                          "123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400g",
                          "123e4567-e89b-12d3-a456_426614174000", "", "123e4567-e89b-12d3-a456-4266141740000"}) {
    EXPECT_FALSE(is_hyphenated_uuid(bad)) << bad;
  }
}

TEST(Utf8, RejectsOverlongsSurrogatesAndTruncation) {
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"})
    EXPECT_FALSE(is_valid_utf8(bad));
}

}  // namespace
}  // namespace brisel::support

namespace brisel::support {
namespace {

// Outside text set beside the application's words: controls that would turn those words
// around go, and text that could set their direction is isolated; anything else is as it came.
TEST(IsolateBidi, RemovesDirectionalControlsAndIsolatesRightToLeftText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Grace Hopper", "Grace Hopper"},
      {"", ""},
      {"Bob \u202Eevil", "\u2068Bob evil\u2069"},                   // right-to-left override
      {"a\u202Ab\u202Bc\u202Cd\u202De", "\u2068abcde\u2069"},      // embeddings, pop, override
      {"x\u2069\u202Ey", "\u2068xy\u2069"},                         // a pop cannot leave the isolate
      {"\u2066a\u2067b\u2068c", "\u2068abc\u2069"},                 // isolates of its own
      {"\u05E9\u05DC\u05D5\u05DD", "\u2068\u05E9\u05DC\u05D5\u05DD\u2069"},  // Hebrew, unchanged inside
      {"\u0645\u0631\u062D\u0628\u0627 1", "\u2068\u0645\u0631\u062D\u0628\u0627 1\u2069"},  // Arabic
      {"caf\u00E9 \u200E", "caf\u00E9 \u200E"},                    // a left-to-right mark stays
      {"bad \xFF byte", "bad \xFF byte"},                           // invalid bytes are kept as they are
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(isolate_bidi(in), out) << in;
}

}  // namespace
}  // namespace brisel::support
