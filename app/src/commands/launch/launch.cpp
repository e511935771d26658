// The launch commands: play and stop, and the game log for the page's live view.

#include "commands/registry.hpp"
#include "commands/launch/play_task.hpp"
#include "zarvo_core/accounts/accounts.hpp"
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
    // Shared, as the task pool takes only what can be copied; a task that never starts lets the instance go
    // with its request.
    auto request = std::make_shared<PlayRequest>(prepare_play(*state, id, world));
    // The play task outlives the command: nothing waits for it, and it ends with the game.
    call.spawn([state, ui = std::move(ui), app = std::move(app), request]() mutable {
      run_play_task(state, std::move(ui), std::move(app), std::move(*request));
    });
    return nullptr;
  });

  table.add("stop", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    stop_game(call.state(), call.text("id"));
    return nullptr;
  });

  table.add("read_log", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    auto& state = call.state();
    const auto dirs = state.dirs();
    auto text = [&] {
      const auto held = state.instance_read(id);
      const auto record = zarvo_core::instance::Instance::load(dirs, id);
      return zarvo_core::game_log::read_window(record.game_dir(dirs) / "logs" / "latest.log");
    }();
    if (text.empty()) return text;
    // The page shows the log and copies it to the clipboard: the accounts' game tokens never go with it.
    return zarvo_core::game_log::mask_secrets(std::move(text), zarvo_core::accounts::access_tokens(dirs));
  });
}

}  // namespace zarvo_app
