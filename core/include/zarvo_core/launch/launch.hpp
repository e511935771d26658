#pragma once
// One instance from "Play" to a running game process, as a list of named steps run in order: the version
// document, Java, the mod loader, the install, the Forge client jar, the launch options, the command line and
// the start. The play task runs its own steps around these (status, hooks, waiting, play time) through the
// same runner.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_core/base/process.hpp"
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
  Identity player;
  std::optional<std::string> world;  // quick play into this single-player world
  java::Environment environment;     // on top of the inherited one for every process the launch starts
  download::Progress progress;       // (done, total) per installed file; (0, 0) before a loader installer
  rules::RuleContext platform = rules::host_platform();

  version::VersionJson vanilla = {};
  std::uint32_t java_major = 8;
  std::filesystem::path java = {};
  version::VersionJson final_version = {};
  install::Installed installed = {};
  LaunchOptions options = {};
  LaunchCommand command = {};
  std::optional<process::Child> game = {};
};

struct Step {
  std::string name;
  std::function<void(Launch&)> run;
  // A step that is not fatal writes one line to standard error when it fails and the launch goes on.
  bool fatal = true;
};

// The steps from the instance to the started game.
std::vector<Step> launch_steps();
// Runs the steps in order; the first fatal failure ends the run with its error.
void run_steps(const std::vector<Step>& steps, Launch& launch);

// Runs launch_steps and returns the started game. The caller holds the launch lock.
process::Child launch_instance(const http::Client& client, const paths::Dirs& dirs, instance::Instance& instance,
                               const Identity& player, const std::optional<std::string>& world,
                               const java::Environment& environment, const download::Progress& progress);

}  // namespace zarvo_core::launch
