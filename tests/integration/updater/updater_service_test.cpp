// The updater against the update host on loopback (HTTPS with a test CA): a package built
// by scripts/package installs and becomes current; every way a manifest or package can be
// wrong fails with the running version untouched and nothing downloaded kept.
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include <future>

#include "integration/updater/update_host.hpp"

namespace brisel::updater {
namespace {

using test::UpdateHost;
namespace fs = std::filesystem;

// A gtest ASSERT needs a void function, so this helper uses EXPECT. If creation fails, the error
// text is recorded first, then value() throws and ends the calling test.
Updater make(const UpdaterOptions& options) {
  auto made = Updater::create(options);
  EXPECT_TRUE(made) << made.error().text;
  return std::move(made).value();
}

// Checks, then installs what the check found; the error text of the first failing step.
std::expected<void, std::string> check_and_install(const Updater& updater) {
  auto found = updater.check();
  // The "check: " prefix marks failures of the first step. Errors from download_and_install pass
  // through as they are, so callers look for part of the text and not the whole.
  if (!found) return std::unexpected("check: " + found.error().text);
  // Having nothing to offer counts as a failure here, so a test that expects an install can't pass
  // just because the check found no update.
  if (!*found) return std::unexpected(std::string("check: no update"));
  if (auto done = updater.download_and_install(**found); !done) return std::unexpected(done.error().text);
  return {};
}

TEST(UpdaterService, APackageFromScriptsPackageInstallsAndBecomesCurrent) {
  UpdateHost host;
  host.publish_package("0.2.0");
  const auto updater = make(host.options());

  const auto found = updater.check();
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_TRUE(found->has_value());
  // The outer value says whether the check worked, the inner one whether it found anything, hence
  // the double dereference once both have been asserted.
  EXPECT_EQ((*found)->version, "0.2.0");
  EXPECT_EQ((*found)->url, host.url(UpdateHost::archive_path("0.2.0")));

  const auto done = updater.download_and_install(**found);
  ASSERT_TRUE(done) << done.error().text;
  // The target is relative to the install folder. Reading it shows where current points, and
  // starting it on the next line shows that the version behind it reports 0.2.0.
  EXPECT_EQ(test::current_target(host.root), "versions/0.2.0");
  EXPECT_EQ(test::start_current(host.root), "0.2.0");
  EXPECT_TRUE(fs::exists(host.root / "current/share/applications/com.brisellabs.work.desktop"));
  // The navigation guard travels with the program.
  EXPECT_TRUE(fs::exists(host.root / "current/bin/brisel-web-extensions/libbrisel_navigation_guard.so"));
  // The old version stays beside it, and the download is gone.
  EXPECT_EQ(test::version_folder_names(host.root), (std::vector<std::string>{".lock", "0.1.6", "0.2.0"}));
}

TEST(UpdaterService, OnlyAStrictlyNewerVersionIsOffered) {
  UpdateHost host;
  // One version equal to the running 0.1.6, one older, and one pre-release, which semantic
  // versioning orders before its release: 0.1.6-rc.1 < 0.1.6.
  for (const char* version : {"0.1.6", "0.1.5", "0.1.6-rc.1"}) {
    host.publish_archive(version, test::good_entries(version), version, host.key);
    const auto found = make(host.options()).check();
    ASSERT_TRUE(found) << found.error().text;
    // No update is a successful check with an empty result, so the two outcomes are asserted
    // apart.
    EXPECT_FALSE(found->has_value()) << version;
    // Offered anyway, it is refused before anything is fetched.
    const OfferedUpdate offered{version,
                                host.url(UpdateHost::archive_path(version)),
                                test::sign_file(host.key, host.key.public_file, test::version_comment(version)),
                                {},
                                {}};
    // Calling the install directly skips the check, so this shows that download_and_install
    // compares versions itself. The signature's comment names the offered version, and the request
    // count of zero shows that the refusal precedes the download.
    EXPECT_FALSE(make(host.options()).download_and_install(offered));
    EXPECT_EQ(host.archive_requests(version), 0U);
    host.expect_old_version_intact();
  }
}

TEST(UpdaterService, WrongPackagesEndInFailureWithTheOldVersionIntact) {
  struct Case {
    const char* name;
    std::function<void(UpdateHost&)> publish;
    const char* reason;  // part of the error text
    // Whether the archive's usual path for 0.2.0 was requested. Faults visible in the signature's
    // key or trusted comment are found before the download, so they have false here; faults in the
    // bytes or the contents need the archive first.
    bool archive_fetched;
  };
  const std::vector<Case> cases = {
      {"signature of another file",
       [](UpdateHost& h) {
         h.publish_package("0.2.0");
         const fs::path other = h.dir.path() / "other.bin";
         test::write_file(other, "something else");
         // Replaces the manifest publish_package wrote. The key and the version comment are right
         // and only the signed bytes differ, so the failure can come no earlier than the
         // comparison with the downloaded file.
         h.publish_manifest("0.2.0", h.url(UpdateHost::archive_path("0.2.0")),
                            test::sign_file(h.key, other, test::version_comment("0.2.0")));
       },
       "does not match the file", true},
      {"signed with another key",
       [](UpdateHost& h) {
         const auto other = test::make_test_key(h.dir.path() / "other-key");
         h.publish_archive("0.2.0", test::good_entries("0.2.0"), "0.2.0", other);
       },
       "made with another key", false},
      {"trusted comment naming another version (an old archive replayed as new)",
       [](UpdateHost& h) { h.publish_archive("0.2.0", test::good_entries("0.1.5"), "0.1.5", h.key); },
       "signed for another version", false},
      {"archive of another target, signed for that target",
       [](UpdateHost& h) { h.publish_signed("0.2.0", test::version_comment("0.2.0", "linux-aarch64")); },
       "signed for another target", false},
      {"trusted comment naming another version's archive",
       [](UpdateHost& h) {
         // The version field is right and only the file name is wrong, so matching the version
         // alone would let this through. The file name is what ties the signature to a target.
         h.publish_signed("0.2.0", "timestamp:1\\tfile:brisel-work-0.1.5-linux-x86_64.tar.gz\\tversion:0.2.0");
       },
       "signed for another target", false},
      {"trusted comment without a file",
       [](UpdateHost& h) { h.publish_signed("0.2.0", "timestamp:1\\tversion:0.2.0"); },
       "signed for another target", false},
      {"trusted comment naming the file twice",
       [](UpdateHost& h) {
         // A repeated field is refused even though the first file name is the expected one.
         // Otherwise the result would depend on which of the two a parser picks.
         h.publish_signed("0.2.0", "file:brisel-work-0.2.0-linux-x86_64.tar.gz\\t" +
                                       test::version_comment("0.2.0"));
       },
       "signed for another target", false},
      {"truncated archive",
       [](UpdateHost& h) {
         h.publish_package("0.2.0");
         const auto bytes = test::read_file(h.dir.path() / "package-0.2.0/brisel-work-0.2.0-linux-x86_64.tar.gz");
         // The manifest still carries the signature of the full archive, so half the bytes fail at
         // the signature and not as an unpacking error.
         h.service.serve_file(UpdateHost::archive_path("0.2.0"), bytes.substr(0, bytes.size() / 2));
       },
       "does not match the file", true},
      {"archive with a path escape, properly signed",
       [](UpdateHost& h) {
         // The signature is valid for this archive, so the signature checks pass and the unpacking
         // step has to reject the entry. The loop below also looks for the escaped file on disk.
         h.publish_archive("0.2.0", {test::program_entry("0.2.0"), test::file_entry("../../escaped", "x")}, "0.2.0",
                           h.key);
       },
       "escapes the folder", true},
      {"archive with a link out, properly signed",
       [](UpdateHost& h) {
         h.publish_archive("0.2.0", {test::program_entry("0.2.0"), test::symlink_entry("./share", "/")}, "0.2.0",
                           h.key);
       },
       "link leads out", true},
      {"archive missing",
       [](UpdateHost& h) {
         // The signature covers the key file, not an archive, but its comment is right, so the
         // updater gets as far as the request and meets the 404. The archive_fetched value is
         // false because the count is for the usual 0.2.0 path, not for missing.tar.gz.
         h.publish_manifest("0.2.0", h.url("/releases/missing.tar.gz"),
                            test::sign_file(h.key, h.key.public_file, test::version_comment("0.2.0")));
       },
       "HTTP 404", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host for each case, so files published or left behind by one case can't affect the
    // next.
    UpdateHost host;
    c.publish(host);
    const auto done = check_and_install(make(host.options()));
    ASSERT_FALSE(done);
    // Matching the reason keeps a case from passing because some other check happened to fail
    // first.
    EXPECT_NE(done.error().find(c.reason), std::string::npos) << done.error();
    EXPECT_EQ(host.archive_requests("0.2.0") > 0, c.archive_fetched);
    host.expect_old_version_intact();
    EXPECT_FALSE(fs::exists(host.dir.path() / "escaped"));
  }
}

TEST(UpdaterService, NeverBackwardsFromTheInstalledVersion) {
  // 0.3.0 is installed and current; an older copy (0.1.6) runs and a replayed manifest
  // offers 0.2.0, newer than the running copy only.
  UpdateHost host;
  // Clears the link to 0.1.6 before 0.3.0 is put in place as the current version. The options
  // still name the running version separately, which is how the two come to differ.
  fs::remove(host.root / "current");
  test::install_old_version(host.root, "0.3.0");
  // 0.2.0 lies between the running 0.1.6 and the installed 0.3.0, and 0.3.0 equals the installed
  // one. A comparison with the running version alone would offer both.
  for (const char* version : {"0.2.0", "0.3.0"}) {
    SCOPED_TRACE(version);
    host.publish_archive(version, test::good_entries(version), version, host.key);
    const auto found = make(host.options()).check();
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_FALSE(found->has_value());
    const OfferedUpdate offered{version, host.url(UpdateHost::archive_path(version)),
                                test::sign_file(host.key, host.key.public_file, test::version_comment(version)),
                                {}, {}};
    EXPECT_FALSE(make(host.options()).download_and_install(offered));
    EXPECT_EQ(host.archive_requests(version), 0U);
    EXPECT_EQ(test::current_target(host.root), "versions/0.3.0");
  }
  // Newer than both: offered and installed.
  host.publish_package("0.4.0");
  // The positive control: the same setup does accept an update once it is newer than the installed
  // version as well.
  ASSERT_TRUE(check_and_install(make(host.options())));
  EXPECT_EQ(test::start_current(host.root), "0.4.0");
}

TEST(UpdaterService, SizeCapsHoldForTheManifestAndTheArchive) {
  UpdateHost host;
  host.publish_package("0.2.0");
  auto options = host.options();
  // 64 bytes is less than the package's size, so the download has to hit the cap. The manifest is
  // untouched and its check still passes.
  options.archive_cap = 64;
  EXPECT_NE(check_and_install(make(options)).error().find("larger than allowed"), std::string::npos);
  host.expect_old_version_intact();

  // The padding alone is 70 * 1024 = 71680 bytes. The placeholder signature plays no part, because
  // the check already fails on the manifest's size. Fresh options are used below, so the small
  // archive cap is not involved.
  host.publish_manifest("0.2.0", host.url(UpdateHost::archive_path("0.2.0")), "sig", std::string(70 * 1024, 'n'));
  const auto found = make(host.options()).check();
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().text.find("larger than allowed"), std::string::npos) << found.error().text;
  host.expect_old_version_intact();
}

TEST(UpdaterService, NothingTravelsOverPlainHttp) {
  UpdateHost host;
  host.publish_package("0.2.0");
  devservice::Service plain;  // serves the same package without TLS
  plain.serve_file(std::string(test::kManifestPath),
                   test::read_file(host.dir.path() / "package-0.2.0/desktop-updater.json"), "application/json");

  auto options = host.options();
  // An endpoint that is not https is refused when the updater is created, before there is an
  // object that could send a request.
  options.endpoint = plain.api_base_url() + std::string(test::kManifestPath);
  const auto refused = Updater::create(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "configuration: endpoint is not https");

  // A plain-HTTP archive URL in the manifest.
  host.publish_manifest("0.2.0", plain.api_base_url() + UpdateHost::archive_path("0.2.0"), "sig");
  EXPECT_NE(check_and_install(make(host.options())).error().find("not https"), std::string::npos);

  // A redirect from the https manifest to plain HTTP is not followed.
  host.service.script("GET", std::string(test::kManifestPath),
                      {302, "", {{"Location", plain.api_base_url() + std::string(test::kManifestPath)}}});
  EXPECT_NE(check_and_install(make(host.options())).error().find("redirected away from https"), std::string::npos);
  // Covers the three attempts above together: the plain endpoint, the plain archive URL and the
  // redirect. An error text alone would not show that no request went out first.
  EXPECT_TRUE(plain.requests().empty());

  // One that stays on https is.
  host.publish_package("0.2.0");
  host.service.script("GET", "/moved.json", {301, "", {{"Location", host.url(test::kManifestPath)}}});
  // Taken afresh, because the earlier options still hold the plain-HTTP endpoint. The redirect
  // from /moved.json ends at the normal manifest path, which the package published above serves
  // again.
  options = host.options();
  options.endpoint = host.url("/moved.json");
  ASSERT_TRUE(check_and_install(make(options)));
  EXPECT_EQ(test::start_current(host.root), "0.2.0");
}

TEST(UpdaterService, StoppedTransfersEndAtOnceAndLaterOnesAreRefused) {
  UpdateHost host;
  host.publish_package("0.2.0");
  const auto updater = make(host.options());
  const auto found = updater.check();
  ASSERT_TRUE(found && *found);
  // The update host takes the archive request and sends nothing back.
  auto gate = std::make_shared<devservice::Hold>();
  host.service.script("GET", UpdateHost::archive_path("0.2.0"), devservice::ScriptedAnswer::held(gate));
  // The install blocks on the held answer, so it runs on its own thread. It borrows updater and
  // found by reference, and both outlive the future because they are declared before it.
  auto install = std::async(std::launch::async, [&] { return updater.download_and_install(**found); });
  // Waits for the request to reach the host, so that the stop below hits a transfer under way and
  // not one that has yet to start.
  ASSERT_TRUE(gate->wait_arrived(1, std::chrono::seconds(10)));

  updater.stop_transfers();
  // The result is kept and asserted only after the gate is released. A future from std::async
  // waits for its task when destroyed, so leaving the test earlier could hang on a transfer that
  // is still held.
  const bool ended = install.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  gate->release();  // a transfer that did not end must not keep the test waiting
  ASSERT_TRUE(ended);
  const auto done = install.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, "download: cancelled");
  host.expect_old_version_intact();

