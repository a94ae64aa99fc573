// The manifest is read strictly, and only its entry for this target counts.
#include "updater/manifest.hpp"

#include <gtest/gtest.h>

#include "support/update_fixtures.hpp"
#include "updater/updater.hpp"

namespace brisel::updater {
namespace {

// The manifest carries this text as base64. These tests compare it as plain bytes and never verify
// it, so it only needs the four-line shape.
const std::string kSignature = "untrusted comment: x\nRUQ=\ntrusted comment: y\nAA==\n";

// Joins the strings without escaping, so version and url must hold no quote or backslash. The
// extra text lands inside "platforms" right after the linux-x86_64 entry and therefore has to
// begin with a comma.
std::string manifest(const std::string& version, const std::string& url, const std::string& extra = {}) {
  return R"({"version":")" + version + R"(","notes":"n","pub_date":"2025-01-31T12:00:00Z","platforms":{)" +
         R"("linux-x86_64":{"url":")" + url + R"(","signature":")" + test::base64_of(kSignature) + R"("})" + extra +
         "}}";
}

TEST(UpdateManifest, ReadsTheTargetsEntry) {
  const auto read = read_manifest(manifest("0.2.0", "https://updates.example/a.tar.gz",
                                           R"(,"linux-aarch64":{"url":"https://x/b","signature":"AA=="})"),
                                  "linux-x86_64");
  ASSERT_TRUE(read) << read.error().text;
  // The manifest held base64 of kSignature, and the result must hold kSignature itself, so
  // read_manifest has already decoded it. The second platform's url and signature must not leak
  // in.
  EXPECT_EQ(*read,
            (OfferedUpdate{"0.2.0", "https://updates.example/a.tar.gz", kSignature, "n", "2025-01-31T12:00:00Z"}));
  // Notes and date may be missing, and the https scheme is matched without regard to case.
  EXPECT_TRUE(read_manifest(R"({"version":"1.0.0","platforms":{"t":{"url":"HTTPS://h/a","signature":"AA=="}}})", "t"));
}

TEST(UpdateManifest, RefusesWhatCannotBeChecked) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not json", "{"},
      {"not an object", "[]"},
      {"no version", R"({"platforms":{}})"},
      {"version not a semantic version", manifest("v0.2.0", "https://h/a")},
      {"version a number", R"({"version":2,"platforms":{}})"},
      {"duplicate key", R"({"version":"0.2.0","version":"0.3.0","platforms":{}})"},
      {"no platforms", R"({"version":"0.2.0"})"},
      {"platforms not an object", R"({"version":"0.2.0","platforms":[]})"},
      {"plain http archive", manifest("0.2.0", "http://h/a")},
      {"file archive", manifest("0.2.0", "file:///etc/passwd")},
      {"relative archive", manifest("0.2.0", "/a.tar.gz")},
      {"signature not base64",
       R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://h/a","signature":"%%"}}})"},
      {"no signature", R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"https://h/a"}}})"},
      {"null url", R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":null,"signature":"AA=="}}})"},
  };
  // The rows built by manifest() change a single value of an accepted manifest, so that value must
  // cause the refusal.
  for (const auto& [name, text] : cases) EXPECT_FALSE(read_manifest(text, "linux-x86_64")) << name;
  EXPECT_FALSE(read_manifest(manifest("0.2.0", "https://h/a"), "linux-riscv64")) << "no entry for the target";
}

// The diagnostics tell a damaged document from one that reads but is no usable manifest.
TEST(UpdateManifest, SaysWhatWasWrongInOneWord) {
  // Whitespace alone counts as empty. A repeated key is reported as not JSON although its braces
  // balance, while "[]" parses and is merely invalid.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "manifest_empty"},
      {" \r\n\t", "manifest_empty"},
      {"{", "manifest_not_json"},
      {"<html>502</html>", "manifest_not_json"},
      {R"({"a":1,"a":2})", "manifest_not_json"},
      {"[]", "manifest_invalid"},
      {R"({"version":"0.2.0"})", "manifest_invalid"},
      {manifest("0.2.0", "http://h/a"), "manifest_invalid"},
  };
  for (const auto& [text, reason] : cases) {
    const auto read = read_manifest(text, "linux-x86_64");
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().reason, reason) << text;
    EXPECT_EQ(read.error().text.find("502"), std::string::npos) << "never a quote of the document";
  }
}

// Found by fuzzing: "platforms" is kept as a whole value, and copying a value nested some
// 30,000 deep inside the size cap overflowed the stack. It is refused as malformed instead.
TEST(UpdateManifest, ADeeplyNestedManifestWithinTheSizeCapIsRefusedNotACrash) {
  const std::string head = R"({"version":"1.0.0","platforms":)";
  // Takes off the head and the closing brace, then halves what is left because each level costs
  // two brackets. With a cap of 100 and the 31-byte head, (100 - 31 - 1) / 2 gives 34 levels and
  // exactly 100 bytes.
  const std::size_t depth = (UpdaterOptions{}.manifest_cap - head.size() - 1) / 2;
  const std::string text = head + std::string(depth, '[') + std::string(depth, ']') + "}";
  ASSERT_LE(text.size(), UpdaterOptions{}.manifest_cap);
  const auto read = read_manifest(text, "linux-x86_64");
  ASSERT_FALSE(read);
  // The exact text matters: a refusal for any other reason would not show that the depth was
  // noticed.
  EXPECT_EQ(read.error().text, "manifest: UpdateManifest: nested too deeply");
}

TEST(UpdateManifest, TheBuildTargetNamesThisMachine) {
  // The prefix must hold on every build that runs this test, the full name only where the compiler
  // defines __x86_64__.
  EXPECT_TRUE(build_target().starts_with("linux-"));
#if defined(__x86_64__)
  EXPECT_EQ(build_target(), "linux-x86_64");
#endif
}

}  // namespace
}  // namespace brisel::updater
