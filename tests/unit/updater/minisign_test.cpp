// Signatures made at test time by the minisign tool, checked by the updater's verifier:
// the good one passes, and each way a package can be wrong is refused.
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include "config/app_context.hpp"
#include "support/temp_dir.hpp"
#include "support/update_fixtures.hpp"

namespace brisel::updater::minisign {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Members are initialised in declaration order and destroyed in reverse, so dir has to stay first:
// key and file are both built from its path. The framework constructs a new fixture for each test.
class MinisignTest : public ::testing::Test {
 protected:
  TempDir dir;
  test::TestKey key = test::make_test_key(dir.path() / "key");
  fs::path file = dir.path() / "update.tar.gz";

  void SetUp() override { test::write_file(file, "the archive's bytes\n"); }

  // Uses EXPECT because an ASSERT cannot return from a function with a result. On failure the test
  // is marked failed and goes on with an empty key.
  [[nodiscard]] PublicKey public_key() const {
    auto parsed = parse_public_key_setting(key.setting());
    EXPECT_TRUE(parsed) << parsed.error().text;
    return parsed.value_or(PublicKey{});
  }
  // Takes the text of a signature file, not its path. Parsing proves nothing about the signed
  // file; that is left to verify_file.
  [[nodiscard]] Signature signature_of(const std::string& text) const {
    auto parsed = parse_signature_file(text);
    EXPECT_TRUE(parsed) << parsed.error().text;
    return parsed.value_or(Signature{});
  }
};

TEST_F(MinisignTest, AGoodSignatureVerifiesAndCarriesItsTrustedComment) {
  const auto sig = signature_of(test::sign_file(key, file, test::version_comment("0.2.0")));
  EXPECT_TRUE(verify_file(public_key(), sig, file));
  EXPECT_EQ(sig.trusted_comment, "timestamp:1700000000\tfile:brisel-work-0.2.0-linux-x86_64.tar.gz\tversion:0.2.0");
  // The trusted comment is filled in by parsing, before any check. As the edited comment test
  // shows, only verify_file notices a change, so a version read from it counts only after that
  // call succeeds.
  EXPECT_EQ(trusted_version(sig.trusted_comment), "0.2.0");
}

TEST_F(MinisignTest, AChangedOrTruncatedFileIsRefused) {
  const auto sig = signature_of(test::sign_file(key, file, test::version_comment("0.2.0")));
  // One signature over the original bytes is held against a file with a byte added, its last byte
  // dropped, nothing in it, and one letter changed at equal length.
  for (const std::string changed : {"the archive's bytes\n\n", "the archive's bytes", "", "The archive's bytes\n"}) {
    test::write_file(file, changed);
    const auto verified = verify_file(public_key(), sig, file);
    ASSERT_FALSE(verified) << changed;
    EXPECT_EQ(verified.error().text, "signature: does not match the file");
  }
}

TEST_F(MinisignTest, ASignatureOfAnotherKeyIsRefusedByItsKeyId) {
  const auto other = test::make_test_key(dir.path() / "other");
  const auto sig = signature_of(test::sign_file(other, file, test::version_comment("0.2.0")));
  const auto verified = verify_file(public_key(), sig, file);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text, "signature: made with another key");

  // The same key id with another key's bytes still fails on the signature itself.
  auto forged = public_key();
  // Copying the id gets past the key id comparison, so the refusal has to come from the key bytes.
  forged.key_id = sig.key_id;
  EXPECT_FALSE(verify_file(forged, sig, file));
}

TEST_F(MinisignTest, AnEditedTrustedCommentIsRefused) {
  auto text = test::sign_file(key, file, test::version_comment("0.2.0"));
  const auto at = text.find("version:0.2.0");
  ASSERT_NE(at, std::string::npos);
  // Both strings are 13 characters long, so only the version digits change and the file keeps its
  // layout. It still parses, and the archive is untouched, which is why the error names the
  // comment and not the file.
  text.replace(at, 13, "version:9.9.9");
  const auto verified = verify_file(public_key(), signature_of(text), file);
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().text, "signature: trusted comment altered");
}

