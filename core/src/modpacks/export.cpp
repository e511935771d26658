/*
 * Exports an instance as an mrpack archive. Mods, resource packs and shader packs are hashed and
 * looked up on Modrinth; those found there become download links in the index, while the rest are
 * packed under "overrides/" with the config folder and options.txt. The instance is read under a
 * hold, which is released for the network calls and taken again for writing. Because changes are
 * possible in between, a record of what was first seen is compared before the archive is opened.
 */
#include "zarvo_core/modpacks/modpack.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "zarvo_core/base/archive.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/loaders/loaders.hpp"
#include "modpacks/modpack_parts.hpp"

namespace zarvo_core::modpack {
namespace fs = std::filesystem;
using namespace parts;
using instance::Instance;
using instance::Loader;

namespace {

struct ContentFolder {
  std::string_view folder;
  std::string_view suffix;
};
// The suffix decides what counts as content, so "a.jar.disabled" in mods is left out of the
// export.
constexpr ContentFolder content_folders[] = {{"mods", ".jar"}, {"resourcepacks", ".zip"}, {"shaderpacks", ".zip"}};

// stat follows links, so a link to a regular file counts as one, while a dangling link or a folder
// does not.
bool is_regular_followed(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

using FolderId = std::pair<dev_t, ino_t>;

// Adds the files below folder to list, descending into linked folders too. on_path holds the
// device and inode of the folders between the start and the current one, which identifies a folder
// whatever path led to it.
void walk_extra(const fs::path& game_dir, const fs::path& folder, Included& list, std::set<FolderId>& on_path) {
  struct stat self {};
  if (::stat(folder.c_str(), &self) != 0) return;
  // A link back to a folder already on the way down would walk forever.
  const FolderId id{self.st_dev, self.st_ino};
  if (!on_path.insert(id).second) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened sets ec and the loop body never runs, so a missing config
  // folder simply adds nothing.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path path = it->path();
    std::error_code kind;
    if (fs::is_directory(path, kind)) {
      walk_extra(game_dir, path, list, on_path);
      continue;
    }
    const std::string rel = slashed(text::lossy_utf8(path.lexically_relative(game_dir).string()));
    list.emplace_back("overrides/" + rel, path);
  }
  // Removed on the way out, so the set guards against cycles only. A folder reached through two
  // separate links is still listed under both paths.
  on_path.erase(id);
}

}  // namespace
nlohmann::ordered_json to_json(const ExportSummary& summary) {
  nlohmann::ordered_json out;
  out["linked"] = summary.linked;
  out["included"] = summary.included;
  return out;
}

std::vector<LocalFile> collect_content(const fs::path& game_dir) {
  std::vector<LocalFile> out;
  for (const auto& [folder, suffix] : content_folders) {
    std::error_code ec;
    fs::directory_iterator it(game_dir / folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = text::lossy_utf8(it->path().filename().string());
      if (!name.ends_with(suffix) || !is_regular_followed(it->path())) continue;
      // The file is read once, so both digests and the size describe the same bytes.
      const std::string bytes = fsio::read_file(it->path());
      out.push_back(LocalFile{std::string(folder) + "/" + name, it->path(),
                              hashing::hex_digest(hashing::Algorithm::sha1, bytes),
                              hashing::hex_digest(hashing::Algorithm::sha512, bytes), bytes.size()});
    }
  }
  return out;
}

void collect_extra(const fs::path& game_dir, const fs::path& folder, Included& list) {
  std::set<FolderId> on_path;
  walk_extra(game_dir, folder, list, on_path);
}

std::string index_text(const nlohmann::json& index) { return json::pretty(index); }

namespace {

// What a read of the instance saw: its record's text and each file's identity, to tell a change after it.
struct Seen {
  std::string record;
  std::vector<std::pair<fs::path, FileIdentity>> files;

