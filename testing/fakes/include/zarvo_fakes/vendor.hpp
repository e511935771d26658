#pragma once
// A fake of the game vendor's metadata, library and asset services: the version manifest, version documents
// (old style with one argument string, new style with structured arguments, natives by classifier and by
// rules), asset indexes and objects, all carrying the true SHA-1s and sizes of what is served.
//
// Three loopback servers stand for the three hosts. Documents point at the fake's own addresses; the program
// finds the fake through `environment()` (the ZARVO_<NAME>_URL overrides of zarvo_core::config).

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarvo_fakes/server.hpp"

namespace zarvo_fakes {

class VendorFake {
 public:
  static constexpr const char* manifest_path = "/mc/game/version_manifest_v2.json";

  struct Entry {
    std::string id;
    std::string type;
    std::string url;
    std::string sha1;
    std::string document;  // the served bytes
  };

  // Starts the servers; the manifest is served at once (empty until versions are added).
  VendorFake();

  FakeServer& meta() { return meta_; }            // manifest, version documents, client jars, asset indexes
  FakeServer& libraries() { return libraries_; }  // library jars
  FakeServer& assets() { return assets_; }        // asset objects at /<first two>/<hash>
  void set_latency(std::chrono::milliseconds latency);

  // (ZARVO_VERSION_META_URL, ...), (ZARVO_LIBRARIES_URL, ...), (ZARVO_ASSETS_URL, ...).
  std::vector<std::pair<std::string, std::string>> environment() const;
  // Sets those variables in this process.
  void apply_environment() const;

  // Building blocks for version documents; each serves the bytes and answers the JSON that describes them.
  // A library file at /<path> of the library host: {"path","sha1","size","url"}.
  nlohmann::json library_artifact(const std::string& path, const std::string& body);
  // A client jar: {"sha1","size","url"}.
  nlohmann::json client_download(const std::string& version_id, const std::string& body);
  // The objects (asset name -> bytes) and their index: the assetIndex record {"id","sha1","size","totalSize","url"}.
  nlohmann::json asset_index(const std::string& id, const std::map<std::string, std::string>& objects);

  // Serves a version document (as given, pretty-printed) and appends its manifest entry; the manifest is
  // served again with the new entry.
  Entry add_version(const nlohmann::json& document);
  // Like add_version, with the exact bytes given.
  Entry add_version_text(const std::string& id, const std::string& type, const std::string& text);
  void set_latest(const std::string& release, const std::string& snapshot);

  const std::vector<Entry>& versions() const { return entries_; }
  const Entry& version(const std::string& id) const;
  const std::string& manifest_text() const { return manifest_text_; }
  // The path part of an address served by this fake ("/v1/packages/.../1.20.1.json").
  static std::string path_of(const std::string& url);

 private:
  void publish_manifest();

  FakeServer meta_;
  FakeServer libraries_;
  FakeServer assets_;
  std::vector<Entry> entries_;
  std::string latest_release_;
  std::string latest_snapshot_;
  std::string manifest_text_;
};

// The default vendor: releases 1.20.1 (structured arguments, natives as rule-selected libraries), 1.12.2
// (one argument string, natives by classifier including "${arch}"), the snapshot 23w31a and the old beta
// b1.7.3, with their asset indexes; index "5" has two names sharing one object.
std::unique_ptr<VendorFake> make_default_vendor();

// A generated version of any size, for benchmarks: `assets` distinct objects, `libraries` plain artifact
// libraries and a client jar, with deterministic bytes of the given sizes.
struct SyntheticVersion {
  std::string id = "synthetic";
  std::size_t assets = 4000;
  std::size_t libraries = 100;
  std::size_t asset_bytes = 8 * 1024;       // average; sizes vary between half and one and a half of it
  std::size_t library_bytes = 256 * 1024;   // average, likewise
  std::size_t client_bytes = 16 * 1024 * 1024;
};
VendorFake::Entry add_synthetic_version(VendorFake& vendor, const SyntheticVersion& shape);

// Deterministic bytes for served files: the same seed gives the same content.
std::string fake_bytes(const std::string& seed, std::size_t size);

}  // namespace zarvo_fakes