TEST_F(MinisignTest, TheLegacyUnhashedKindIsRefused) {
  // The last argument asks for the legacy kind. Parsing already refuses it, so no Signature of
  // that kind can reach verify_file.
  const auto parsed = parse_signature_file(test::sign_file(key, file, test::version_comment("0.2.0"), true));
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().text, "signature: legacy kind refused");
}

TEST_F(MinisignTest, MalformedFilesAreRefused) {
  const auto good = test::sign_file(key, file, test::version_comment("0.2.0"));
  // The lambda runs at once so that lines can be const. getline drops the line ends, and the cases
  // below put them back.
  const auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(good);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }();
  // Stops the test before the indexes up to 3 are used on a shorter list.
  ASSERT_EQ(lines.size(), 4U);
  // The shortened base64 lines are cut by whole groups of four: 20 characters still decode, to 15
  // bytes, and dropping the first four loses three bytes. What is wrong there is the length, not
  // the encoding.
  const std::vector<std::string> bad = {
      "",
      lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n",
      "comment: x\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n",
      lines[0] + "\n" + lines[1].substr(0, 20) + "\n" + lines[2] + "\n" + lines[3] + "\n",
      lines[0] + "\n" + lines[1] + "\n" + "comment: x\n" + lines[3] + "\n",
      lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3].substr(4) + "\n",
      good + "extra\n",
      std::string(5000, 'x'),
  };
  for (const auto& text : bad) EXPECT_FALSE(parse_signature_file(text)) << text;
  // Windows line ends and a missing final line end are both accepted.
  EXPECT_TRUE(parse_signature_file(lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n" + lines[3]));
}

TEST_F(MinisignTest, PublicKeysAreReadOnlyInTheirOwnForm) {
  const auto pub = test::read_file(key.public_file);
  EXPECT_TRUE(parse_public_key_file(pub));
  // The key id in the comment line is printed without leading zeros, so the length varies.
  EXPECT_TRUE(parse_public_key_setting(key.setting()));
  // A setting is base64 around the whole public key file, so the comment line alone, the key line
  // alone and a file with an extra line are each refused.
  const std::vector<std::string> bad = {"", "not base64!", test::base64_of("untrusted comment: x\n"),
                                        test::base64_of(pub.substr(pub.find('\n') + 1)),
                                        test::base64_of(pub + "extra\n")};
  for (const auto& setting : bad) EXPECT_FALSE(parse_public_key_setting(setting)) << setting;
}

TEST(TrustedVersion, ReadsTheOneVersionField) {
  // Fields are separated by tabs, not spaces, and a name ends at the first colon, so
  // "file:version:0.2.0" has only a file field. A repeated field counts as none, while an empty
  // value is still a value.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"timestamp:1\tfile:x\tversion:0.2.0", "0.2.0"},
      {"version:0.2.0", "0.2.0"},
      {"timestamp:1\tfile:x", std::nullopt},
      {"timestamp:1 version:0.2.0", std::nullopt},
      {"version:0.2.0\tversion:0.3.0", std::nullopt},
      {"file:version:0.2.0", std::nullopt},
      {"version:", ""},
  };
  for (const auto& [comment, version] : cases) EXPECT_EQ(trusted_version(comment), version) << comment;
  EXPECT_EQ(trusted_field("timestamp:1\tfile:a.tar.gz\tversion:0.2.0", "file"), "a.tar.gz");
  EXPECT_EQ(trusted_field("file:a\tfile:b", "file"), std::nullopt);
}

}  // namespace
}  // namespace brisel::updater::minisign

namespace brisel::updater::minisign {
namespace {

TEST(BuildSettings, TheCompiledInUpdateKeyIsAMinisignKey) {
  // Uses the same parser as any other setting, so a build configured with an unusable key fails
  // here.
  const auto key = parse_public_key_setting(config::app_context().updater.public_key);
  EXPECT_TRUE(key) << key.error().text;
}

}  // namespace
}  // namespace brisel::updater::minisign
