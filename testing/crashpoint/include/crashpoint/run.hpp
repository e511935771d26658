#pragma once
// Runs a program under the crash-point library: every call that changes the disk below a root is counted, and
// the N-th can kill the program, cut its power (a kill that also loses every change no flush made durable yet),
// or fail with an error of the disk.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace crashpoint {

enum class Action { none, kill, powercut, enospc, eio, eacces };

// "kill", "powercut", "ENOSPC", "EIO", "EACCES" ("none" for none).
std::string action_name(Action action);

// For `Trial::at` with a power cut: as the program ends, after its last call.
constexpr long at_end = -1;

struct Trial {
  std::filesystem::path root;      // only calls below this folder count
  long at = 0;                     // the call acted on (1 is the first); 0 for none; at_end
  Action action = Action::none;
  std::string calls;               // the kinds counted ("sync", "open,write"); empty for all
  std::vector<std::pair<std::string, std::string>> env;  // more environment for the program
};

struct Outcome {
  bool killed = false;     // ended by the library's kill
  int exit_code = -1;      // when it exited
  std::string out;         // its standard output
  std::string err;         // its standard error
  long calls = -1;         // counted calls up to its end (or its kill); -1 when it left no report
  std::string hit;         // "{n} {kind} {path}" of the call acted on ("end" at the end); empty when none was reached
  std::vector<std::string> dropped;  // after a power cut, "{what} {path}" of each change it took back

  bool reached() const { return !hit.empty(); }
};

// The path of the preload library built beside the tests.
std::filesystem::path library();

// Runs `argv` (argv[0] a path) with the library preloaded and the trial's environment, and waits for its end.
Outcome run(const std::vector<std::string>& argv, const Trial& trial);

}  // namespace crashpoint
