// Prints how a pack import compares with curl's own parallel mode: a generated pack whose files a loopback
// Modrinth fake serves with a fixed per-request latency, imported through the whole import path (index, new
// instance, verified downloads, overrides, owned-files record, the pack's and its mods' identification), against
// `curl --parallel` fetching the same files followed by `sha1sum -c`. Each figure is the best of a few rounds.
//
//   zarvo-bench-modpack [--files N] [--latency-ms N] [--runs N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarvo_core/base/archive.hpp"
#include "zarvo_core/modpacks/modpack.hpp"
#include "zarvo_fakes/modrinth.hpp"
#include "zarvo_fakes/test_support.hpp"
#include "timing.hpp"

namespace fs = std::filesystem;
namespace modpack = zarvo_core::modpack;

namespace {

using zarvo_bench::best_of;
using zarvo_bench::run;

}  // namespace

int main(int argc, char** argv) {
  int files = 300, latency_ms = 15, runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--files") files = value;
    else if (flag == "--latency-ms") latency_ms = value;
    else if (flag == "--runs") runs = std::max(1, value);
  }

  zarvo_fakes::ModrinthFake fake;
  std::vector<std::unique_ptr<zarvo_fakes::ScopedEnv>> env;
  for (const auto& [name, value] : fake.environment()) {
    env.push_back(std::make_unique<zarvo_fakes::ScopedEnv>(name, value));
  }

  // Mod-sized files (4 KB to 400 KB), each at its own CDN address like a real pack's.
  std::mt19937 random(26);
  nlohmann::json entries = nlohmann::json::array();
  std::vector<std::pair<std::string, std::string>> listed;  // url, sha1
  std::size_t bytes = 0;
  for (int i = 0; i < files; ++i) {
    std::string body(4096 + random() % (396 * 1024), '\0');
    for (auto& c : body) c = static_cast<char>(random());
    const std::string name = fmt::format("mod-{:03}.jar", i);
    const std::string path = fmt::format("/data/p{:03}/{}", i, name);
    const std::string sha1 = zarvo_fakes::sha1_hex(body);
    bytes += body.size();
    fake.cdn().serve(path, std::move(body));
    const std::string url = fake.cdn().base_url() + path;
    listed.emplace_back(url, sha1);
    entries.push_back({{"path", "mods/" + name},
                       {"hashes", {{"sha1", sha1}, {"sha512", std::string(128, '0')}}},
                       {"env", {{"client", "required"}, {"server", "required"}}},
                       {"downloads", {url}},
                       {"fileSize", 0}});
  }
  fake.set_latency(std::chrono::milliseconds(latency_ms));

  zarvo_fakes::TempDir dir;
  const fs::path pack = dir / "bench.mrpack";
  {
    const nlohmann::json index = {{"formatVersion", 1},
                                  {"game", "minecraft"},
                                  {"versionId", "1.0.0"},
                                  {"name", "Bench Pack"},
                                  {"files", entries},
                                  {"dependencies", {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.0"}}}};
    zarvo_core::archive::ZipWriter zip(pack, 6);
    zip.add(modpack::index_entry, index.dump());
    zip.finish();
  }

  {
    std::ofstream config(dir / "curl.cfg"), sums(dir / "curl.sha1");
    for (std::size_t i = 0; i < listed.size(); ++i) {
      const auto out = dir / "curl" / fmt::format("mod-{:03}.jar", i);
      config << "url = \"" << listed[i].first << "\"\noutput = \"" << out.string() << "\"\n";
      sums << listed[i].second << "  " << out.string() << "\n";
    }
  }

  const zarvo_core::paths::Dirs dirs{dir / "Zarvo"};
  const auto client = zarvo_core::http_client();
  std::size_t last_progress = 0;
  bool complete = true;
  const auto import_once = [&] {
    modpack::Job job;
    job.progress = [&](std::size_t done, std::size_t) { last_progress = done; };
    const auto made = modpack::import_mrpack(client, dirs, pack, job);
    for (int i = 0; i < files; i += files / 10 + 1) {
      complete &= fs::is_regular_file(made.game_dir(dirs) / fmt::format("mods/mod-{:03}.jar", i));
    }
  };
  int curl_status = 0;
  const auto curl_once = [&] {
    fs::remove_all(dir / "curl");
    curl_status |= run(fmt::format("curl --silent --no-progress-meter --show-error --fail --create-dirs --parallel "
                                   "--parallel-max 8 -K '{}'",
                                   (dir / "curl.cfg").string()));
    curl_status |= run(fmt::format("sha1sum --quiet -c '{}'", (dir / "curl.sha1").string()));
  };
  // Rounds alternate the two, so a change of load on the machine weighs on both alike.
  double ours = 1e9, curl = 1e9;
  for (int i = 0; i < runs; ++i) {
    ours = std::min(ours, best_of(1, import_once));
    curl = std::min(curl, best_of(1, curl_once));
  }
  if (!complete || last_progress != static_cast<std::size_t>(files)) std::fprintf(stderr, "an import came out short\n");
  if (curl_status != 0) std::fprintf(stderr, "the curl run failed\n");

  std::printf("%d files, %.1f MB, %d ms latency per request, best of %d rounds\n", files,
              static_cast<double>(bytes) / 1e6, latency_ms, runs);
  std::printf("import %d files %.2fs curl %.2fs ratio %.2f\n", files, ours, curl, ours / curl);
  return 0;
}
