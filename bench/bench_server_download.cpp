// Prints how the hosting download and the runtime unpack compare with the command-line tools: a server jar fetched
// with its SHA-256 from a loopback fake against `curl -o` followed by `sha256sum`, and a runtime archive unpacked
// against `tar -xzf`. Each figure is the best of a few runs.
//
//   zarvo-bench-server-download [--jar-mb N] [--runtime-mb N] [--runs N]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "servers/java.hpp"
#include "servers/servers.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_fakes/java.hpp"
#include "zarvo_fakes/server.hpp"
#include "zarvo_fakes/test_support.hpp"
#include "zarvo_fakes/vendor.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;

namespace {

using zarvo_bench::best_of;
using zarvo_bench::run;

// A runtime-shaped archive: a top folder with bin/java and `megabytes` of files of 64 KB to 2 MB.
std::string runtime_archive(std::size_t megabytes) {
  // The top folder has its own entry and prefixes every path; the check after the unpack looks for
  // bin/java without that prefix.
  std::vector<zarvo_fakes::TarEntry> entries = {{"jdk-21.0.5+11-jre/", zarvo_fakes::TarEntry::Kind::folder, "", 0755},
                                                {"jdk-21.0.5+11-jre/bin/java", zarvo_fakes::TarEntry::Kind::file,
                                                 "#!/bin/sh\n", 0755}};
  std::size_t left = megabytes * 1024 * 1024;
  for (int i = 0; left > 0; ++i) {
    // Sizes double from 64 KB to 2 MB and start over after six files, 4032 KB a cycle. The last
    // file is cut to what is left, so the sum is exact and the unsigned `left` ends at 0 instead
    // of wrapping. With 40 MB, ten cycles take 40320 KB and the last 640 KB become files of 64,
    // 128, 256 and 192 KB: 64 files in all.
    const std::size_t size = std::min<std::size_t>(left, (64u << 10) << (i % 6));
    entries.push_back({fmt::format("jdk-21.0.5+11-jre/lib/part-{}.bin", i), zarvo_fakes::TarEntry::Kind::file,
                       zarvo_fakes::fake_bytes(std::to_string(i), size), 0644});
    left -= size;
  }
  return zarvo_fakes::tar_gz(entries);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t jar_mb = 64, runtime_mb = 40;
  int runs = 3;
  // Arguments are read in pairs: an unknown flag is skipped along with its value, and a last flag
  // without a value is ignored. At least one run is kept, since best_of would otherwise return its
  // starting 1e9.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--jar-mb") jar_mb = static_cast<std::size_t>(value);
    else if (flag == "--runtime-mb") runtime_mb = static_cast<std::size_t>(value);
    else if (flag == "--runs") runs = std::max(1, value);
  }

  zarvo_fakes::TempDir dir;
  const std::string jar = zarvo_fakes::fake_bytes("server-jar", jar_mb * 1024 * 1024);
  const std::string sha256 = zarvo_core::hashing::hex_digest(zarvo_core::hashing::Algorithm::sha256, jar);
  zarvo_fakes::FakeServer fake;
  fake.serve("/server.jar", jar);
  fake.start();
  const std::string url = fake.base_url() + "/server.jar";

  std::atomic<int> reports{0};
  auto servers = zarvo_app::servers::Servers::create(
      dir / "hosting", zarvo_core::http_client(), [&](const std::string& event, const nlohmann::json&) {
        if (event == "server-progress") ++reports;
      });
  int last_reports = 0;
  const double ours = best_of(runs, [&] {
    // Reset in each round, so the printed progress count is that of the last round, not a sum over
    // all of them.
    reports = 0;
    servers->download("bench", url, std::nullopt, sha256, dir / "data" / "server.jar", "Paper");
    last_reports = reports;
  });
  {
    std::ofstream(dir / "jar.sha256") << sha256 << "  " << (dir / "curl.jar").string() << "\n";
  }
  int curl_status = 0;
  const double curl = best_of(runs, [&] {
    // Fetch and checksum are timed together, since our download is given the digest too. --fail
    // turns an HTTP error into a non-zero exit, and the OR keeps a failure from any round until
    // the check after the loop.
    curl_status |= run(fmt::format("curl --silent --show-error --fail -o '{}' '{}'", (dir / "curl.jar").string(), url));
    curl_status |= run(fmt::format("sha256sum --quiet -c '{}'", (dir / "jar.sha256").string()));
  });
  if (curl_status != 0) std::fprintf(stderr, "the curl run failed\n");

  const fs::path archive = dir / "java-21.tar.gz";
  {
    // The temporary stream closes at the end of this statement, so the archive is fully written
    // before its first reader opens it.
    std::ofstream(archive, std::ios::binary) << runtime_archive(runtime_mb);
  }
  const double unpack = best_of(runs, [&] { zarvo_app::servers::extract_runtime(archive, dir / "java-21.partial"); });
  if (!fs::is_regular_file(dir / "java-21.partial" / "bin" / "java")) std::fprintf(stderr, "the unpack lost bin/java\n");
  const double tar = best_of(runs, [&] {
    // tar -C needs an existing folder, so each round makes an empty one; that work counts in tar's
    // time.
    fs::remove_all(dir / "tar");
    fs::create_directories(dir / "tar");
    if (run(fmt::format("tar -xzf '{}' -C '{}'", archive.string(), (dir / "tar").string())) != 0) {
      std::fprintf(stderr, "tar failed\n");
    }
  });

  std::printf("jar %zu MB with SHA-256 from a loopback fake; runtime of %zu MB (%.1f MB packed); best of %d\n", jar_mb,
              runtime_mb, static_cast<double>(fs::file_size(archive)) / 1e6, runs);
  // A ratio below 1 means our side was faster: 0.50 s against 1.00 s prints 0.50.
  std::printf("jar %.2fs curl+sha256sum %.2fs ratio %.2f | unpack %.2fs tar %.2fs ratio %.2f | progress %d\n", ours,
              curl, ours / curl, unpack, tar, unpack / tar, last_reports);
  return 0;
}
