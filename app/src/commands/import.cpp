// Importing instances of other launchers: the list the import dialog shows and the import of one instance.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/registry.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/instances/launchers.hpp"

namespace zarvo_app {
namespace {

namespace launchers = zarvo_core::launchers;

// The folder the user picked, when there is one, is the only place searched beyond the usual ones.
std::vector<std::filesystem::path> picked_folders(const std::optional<std::string>& extra) {
  if (!extra) return {};
  return {std::filesystem::path(*extra)};
}

}  // namespace

void register_import_commands(CommandTable& table) {
  // Both read other launchers' folders and copy whole game folders, so they run as tasks, never on the main thread.
  table.add("detect_launchers", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto extra = call.opt_text("extra");
    return launchers::to_json(launchers::detect(picked_folders(extra)));
  });

  table.add("import_external", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto launcher = call.text("launcher");
    const auto game_dir = call.text("gameDir");
    const auto extra = call.opt_text("extra");
    const zarvo_core::paths::Dirs dirs{call.state().data_root};
    return zarvo_core::instance::to_json(launchers::import(dirs, launcher, game_dir, picked_folders(extra)));
  });
}

}  // namespace zarvo_app
