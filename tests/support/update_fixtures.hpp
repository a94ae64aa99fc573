// Update packages made at test time: minisign keys and signatures from the `minisign`
// tool, gzip tar archives with any entries (escapes included) written with libarchive,
// and an installed old version whose program says which version it is.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"  // read_file

namespace brisel::test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs a command through the shell; the test fails when it does not exit 0. Arguments are
// test-made paths and fixed words: quote them with quoted().
inline std::string run_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start: " << command;
    return output;
  }
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = ::pclose(pipe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << output;
  return output;
}

// One shell word, whatever the path holds.
inline std::string quoted(const fs::path& path) {
  std::string word = "'";
  for (const char c : path.native()) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

inline std::string base64_of(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// A password-less minisign key pair in `dir`.
struct TestKey {
  fs::path secret;
  fs::path public_file;
  // The public key file Base64-encoded: the form of the build setting.
  [[nodiscard]] std::string setting() const { return base64_of(read_file(public_file)); }
};

inline TestKey make_test_key(const fs::path& dir) {
  fs::create_directories(dir);
  TestKey key{dir / "test.key", dir / "test.pub"};
  run_command("minisign -G -W -f -p " + quoted(key.public_file) + " -s " + quoted(key.secret));
  return key;
}

// The signature file of `file`, with this trusted comment (tabs allowed).
inline std::string sign_file(const TestKey& key, const fs::path& file, const std::string& trusted_comment,
                             bool legacy = false) {
  const fs::path sig = file.string() + ".minisig";
  fs::remove(sig);
  run_command("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quoted(key.secret) + " -m " + quoted(file) +
              " -x " + quoted(sig) + " -t \"$(printf '" + trusted_comment + "')\"");
  return read_file(sig);
}

// The trusted comment scripts/package writes for `version`'s archive of `target`.
inline std::string version_comment(const std::string& version, const std::string& target = "linux-x86_64") {
  return "timestamp:1700000000\\tfile:brisel-work-" + version + "-" + target + ".tar.gz\\tversion:" + version;
}

struct ArchiveEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo };
  Kind kind = Kind::File;
  std::string path;
  std::string content{};  // File: the bytes; Symlink and Hardlink: the target
  unsigned mode = 0644;
};

inline ArchiveEntry file_entry(std::string path, std::string content, unsigned mode = 0644) {
  return {ArchiveEntry::Kind::File, std::move(path), std::move(content), mode};
}
inline ArchiveEntry program_entry(const std::string& version) {
  return file_entry("./bin/brisel-work-desktop", "#!/bin/sh\necho " + version + "\n", 0755);
}
inline ArchiveEntry dir_entry(std::string path) {
  return {ArchiveEntry::Kind::Dir, std::move(path), {}, 0755};
}
inline ArchiveEntry symlink_entry(std::string path, std::string target) {
  return {ArchiveEntry::Kind::Symlink, std::move(path), std::move(target), 0777};
}

// A gzip tar archive holding exactly these entries, in this order.
inline void write_archive(const fs::path& path, const std::vector<ArchiveEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case ArchiveEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::Kind::Dir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::Kind::Symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.content.c_str());
        break;
      case ArchiveEntry::Kind::Fifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.path;
    if (e.kind == ArchiveEntry::Kind::File && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// A complete version folder: the program and a data file.
inline std::vector<ArchiveEntry> good_entries(const std::string& version) {
  return {dir_entry("./"), dir_entry("./bin"), program_entry(version),
          file_entry("./share/brisel/version.txt", version + "\n"),
          symlink_entry("./share/brisel/latest.txt", "version.txt")};
}

// versions/<version>/bin/brisel-work-desktop (prints the version) and `current` naming it.
inline void install_old_version(const fs::path& root, const std::string& version) {
  const fs::path program = root / "versions" / version / "bin" / "brisel-work-desktop";
  write_file(program, "#!/bin/sh\necho " + version + "\n");
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  fs::create_directory_symlink(fs::path("versions") / version, root / "current");
}

// What the program behind `current` prints when started: the version that starts.
inline std::string start_current(const fs::path& root) {
  auto out = run_command(quoted(root / "current" / "bin" / "brisel-work-desktop"));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::optional<std::string> current_target(const fs::path& root) {
  std::error_code ec;
  const auto target = fs::read_symlink(root / "current", ec);
  if (ec) return std::nullopt;
  return target.string();
}

// Names in versions/, sorted (the lock file included).
inline std::vector<std::string> version_folder_names(const fs::path& root) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "versions", ec)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace brisel::test