  // Drops the requests made so far, so the empty list at the end speaks for the second check
  // alone. Stopping is lasting: the same updater refuses later transfers without contacting the
  // host.
  host.service.clear_requests();
  const auto again = updater.check();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "manifest: cancelled");
  EXPECT_TRUE(host.service.requests().empty());
}

TEST(UpdaterService, AnUnreachableOrUntrustedHostFails) {
  UpdateHost host;
  host.publish_package("0.2.0");
  auto untrusted = host.options();
  untrusted.fetch.ca_file.reset();  // the system store does not know the test CA
  EXPECT_FALSE(make(untrusted).check());

  auto closed = host.options();
  closed.endpoint = "https://127.0.0.1:9/manifests/desktop-updater.json";
  // Creating the updater succeeds in both cases, since the settings are well formed. The failure
  // appears when the check tries to connect.
  EXPECT_FALSE(make(closed).check());
  host.expect_old_version_intact();
}

TEST(UpdaterService, TheConfigurationMustBeUsable) {
  UpdateHost host;
  const std::vector<std::pair<const char*, std::function<void(UpdaterOptions&)>>> cases = {
      {"key not a key", [](UpdaterOptions& o) { o.public_key = "not a key"; }},
      {"running version", [](UpdaterOptions& o) { o.running_version = "dev"; }},
      {"no install folder", [](UpdaterOptions& o) { o.install_root.clear(); }},
      {"relative install folder", [](UpdaterOptions& o) { o.install_root = "data"; }},
  };
  for (const auto& [name, change] : cases) {
    // Each case starts from working options and spoils one field, so a refusal can be put down to
    // that field.
    auto options = host.options();
    change(options);
    EXPECT_FALSE(Updater::create(options)) << name;
  }
  // The same settings appear twice and only the install folder differs, so the refusal here comes
  // from the missing folder and not from the endpoint or the key.
  EXPECT_FALSE(
      Updater::from_configuration({host.url(test::kManifestPath), host.key.setting(), "passive", ""}, std::nullopt));
  EXPECT_TRUE(Updater::from_configuration({host.url(test::kManifestPath), host.key.setting(), "passive", ""}, host.root));
}

