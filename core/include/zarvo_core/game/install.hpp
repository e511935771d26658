#pragma once
// Installing a version: makes sure every file a version document needs to start the game is present and
// correct in the data root (client jar, the libraries the rules allow with their natives, the asset index and
// every asset object), and answers the paths the launch needs.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_core/net/download.hpp"
#include "zarvo_core/net/http_client.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/game/rules.hpp"
#include "zarvo_core/game/version.hpp"

namespace zarvo_core::install {

// One file of one library.
struct LibFile {
  std::string path;                 // relative to the libraries folder, '/'-separated
  std::string url;                  // empty: nothing to download
  std::optional<std::string> sha1;  // none: no known hash
  bool native = false;              // the native-code classifier jar
};

struct Installed {
  std::filesystem::path client_jar;
  std::vector<std::filesystem::path> classpath;  // document order of the libraries; repeats kept
  std::vector<std::filesystem::path> natives;    // native jars for the launch to extract
  std::string asset_index;                       // the assetIndex id
};

struct AssetObject {
  std::string hash;  // SHA-1, also the object's file name
};

// assets/indexes/<id>.json; other keys than "objects" and "hash" are ignored.
struct AssetIndex {
  std::map<std::string, AssetObject> objects;  // asset name -> object; a repeated name keeps its last value
};

// Reads an asset index ("missing field `{}`", "duplicate field `{}`", type errors naming "struct AssetIndex"
// or "struct AssetObject", positioned).
AssetIndex parse_asset_index(std::string_view text);

// What a check made ahead of an install found: every file it hashed and, when it found the stored asset index
// valid and its objects plannable, that index's download and the objects planned from it.
struct Prechecked {
  download::Checked checked;
  std::optional<download::DownloadTask> asset_index;
  std::vector<download::DownloadTask> objects;
};

// The files install_version would check for a version, planned from the disk alone and hashed on the checker's
// threads while the caller goes on: the client jar, the libraries' files, the asset index and, when the stored
// index is valid, its objects. Only reads; a value that cannot become a path ends the list there, for the install
// to report in its place.
class Precheck {
 public:
  Precheck(const paths::Dirs& dirs, const version::VersionJson& version, const rules::RuleContext& platform);
  Prechecked wait();

 private:
  std::shared_ptr<Prechecked> found_;  // the planning's own findings, filled on a checker thread
  download::Verification verification_;
};

// The install, in this order: plan the client jar (under `inherits_from` when set, else `id`) and the files of
// every library the rules allow, de-duplicated by destination; fetch the asset index alone (not counted);
// plan its objects; run the plan with download_all at 16, `progress` getting (finished, total) after each
// file. Names from the document become paths only as plain relative components (asset hashes: 40 hex digits);
// anything else fails naming the value before anything is downloaded. Files `prechecked` holds are taken as it
// found them, and its asset index, when it is the one this install fetches, is not read and planned again.
// Errors pass up without context.
Installed install_version(const http::Client& client, const paths::Dirs& dirs, const version::VersionJson& version,
                          const rules::RuleContext& platform, const download::Progress& progress,
                          const Prechecked& prechecked = {});

// The files of one library: zero, one or two (artifact first, then the native jar of the platform's
// classifier, "${arch}" becoming "32" on "x86" and "64" otherwise). A library without `downloads` gives its
// Maven path below its `url` when it has one. Pure; nothing is checked against the disk.
std::vector<LibFile> library_files(const version::Library& library, const rules::RuleContext& platform);

// The relative path of a Maven coordinate group:artifact:version[:classifier][@extension], always a ".jar":
// a.b:c:1.0 -> a/b/c/1.0/c-1.0.jar, a.b:c:1.0:natives-linux@jar -> a/b/c/1.0/c-1.0-natives-linux.jar.
// None with fewer than three pieces. Empty pieces stay empty; the result is not checked for safety.
std::optional<std::string> maven_path(std::string_view name);

// Dirs::library of a relative library path, refused with "invalid library path `{}`" unless it is plain
// relative components joined by '/'.
std::filesystem::path library_dest(const paths::Dirs& dirs, std::string_view relative);

}  // namespace zarvo_core::install
