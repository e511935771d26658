// The launch commands: the game log for the page's live view.

#include "commands/registry.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/launch/game_log.hpp"

namespace zarvo_app {

void register_launch_commands(CommandTable& table) {
  table.add("read_log", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const zarvo_core::paths::Dirs dirs{call.state().data_root};
    const auto record = zarvo_core::instance::Instance::load(dirs, id);
    return zarvo_core::game_log::read_window(record.game_dir(dirs) / "logs" / "latest.log");
  });
}

}  // namespace zarvo_app
