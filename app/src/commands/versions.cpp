// The version lists of the new-instance dialog and the instance options: releases and loader versions.

#include "commands/registry.hpp"
#include "zarvo_core/loaders/loaders.hpp"

namespace zarvo_app {

void register_versions_commands(CommandTable& table) {
  // Async, since the list is fetched with the HTTP client. This lookup is also given the program's
  // directories, which the loader lookup below is not.
  table.add("release_versions", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto loader = call.text("loader");
    auto& state = call.state();
    return zarvo_core::loaders::release_versions(state.http, state.dirs(),
                                                 zarvo_core::instance::loader_from_arg(loader));
  });
  table.add("loader_versions", Mode::async, [](Call& call) -> nlohmann::ordered_json {
    const auto loader = call.text("loader");
    // Both arguments are read before the lookup starts, so a missing or mistyped one is refused
    // without any request.
    const auto mc_version = call.text("mcVersion");
    return zarvo_core::loaders::loader_versions(call.state().http, zarvo_core::instance::loader_from_arg(loader),
                                                mc_version);
  });
}

}  // namespace zarvo_app
