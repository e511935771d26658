// The launch commands: play and stop, and the game log for the page's live view.

#include <thread>

#include "commands/registry.hpp"
#include "play_task.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/launch/game_log.hpp"

namespace zarvo_app {

void register_launch_commands(CommandTable& table) {
  table.add("play", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const auto world = call.opt_text("world");
    auto state = call.shared_state();
    auto ui = call.shared_ui();
    auto app = call.shared_app();
    auto request = prepare_play(*state, id, world);
    // The play task lives on its own: nothing waits for it, and it ends with the game.
    try {
      std::thread(run_play_task, state, std::move(ui), std::move(app), std::move(request)).detach();
    } catch (...) {
      state->running_ids.lock()->erase(id);
      throw;
    }
    return nullptr;
  });

  table.add("stop", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    stop_game(call.state(), call.text("id"));
    return nullptr;
  });

  table.add("read_log", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    const zarvo_core::paths::Dirs dirs{call.state().data_root};
    const auto record = zarvo_core::instance::Instance::load(dirs, id);
    return zarvo_core::game_log::read_window(record.game_dir(dirs) / "logs" / "latest.log");
  });
}

}  // namespace zarvo_app