  void note(const fs::path& path) { files.emplace_back(path, identity_of(path)); }
  // Loads the record again and compares its text, then each noted identity, stopping at the first
  // difference. It is meaningful only while the hold is in place, otherwise a change could follow
  // right after the answer.
  bool still(const paths::Dirs& dirs, std::string_view id) const {
    if (instance::to_file_text(Instance::load(dirs, id)) != record) return false;
    return std::all_of(files.begin(), files.end(), [](const auto& f) { return identity_of(f.first) == f.second; });
  }
};

}  // namespace

ExportSummary export_mrpack(const paths::Dirs& dirs, const http::Client& client, std::string_view id,
                            const fs::path& path, const std::function<std::shared_ptr<void>()>& reading) {
  // The hold lasts as long as the returned pointer does. With no callback given it is null and the
  // export runs without one.
  const auto hold = [&]() -> std::shared_ptr<void> { return reading ? reading() : nullptr; };
  auto held = hold();
  const Instance inst = Instance::load(dirs, id);
  const fs::path game = inst.game_dir(dirs);
  const auto content = collect_content(game);
  Included included;
  collect_extra(game, game / "config", included);
  if (is_regular_followed(game / "options.txt")) included.emplace_back("overrides/options.txt", game / "options.txt");
  // The text is made from the instance loaded above, in the same form that still() produces later,
  // so equal records compare equal.
  Seen seen{instance::to_file_text(inst), {}};
  // A folder's own times tell a file added or removed in it.
  for (const auto& [folder, suffix] : content_folders) seen.note(game / folder);
  seen.note(game / "config");
  for (const auto& file : content) seen.note(file.full_path);
  for (const auto& [entry, source] : included) seen.note(source);
  // Modrinth is asked with the lock let go: a change of the instance does not wait for the network.
  held.reset();

  std::vector<std::string> hashes;
  for (const auto& file : content) hashes.push_back(file.sha1);
  const auto known = with_context("could not look the files up on Modrinth (no internet?)",
                                  [&] { return modrinth::versions_by_hash(client, hashes); });
  nlohmann::json files = nlohmann::json::array();
  ExportSummary summary;
  for (const auto& file : content) {
    const modrinth::VersionFile* remote = nullptr;
    if (const auto it = known.find(file.sha1); it != known.end()) {
      for (const auto& candidate : it->second.files) {
        // One version can carry several files, so the one with this very hash is searched for;
        // taking the first could link a different file.
        if (candidate.hashes.sha1 && *candidate.hashes.sha1 == file.sha1) {
          remote = &candidate;
          break;
        }
      }
    }
    if (!remote) {
      // A file unknown to Modrinth, or whose version lists no matching hash, travels inside the
      // archive instead of as a link.
      included.emplace_back("overrides/" + file.rel_path, file.full_path);
      continue;
    }
    files.push_back({{"path", file.rel_path},
                     {"hashes", {{"sha1", file.sha1}, {"sha512", file.sha512}}},
                     {"env", {{"client", "required"}, {"server", "required"}}},
                     {"downloads", {remote->url}},
                     {"fileSize", file.size}});
    ++summary.linked;
  }

  nlohmann::json deps = nlohmann::json::object();
  deps["minecraft"] = inst.mc_version;
  static const std::map<Loader, std::string> loader_keys = {{Loader::fabric, "fabric-loader"},
                                                            {Loader::quilt, "quilt-loader"},
                                                            {Loader::forge, "forge"},
                                                            {Loader::neoforge, "neoforge"}};
  // Vanilla has no entry in the table, so its index names Minecraft as the sole dependency.
  if (const auto key = loader_keys.find(inst.loader); key != loader_keys.end()) {
    // An instance without a pinned loader version gets the latest one, which needs the network and
    // so is settled before the hold is taken again.
    deps[key->second] =
        inst.loader_version ? *inst.loader_version : loaders::latest_loader(client, inst.loader, inst.mc_version);
  }
  const nlohmann::json index = {{"formatVersion", 1},
                                {"game", "minecraft"},
                                {"versionId", "1.0.0"},
                                {"name", inst.name},
                                {"summary", fmt::format("Exported from Zarvo ({})", inst.name)},
                                {"files", files},
                                {"dependencies", deps}};

  // Held until the function returns, so the comparison and the copying of files into the archive
  // fall under the same hold.
  held = hold();
  // Must come before the writer is created. The index already contains hashes from the first read,
  // and packing changed files beside them would produce a pack that mixes two states.
  if (!seen.still(dirs, id)) throw Error(std::string(changed_while_exporting));
  archive::ZipWriter zip(path, 6);
  zip.add(index_entry, index_text(index));
  for (const auto& [entry, source] : included) zip.add_file(entry, source, archive::ZipWriter::Links::follow);
  zip.finish_keeping_earlier();
  // Counts what went under overrides: config files, options.txt and the content that could not be
  // linked. The index itself is not included.
  summary.included = included.size();
  return summary;
}

}  // namespace zarvo_core::modpack
