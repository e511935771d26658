#pragma once
// The operations the crash-point sweep runs, one row each, and the pieces of their fixtures the tests of what is
// flushed before it is published build on.
//
// How to add a sweep for an operation: add one row to `operations()` in operations.cpp.
//   - `prepare` builds the fixture: it runs commands through `sweep.run(sweep.fixture(), ...)` (or writes files)
//     below `sweep.fixture().base`, publishes what the fakes must serve, writes the player's files and returns
//     the command to sweep with its arguments ("{base}" in them stands for the trial's folder), the player's
//     files (paths below the trial's folder with their bytes, which every state must keep), the folders compared
//     (the data root and the configuration folder; add a folder of the user's the command writes to), scratch a
//     kill may leave in such a folder until the next write, and what the comparison leaves out (the program's lock
//     files by default). A row whose command is empty sweeps a start alone: its recovery of what the fixture
//     holds is what is killed, cut and failed, and the next start must finish it.
//   - `every` is the step k of the sweep (every k-th call of the operation, the last one always included); pick
//     it so the row's two sweeps stay within a minute or so.
//   - `known` lists the faults the operation has today, each reported on standard output instead of failing the
//     test; take one out when the operation is mended, and the sweep holds it to that from then on.

#include <map>
#include <string>
#include <vector>

#include "crash_sweep/sweep.hpp"

namespace crash_sweep {

std::vector<Operation> operations();

// A pack archive at `at` with the given index files, overrides and dependencies; its bytes.
std::string pack_archive(const fs::path& at, const json& files, const std::map<std::string, std::string>& overrides,
                         const json& deps);
// An instance named `name`, made in the fixture through the program; its id.
std::string made_instance(Sweep& sweep, Prepared& prepared, const std::string& name);

Prepared instance_create(Sweep& sweep);
Prepared instance_duplicate(Sweep& sweep);
Prepared pack_install(Sweep& sweep);
Prepared pack_import(Sweep& sweep);
Prepared core_settings_save(Sweep& sweep);
Prepared server_delete(Sweep& sweep);

}  // namespace crash_sweep
