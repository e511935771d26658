// Themes, background images and backups of the page's personalisation. Writes into the configuration folder hold
// the settings lock; reads and writes to places the user chose outside it do not.

#include <mutex>

#include "commands/registry.hpp"
#include "ui_settings/backgrounds.hpp"
#include "ui_settings/backup.hpp"
#include "ui_settings/themes.hpp"

namespace zarvo_app {

namespace {

// nlohmann::json keeps object keys sorted while ordered_json keeps them as inserted, so the answer
// has the keys in the sorted order: one built as b, a goes out as a, b.
nlohmann::ordered_json out(const nlohmann::json& value) { return nlohmann::ordered_json(value); }

// A file name holding a NUL: the system would write to the name cut short there, another file than the chosen one.
constexpr std::string_view unusable_name = "This file name cannot be used";

}  // namespace

// Handlers that take the lock read their arguments first, so it is held for the work on the folder
// alone. The guard lives until the return expression has been evaluated, so the conversion of the
// result is covered as well.
void register_personalisation_commands(CommandTable& table) {
  table.add("list_themes", Mode::sync, [](Call& call) -> nlohmann::ordered_json {
    return out(ui_settings::list_themes(call.ui().dir));
  });
  table.add("save_theme", Mode::sync, [](Call& call) -> nlohmann::ordered_json {
    const auto theme = call.value("theme");
    UiState& ui = call.ui();
    const std::lock_guard<std::mutex> hold(ui.lock);
    return out(ui_settings::save_theme(ui.dir, theme));
  });
  table.add("delete_theme", Mode::sync, [](Call& call) -> nlohmann::ordered_json {
    const auto id = call.text("id");
    UiState& ui = call.ui();
    const std::lock_guard<std::mutex> hold(ui.lock);
    ui_settings::delete_theme(ui.dir, id);
    // nullptr becomes JSON null, the answer of a command that has nothing to hand back.
    return nullptr;
  });
  table.add("import_theme", Mode::sync, [](Call& call) -> nlohmann::ordered_json {
    const auto path = call.path("path", "Choose a .json theme file");
    UiState& ui = call.ui();
    const std::lock_guard<std::mutex> hold(ui.lock);
    return out(ui_settings::import_theme(ui.dir, path));
  });
  // The theme comes from the page and not from the themes folder, so one that was never saved can
  // be exported too.
  table.add("export_theme", Mode::sync, [](Call& call) -> nlohmann::ordered_json {
    const auto theme = call.value("theme");
    const auto path = call.path("path", unusable_name);
    ui_settings::export_theme(theme, path);
    return nullptr;
  });

  table.add("import_background", Mode::sync, [](Call& call) -> nlohmann::ordered_json {
    const auto path = call.path("path", "Choose a PNG, JPG, WebP or GIF image");
    UiState& ui = call.ui();
    const std::lock_guard<std::mutex> hold(ui.lock);
    return ui_settings::import_background(ui.dir, path);
  });
  table.add("get_background", Mode::sync, [](Call& call) -> nlohmann::ordered_json {
    const auto name = call.text("name");
    return ui_settings::background_data_url(call.ui().dir, name);
  });
  // Shares the lock with import_background, so a prune cannot run in the middle of an import.
  table.add("prune_backgrounds", Mode::sync, [](Call& call) -> nlohmann::ordered_json {
    const auto keep = call.text("keep");
    UiState& ui = call.ui();
    const std::lock_guard<std::mutex> hold(ui.lock);
    ui_settings::prune_backgrounds(ui.dir, keep);
    return nullptr;
  });

  table.add("export_backup", Mode::sync, [](Call& call) -> nlohmann::ordered_json {
    // The settings written to the backup are the ones the page sends along, not a copy this
    // handler loads from disk.
    const auto settings = call.value("settings");
    const auto path = call.path("path", unusable_name);
    ui_settings::export_backup(call.ui().dir, settings, path);
    return nullptr;
  });
  table.add("import_backup", Mode::sync, [](Call& call) -> nlohmann::ordered_json {
    const auto path = call.path("path", "This is not a Zarvo backup file");
    UiState& ui = call.ui();
    const std::lock_guard<std::mutex> hold(ui.lock);
    auto imported = ui_settings::import_backup(ui.dir, path);
    // The braces make an object because each entry is a pair that starts with a string; one entry
    // of another shape would turn the whole answer into an array.
    return {{"settings", out(imported.settings)},
            {"themes", imported.themes},
            {"launchDropped", imported.launch_dropped}};
  });
}

}  // namespace zarvo_app
