#pragma once
// Questions about a mod loader asked without knowing which loader it is: the newest loader version for a game
// version, the game versions a loader supports, the loader versions offered for a game version. Each answer comes
// from the Fabric-shaped metadata services (Fabric, Quilt) or from the Forge and NeoForge hosts; vanilla has fixed
// answers. Nothing is cached: every call makes its own requests.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/loaders/loader_kind.hpp"
#include "zarvo_core/net/http_client.hpp"

namespace zarvo_core::loaders {

// "Vanilla has no loader" for vanilla (without a request); otherwise the loader's default version.
std::string latest_loader(const http::Client& client, instance::Loader loader, std::string_view game_version);
// None for vanilla (no limit); otherwise the game versions the loader supports.
std::optional<std::set<std::string>> supported_game_versions(const http::Client& client, instance::Loader loader);
// Empty for vanilla (without a request); otherwise the loader versions in the loader's preferred order.
std::vector<std::string> loader_versions(const http::Client& client, instance::Loader loader,
                                         std::string_view game_version);

// The release ids of the version manifest in manifest order, limited to the versions the loader supports (all of
// them for vanilla). The manifest is fetched first, then the loader's list; errors pass up unchanged.
std::vector<std::string> release_versions(const http::Client& client, const paths::Dirs& dirs,
                                          instance::Loader loader);

}  // namespace zarvo_core::loaders
