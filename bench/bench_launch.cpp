// A warm launch of an installed version with thousands of asset objects: from launch_instance to the start of
// the fake game's process, every installed file SHA-1-checked on the way, set beside sha1sum over the same
// files. Also counts the requests a warm launch sends (none are needed).
//
//   zarvo-bench-launch [--assets N] [--libraries N] [--library-kb N]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zarvo_core/game/settings.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/launch/launch.hpp"
#include "zarvo_fakes/game.hpp"
#include "zarvo_fakes/java.hpp"
#include "zarvo_fakes/test_support.hpp"
#include "zarvo_fakes/vendor.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Starts from defaults that the options override. They amount to about 33 MB of objects (4000 of 8
// KiB) and 210 MB of libraries (100 of 2 MiB), so hashing the libraries makes up most of the work.
zarvo_fakes::FakeGameShape parse_options(int argc, char** argv) {
  zarvo_fakes::FakeGameShape shape;
  shape.id = "launch-bench";
  shape.assets = 4000;
  shape.libraries = 100;
  shape.asset_bytes = 8 * 1024;
  shape.library_bytes = 2 * 1024 * 1024;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // A last flag without a value is an error, raised even before the flag's name is checked; main
    // prints it and returns 1.
    if (i + 1 >= argc) throw std::runtime_error("missing value after " + flag);
    // The increment consumes the value, so the loop's own increment lands on the next flag. stoul
    // throws when the text does not start with a number.
    const auto value = std::stoul(argv[++i]);
    if (flag == "--assets") shape.assets = value;
    else if (flag == "--libraries") shape.libraries = value;
    else if (flag == "--library-kb") shape.library_bytes = value * 1024;
    else throw std::runtime_error("unknown option " + flag);
  }
  return shape;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sorts its own copy, so the caller's vector keeps its run order, which main needs to find the
// steps of the median run. With an even count it returns the upper of the two middle values; it
// needs at least one value.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Every file the install checks: the client jar, the libraries, the asset index and the objects.
std::vector<std::string> installed_files(const zarvo_core::paths::Dirs& dirs, const std::string& id) {
  std::vector<std::string> files = {dirs.client_jar(id).string()};
  // Lists what is on disk, so a launch must have installed the files first; the iterator throws if
  // a root does not exist.
  for (const fs::path& root : {dirs.libraries_root(), dirs.assets_root()}) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) files.push_back(entry.path().string());
    }
  }
  return files;
}

// Hashes the files without comparing them to expected values, and the time includes starting the
// process. The paths go on one command line, so a list beyond the system's argument limit makes
// the spawn fail and this throw.
double time_sha1sum(const std::vector<std::string>& files) {
  std::vector<char*> args = {const_cast<char*>("sha1sum")};
  // These pointers refer to the caller's strings, which must stay unchanged until the spawn has
  // returned.
  for (const auto& file : files) args.push_back(const_cast<char*>(file.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discards the printed hashes; error messages still reach the terminal.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, hence the test against 0. The file actions are
  // no longer needed once it has returned.
  const int failed = posix_spawnp(&pid, "sha1sum", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("sha1sum could not be started");
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so it is repeated for EINTR.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The exit code means something only after a normal exit; a child killed by a signal counts as
  // failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("sha1sum failed");
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const auto shape = parse_options(argc, argv);
    zarvo_fakes::TempDir temp;
    zarvo_fakes::VendorFake vendor;
    zarvo_fakes::TemurinFake temurin;
    zarvo_fakes::add_fake_game_version(vendor, shape);
    vendor.apply_environment();
    temurin.apply_environment();
    const auto client = zarvo_core::http_client();
    const zarvo_core::paths::Dirs dirs{temp / "Zarvo"};
    zarvo_core::settings::Settings settings;
    settings.java_path = zarvo_fakes::system_java();
    // The settings object is not passed to the launch, so the Java path has to be saved under dirs
    // to reach it.
    settings.save(dirs);
    auto instance = zarvo_core::instance::Instance::create(dirs, "Bench", shape.id,
                                                           zarvo_core::instance::Loader::vanilla);
    const auto quiet = [](std::size_t, std::size_t) {};
    const zarvo_core::accounts::Identity player{zarvo_core::accounts::Identity::Offline{"Player"}};

    auto start = Clock::now();
    // The wait lies inside the timed span, so the cold figure includes the fake game's whole run,
    // while the warm figures stop before it.
    zarvo_core::launch::launch_instance(client, dirs, instance, player, std::nullopt, {}, quiet).wait();
    const double cold = seconds_since(start);

    const auto files = installed_files(dirs, shape.id);
    std::uintmax_t bytes = 0;
    for (const auto& file : files) bytes += fs::file_size(file);

    // Clears the requests made by the cold install, so these three servers count just the warm
    // launches.
    vendor.meta().reset_counters();
    vendor.libraries().reset_counters();
    vendor.assets().reset_counters();
    std::vector<double> warm_runs, sha1sum_runs;
    std::vector<std::string> step_timings;
    for (int run = 0; run < 3; ++run) {
      // The steps launch_instance runs, timed one by one.
      zarvo_core::launch::Launch launch{client, dirs, instance, player, std::nullopt, {}, quiet};
      std::string timings;
      start = Clock::now();
      for (const auto& step : zarvo_core::launch::launch_steps()) {
        const auto step_start = Clock::now();
        // Each step runs as a list of one on the same Launch object, which carries the results of
        // earlier steps to later ones.
        zarvo_core::steps::run<zarvo_core::launch::Launch>({step}, launch);
        timings += fmt::format(" {} {:.3f}s", step.name, seconds_since(step_start));
      }
      // Taken before the wait below, so the time ends once the steps have started the game.
      warm_runs.push_back(seconds_since(start));
      step_timings.push_back(timings);
      // The game must have ended before sha1sum is timed and the next run begins, or it would
      // compete with them.
      launch.game->wait();
      sha1sum_runs.push_back(time_sha1sum(files));
    }
    const std::size_t requests = vendor.meta().requests() + vendor.libraries().requests() +
                                 vendor.assets().requests() + temurin.api().requests();
    const double warm = median(warm_runs);
    // This median is chosen on its own and may come from a different run than the warm one.
    const double sha1sum = median(sha1sum_runs);

    std::printf("files %zu (%zu assets, %zu libraries, client jar, asset index), %.1f MB, %u cores\n", files.size(),
                shape.assets, shape.libraries, bytes / 1e6, std::thread::hardware_concurrency());
    std::printf("cold launch (install included) %.2fs; warm runs %.2f %.2f %.2f / sha1sum %.2f %.2f %.2f; "
                "requests in warm launches %zu\n",
                cold, warm_runs[0], warm_runs[1], warm_runs[2], sha1sum_runs[0], sha1sum_runs[1], sha1sum_runs[2],
                requests);
    // Exact comparison of doubles works because median returns an unaltered element. For runs of
    // 1.2, 1.0 and 1.1 it returns 1.1, found at index 2, which selects the third set of step
    // timings.
    std::printf("steps of the median run:%s\n", step_timings[static_cast<std::size_t>(
        std::find(warm_runs.begin(), warm_runs.end(), warm) - warm_runs.begin())].c_str());
    // The ratio shows how much a launch costs beyond plain hashing: 1.00 would mean it takes as
    // long as sha1sum.
    std::printf("launch warm %.2fs sha1sum %.2fs ratio %.2f\n", warm, sha1sum, warm / sha1sum);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zarvo-bench-launch: %s\n", e.what());
    return 1;
  }
}
