#pragma once
// One instance from "Play" to a running game process, as a list of named steps run in order: the version
// document, the check of the installed files (beside the Java choice), Java, the mod loader, the install, the
// Forge client jar, the launch options, the command line and the start. The play task runs its own steps around
// these (status, hooks, waiting, play time) through the same runner.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_core/accounts/accounts.hpp"
#include "zarvo_core/base/process.hpp"
#include "zarvo_core/base/steps.hpp"
#include "zarvo_core/game/install.hpp"
#include "zarvo_core/game/java.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/game/version.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/launch/arguments.hpp"
#include "zarvo_core/launch/prepare.hpp"
#include "zarvo_core/net/download.hpp"
#include "zarvo_core/net/http_client.hpp"

namespace zarvo_core::launch {

// What one launch is given and what it builds, in the order the values come into being.
struct Launch {
  const http::Client& client;
  paths::Dirs dirs;
  instance::Instance& instance;  // its loader_version may be filled in and saved
  accounts::Identity player;
  std::optional<std::string> world;  // quick play into this single-player world
  java::Environment environment;     // on top of the inherited one for every process the launch starts
  download::Progress progress;       // (done, total) per installed file; (0, 0) before a loader installer
  rules::RuleContext platform = rules::host_platform();

  version::VersionJson vanilla = {};
  // The vanilla version's installed files, planned, read and hashed while Java is chosen; the next install
  // takes what it found.
  std::optional<install::Precheck> verification = {};
  std::uint32_t java_major = 8;
  std::filesystem::path java = {};
  version::VersionJson final_version = {};
  install::Installed installed = {};
  LaunchOptions options = {};
  LaunchCommand command = {};
  std::optional<process::Child> game = {};
};

using Step = steps::Step<Launch>;

// The steps from the instance to the started game.
std::vector<Step> launch_steps();

// Runs launch_steps and returns the started game. The caller holds the launch lock.
process::Child launch_instance(const http::Client& client, const paths::Dirs& dirs, instance::Instance& instance,
                               const accounts::Identity& player, const std::optional<std::string>& world,
                               const java::Environment& environment, const download::Progress& progress);

}  // namespace zarvo_core::launch