// A package built with the updater turned off (its updates come from a package manager)
// makes no updater at all, and says so: nothing is ever fetched.
TEST(UpdaterService, ABuildWithTheUpdaterTurnedOffMakesNone) {
  UpdateHost host;
  host.publish_package("0.2.0");
  const auto made =
      Updater::from_configuration({host.url(test::kManifestPath), host.key.setting(), "passive", "", false}, host.root);
  ASSERT_FALSE(made);
  // The kind sets a build with updates turned off apart from a configuration that is wrong, so a
  // caller can tell them apart without reading the text.
  EXPECT_EQ(made.error().kind, UpdateFailure::Disabled);
  EXPECT_TRUE(host.service.requests_to("GET", std::string(test::kManifestPath)).empty());
}

TEST(UpdaterService, TheConfiguredCaIsTheOneTheHostIsCheckedAgainst) {
  UpdateHost host;
  host.publish_package("0.2.0");
  // Fixes the target to that of the archives used in these tests, so the result does not depend on
  // the machine the test runs on.
  const auto adjust = [](UpdaterOptions& o) { o.target = "linux-x86_64"; };
  config::UpdaterSettings settings{host.url(test::kManifestPath), host.key.setting(), "passive",
                                   host.service.ca_file()};
  auto trusting = Updater::from_configuration(settings, host.root, adjust);
  ASSERT_TRUE(trusting) << trusting.error().text;
  const auto found = trusting->check();
  ASSERT_TRUE(found) << found.error().text;
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.2.0");
  // Without it the test CA is not trusted.
  settings.ca_file.clear();
  auto system_store = Updater::from_configuration(settings, host.root, adjust);
  // An empty CA setting is still a valid configuration, so creation succeeds. The certificate is
  // refused later, when check connects to the host.
  ASSERT_TRUE(system_store);
  EXPECT_FALSE(system_store->check());
}

}  // namespace
}  // namespace brisel::updater
