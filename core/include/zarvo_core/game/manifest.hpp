#pragma once
// The game vendor's list of versions, fetched from the version-metadata service, with the last good copy kept
// as version_manifest.json in the data root for when the network fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_core/net/http_client.hpp"
#include "zarvo_core/game/paths.hpp"

namespace zarvo_core::manifest {

// The newest ids; read and not used.
struct Latest {
  std::string release;
  std::string snapshot;
};

struct VersionEntry {
  std::string id;
  std::string type;  // "release" marks a release
  std::string url;   // the version document
  std::string sha1;  // of the version document
};

struct VersionManifest {
  Latest latest;
  std::vector<VersionEntry> versions;  // document order

  // The first entry whose id has exactly these bytes.
  std::optional<VersionEntry> find(std::string_view id) const;
};

// Reads a manifest document: "missing field `{}`", "duplicate field `{}`", type errors naming
// "struct VersionManifest" / "struct Latest" / "struct VersionEntry", all positioned; only white space may
// follow the object.
VersionManifest parse_manifest(std::string_view text);

// The endpoint: the version-metadata service with "/mc/game/version_manifest_v2.json".
std::string manifest_url();
// version_manifest.json in the data root.
std::filesystem::path cache_path(const paths::Dirs& dirs);

// GETs the manifest. A response that parses is the answer and replaces the cache (failures to write it are
// ignored); one that does not parse fails with its parse error and leaves the cache alone. When the request
// fails (not sent, status 400 or above, body error) the cache is the answer: its parse error when it does not
// parse, the request's error when it cannot be read.
VersionManifest fetch_manifest_cached(const http::Client& client, const paths::Dirs& dirs);

}  // namespace zarvo_core::manifest
