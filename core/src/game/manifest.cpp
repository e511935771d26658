/*
 * Fetches the list of game versions and parses it, keeping a copy on disk for times when the
 * request fails. The cache is used only after a failed request: an answer that arrives but does
 * not parse is reported as an error and leaves the older copy untouched.
 */
#include "zarvo_core/game/manifest.hpp"

#include <exception>

#include "zarvo_core/net/config.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/json.hpp"

namespace zarvo_core::manifest {
namespace {

constexpr json::Field<Latest> latest_fields[] = {
    {"release", json::assign<&Latest::release, json::as_string>, json::required},
    {"snapshot", json::assign<&Latest::snapshot, json::as_string>, json::required},
};

Latest read_latest(const json::Node& node) { return json::read_fields(node, "struct Latest", latest_fields); }

constexpr json::Field<VersionEntry> entry_fields[] = {
    {"id", json::assign<&VersionEntry::id, json::as_string>, json::required},
    {"type", json::assign<&VersionEntry::type, json::as_string>, json::required},
    {"url", json::assign<&VersionEntry::url, json::as_string>, json::required},
    {"sha1", json::assign<&VersionEntry::sha1, json::as_string>, json::required},
};

VersionEntry read_entry(const json::Node& node) {
  return json::read_fields(node, "struct VersionEntry", entry_fields);
}

std::vector<VersionEntry> read_entries(const json::Node& node) { return json::read_list(node, read_entry); }

constexpr json::Field<VersionManifest> manifest_fields[] = {
    {"latest", json::assign<&VersionManifest::latest, read_latest>, json::required},
    {"versions", json::assign<&VersionManifest::versions, read_entries>, json::required},
};

}  // namespace

// Returns a copy of the entry, so it stays usable after the manifest is gone. If an id is listed
// twice, the first entry counts.
std::optional<VersionEntry> VersionManifest::find(std::string_view id) const {
  for (const auto& entry : versions) {
    if (entry.id == id) return entry;
  }
  return std::nullopt;
}

VersionManifest parse_manifest(std::string_view text) {
  return json::read_fields(json::parse_object(text, "struct VersionManifest"), "struct VersionManifest",
                           manifest_fields);
}

std::string manifest_url() {
  return config::url(config::Service::version_meta, "/mc/game/version_manifest_v2.json");
}

std::filesystem::path cache_path(const paths::Dirs& dirs) { return dirs.root / "version_manifest.json"; }

VersionManifest fetch_manifest_cached(const http::Client& client, const paths::Dirs& dirs) {
  const auto cache = cache_path(dirs);
  std::string body;
  // The failure is kept instead of handled on the spot, because it may have to be thrown again
  // once the cache turns out to be unreadable.
  std::exception_ptr request_error;
  try {
    http::Response response = client.send_checked(http::Request::get(manifest_url()));
    body = std::move(response.body);
  } catch (...) {
    request_error = std::current_exception();
  }

  if (!request_error) {
    // Parsed before it is written, so only a body that parses can replace the cached copy. Being
    // outside the try block above, a parse error goes straight to the caller.
    VersionManifest manifest = parse_manifest(body);
    // A fetch that falls back to the cache must never meet a half-written file, hence the atomic write.
    try {
      // A failed write is ignored: the manifest is already in hand, and only a later run without a
      // connection would miss the copy.
      fsio::write_atomic(cache, body);
    } catch (const std::exception&) {
    }
    return manifest;
  }

  std::string cached;
  try {
    cached = fsio::read_file(cache);
  } catch (const std::exception&) {
    // With no cache to read, the caller learns why the request failed, which says more than a
    // missing file would.
    std::rethrow_exception(request_error);
  }
  return parse_manifest(cached);
}

}  // namespace zarvo_core::manifest
