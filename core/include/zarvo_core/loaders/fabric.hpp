#pragma once
// One client for the two Fabric-shaped metadata services (Fabric, Quilt): the game versions a loader supports,
// the loader versions of a game version, and the ready loader profile of a pair, stored once under the profile's
// id in the versions folder and merged over the vanilla document on every launch.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_core/net/http_client.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/game/version.hpp"

namespace zarvo_core::fabric {

// Which metadata service to ask, and what to call the loader's profile ids.
struct LoaderMeta {
  std::string loader_url;  // the loader-version collection; loader lists and profiles lie below it
  std::string game_url;    // the game-version list
  std::string name;        // the first part of every profile id
};

// The two services. Functions rather than constants: the base addresses come from the configuration, which a
// test (or a user) may point elsewhere through the environment.
// Fabric: its API version 2, "fabric-loader". Quilt: its API version 3, "quilt-loader".
LoaderMeta fabric_meta();
LoaderMeta quilt_meta();

struct LoaderInfo {
  std::string version;
  std::optional<bool> stable;

  // The `stable` value when given; otherwise true exactly when the version holds no '-'.
  bool is_stable() const;
};

// One element of a loader list.
struct LoaderEntry {
  LoaderInfo loader;
};

// One element of the game list.
struct GameEntry {
  std::string version;
};

// Readers of the two lists (JSON arrays): "missing field `{}`", type errors naming "struct LoaderEntry",
// "struct LoaderInfo" or "struct GameEntry", positioned.
std::vector<LoaderEntry> parse_loader_list(std::string_view text);
std::vector<GameEntry> parse_game_list(std::string_view text);

// The loader versions of a game version, the stable ones first, each group in the service's order.
std::vector<std::string> loader_versions(const http::Client& client, const LoaderMeta& meta,
                                         std::string_view game_version);
// The first of loader_versions, or "no loader found for Minecraft {}".
std::string latest_loader(const http::Client& client, const LoaderMeta& meta, std::string_view game_version);
// Every game version the service lists, duplicates collapsed.
std::set<std::string> supported_game_versions(const http::Client& client, const LoaderMeta& meta);

// "{name}-{loader version}-{game version}", e.g. fabric-loader-0.16.9-1.21.1.
std::string profile_id(const LoaderMeta& meta, std::string_view game_version, std::string_view loader_version);
// "{loader_url}/{game version}/{loader version}/profile/json".
std::string profile_url(const LoaderMeta& meta, std::string_view game_version, std::string_view loader_version);

// The vanilla document with the loader's profile merged in. The profile is fetched to versions/<id>/<id>.json
// the first time and read from there afterwards; a stored profile that does not read is fetched once more.
version::VersionJson load_version(const http::Client& client, const paths::Dirs& dirs, const LoaderMeta& meta,
                                  std::string_view game_version, std::string_view loader_version,
                                  const version::VersionJson& vanilla);

}  // namespace zarvo_core::fabric
