/*
 * Turns a version document into the files it needs on disk: client jar, libraries, asset index and
 * the objects that index names. Planning and downloading are kept apart, with a Plan collecting
 * the tasks and the downloader taking them as one batch. Only the index is fetched ahead, because
 * the objects are unknown until it can be read. Precheck runs the same planning early and judges
 * the files already on disk, and install_version can then reuse its verdicts and its object list.
 */
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/game/install.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "zarvo_core/net/config.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"

namespace zarvo_core::install {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t max_in_flight = 16;

// Destinations already planned in one install: each file is fetched at most once.
class Plan {
 public:
  void add(std::string url, fs::path dest, std::optional<std::string> sha1) {
    // The first task for a destination wins, and a later one is dropped even if its address or
    // hash differs. Paths are compared as text, so two spellings of one path would count as two
    // files.
    if (!planned_.insert(dest.native()).second) return;
    tasks_.push_back({std::move(url), std::move(dest), std::move(sha1)});
  }
  // Meant to be called once, at the end: planned_ keeps its paths, so a destination added again
  // afterwards would still be skipped.
  std::vector<download::DownloadTask> take() { return std::move(tasks_); }

 private:
  std::unordered_set<std::string> planned_;
  std::vector<download::DownloadTask> tasks_;
};

constexpr json::Field<AssetObject> asset_object_fields[] = {
    {"hash", json::assign<&AssetObject::hash, json::as_string>, json::required},
};

AssetObject read_object(const json::Node& node) {
  return json::read_fields(node, "struct AssetObject", asset_object_fields);
}

std::map<std::string, AssetObject> read_objects(const json::Node& node) {
  if (!node.is_object()) json::throw_type(node, "a map");
  std::map<std::string, AssetObject> objects;
  for (const auto& [name, value] : node.members()) objects[name] = read_object(value);
  return objects;
}

std::optional<std::string> known_hash(const std::string& sha1) {
  if (sha1.empty()) return std::nullopt;
  return sha1;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The hash names a folder and a file and is part of the download address: nothing but a SHA-1 will do.
void check_asset_hash(std::string_view hash) {
  // The fixed length also guarantees the two-character prefix that plan_objects cuts from the
  // hash.
  bool ok = hash.size() == 40;
  for (const char c : hash) ok = ok && is_hex(c);
  if (!ok) throw Error(fmt::format("invalid asset hash `{}`", hash));
}

// For example "repo//" becomes "repo", so that the single slash added by library_files is the only
// one before the path. Text made of slashes alone becomes empty.
std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement containing the pattern is not
  // replaced again. `from` must not be empty: it would match at every position and the loop would
  // not end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

LibFile file_of(const version::Artifact& artifact, bool native) {
  return {artifact.path, artifact.url, known_hash(artifact.sha1), native};
}

// Two lookups in a row: the platform's system gives a classifier name in `natives`, and that name
// gives the file in `classifiers`. A gap in either means there is no native file for this platform
// and is not an error. The caller must already know that library.downloads is set, because it is
// dereferenced at once.
std::optional<LibFile> native_file(const version::Library& library, const rules::RuleContext& platform) {
  const auto& classifiers = library.downloads->classifiers;
  if (!library.natives || library.natives->empty() || !classifiers || classifiers->empty()) return std::nullopt;
  const auto entry = library.natives->find(platform.os);
  if (entry == library.natives->end()) return std::nullopt;
  std::string classifier = entry->second;
  // On x86 a classifier "natives-${arch}" becomes "natives-32"; any other architecture, arm64
  // included, gives "natives-64".
  replace_all(classifier, "${arch}", platform.arch == "x86" ? "32" : "64");
  const auto artifact = classifiers->find(classifier);
  if (artifact == classifiers->end()) return std::nullopt;
  return file_of(artifact->second, true);
}

// The client jar and the libraries' files into `plan` and `installed`; answers the asset index's download.
download::DownloadTask plan_version(const paths::Dirs& dirs, const version::VersionJson& version,
                                    const rules::RuleContext& platform, Installed& installed, Plan& plan) {
  // A merged profile has its own id but keeps the vanilla one in inherits_from, so the client jar
  // is stored under the vanilla id and shared by the profiles built on it.
  const std::string& vid = version.inherits_from ? *version.inherits_from : version.id;
  version::check_version_id(vid);
  installed.client_jar = dirs.client_jar(vid);
  const auto& client_download = version.downloads.client;
  plan.add(client_download.url, installed.client_jar, client_download.sha1);

  const rules::FeatureMap no_features;
  for (const auto& library : version.libraries) {
    if (library.rules && !rules::rules_allow(*library.rules, platform, no_features)) continue;
    const auto files = library_files(library, platform);
    for (const auto& file : files) {
      // The path is copied to the list first, since the plan then takes it by move. A file without
      // an address is still listed but not fetched, so it has to be there already.
      fs::path dest = library_dest(dirs, file.path);
      (file.native ? installed.natives : installed.classpath).push_back(dest);
      if (!file.url.empty()) plan.add(file.url, std::move(dest), file.sha1);
    }
    if (!files.empty()) continue;
    // A library with nothing to download is used only when its file is already in place.
    if (const auto path = maven_path(library.name)) {
      fs::path dest = library_dest(dirs, *path);
      // With an error code, a path that cannot be examined counts as absent instead of ending the
      // install with an exception.
      std::error_code ec;
      if (fs::exists(dest, ec)) installed.classpath.push_back(std::move(dest));
    }
  }

  const auto& index_ref = version.asset_index;
  // The id comes from the version document and becomes a file name, so one that could lead to
  // another folder is refused.
  if (!paths::is_plain_component(index_ref.id)) {
    throw Error(fmt::format("invalid asset index id `{}`", index_ref.id));
  }
  // Handed back instead of planned, because the index must be on disk before its objects can join
  // the plan.
  return {index_ref.url, dirs.asset_index_file(index_ref.id), index_ref.sha1};
}

bool same_task(const download::DownloadTask& a, const download::DownloadTask& b) {
  return a.url == b.url && a.dest == b.dest && a.sha1 == b.sha1;
}

void plan_objects(const paths::Dirs& dirs, const AssetIndex& index, Plan& plan) {
  // All hashes are checked before the first object is planned, so an index with one bad hash adds
  // nothing.
  for (const auto& [name, object] : index.objects) check_asset_hash(object.hash);
  const std::string asset_server = config::base_url(config::Service::assets);
  for (const auto& [name, object] : index.objects) {
    const std::string& hash = object.hash;
    // A hash that begins with "ab" is fetched from the folder "ab" on the server and stored in a
    // folder "ab" locally. Several names may share one hash; the plan then keeps a single task for
    // them.
    plan.add(fmt::format("{}/{}/{}", asset_server, hash.substr(0, 2), hash), dirs.asset_object(hash), hash);
  }
}

}  // namespace

AssetIndex parse_asset_index(std::string_view text) {
  static constexpr json::Field<AssetIndex> fields[] = {
      {"objects", [](AssetIndex& index, const json::Node& value) { index.objects = read_objects(value); },
       json::required},
  };
  return json::read_fields(json::parse_object(text, "struct AssetIndex"), "struct AssetIndex", fields);
}

Installed install_version(const http::Client& client, const paths::Dirs& dirs, const version::VersionJson& version,
                          const rules::RuleContext& platform, const download::Progress& progress,
                          const Prechecked& prechecked) {
  Installed installed;
  Plan plan;
  const download::DownloadTask index_file = plan_version(dirs, version, platform, installed, plan);
  download::download_verified(client, index_file, prechecked.checked);
  // The prechecked objects replace reading the index only if they came from the same address,
  // destination and hash. They still pass through the plan, which drops destinations it already
  // holds.
  if (prechecked.asset_index && same_task(*prechecked.asset_index, index_file)) {
    for (const auto& object : prechecked.objects) plan.add(object.url, object.dest, object.sha1);
  } else {
    plan_objects(dirs, parse_asset_index(fsio::read_file(index_file.dest)), plan);
  }
  download::download_all(client, plan.take(), max_in_flight, progress, prechecked.checked);
  installed.asset_index = version.asset_index.id;
  return installed;
}

// The callback owns copies of the arguments, so the caller's objects need not outlive the check,
// and it shares found_ with this object. found_ must be initialised before verification_, whose
// initialiser copies the pointer.
Precheck::Precheck(const paths::Dirs& dirs, const version::VersionJson& version, const rules::RuleContext& platform)
    : found_(std::make_shared<Prechecked>()),
      verification_([found = found_, dirs, version, platform](const download::Verification::Check& check) {
        // The client jar and the libraries are hashed while the index is read and its objects planned.
        Installed unused;
        Plan plan;
        const download::DownloadTask index_file = plan_version(dirs, version, platform, unused, plan);
        check(plan.take());
        const bool valid = download::is_valid(index_file.dest, index_file.sha1);
        // The verdict is stored with the hash it was reached against, and also when the file is
        // invalid.
        found->checked[index_file.dest.native()] = download::CheckedFile{index_file.sha1, valid};
        // Without a valid index, asset_index stays unset, which makes install_version plan the
        // objects from the index it downloads.
        if (!valid) return;
        Plan objects;
        plan_objects(dirs, parse_asset_index(fsio::read_file(index_file.dest)), objects);
        found->objects = objects.take();
        // Set only after the objects are stored: its presence is what tells install_version that
        // the list is complete. If parsing throws, it stays unset.
        found->asset_index = index_file;
        check(found->objects);
      }) {}

Prechecked Precheck::wait() {
  // The wait has to come first, as the callback writes to found_ while it runs. The result is then
  // moved out, so a second call would not get it again.
  download::Checked checked = verification_.wait();
  Prechecked result = std::move(*found_);
  checked.merge(result.checked);
  result.checked = std::move(checked);
  return result;
}

// With a downloads section, the files are its main artifact and the platform's native one. Without
// it, the path is worked out from the library's name and appended to its repository address. An
// empty answer makes plan_version look for a file already in place.
std::vector<LibFile> library_files(const version::Library& library, const rules::RuleContext& platform) {
  if (!library.downloads) {
    if (!library.url) return {};
    auto path = maven_path(library.name);
    if (!path) return {};
    // Built before the path is moved into the result below.
    std::string url = fmt::format("{}/{}", without_trailing_slashes(*library.url), *path);
    // An empty hash could never match a download, so it counts as none, like an artifact's.
    return {LibFile{std::move(*path), std::move(url), library.sha1 ? known_hash(*library.sha1) : std::nullopt,
                    false}};
  }
  std::vector<LibFile> files;
  if (library.downloads->artifact) files.push_back(file_of(*library.downloads->artifact, false));
  if (auto native = native_file(library, platform)) files.push_back(std::move(*native));
  return files;
}

// The pieces com.example, lib and 1.2 give "com/example/lib/1.2/lib-1.2.jar", and a fourth piece
// "x" changes the file name to "lib-1.2-x.jar". Dots become slashes in the group only; fewer than
// three pieces give no path.
std::optional<std::string> maven_path(std::string_view name) {
  const auto pieces = text::coordinate_pieces(name);
  if (pieces.size() < 3) return std::nullopt;
  std::string group(pieces[0]);
  std::replace(group.begin(), group.end(), '.', '/');
  const std::string file = pieces.size() > 3 ? fmt::format("{}-{}-{}.jar", pieces[1], pieces[2], pieces[3])
                                             : fmt::format("{}-{}.jar", pieces[1], pieces[2]);
  return fmt::format("{}/{}/{}/{}", group, pieces[1], pieces[2], file);
}

fs::path library_dest(const paths::Dirs& dirs, std::string_view relative) {
  // The check comes before the join because an absolute path would replace the libraries folder
  // altogether, and ".." would climb out of it.
  if (!paths::is_plain_relative_path(relative)) throw Error(fmt::format("invalid library path `{}`", relative));
  return dirs.library(fs::path(relative));
}

}  // namespace zarvo_core::install
