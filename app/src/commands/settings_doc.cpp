// The page's settings document and the play statistics.

#include <mutex>

#include "commands/registry.hpp"
#include "ui_settings/document.hpp"
#include "ui_settings/stats.hpp"

namespace zarvo_app {

void register_settings_doc_commands(CommandTable& table) {
  table.add("load_ui_settings", Mode::sync, [](Call& call) -> nlohmann::ordered_json {
    UiState& ui = call.ui();
    // The same lock as in save_ui_settings, so a load asked for by the page cannot overlap a save
    // made by it.
    const std::lock_guard<std::mutex> hold(ui.lock);
    auto loaded = ui_settings::load(ui.dir);
    // Moving the settings out leaves the other members of loaded intact, so they can still be read
    // below. A missing notice is sent as null, which keeps the key present in every answer.
    return {{"settings", nlohmann::ordered_json(std::move(loaded.settings))},
            {"notice", loaded.notice ? nlohmann::ordered_json(*loaded.notice) : nlohmann::ordered_json(nullptr)},
            {"readOnly", loaded.read_only},
            {"existed", loaded.existed}};
  });
  table.add("save_ui_settings", Mode::sync, [](Call& call) -> nlohmann::ordered_json {
    const auto settings = call.value("settings");
    UiState& ui = call.ui();
    const std::lock_guard<std::mutex> hold(ui.lock);
    ui_settings::save(ui.dir, settings);
    return nullptr;
  });
  table.add("get_sessions", Mode::sync, [](Call& call) -> nlohmann::ordered_json {
    // Gets the whole UiState and not just its folder, and the lock is not taken here.
    return nlohmann::ordered_json(ui_settings::load_sessions(call.ui()));
  });
}

}  // namespace zarvo_app
