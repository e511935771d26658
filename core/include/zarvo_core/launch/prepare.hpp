#pragma once
// From an installed version and the launch options to a running game: the game folder, the unpacked natives,
// the class path, the full argument list in its fixed order, and the child process.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "zarvo_core/base/process.hpp"
#include "zarvo_core/game/install.hpp"
#include "zarvo_core/game/java.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/game/rules.hpp"
#include "zarvo_core/game/version.hpp"
#include "zarvo_core/launch/arguments.hpp"

namespace zarvo_core::launch {

struct LaunchCommand {
  std::filesystem::path java;
  std::vector<std::string> args;
  std::filesystem::path cwd;  // the instance's game folder
};

// The 20 placeholders of one launch.
Placeholders placeholder_table(const version::VersionJson& version, const install::Installed& installed,
                               const paths::Dirs& dirs, const LaunchOptions& options,
                               const std::filesystem::path& natives, const std::string& classpath);

// The library jars in order, then the client jar, each kept at its first occurrence, joined with ":"; a path
// holding ":" cannot be joined ("path segment contains separator `:`").
std::string join_classpath(const install::Installed& installed);

// Creates the game folder, unpacks the natives into versions/<id>/natives (only when there are native jars),
// and builds: -Xms, -Xmx, the extra JVM arguments, the version's JVM arguments (the old style: library path,
// "-cp" and the class path), the main class, the version's game arguments, the extra game arguments.
// "version {} has no launch arguments" for a document with neither form.
LaunchCommand prepare_launch(const version::VersionJson& version, const install::Installed& installed,
                             const paths::Dirs& dirs, const LaunchOptions& options,
                             const rules::RuleContext& platform);

// Unpacks the native jars into `folder`: folder entries, entries that are absolute or climb with "..", and
// anything under a top-level META-INF are skipped; a file already there with the entry's size is kept, so an
// unchanged version writes nothing. Links already in the folder are never followed. A jar that does not read
// fails under "opening {}".
void extract_natives(const std::vector<std::filesystem::path>& jars, const std::filesystem::path& folder);

// Starts the game in its own process group with the standard streams inherited and the launch environment on
// top of the inherited one. A failure to start is the system's error.
process::Child spawn_game(const LaunchCommand& command, const java::Environment& environment);

}  // namespace zarvo_core::launch
