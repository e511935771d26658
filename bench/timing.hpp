#pragma once
// What the figure-printing programs share: the best time of a few runs, and a shell command for the tool a
// figure is compared with.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>

namespace zarvo_bench {

// The shortest of `runs` runs of `once`, in seconds.
inline double best_of(int runs, const std::function<void()>& once) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    once();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

inline int run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace zarvo_bench
