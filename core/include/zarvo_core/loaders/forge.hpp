#pragma once
// Forge and NeoForge: their version lists and promotions, and the installer jar of a loader version, downloaded
// once into the data root's installers folder, run once with the data root as its target, and the version
// document it wrote merged over the vanilla document on every launch.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_core/net/download.hpp"
#include "zarvo_core/net/http_client.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/game/version.hpp"

namespace zarvo_core::forge {

enum class ForgeFlavor { forge, neoforge };

// "Forge" or "NeoForge".
std::string_view flavor_name(ForgeFlavor flavor);

// Game version -> entries "{game version}-{Forge version}"; a repeated key keeps its later list.
using ForgeMetadata = std::map<std::string, std::vector<std::string>>;

struct Promos {
  std::map<std::string, std::string> promos;  // "{game}-recommended" / "{game}-latest" -> Forge version
};

struct NeoList {
  std::vector<std::string> versions;
};

// Readers of the three documents: "missing field `{}`", "duplicate field `{}`", type errors naming
// "struct Promos" or "struct NeoList", positioned.
ForgeMetadata parse_forge_metadata(std::string_view text);
Promos parse_promos(std::string_view text);
NeoList parse_neo_list(std::string_view text);

// GET and read; a status of 400 or above is the client's status error, a body that does not read is
// "error decoding response body" over the reader's message.
ForgeMetadata forge_metadata(const http::Client& client);
NeoList neoforge_versions(const http::Client& client);

// The loader versions of a game version in the flavour's preferred order (newest first; NeoForge: the versions
// without '-' before the others).
std::vector<std::string> versions_for(const http::Client& client, ForgeFlavor flavor, std::string_view game_version);
std::set<std::string> game_versions(const http::Client& client, ForgeFlavor flavor);
// The default loader version: Forge's recommended, else latest promotion (promotions are best effort), else the
// first of versions_for; "{flavour} does not support Minecraft {}" when there is none.
std::string latest(const http::Client& client, ForgeFlavor flavor, std::string_view game_version);

// 21.1.77 -> 1.21.1, 21.0.0-beta -> 1.21, 26.1.3 -> 26.1; none without '.' or with a first part that is no number.
std::optional<std::string> neoforge_mc(std::string_view neoforge_version);
// 1.20.1 -> "20.1.", 1.21 -> "21.0.", 26.1 -> "26.1.".
std::string neoforge_prefix(std::string_view game_version);

// The installer's file name and download address.
std::string installer_file_name(ForgeFlavor flavor, std::string_view game_version, std::string_view loader_version);
std::string installer_url(ForgeFlavor flavor, std::string_view game_version, std::string_view loader_version);

// The version id the installer will write: version.json's "id", else install_profile.json's versionInfo "id".
// "this installer has no version information" (over "specified file not found in archive"), "could not read the
// version id from the installer", or the I/O, ZIP or JSON error.
std::string read_profile_id(const std::filesystem::path& installer);

// Polled while an installer runs; true stops it.
using CancelCheck = std::function<bool()>;

// How long an installer may run, and what stops it early.
struct InstallerControl {
  CancelCheck cancelled;
  std::chrono::milliseconds time_limit = std::chrono::minutes(10);
  // The launch environment: set on top of the inherited one for the installer.
  std::vector<std::pair<std::string, std::string>> environment = {};
};

// The vanilla document with the loader's document merged in, installing the loader first when versions/<id>
// lacks the document or its ".zarvo-installed" marker. The installer is fetched over https once (checked against
// the SHA-1 the host publishes beside it when there is one) and kept in installers/; a stored installer or
// document that does not read is replaced once.
version::VersionJson load(const http::Client& client, const paths::Dirs& dirs, ForgeFlavor flavor,
                          std::string_view game_version, std::string_view loader_version,
                          const std::filesystem::path& java, const version::VersionJson& vanilla,
                          const download::Progress& progress, const InstallerControl& control = {});

// Runs `java -jar <installer> --installClient|--install-client <root>` in the data root, after writing
// launcher_profiles.json when it is missing and reporting progress (0, 0). "could not start the installer",
// "The {} installer failed:\n{last 12 non-blank lines}", and, when it is stopped or runs past the time limit
// (both kill it), "The {} installer was stopped" / "The {} installer did not finish within {} minutes".
void run_installer(const paths::Dirs& dirs, ForgeFlavor flavor, const std::filesystem::path& installer,
                   const std::filesystem::path& java, const download::Progress& progress,
                   const InstallerControl& control = {});

// The last `count` lines of an installer's output that hold more than white space, in order, joined by "\n"
// (standard output, then standard error; invalid UTF-8 becomes U+FFFD).
std::string output_tail(std::string_view out, std::string_view err, std::size_t count = 12);

}  // namespace zarvo_core::forge
