// Prints how fast a hosted server's console takes a flood: the fake dedicated server writes 1,000,000 lines of
// 100 bytes, which go through the output pumps, line handling, the console ring and the batched events into a
// counting emitter; against the same flood piped into `wc -l`. Memory is read once the ring is full and at the
// end, so the last figure is what the flood cost beyond the 2000 kept lines.
//
//   zarvo-bench-console [--lines N]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "servers/servers.hpp"
#include "zarvo_fakes/hosting.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double seconds_of(const std::function<void()>& once) {
  const auto start = Clock::now();
  once();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The fake server in `folder`, fed `input`, its output counted by `wc -l`: the whole pipeline's time.
double raw_pipeline(const fs::path& folder, const std::string& input, long& counted) {
  const fs::path count = folder / "count.txt";
  const double took = seconds_of([&] {
    const std::string command = fmt::format("cd '{}' && printf '{}' | java -jar server.jar nogui | wc -l > '{}'",
                                            folder.string(), input, count.string());
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "the raw pipeline failed\n");
  });
  std::ifstream(count) >> counted;
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  long lines = 1000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--lines") lines = std::max(1L, std::atol(argv[i + 1]));
  }
  const std::string flood_line(99, 'x');
  const std::string done_line = "[12:00:00] [Server thread/INFO]: flood done";
  constexpr long ring_full = 10000;

  zarvo_fakes::TempDir dir;
  std::mutex mutex;
  std::condition_variable changed;
  long seen = 0;
  bool done = false;
  double full_mb = 0;
  // Counts what would reach the page, taking each batch at once.
  auto counter = [&](const std::string& event, std::vector<nlohmann::json> payloads, std::function<void()> delivered) {
    if (event == "server-log") {
      std::lock_guard lock(mutex);
      for (const auto& payload : payloads) {
        const auto& line = payload["line"].get_ref<const std::string&>();
        if (line == flood_line && ++seen == ring_full) full_mb = resident_mb();
        if (line == done_line) done = true;
      }
    }
    changed.notify_all();
    delivered();
  };
  auto servers = zarvo_app::servers::Servers::create(dir / "hosting", zarvo_core::http_client(), nullptr, counter);

  zarvo_app::servers::Meta meta;
  meta.id = "bench";
  meta.name = "Bench";
  meta.software = "paper";
  meta.mc_version = "1.20.1";
  meta.memory_mb = 1024;
  meta.java_path = "/usr/bin/java";
  const fs::path data = servers->data_dir(meta.id);
  fs::create_directories(data);
  servers->save(meta);
  zarvo_fakes::write_text(data / "server.jar", zarvo_fakes::fake_server_jar());
  // Port 0: the fake server binds whatever the system gives it, so no port found free is handed on.
  zarvo_fakes::write_text(data / "server.properties", std::string(zarvo_fakes::any_port_line) + "\n");
  servers->set_eula(meta.id, true);

  servers->start(meta.id);
  const auto started = Clock::now();
  while (servers->state_of(meta.id) != "running") {
    if (Clock::now() - started > std::chrono::seconds(60)) {
      std::fprintf(stderr, "the fake server did not start\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double before_mb = resident_mb();
  const double ours = seconds_of([&] {
    servers->send(meta.id, fmt::format("flood {}", lines));
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return done; });
  });
  const double end_mb = resident_mb();
  const auto kept = servers->console(meta.id).size();
  servers->shutdown_all(std::chrono::seconds(10));
  if (seen != lines) std::fprintf(stderr, "counted %ld of %ld lines\n", seen, lines);

  // The same flood into `wc -l`, without the JVM's start and end, which a run with no flood measures.
  const fs::path raw = dir / "raw";
  fs::create_directories(raw);
  zarvo_fakes::write_text(raw / "server.jar", zarvo_fakes::fake_server_jar());
  zarvo_fakes::write_text(raw / "server.properties", std::string(zarvo_fakes::any_port_line) + "\n");
  long raw_count = 0, idle_count = 0;
  const double idle = raw_pipeline(raw, "flood 0\\nexit 0\\n", idle_count);
  const double flood = raw_pipeline(raw, fmt::format("flood {}\\nexit 0\\n", lines), raw_count);
  if (raw_count - idle_count != lines) std::fprintf(stderr, "wc counted %ld flood lines\n", raw_count - idle_count);
  const double raw_seconds = std::max(flood - idle, 1e-3);

  std::printf("flood of %ld lines of 100 bytes; console kept %zu lines; rss %.0f MB before, %.0f MB at %ld lines, "
              "%.0f MB after; raw pipeline %.2fs less %.2fs without the flood\n",
              lines, kept, before_mb, full_mb, ring_full, end_mb, flood, idle);
  std::printf("console %ld lines %.1fs %.0fk lines/s | raw %.1fs | rss %+.0fMB\n", lines, ours,
              static_cast<double>(lines) / ours / 1000.0, raw_seconds, end_mb - full_mb);
  return 0;
}
