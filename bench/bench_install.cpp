// Installs a generated version with thousands of asset objects from the loopback vendor fake, with a fixed
// delay on every request, and sets the figures beside what curl (16 transfers at a time) plus sha1sum take for
// the same files, cold, and what sha1sum alone takes for the warm re-install where every file is valid.
//
//   zarvo-bench-install [--assets N] [--libraries N] [--latency-ms N]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zarvo_core/net/config.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/game/install.hpp"
#include "zarvo_fakes/test_support.hpp"
#include "zarvo_fakes/vendor.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  zarvo_fakes::SyntheticVersion version;
  int latency_ms = 15;
};

Options parse_options(int argc, char** argv) {
  Options options;
  options.version.id = "synthetic-bench";
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) throw std::runtime_error("missing value after " + flag);
    const auto value = std::stoul(argv[++i]);
    if (flag == "--assets") options.version.assets = value;
    else if (flag == "--libraries") options.version.libraries = value;
    else if (flag == "--latency-ms") options.latency_ms = static_cast<int>(value);
    else throw std::runtime_error("unknown option " + flag);
  }
  return options;
}

// One file of the install: where it comes from, where it goes (relative to a data root) and its hash.
struct File {
  std::string url;
  fs::path relative;
  std::string sha1;
};

// The same files the installer fetches: the asset index, the client jar, the libraries and the objects.
std::vector<File> files_of(const zarvo_core::version::VersionJson& version, const fs::path& index_file) {
  const zarvo_core::paths::Dirs dirs{""};
  std::vector<File> files;
  files.push_back({version.asset_index.url, dirs.asset_index_file(version.asset_index.id), version.asset_index.sha1});
  files.push_back({version.downloads.client.url, dirs.client_jar(version.id), version.downloads.client.sha1});
  for (const auto& library : version.libraries) {
    for (const auto& file : zarvo_core::install::library_files(library, zarvo_core::rules::host_platform())) {
      files.push_back({file.url, dirs.library(file.path), file.sha1.value_or("")});
    }
  }
  const auto index = zarvo_core::install::parse_asset_index(zarvo_core::fsio::read_file(index_file));
  const std::string server = zarvo_core::config::base_url(zarvo_core::config::Service::assets);
  for (const auto& [name, object] : index.objects) {
    const std::string& hash = object.hash;
    files.push_back({fmt::format("{}/{}/{}", server, hash.substr(0, 2), hash), dirs.asset_object(hash), hash});
  }
  return files;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a program from its argument vector with its output discarded; fails unless it exits with 0.
void run_checked(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error(argv[0] + " could not be started");
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
}

// sha1sum checking every file against its expected hash, as the installer does.
double time_sha1sum(const std::vector<File>& files, const fs::path& root, const fs::path& sums) {
  {
    std::ofstream out(sums);
    for (const auto& file : files) out << file.sha1 << "  " << (root / file.relative).string() << "\n";
  }
  const auto start = Clock::now();
  run_checked({"sha1sum", "--quiet", "--check", sums.string()});
  return seconds_since(start);
}

double time_curl(const std::vector<File>& files, const fs::path& root, const fs::path& config) {
  {
    std::ofstream out(config);
    for (const auto& file : files) {
      out << "url = \"" << file.url << "\"\noutput = \"" << (root / file.relative).string() << "\"\n";
    }
  }
  const auto start = Clock::now();
  run_checked({"curl", "--parallel", "--parallel-max", "16", "--silent", "--show-error", "--no-progress-meter",
               "--fail", "--create-dirs", "-K", config.string()});
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse_options(argc, argv);
    zarvo_fakes::TempDir temp;
    zarvo_fakes::VendorFake vendor;
    const auto entry = zarvo_fakes::add_synthetic_version(vendor, options.version);
    vendor.apply_environment();
    vendor.set_latency(std::chrono::milliseconds(options.latency_ms));
    const auto version = zarvo_core::version::parse_version_json(entry.document);
    const auto client = zarvo_core::http_client();
    const zarvo_core::paths::Dirs dirs{temp / "ours"};
    const auto quiet = [](std::size_t, std::size_t) {};

    auto start = Clock::now();
    zarvo_core::install::install_version(client, dirs, version, zarvo_core::rules::host_platform(), quiet);
    const double cold = seconds_since(start);
    const std::size_t requests = vendor.meta().requests() + vendor.libraries().requests() + vendor.assets().requests();

    const auto files = files_of(version, dirs.asset_index_file(version.asset_index.id));
    std::uintmax_t bytes = 0;
    for (const auto& file : files) bytes += fs::file_size(dirs.root / file.relative);

    const double curl = time_curl(files, temp / "curl", temp / "curl.config");
    const double curl_sha1sum = time_sha1sum(files, temp / "curl", temp / "curl.sums");

    // Warm figures are short and noisy: each side is the median of three runs.
    std::vector<double> warm_runs, sha1sum_runs;
    for (int run = 0; run < 3; ++run) {
      start = Clock::now();
      zarvo_core::install::install_version(client, dirs, version, zarvo_core::rules::host_platform(), quiet);
      warm_runs.push_back(seconds_since(start));
      sha1sum_runs.push_back(time_sha1sum(files, dirs.root, temp / "ours.sums"));
    }
    const double warm = median(warm_runs);
    const double warm_sha1sum = median(sha1sum_runs);

    std::printf("files %zu (%zu assets, %zu libraries, client jar, asset index), %.1f MB, %d ms per request, %u cores\n",
                files.size(), options.version.assets, options.version.libraries, bytes / 1e6, options.latency_ms,
                std::thread::hardware_concurrency());
    std::printf("cold: install %.2fs (%zu requests); curl %.2fs + sha1sum %.2fs = %.2fs\n", cold, requests, curl,
                curl_sha1sum, curl + curl_sha1sum);
    std::printf("warm: install %.2fs; sha1sum %.2fs (runs: %.2f %.2f %.2f / %.2f %.2f %.2f)\n", warm, warm_sha1sum,
                warm_runs[0], warm_runs[1], warm_runs[2], sha1sum_runs[0], sha1sum_runs[1], sha1sum_runs[2]);
    std::printf("install cold %.2fs curl %.2fs ratio %.2f | warm %.2fs sha1sum %.2fs ratio %.2f\n", cold,
                curl + curl_sha1sum, cold / (curl + curl_sha1sum), warm, warm_sha1sum, warm / warm_sha1sum);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zarvo-bench-install: %s\n", e.what());
    return 1;
  }
}
