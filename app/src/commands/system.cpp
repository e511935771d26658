/*
 * Registers two synchronous rows: one passes the page's address to open_url and answers null, the
 * other returns the system_memory_mb value.
 */
#include "commands/registry.hpp"
#include "services/opener.hpp"

namespace zarvo_app {

void register_system_commands(CommandTable& table) {
  table.add("open_url", Mode::sync, [](Call& call) -> nlohmann::ordered_json {
    const auto url = call.text("url");
    open_url(url);
    return nullptr;
  });
  table.add("system_memory_mb", Mode::sync, [](Call&) -> nlohmann::ordered_json { return system_memory_mb(); });
}

}  // namespace zarvo_app
