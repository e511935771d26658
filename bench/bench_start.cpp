// Prints what the start's sweep of a data root costs with 1,000 instances, each with a game folder, its
// options.txt and the menu pack's folders: the best time of a few sweeps, and the folders it lists (counted by
// running the sweep under `strace -c` when that tool is there). Nothing is asserted.
//
//   zarvo-bench-start [--instances N]

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "startup.hpp"
#include "timing.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  int count = 1000;
  if (argc == 3 && std::string(argv[1]) == "--instances") count = std::atoi(argv[2]);
  if (argc == 2) {
    // The child run under strace: one sweep of the root given.
    zarvo_app::clean_after_interrupted_run(argv[1]);
    return 0;
  }
  const zarvo_fakes::TempDir dir;
  const auto root = dir.path() / "Zarvo";
  for (int i = 0; i < count; ++i) {
    const auto inst = root / "instances" / fmt::format("bench-{:04}", i);
    const auto gui = inst / "game/resourcepacks/ZarvoMenu/assets/minecraft/textures/gui";
    fs::create_directories(gui / "sprites/widget");
    fs::create_directories(gui / "title/background");
    fs::create_directories(inst / "game/mods");
    zarvo_fakes::write_text(inst / "instance.json", "{}");
    zarvo_fakes::write_text(inst / "game/options.txt", "lang:en_us\n");
  }
  const double best = zarvo_bench::best_of(5, [&] { zarvo_app::clean_after_interrupted_run(root); });
  std::printf("start sweep of %d instances: %.1f ms (best of 5)\n", count, best * 1000);
  if (zarvo_bench::run("command -v strace >/dev/null") == 0) {
    zarvo_bench::run(fmt::format("strace -f -c -e trace=openat,getdents64,newfstatat,statx,unlinkat -o /dev/stdout '{}' '{}' "
                                 "| awk 'NR<=2 || /total|openat|getdents64|newfstatat|statx/'",
                                 argv[0], root.string()));
  }
  return 0;
}
