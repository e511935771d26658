#include "zarvo_core/loaders/fabric.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "base/record_fields.hpp"
#include "zarvo_core/net/config.hpp"
#include "zarvo_core/net/download.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/game/profile.hpp"

namespace zarvo_core::fabric {
namespace fs = std::filesystem;
namespace {

LoaderInfo read_loader_info(const json::Node& node) {
  LoaderInfo info;
  json::RecordFields fields(node, "struct LoaderInfo", {"version", "stable"});
  fields.each([&](std::string_view key, const json::Node& value) {
    if (key == "version") info.version = json::as_string(value);
    else if (!value.is_null()) info.stable = json::as_bool(value);
  });
  fields.require("version");
  return info;
}

LoaderEntry read_loader_entry(const json::Node& node) {
  LoaderEntry entry;
  json::RecordFields fields(node, "struct LoaderEntry", {"loader"});
  fields.each([&](std::string_view, const json::Node& value) { entry.loader = read_loader_info(value); });
  fields.require("loader");
  return entry;
}

GameEntry read_game_entry(const json::Node& node) {
  GameEntry entry;
  json::RecordFields fields(node, "struct GameEntry", {"version"});
  fields.each([&](std::string_view, const json::Node& value) { entry.version = json::as_string(value); });
  fields.require("version");
  return entry;
}

template <class Entry, class Read>
std::vector<Entry> read_list(std::string_view text, Read read) {
  const json::Node root = json::parse(text);
  if (!root.is_array()) json::throw_type(root, "a sequence");
  std::vector<Entry> entries;
  entries.reserve(root.items.size());
  for (const auto& item : root.items) entries.push_back(read(item));
  return entries;
}

// GET with the status check; a body that does not read is the client's decoding error over the reader's text.
template <class Parse>
auto fetch(const http::Client& client, const std::string& url, Parse parse) {
  const http::Response response = client.get(url);
  response.error_for_status();
  return with_context("error decoding response body", [&] { return parse(response.body); });
}

profile::LoaderProfile read_stored_profile(const fs::path& path) {
  return profile::parse_profile(fsio::read_file(path));
}

LoaderMeta meta_of(config::Service service, std::string_view api, std::string_view name) {
  const std::string base = config::base_url(service);
  return {fmt::format("{}/{}/versions/loader", base, api), fmt::format("{}/{}/versions/game", base, api),
          std::string(name)};
}

}  // namespace

LoaderMeta fabric_meta() { return meta_of(config::Service::fabric_meta, "v2", "fabric-loader"); }
LoaderMeta quilt_meta() { return meta_of(config::Service::quilt_meta, "v3", "quilt-loader"); }

bool LoaderInfo::is_stable() const {
  if (stable) return *stable;
  return version.find('-') == std::string::npos;
}

std::vector<LoaderEntry> parse_loader_list(std::string_view text) {
  return read_list<LoaderEntry>(text, read_loader_entry);
}

std::vector<GameEntry> parse_game_list(std::string_view text) { return read_list<GameEntry>(text, read_game_entry); }

std::vector<std::string> loader_versions(const http::Client& client, const LoaderMeta& meta,
                                         std::string_view game_version) {
  text::check_version_text(game_version);
  const auto entries =
      fetch(client, fmt::format("{}/{}", meta.loader_url, game_version), parse_loader_list);
  std::vector<std::string> stable;
  std::vector<std::string> others;
  for (const auto& entry : entries) {
    (entry.loader.is_stable() ? stable : others).push_back(entry.loader.version);
  }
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
  for (auto& entry : fetch(client, meta.game_url, parse_game_list)) versions.insert(std::move(entry.version));
  return versions;
}

std::string profile_id(const LoaderMeta& meta, std::string_view game_version, std::string_view loader_version) {
  return fmt::format("{}-{}-{}", meta.name, loader_version, game_version);
}

std::string profile_url(const LoaderMeta& meta, std::string_view game_version, std::string_view loader_version) {
  return fmt::format("{}/{}/{}/profile/json", meta.loader_url, game_version, loader_version);
}

version::VersionJson load_version(const http::Client& client, const paths::Dirs& dirs, const LoaderMeta& meta,
                                  std::string_view game_version, std::string_view loader_version,
                                  const version::VersionJson& vanilla) {
  text::check_version_text(game_version);
  text::check_version_text(loader_version);
  const std::string id = profile_id(meta, game_version, loader_version);
  const download::DownloadTask task{profile_url(meta, game_version, loader_version), dirs.version_json(id),
                                    std::nullopt};
  const bool stored = download::is_valid(task.dest, std::nullopt);
  download::download_verified(client, task);

  profile::LoaderProfile loader_profile;
  try {
    loader_profile = read_stored_profile(task.dest);
  } catch (const std::exception&) {
    if (!stored) throw;
    // A damaged copy from an earlier run would otherwise fail every launch; fetch it once more.
    std::error_code ec;
    fs::remove(task.dest, ec);
    throw_if(ec);
    download::download_verified(client, task);
    loader_profile = read_stored_profile(task.dest);
  }
  return profile::merge(vanilla, std::move(loader_profile));
}

}  // namespace zarvo_core::fabric
