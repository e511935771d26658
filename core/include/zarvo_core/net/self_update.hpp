#pragma once
// The program's own updates: the release manifest on the update server, the signed package, and its
// installation by unpacking beside the installed program and swapping the two folders in one step.
//
// The manifest, "/latest.json" on the update server:
//   {
//     "version": "1.2.0",                      the release, dotted numbers ("v" in front and "-suffix" allowed)
//     "notes": "What changed",                 optional, plain text
//     "pub_date": "2024-05-01T12:00:00Z",      optional, informative only
//     "platforms": {
//       "linux-x86_64": {
//         "url": "https://…/zarvo-1.2.0-linux-x86_64.tar.gz",
//         "signature": "<the .minisig file of the package, as Base64 or as its text>"
//       }
//     }
//   }
// The package is a gzip-compressed tar of the program folder: its top level becomes the folder the running
// program lives in, and it must hold the program file itself.
//
// The manifest itself is not signed, so the version it claims is taken only when the signature vouches for it:
// the signature's trusted comment (which the signature covers) holds the word "version:<the release>", e.g.
// `minisign -S -m zarvo-1.2.0-linux-x86_64.tar.gz -t "version:1.2.0"`. An older signed package offered under a
// newer number is refused that way.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zarvo_core/base/minisign.hpp"
#include "zarvo_core/net/http_client.hpp"

namespace zarvo_core::self_update {

inline constexpr std::string_view platform = "linux-x86_64";
inline constexpr std::string_view manifest_path = "/latest.json";
// A package larger than this is refused as it shows (by its announced length, or by the bytes that arrived):
// the program folder is a few tens of MiB.
inline constexpr std::uint64_t max_package_bytes = 512ull << 20;

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;        // this platform's package
  std::string signature;  // its minisign signature as the manifest carries it
};

// Reads a manifest document. Errors: the record reader's ("missing field `version`"), "the release manifest
// has no package for linux-x86_64", "invalid version `{}`".
Release parse_manifest(std::string_view text);

// True when `candidate` is a later version than `running` (numbers compared part by part; a "-suffix" makes a
// pre-release, which comes before the same numbers without one). Throws "invalid version `{}`".
bool is_newer(std::string_view candidate, std::string_view running);

// The version in a signature's trusted comment (its word "version:…"), or none.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Fetches the manifest from the update server: the release when it is newer than `running`, else none.
std::optional<Release> check(const http::Client& client, std::string_view running);

struct Events {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> progress;
  std::function<void()> finished;  // the download is complete; verification and installation follow
};

struct Target {
  std::filesystem::path install_dir;  // the folder the running program lives in
  std::string program_name;           // the file the package must contain at its top level
  std::uint64_t max_package_bytes = self_update::max_package_bytes;
};

// Removes the work folders that an interrupted earlier run left beside the install folder (after a swap one may
// hold the old program). The start calls it, and so does every installation before its own work.
void remove_leftovers(const Target& target);

// Checks that the signature is made with `key` and vouches for the release's version (a release only comes from
// check(), so it is newer than the running one) before anything is fetched, downloads the package (at most
// max_package_bytes: "the package is larger than the 512 MiB an update may have") while verifying the signature
// over its bytes, unpacks it into a staging folder beside
// the install folder and swaps the two atomically; the old program is removed afterwards. Nothing in the install
// folder changes unless every step before the swap succeeded. Leftovers of an interrupted earlier run are removed
// first. Errors for the version: "the update's signature names no version", "the update is signed as version
// {signed}, not {claimed}".
void download_and_install(const http::Client& client, const Release& release, const minisign::PublicKey& key,
                          const Target& target, const Events& events);

}  // namespace zarvo_core::self_update
