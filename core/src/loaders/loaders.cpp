/*
 * Sends loader questions to the code that can answer them: Fabric and Quilt share one
 * implementation, Forge and NeoForge the other, and vanilla is answered here without a request. It
 * also combines the game manifest with a loader's supported set to list usable releases.
 */
#include "zarvo_core/loaders/loaders.hpp"

#include <fmt/format.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/loaders/fabric.hpp"
#include "zarvo_core/loaders/forge.hpp"
#include "zarvo_core/game/manifest.hpp"

namespace zarvo_core::loaders {
namespace {

using instance::Loader;

// Meant for the two Fabric-style loaders; any value other than quilt gets Fabric's metadata, so
// the callers' switch must do the sorting first.
fabric::LoaderMeta fabric_shaped(Loader loader) {
  return loader == Loader::quilt ? fabric::quilt_meta() : fabric::fabric_meta();
}

forge::ForgeFlavor flavor_of(Loader loader) {
  return loader == Loader::neoforge ? forge::ForgeFlavor::neoforge : forge::ForgeFlavor::forge;
}

}  // namespace

std::string latest_loader(const http::Client& client, Loader loader, std::string_view game_version) {
  switch (loader) {
    case Loader::vanilla:
      throw Error("Vanilla has no loader");
    case Loader::fabric:
    case Loader::quilt:
      return fabric::latest_loader(client, fabric_shaped(loader), game_version);
    case Loader::forge:
    case Loader::neoforge:
      return forge::latest(client, flavor_of(loader), game_version);
  }
  // Covers a value outside the enumerators, which C++ allows in an enum and the switch would let
  // through.
  throw Error("Vanilla has no loader");
}

// None means there is no restriction, as for vanilla, whereas an empty set means the loader
// supports nothing. release_versions depends on the difference.
std::optional<std::set<std::string>> supported_game_versions(const http::Client& client, Loader loader) {
  switch (loader) {
    case Loader::vanilla:
      return std::nullopt;
    case Loader::fabric:
    case Loader::quilt:
      return fabric::supported_game_versions(client, fabric_shaped(loader));
    case Loader::forge:
    case Loader::neoforge:
      return forge::game_versions(client, flavor_of(loader));
  }
  return std::nullopt;
}

std::vector<std::string> loader_versions(const http::Client& client, Loader loader, std::string_view game_version) {
  switch (loader) {
    case Loader::vanilla:
      return {};
    case Loader::fabric:
    case Loader::quilt:
      return fabric::loader_versions(client, fabric_shaped(loader), game_version);
    case Loader::forge:
    case Loader::neoforge:
      return forge::versions_for(client, flavor_of(loader), game_version);
  }
  return {};
}

std::vector<std::string> release_versions(const http::Client& client, const paths::Dirs& dirs, Loader loader) {
  const auto manifest = manifest::fetch_manifest_cached(client, dirs);
  const auto supported = supported_game_versions(client, loader);
  std::vector<std::string> out;
  for (const auto& entry : manifest.versions) {
    if (entry.type != "release") continue;
    // Without a set this test is skipped and all releases pass; with an empty one no release does.
    // The output keeps the manifest's order.
    if (supported && !supported->count(entry.id)) continue;
    out.push_back(entry.id);
  }
  return out;
}

}  // namespace zarvo_core::loaders
