// The update host on loopback: the local service over TLS serving the manifest and the
// archives, a test key made for the run, packages built by scripts/package, and an install
// folder where version 0.1.6 is installed and current.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "devservice/service.hpp"
#include "support/temp_dir.hpp"
#include "support/update_fixtures.hpp"
#include "updater/updater.hpp"

namespace brisel::test {

inline constexpr std::string_view kManifestPath = "/manifests/desktop-updater.json";
inline constexpr std::string_view kRunningVersion = "0.1.6";

struct UpdateHost {
  TempDir dir;
  devservice::Service service{[] {
    devservice::Options o;
    o.tls = true;
    return o;
  }()};
  TestKey key = make_test_key(dir.path() / "key");
  fs::path root = dir.path() / "data";

  UpdateHost() { install_old_version(root, std::string(kRunningVersion)); }

  [[nodiscard]] std::string url(std::string_view path) const { return service.api_base_url() + std::string(path); }
  [[nodiscard]] static std::string archive_path(const std::string& version) {
    return "/releases/brisel-work-" + version + "-linux-x86_64.tar.gz";
  }

  [[nodiscard]] updater::UpdaterOptions options() const {
    updater::UpdaterOptions o;
    o.endpoint = url(kManifestPath);
    o.public_key = key.setting();
    o.running_version = std::string(kRunningVersion);
    o.target = "linux-x86_64";
    o.install_root = root;
    o.fetch.ca_file = service.ca_file();
    o.fetch.connect_timeout = std::chrono::seconds(3);
    return o;
  }

  // Builds the real package of `version` with scripts/package (the program prints the
  // version, and answers --version as the real one does) and serves its archive and manifest. Returns the output folder.
  fs::path publish_package(const std::string& version) {
    const fs::path program = dir.path() / ("program-" + version) / "brisel_work_desktop";
    fs::create_directories(program.parent_path() / "brisel-web-extensions");
    write_file(program, "#!/bin/sh\ncase \"$1\" in --version) echo 'Brisel Work " + version + "' ;; *) echo " + version +
                            " ;; esac\n");
    fs::permissions(program, fs::perms::owner_all);
    write_file(program.parent_path() / "brisel-web-extensions" / "libbrisel_navigation_guard.so", "module");
    const fs::path out = dir.path() / ("package-" + version);
    run_command(quoted(fs::path(BRISEL_SOURCE_DIR) / "scripts/package") + " --version " + version + " --key " +
                quoted(key.secret) + " --pubkey " + quoted(key.public_file) + " --base-url " + url("/releases") +
                " --target linux-x86_64 --out " + quoted(out) + " --program " + quoted(program));
    const std::string name = "brisel-work-" + version + "-linux-x86_64.tar.gz";
    service.serve_file(archive_path(version), read_file(out / name), "application/gzip");
    service.serve_file(std::string(kManifestPath), read_file(out / "desktop-updater.json"), "application/json");
    return out;
  }

  // A manifest offering `version` at `archive_url` with this signature file.
  void publish_manifest(const std::string& version, const std::string& archive_url, const std::string& signature,
                        const std::string& notes = "") {
    service.serve_file(std::string(kManifestPath),
                       R"({"version":")" + version + R"(","notes":")" + notes +
                           R"(","pub_date":"2025-01-31T12:00:00Z","platforms":{"linux-x86_64":{"url":")" + archive_url +
                           R"(","signature":")" + base64_of(signature) + R"("}}})",
                       "application/json");
  }

  // Serves these entries as the archive of `version`, signed with `signer` under a trusted
  // comment naming `signed_version`, and a manifest offering it.
  void publish_archive(const std::string& version, const std::vector<ArchiveEntry>& entries,
                       const std::string& signed_version, const TestKey& signer) {
    const fs::path file = dir.path() / ("custom-" + version + ".tar.gz");
    write_archive(file, entries);
    const auto signature = sign_file(signer, file, version_comment(signed_version));
    service.serve_file(archive_path(version), read_file(file), "application/gzip");
    publish_manifest(version, url(archive_path(version)), signature);
  }

  // Serves the good archive of `version`, signed by the host's key under this trusted
  // comment, and a manifest offering it.
  void publish_signed(const std::string& version, const std::string& trusted_comment) {
    const fs::path file = dir.path() / ("signed-" + version + ".tar.gz");
    write_archive(file, good_entries(version));
    const auto signature = sign_file(key, file, trusted_comment);
    service.serve_file(archive_path(version), read_file(file), "application/gzip");
    publish_manifest(version, url(archive_path(version)), signature);
  }

  [[nodiscard]] std::size_t archive_requests(const std::string& version) const {
    return service.requests_to("GET", archive_path(version)).size();
  }

  // The running version is still the one installed and it still starts; nothing an
  // update left behind (staging, download) remains.
  void expect_old_version_intact() const {
    EXPECT_EQ(current_target(root), "versions/0.1.6");
    EXPECT_EQ(start_current(root), "0.1.6");
    for (const auto& name : version_folder_names(root)) EXPECT_TRUE(name == ".lock" || name == "0.1.6") << name;
  }
};

}  // namespace brisel::test
