/*
 * Resolves Fabric and Quilt loader versions from their meta services and turns a chosen loader
 * into a launchable version document. Both services are handled by the same code, told apart by a
 * LoaderMeta that carries two list URLs and a name prefix. Listing goes from HTTP through the JSON
 * field tables into plain version strings, stable ones first. Loading checks both version texts,
 * downloads the profile to a path derived from its id, parses it and merges it over the vanilla
 * document, with one fresh download if a previously stored copy cannot be read.
 */
#include "zarvo_core/loaders/fabric.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "zarvo_core/net/config.hpp"
#include "zarvo_core/net/download.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/game/profile.hpp"

namespace zarvo_core::fabric {
namespace fs = std::filesystem;
namespace {

constexpr json::Field<LoaderInfo> loader_info_fields[] = {
    {"version", json::assign<&LoaderInfo::version, json::as_string>, json::required},
    {"stable", json::assign<&LoaderInfo::stable, json::nullable<json::as_bool>>},
};

LoaderInfo read_loader_info(const json::Node& node) {
  return json::read_fields(node, "struct LoaderInfo", loader_info_fields);
}

// Unlike the game list, the loader list nests its data one level down, so an entry reads its
// "loader" object through read_loader_info.
constexpr json::Field<LoaderEntry> loader_entry_fields[] = {
    {"loader", json::assign<&LoaderEntry::loader, read_loader_info>, json::required},
};

LoaderEntry read_loader_entry(const json::Node& node) {
  return json::read_fields(node, "struct LoaderEntry", loader_entry_fields);
}

constexpr json::Field<GameEntry> game_entry_fields[] = {
    {"version", json::assign<&GameEntry::version, json::as_string>, json::required},
};

GameEntry read_game_entry(const json::Node& node) {
  return json::read_fields(node, "struct GameEntry", game_entry_fields);
}

profile::LoaderProfile read_stored_profile(const fs::path& path) {
  return profile::parse_profile(fsio::read_file(path));
}

// Both URLs share the base and API segment: with "v2" they end in "/v2/versions/loader" and
// "/v2/versions/game". The name is used for local ids, not in the URLs.
LoaderMeta meta_of(config::Service service, std::string_view api, std::string_view name) {
  const std::string base = config::base_url(service);
  return {fmt::format("{}/{}/versions/loader", base, api), fmt::format("{}/{}/versions/game", base, api),
          std::string(name)};
}

}  // namespace

LoaderMeta fabric_meta() { return meta_of(config::Service::fabric_meta, "v2", "fabric-loader"); }
LoaderMeta quilt_meta() { return meta_of(config::Service::quilt_meta, "v3", "quilt-loader"); }

bool LoaderInfo::is_stable() const {
  // An explicit flag from the service wins. Without one, a hyphen marks a pre-release, so
  // "0.15.0-beta.1" counts as unstable and "0.15.0" as stable.
  if (stable) return *stable;
  return version.find('-') == std::string::npos;
}

std::vector<LoaderEntry> parse_loader_list(std::string_view text) {
  return json::read_list(json::parse(text), read_loader_entry);
}

std::vector<GameEntry> parse_game_list(std::string_view text) {
  return json::read_list(json::parse(text), read_game_entry);
}

std::vector<std::string> loader_versions(const http::Client& client, const LoaderMeta& meta,
                                         std::string_view game_version) {
  text::check_version_text(game_version);
  const auto entries =
      http::get_json(client, fmt::format("{}/{}", meta.loader_url, text::url_segment(game_version)), parse_loader_list);
  std::vector<std::string> stable;
  std::vector<std::string> others;
  for (const auto& entry : entries) {
    (entry.loader.is_stable() ? stable : others).push_back(entry.loader.version);
  }
  // Within each group the service's order is kept. latest_loader relies on this arrangement: it
  // takes the front element, so an unstable loader is picked only when no stable one is listed.
  stable.insert(stable.end(), others.begin(), others.end());
  return stable;
}

std::string latest_loader(const http::Client& client, const LoaderMeta& meta, std::string_view game_version) {
  auto versions = loader_versions(client, meta, game_version);
  if (versions.empty()) throw Error(fmt::format("no loader found for Minecraft {}", game_version));
  return std::move(versions.front());
}

std::set<std::string> supported_game_versions(const http::Client& client, const LoaderMeta& meta) {
  std::set<std::string> versions;
  for (auto& entry : http::get_json(client, meta.game_url, parse_game_list)) versions.insert(std::move(entry.version));
  return versions;
}

// The loader version comes before the game version here, for example
// "fabric-loader-0.15.0-1.20.1", while profile_url puts the game version first. Swapping them
// would change the path under which profiles are already stored.
std::string profile_id(const LoaderMeta& meta, std::string_view game_version, std::string_view loader_version) {
  return fmt::format("{}-{}-{}", meta.name, loader_version, game_version);
}

std::string profile_url(const LoaderMeta& meta, std::string_view game_version, std::string_view loader_version) {
  return fmt::format("{}/{}/{}/profile/json", meta.loader_url, text::url_segment(game_version),
                     text::url_segment(loader_version));
}

version::VersionJson load_version(const http::Client& client, const paths::Dirs& dirs, const LoaderMeta& meta,
                                  std::string_view game_version, std::string_view loader_version,
                                  const version::VersionJson& vanilla) {
  text::check_version_text(game_version);
  text::check_version_text(loader_version);
  const std::string id = profile_id(meta, game_version, loader_version);
  const download::DownloadTask task{profile_url(meta, game_version, loader_version), dirs.version_json(id),
                                    std::nullopt};
  // This has to be recorded before the download, because afterwards the file is there in both
  // cases and an old copy could not be told from a new one.
  const bool stored = download::is_valid(task.dest, std::nullopt);
  download::download_verified(client, task);

  profile::LoaderProfile loader_profile;
  try {
    loader_profile = read_stored_profile(task.dest);
  } catch (const std::exception&) {
    // A file fetched just now that does not parse is the service's answer, so the error goes to
    // the caller instead of a second attempt.
    if (!stored) throw;
    // A damaged copy from an earlier run would otherwise fail every launch; fetch it once more.
    std::error_code ec;
    // The task has no checksum to expose the damage, so the bad copy is removed before asking for
    // the download again.
    fs::remove(task.dest, ec);
    throw_if(ec);
    download::download_verified(client, task);
    loader_profile = read_stored_profile(task.dest);
  }
  return profile::merge(vanilla, std::move(loader_profile));
}

}  // namespace zarvo_core::fabric
