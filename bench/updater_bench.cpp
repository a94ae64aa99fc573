// What an update costs on this machine once downloaded: checking the signature of a
// package the size of the program (BLAKE2b-512 of the file, then two Ed25519 checks), and
// unpacking, syncing and swapping it in.
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "updater/install.hpp"
#include "updater/minisign.hpp"

namespace {

namespace fs = std::filesystem;
namespace updater = brisel::updater;

// 28 << 20 is 29,360,128 bytes, the size before compression.
constexpr std::size_t kProgramBytes = 28 << 20;  // the size of a debug build of the program

// A signed update package in a temporary folder, built on construction and deleted on destruction.
// The folder is named by process id alone, so two packages alive at once would share it; each
// benchmark holds just one, outside its timed loop.
struct Package {
  // Must stay the first member: the paths below are initialised from it.
  fs::path dir = fs::temp_directory_path() / ("brisel-update-bench-" + std::to_string(::getpid()));
  fs::path archive = dir / "update.tar.gz";
  // minisign writes the signature beside the signed file with this ending, so the name has to
  // match.
  fs::path signature = dir / "update.tar.gz.minisig";
  fs::path public_key = dir / "test.pub";
  bool ready = false;

  Package() {
    fs::create_directories(dir);
    // Random bytes compress as badly as machine code does, or worse.
    std::string program(kProgramBytes, '\0');
    // The fixed seed gives the same program bytes on every run, which keeps runs comparable.
    std::mt19937_64 random(42);
    for (auto& c : program) c = static_cast<char>(random());
    // The word struct is needed because the member named archive hides libarchive's type here.
    struct archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_filename(a, archive.c_str());
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "./bin/brisel-work-desktop");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    // The tar header carries the size, so it is set before the header is written.
    archive_entry_set_size(entry, static_cast<la_int64_t>(program.size()));
    archive_write_header(a, entry);
    archive_write_data(a, program.data(), program.size());
    archive_entry_free(entry);
    // Closing writes out the rest of the gzip stream; the file must be complete before minisign
    // signs it below.
    archive_write_close(a);
    archive_write_free(a);
    const std::string q = "'" + dir.string() + "'";
    // -W makes a key without a password, so nothing waits for input. The trusted comment names
    // version 0.2.0, the one BM_InstallPackage asks for. ready needs both commands to succeed.
    ready = std::system(("minisign -G -W -f -p " + q + "/test.pub -s " + q + "/test.key >/dev/null && minisign -S -s " +
                         q + "/test.key -m " + q + "/update.tar.gz -t version:0.2.0 >/dev/null")
                            .c_str()) == 0;
  }
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;
  ~Package() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A file that cannot be opened reads as an empty string.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

void BM_VerifyPackageSignature(benchmark::State& state) {
  Package package;
  const auto key = updater::minisign::parse_public_key_file(Package::read(package.public_key));
  const auto signature = updater::minisign::parse_signature_file(Package::read(package.signature));
  if (!package.ready || !key || !signature) return state.SkipWithError("no package (is minisign installed?)");
  for (auto _ : state) {
    if (!updater::minisign::verify_file(*key, *signature, package.archive)) state.SkipWithError("not verified");
  }
  // Counts the compressed archive, the bytes that are hashed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(package.archive)));
}
BENCHMARK(BM_VerifyPackageSignature)->Unit(benchmark::kMillisecond);

void BM_InstallPackage(benchmark::State& state) {
  Package package;
  if (!package.ready) return state.SkipWithError("no package (is minisign installed?)");
  const updater::Layout layout{package.dir / "data"};
  for (auto _ : state) {
    // Removing the previous install is not timed, and every round starts without an installed
    // tree.
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(layout.root, ec);
    state.ResumeTiming();
    auto session = updater::InstallSession::begin(layout);
    if (!session || !session->install(package.archive, "0.2.0", {})) state.SkipWithError("not installed");
  }
  // Counts the unpacked program, unlike the signature benchmark, so the two rates have different
  // bases.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kProgramBytes));
}
BENCHMARK(BM_InstallPackage)->Unit(benchmark::kMillisecond);

}  // namespace
