// The core settings of the General page: memory defaults and the Java executable.

#include "commands/registry.hpp"
#include "zarvo_core/game/settings.hpp"

namespace zarvo_app {

void register_core_settings_commands(CommandTable& table) {
  table.add("get_settings", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    return zarvo_core::settings::to_json(zarvo_core::settings::get_settings(call.state().dirs()));
  });
  table.add("save_settings", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto min_mem_mb = call.u32("defaultMinMemMb");
    const auto max_mem_mb = call.u32("defaultMaxMemMb");
    // The game would be started from the name cut short at a NUL: another program than the one shown.
    const auto java = call.opt_path("javaPath", "This Java path cannot be used");
    const auto java_path = java ? std::optional<std::string>(java->native()) : std::nullopt;
    return zarvo_core::settings::to_json(
        zarvo_core::settings::save_settings(call.state().dirs(), min_mem_mb, max_mem_mb, java_path));
  });
}

}  // namespace zarvo_app
