// Prints how download_all compares with curl's own parallel mode against a loopback fake with a fixed
// per-request latency: a cold run (nothing on disk; curl's time includes checking the hashes afterwards with
// sha1sum) and a warm run (every file already valid; against sha1sum over the same files).
//
//   zarvo-bench-download [--files N] [--big N] [--latency-ms N] [--limit N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "zarvo_core/net/download.hpp"
#include "zarvo_fakes/server.hpp"
#include "zarvo_fakes/test_support.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Uses the steady clock, so a change of the system time during a run cannot distort the figure.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using zarvo_bench::run;

}  // namespace

int main(int argc, char** argv) {
  int files = 4000, big = 4, latency_ms = 15, limit = 16;
  // Arguments are read in pairs: a last flag without a value is ignored, and an unknown flag is
  // skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--files") files = value;
    else if (flag == "--big") big = value;
    else if (flag == "--latency-ms") latency_ms = value;
    else if (flag == "--limit") limit = value;
  }

  zarvo_fakes::FakeServer fake;
  // The fixed seed gives the same sizes and bodies on each run with the same options, so runs can
  // be compared.
  std::mt19937 random(42);
  std::vector<std::pair<std::string, std::string>> entries;  // path, sha1
  std::size_t bytes = 0;
  for (int i = 0; i < files + big; ++i) {
    // Small files run from 1 KiB to just under 60 KiB. Large ones cycle through 3 to 6 MiB: with
    // 4000 small files, indexes 4000 to 4003 give 3, 4, 5 and 6 MiB.
    const std::size_t size = i < files ? 1024 + random() % (59 * 1024) : (3 + i % 4) * 1024 * 1024;
    std::string body(size, '\0');
    for (auto& c : body) c = static_cast<char>(random());
    // The index modulo 256 picks the directory, so file 4000 becomes /objects/a0/4000.
    const std::string path = fmt::format("/objects/{:02x}/{}", i % 256, i);
    // The hash has to be taken here, because the body is moved into the fake below.
    entries.emplace_back(path, zarvo_fakes::sha1_hex(body));
    bytes += size;
    fake.serve(path, std::move(body));
  }
  fake.set_latency(std::chrono::milliseconds(latency_ms));
  fake.start();

  zarvo_fakes::TempDir dir;
  const auto client = zarvo_core::http_client();
  std::vector<zarvo_core::download::DownloadTask> tasks;
  // substr(1) drops the leading slash; joining an absolute path with / would discard the temporary
  // directory.
  for (const auto& [path, sha1] : entries) tasks.push_back({fake.base_url() + path, dir / "ours" / path.substr(1), sha1});

  // Lists for curl and sha1sum.
  {
    // The enclosing block closes these streams, so the lists are fully written before curl and
    // sha1sum read them.
    std::ofstream config(dir / "curl.cfg");
    std::ofstream ours(dir / "ours.sha1"), theirs(dir / "curl.sha1");
    for (const auto& [path, sha1] : entries) {
      config << "url = \"" << fake.base_url() << path << "\"\noutput = \"" << (dir / "curl" / path.substr(1)).string()
             << "\"\n";
      // Two spaces between hash and path are the format sha1sum -c reads. The two lists differ
      // just in the tree they point to.
      ours << sha1 << "  " << (dir / "ours" / path.substr(1)).string() << "\n";
      theirs << sha1 << "  " << (dir / "curl" / path.substr(1)).string() << "\n";
    }
  }
  std::printf("%d files (%d large), %.1f MB, %d ms latency per request, limit %d\n", files + big, big,
              static_cast<double>(bytes) / 1e6, latency_ms, limit);

  auto start = Clock::now();
  zarvo_core::download::download_all(client, tasks, static_cast<std::size_t>(limit), {});
  const double cold = seconds_since(start);

  start = Clock::now();
  // curl gets the same parallel limit as download_all and writes to its own tree, so it finds none
  // of the files already there.
  const int curl_status = run(fmt::format("curl --silent --no-progress-meter --show-error --fail --create-dirs --parallel "
                                          "--parallel-max {} -K '{}'",
                                          limit, (dir / "curl.cfg").string()));
  const int curl_check = run(fmt::format("sha1sum --quiet -c '{}'", (dir / "curl.sha1").string()));
  const double curl = seconds_since(start);
  // A failure is reported but does not stop the run; the figures are still printed.
  if (curl_status != 0 || curl_check != 0) std::fprintf(stderr, "curl run failed (%d, %d)\n", curl_status, curl_check);

  // Taken after the curl run, whose requests reach the same fake, so a later difference comes from
  // the second download_all.
  const std::size_t requests_before = fake.requests();
  start = Clock::now();
  zarvo_core::download::download_all(client, tasks, static_cast<std::size_t>(limit), {});
  const double warm = seconds_since(start);
  const bool warm_made_requests = fake.requests() != requests_before;

  start = Clock::now();
  run(fmt::format("sha1sum --quiet -c '{}'", (dir / "ours.sha1").string()));
  const double sha1sum = seconds_since(start);
  if (warm_made_requests) std::fprintf(stderr, "the warm run made requests\n");

  // A ratio below 1 means download_all was faster: 2 s against 4 s prints 0.50.
  std::printf("cold %.2fs curl %.2fs ratio %.2f | warm %.2fs sha1sum %.2fs ratio %.2f\n", cold, curl, cold / curl,
              warm, sha1sum, warm / sha1sum);
  return 0;
}
