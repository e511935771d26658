// Importing instances of other launchers: the list the import dialog shows and the import of one instance.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/instances/launchers.hpp"

namespace zarvo_app {
namespace {

namespace launchers = zarvo_core::launchers;

constexpr std::string_view not_found = "this instance was not found any more";

// The folder the user picked, when there is one, is the only place searched beyond the usual ones.
std::vector<std::filesystem::path> picked_folders(const std::optional<std::filesystem::path>& extra) {
  if (!extra) return {};
  return {*extra};
}

}  // namespace

void register_import_commands(CommandTable& table) {
  // Both read other launchers' folders and copy whole game folders, so they run as tasks, never on the main thread.
  table.add("detect_launchers", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto extra = call.opt_path("extra", "No supported launcher data found in this folder.");
    return launchers::to_json(launchers::detect(picked_folders(extra)));
  });

  table.add("import_external", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto launcher = call.text("launcher");
    // Detection never yields a folder whose name holds a NUL, so such a request names nothing it found.
    const auto game_dir = call.path("gameDir", not_found).native();
    const auto extra = call.opt_path("extra", not_found);
    const auto dirs = call.state().dirs();
    return zarvo_core::instance::to_json(launchers::import(dirs, launcher, game_dir, picked_folders(extra)));
  });
}

}  // namespace zarvo_app
