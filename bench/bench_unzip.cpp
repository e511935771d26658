// Unzipping an archive of many small entries into an empty folder and over the files it already holds (the
// all-or-nothing unpack sets each replaced file aside until the end).
//   zarvo-bench-unzip [entries]    (default 5000)
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "timing.hpp"
#include "zarvo_core/base/archive.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
namespace archive = zarvo_core::archive;

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 5000;
  zarvo_fakes::TempDir temp;
  const fs::path zip = temp / "many.zip";
  {
    archive::ZipWriter writer(zip);
    for (int i = 0; i < entries; ++i) {
      // Two levels of folders, as the files of a pack's overrides or a jar lie.
      writer.add(fmt::format("group{}/part{}/file{}.txt", i % 20, i % 7, i), fmt::format("entry {} of the bench\n", i));
    }
    writer.finish();
  }
  const fs::path target = temp / "out";
  // The best of five; only the unpack is timed, not the removal before a fresh one.
  const auto best_unzip = [&](bool fresh) {
    double best = 1e9;
    for (int run = 0; run < 5; ++run) {
      if (fresh) fs::remove_all(target);
      best = std::min(best, zarvo_bench::best_of(1, [&] { archive::unzip(zip, target, {}); }));
    }
    return best;
  };
  const double fresh = best_unzip(true);
  const double over = best_unzip(false);
  // What replacing costs at the least: the old files' removal, which the fresh unpack is spared.
  double removal = 1e9;
  for (int run = 0; run < 5; ++run) {
    archive::unzip(zip, target, {});
    removal = std::min(removal, zarvo_bench::best_of(1, [&] { fs::remove_all(target); }));
  }
  fmt::print("unzip of {} entries: into an empty folder {:.3f} s, over the same files {:.3f} s ({:+.0f} %); "
             "removing the files alone {:.3f} s\n",
             entries, fresh, over, (over / fresh - 1) * 100, removal);
  return 0;
}
