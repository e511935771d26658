#include "zarvo_core/game/manifest.hpp"

#include <exception>

#include "base/record_fields.hpp"
#include "zarvo_core/net/config.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/json.hpp"

namespace zarvo_core::manifest {
namespace {

Latest read_latest(const json::Node& node) {
  Latest latest;
  json::RecordFields fields(node, "struct Latest", {"release", "snapshot"});
  fields.each([&](std::string_view key, const json::Node& value) {
    (key == "release" ? latest.release : latest.snapshot) = json::as_string(value);
  });
  fields.require("release");
  fields.require("snapshot");
  return latest;
}

VersionEntry read_entry(const json::Node& node) {
  VersionEntry entry;
  json::RecordFields fields(node, "struct VersionEntry", {"id", "type", "url", "sha1"});
  fields.each([&](std::string_view key, const json::Node& value) {
    if (key == "id") entry.id = json::as_string(value);
    else if (key == "type") entry.type = json::as_string(value);
    else if (key == "url") entry.url = json::as_string(value);
    else entry.sha1 = json::as_string(value);
  });
  for (const auto key : {"id", "type", "url", "sha1"}) fields.require(key);
  return entry;
}

std::vector<VersionEntry> read_entries(const json::Node& node) {
  if (!node.is_array()) json::throw_type(node, "a sequence");
  std::vector<VersionEntry> entries;
  entries.reserve(node.items.size());
  for (const auto& item : node.items) entries.push_back(read_entry(item));
  return entries;
}

}  // namespace

std::optional<VersionEntry> VersionManifest::find(std::string_view id) const {
  for (const auto& entry : versions) {
    if (entry.id == id) return entry;
  }
  return std::nullopt;
}

VersionManifest parse_manifest(std::string_view text) {
  const json::Node root = json::parse_object(text, "struct VersionManifest");
  VersionManifest manifest;
  json::RecordFields fields(root, "struct VersionManifest", {"latest", "versions"});
  fields.each([&](std::string_view key, const json::Node& value) {
    if (key == "latest") manifest.latest = read_latest(value);
    else manifest.versions = read_entries(value);
  });
  fields.require("latest");
  fields.require("versions");
  return manifest;
}

std::string manifest_url() {
  return config::url(config::Service::version_meta, "/mc/game/version_manifest_v2.json");
}

std::filesystem::path cache_path(const paths::Dirs& dirs) { return dirs.root / "version_manifest.json"; }

VersionManifest fetch_manifest_cached(const http::Client& client, const paths::Dirs& dirs) {
  const auto cache = cache_path(dirs);
  std::string body;
  std::exception_ptr request_error;
  try {
    http::Response response = client.get(manifest_url());
    response.error_for_status();
    body = std::move(response.body);
  } catch (...) {
    request_error = std::current_exception();
  }

  if (!request_error) {
    VersionManifest manifest = parse_manifest(body);
    // A fetch that falls back to the cache must never meet a half-written file, hence the atomic write.
    try {
      fsio::write_atomic(cache, body);
    } catch (const std::exception&) {
    }
    return manifest;
  }

  std::string cached;
  try {
    cached = fsio::read_file(cache);
  } catch (const std::exception&) {
    std::rethrow_exception(request_error);
  }
  return parse_manifest(cached);
}

}  // namespace zarvo_core::manifest
