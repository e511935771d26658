#include "zarvo_core/modpacks/modpack.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <random>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "zarvo_core/base/archive.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/content/mods.hpp"
#include "zarvo_core/loaders/loaders.hpp"
#include "zarvo_core/net/config.hpp"

namespace zarvo_core::modpack {
namespace fs = std::filesystem;
using instance::Instance;
using instance::Loader;
using instance::ModpackSource;

namespace {

constexpr std::size_t max_downloads = 8;
constexpr std::uint64_t max_owned_bytes = 16ull * 1024 * 1024;
constexpr std::string_view owned_file = "modpack_files.json";
constexpr std::string_view missing_index = "not a Modrinth modpack (modrinth.index.json is missing)";

// ---- reading the index ----

PackHashes read_hashes(const json::Node& node) {
  static constexpr json::Field<PackHashes> fields[] = {
      {"sha1", json::assign<&PackHashes::sha1, json::as_string>, json::required},
  };
  return json::read_fields(node, "struct PackHashes", fields);
}

PackEnv read_env(const json::Node& node) {
  static constexpr json::Field<PackEnv> fields[] = {
      {"client", json::assign<&PackEnv::client, json::as_string>},
  };
  return json::read_fields(node, "struct PackEnv", fields);
}

PackFile read_pack_file(const json::Node& node) {
  static constexpr json::Field<PackFile> fields[] = {
      {"path", json::assign<&PackFile::path, json::as_string>, json::required},
      {"hashes", json::assign<&PackFile::hashes, read_hashes>, json::required},
      {"env", json::assign<&PackFile::env, json::nullable<read_env>>},
      {"downloads", json::assign<&PackFile::downloads, json::as_strings>, json::required},
  };
  return json::read_fields(node, "struct PackFile", fields);
}

std::vector<PackFile> read_pack_files(const json::Node& node) { return json::read_list(node, read_pack_file); }

// A plain map: a repeated key keeps its last value, every value must be a string.
std::map<std::string, std::string> read_dependencies(const json::Node& node) {
  if (!node.is_object()) json::throw_type(node, "a map");
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : node.members()) out[key] = json::as_string(value);
  return out;
}

// ---- overrides ----

bool is_folder_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// The path below `prefix` that an override entry names, as plain components, or none when it is not one of
// that folder's files or not safely enclosed.
std::optional<std::vector<std::string>> override_parts(std::string_view raw, std::string_view prefix) {
  if (is_folder_name(raw)) return std::nullopt;
  const std::string name = slashed(raw);
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return std::nullopt;
  // The first component must be the prefix exactly, before "." and doubled slashes are looked at.
  const auto slash = name.find('/');
  if (slash == std::string::npos || std::string_view(name).substr(0, slash) != prefix) return std::nullopt;
  auto parts = archive::relative_parts(name);
  if (!parts || parts->size() < 2) return std::nullopt;
  parts->erase(parts->begin());
  return parts;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// The path an override entry is recorded under: the rest of its name below the prefix, as written.
std::string recorded_rest(std::string_view raw, std::string_view prefix) {
  const std::string name = text::lossy_utf8(slashed(raw));
  return name.substr(prefix.size() + 1);
}

// ---- the download plan ----

struct Plan {
  std::vector<download::DownloadTask> tasks;  // one per destination: a later entry replaces an earlier one
  std::vector<std::string> owned;
};

std::optional<std::string> accepted_url(const PackFile& file, const std::vector<std::string>& prefixes) {
  for (const auto& url : file.downloads) {
    for (const auto& prefix : prefixes) {
      if (url.starts_with(prefix)) return url;
    }
  }
  return std::nullopt;
}

// A path that ends in a folder cannot be downloaded to; one the file system cannot hold fails only later, under
// the download address: both are refused before anything is fetched, named as the pack wrote them.
void refuse_unfit_path(std::string_view path, const fs::path& dest, const std::string& written) {
  const auto last = path.substr(path.rfind('/') + 1);
  if (last.empty() || last == ".") throw Error(fmt::format("the pack path {} names a folder, not a file", written));
  bool too_long = dest.native().size() >= PATH_MAX;
  for (const auto& part : dest) too_long = too_long || part.native().size() > NAME_MAX;
  if (too_long) throw Error(fmt::format("the pack path {} is too long", written));
}

Plan plan_files(const Index& index, const fs::path& game_dir) {
  const auto prefixes = allowed_prefixes();
  Plan plan;
  std::map<std::string, std::size_t> by_dest;
  std::vector<std::string> written;  // the pack's path of each task
  for (const auto& file : index.files) {
    if (!for_client(file)) continue;
    const std::string path = slashed(file.path);
    const auto unsafe = [&] { return Error(fmt::format("unsafe path in modpack: {}", file.path)); };
    if (path.find('\0') != std::string::npos) throw unsafe();
    fs::path rel;
    try {
      rel = safe_rel(path);
    } catch (const Error&) {
      throw unsafe();  // named as the pack wrote it
    }
    const auto url = accepted_url(file, prefixes);
    if (!url) throw Error(fmt::format("no allowed download source for {}", file.path));
    plan.owned.push_back(path);
    download::DownloadTask task{*url, (game_dir / rel).lexically_normal(), file.hashes.sha1};
    refuse_unfit_path(path, task.dest, file.path);
    const auto key = task.dest.string();
    if (const auto it = by_dest.find(key); it != by_dest.end()) {
      plan.tasks[it->second] = std::move(task);
      written[it->second] = file.path;
    } else {
      by_dest.emplace(key, plan.tasks.size());
      plan.tasks.push_back(std::move(task));
      written.push_back(file.path);
    }
  }
  // A file that another one needs as its folder.
  const auto top = game_dir.lexically_normal();
  for (const auto& task : plan.tasks) {
    for (auto folder = task.dest.parent_path(); folder != top && folder.has_relative_path();
         folder = folder.parent_path()) {
      if (const auto it = by_dest.find(folder.string()); it != by_dest.end()) {
        throw Error(fmt::format("the pack path {} names a folder, not a file", written[it->second]));
      }
    }
  }
  return plan;
}

fs::path downloads_dir(const paths::Dirs& dirs) { return dirs.root / "downloads"; }

std::string lock_name(std::string_view name) { return fmt::format(".{}.lock", name); }

// The lock of a pack file: fetched files are all ".mrpack" ones.
bool is_lock_name(std::string_view name) { return name.starts_with('.') && name.ends_with(".mrpack.lock"); }

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

void identify_mods(const Job& job, const http::Client& client, const paths::Dirs& dirs, const Instance& inst) {
  try {
    if (job.identify_mods) {
      job.identify_mods(inst);
    } else {
      mods::identify_installed(client, dirs, inst, mods::Kind::mod, std::nullopt);
    }
  } catch (const std::exception&) {
    // The mods stay unrecorded; the next identification asks again.
  }
}

std::vector<modrinth::Version> pack_versions(const http::Client& client, std::string_view project_id) {
  return modrinth::project_versions(client, project_id, pack_loaders(), std::nullopt);
}

constexpr std::string_view no_version = "this modpack has no version for a loader Zarvo supports";

// ---- export ----

struct ContentFolder {
  std::string_view folder;
  std::string_view suffix;
};
constexpr ContentFolder content_folders[] = {{"mods", ".jar"}, {"resourcepacks", ".zip"}, {"shaderpacks", ".zip"}};

bool is_regular_followed(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

using FolderId = std::pair<dev_t, ino_t>;

void walk_extra(const fs::path& game_dir, const fs::path& folder, Included& list, std::set<FolderId>& on_path) {
  struct stat self {};
  if (::stat(folder.c_str(), &self) != 0) return;
  // A link back to a folder already on the way down would walk forever.
  const FolderId id{self.st_dev, self.st_ino};
  if (!on_path.insert(id).second) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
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
  on_path.erase(id);
}

}  // namespace

// ---- the index -------------------------------------------------------------------------------------------------

Index parse_index(std::string_view text) {
  static constexpr json::Field<Index> fields[] = {
      {"name", json::assign<&Index::name, json::as_string>, json::required},
      {"files", json::assign<&Index::files, read_pack_files>, json::required},
      {"dependencies", json::assign<&Index::dependencies, read_dependencies>, json::required},
  };
  return json::read_fields(json::parse_object(text, "struct Index"), "struct Index", fields);
}

Index read_index(const fs::path& archive_path) {
  const archive::ZipReader zip(archive_path);
  std::optional<std::string> text;
  try {
    text = zip.read(index_entry, max_index_bytes);
  } catch (const archive::EntryOpenError&) {
    // An index that is there but cannot be opened is as good as none; damaged bytes and an index past the cap
    // are told as what they are.
    auto chain = error_chain(std::current_exception());
    chain.insert(chain.begin(), std::string(missing_index));
    throw Error(std::move(chain));
  }
  if (!text) throw Error({std::string(missing_index), "No such file"});
  if (!text::is_valid_utf8(*text)) throw Error("stream did not contain valid UTF-8");
  return parse_index(*text);
}

Deps parse_deps(const Index& index) {
  const auto& deps = index.dependencies;
  const auto game = deps.find("minecraft");
  if (game == deps.end()) throw Error("the pack does not name a Minecraft version");
  Deps out{game->second, Loader::vanilla, std::nullopt};
  static constexpr std::pair<std::string_view, Loader> loader_keys[] = {
      {"fabric-loader", Loader::fabric}, {"quilt-loader", Loader::quilt}, {"neoforge", Loader::neoforge},
      {"forge", Loader::forge}};
  for (const auto& [key, loader] : loader_keys) {
    if (const auto it = deps.find(std::string(key)); it != deps.end()) {
      out.loader = loader;
      out.loader_version = it->second;
      break;
    }
  }
  // Both become file names and request paths once stored in the instance, as a version typed on the page does.
  text::check_version_text(out.mc_version);
  if (out.loader_version) text::check_version_text(*out.loader_version);
  return out;
}

fs::path safe_rel(std::string_view path) {
  const auto unsafe = [&] { return Error(fmt::format("unsafe path in modpack: {}", path)); };
  if (path.empty() || path.front() == '/') throw unsafe();
  bool first = true;
  for (std::size_t from = 0; from <= path.size();) {
    const auto slash = std::min(path.find('/', from), path.size());
    const auto part = path.substr(from, slash - from);
    from = slash + 1;
    if (part.empty()) continue;
    if (part == "..") throw unsafe();
    if (part == "." && first) throw unsafe();
    first = false;
  }
  if (first) throw unsafe();
  return fs::path(std::string(path));
}

std::string slashed(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool for_client(const PackFile& file) { return !file.env || file.env->client != "unsupported"; }

// ---- the owned-files record ------------------------------------------------------------------------------------

fs::path owned_files_path(const paths::Dirs& dirs, std::string_view id) { return dirs.instance_dir(id) / owned_file; }

namespace {

std::string owned_text(const std::vector<std::string>& owned) {
  return nlohmann::json(owned).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void write_owned(const paths::Dirs& dirs, std::string_view id, const std::vector<std::string>& owned) {
  // Never recreate the folder of an instance deleted meanwhile.
  if (!fs::is_directory(dirs.instance_dir(id))) {
    throw io_error(ENOENT).with_context(fmt::format("writing {}", owned_files_path(dirs, id).string()));
  }
  fsio::write_atomic(owned_files_path(dirs, id), owned_text(owned));
}

std::vector<std::string> read_owned(const paths::Dirs& dirs, std::string_view id) {
  try {
    const auto node = json::parse(fsio::read_limited(owned_files_path(dirs, id), max_owned_bytes));
    return json::as_strings(node);
  } catch (const std::exception&) {
    return {};
  }
}

// ---- import, install, update -----------------------------------------------------------------------------------

const std::vector<std::string>& pack_loaders() {
  static const std::vector<std::string> loaders = {"fabric", "quilt", "forge", "neoforge"};
  return loaders;
}

std::vector<std::string> allowed_prefixes() {
  std::vector<std::string> out;
  for (const auto service : {config::Service::modrinth_cdn, config::Service::github, config::Service::github_raw,
                             config::Service::gitlab}) {
    out.push_back(config::base_url(service) + "/");
  }
  return out;
}

std::vector<std::string> extract_overrides(const fs::path& pack, const fs::path& game_dir) {
  std::vector<std::string> written;
  for (const std::string_view prefix : {"overrides", "client-overrides"}) {
    archive::Unpack how;
    how.modes = false;
    how.mtimes = false;
    how.links = false;
    how.unsafe = archive::Unsafe::skip;
    how.open_all = true;  // an entry that cannot be read fails the pack, whichever folder it lies in
    how.place = [&](const archive::Entry& entry) -> std::optional<std::vector<std::string>> {
      if (entry.kind != archive::Kind::file) return std::nullopt;
      auto parts = override_parts(entry.name, prefix);
      if (parts) written.push_back(recorded_rest(entry.name, prefix));
      return parts;
    };
    archive::unzip(pack, game_dir, how);
  }
  return written;
}

std::vector<std::string> list_overrides(const fs::path& pack) {
  std::vector<std::string> out;
  for (const auto& name : archive::ZipReader(pack).names()) {
    for (const std::string_view prefix : {"overrides", "client-overrides"}) {
      if (override_parts(name, prefix)) out.push_back(recorded_rest(name, prefix));
    }
  }
  return out;
}

std::vector<std::string> fill_instance(const http::Client& client, const paths::Dirs& dirs, const Instance& inst,
                                       const fs::path& pack, const Index& index,
                                       const download::Progress& progress) {
  const fs::path game = inst.game_dir(dirs);
  auto plan = plan_files(index, game);
  download::download_all(client, std::move(plan.tasks), max_downloads, progress);
  auto written = extract_overrides(pack, game);
  plan.owned.insert(plan.owned.end(), written.begin(), written.end());
  return plan.owned;
}

ModpackSource identify_pack(const http::Client& client, const fs::path& pack) {
  const std::string sha1 = hashing::file_hex_digest(hashing::Algorithm::sha1, pack);
  const auto found = modrinth::versions_by_hash(client, {sha1});
  const auto it = found.find(sha1);
  if (it == found.end()) throw Error("Modrinth does not know this file");
  const auto project = modrinth::project(client, it->second.project_id);
  return ModpackSource{it->second.project_id, it->second.id, it->second.version_number, project.title};
}

Instance import_mrpack(const http::Client& client, const paths::Dirs& dirs, const fs::path& pack, const Job& job) {
  const Index index = read_index(pack);
  const Deps deps = parse_deps(index);
  const std::string name = text::first_chars(index.name, instance::max_name_chars);
  // Unfinished until it is whole, its pack files, owned list and pack link all written: a failure removes it, a
  // kill leaves it for the next start to remove, and only the finish lists it. An instance listed without its
  // owned list or link could never be updated, and a retry would make a second one beside it.
  auto staged = instance::Staged::reserve(dirs, name);
  Instance record = instance::new_record(dirs, staged.id(), name, deps.mc_version, deps.loader);
  record.loader_version = deps.loader_version;
  const auto owned = fill_instance(client, dirs, record, pack, index, job.progress);
  write_owned(dirs, record.id, owned);
  try {
    record.modpack = identify_pack(client, pack);
  } catch (const std::exception&) {
    // A pack Modrinth does not know (or no network) makes an instance without a link.
  }
  staged.finish(record);
  identify_mods(job, client, dirs, record);
  return record;
}

namespace {

fsio::FileLock pack_lock(const fs::path& path, std::string_view name, std::chrono::milliseconds wait) {
  auto lock = fsio::FileLock::try_within(path, wait);
  if (!lock) {
    const auto waited = wait.count() % 1000 == 0 ? fmt::format("{} s", wait.count() / 1000)
                                                  : fmt::format("{} ms", wait.count());
    throw Error(fmt::format("another program is using the pack file {}; gave up after {}", name, waited));
  }
  return std::move(*lock);
}

}  // namespace

DownloadLock::DownloadLock(const fs::path& folder, std::string_view name, std::chrono::milliseconds wait)
    : lock_(pack_lock(folder / lock_name(name), name, wait)) {}

DownloadLock::~DownloadLock() {
  // Removed while still held: a run waiting on this file finds it gone once it gets it, and starts over.
  lock_.remove();
}

std::size_t remove_stale_locks(const paths::Dirs& dirs) {
  const fs::path folder = downloads_dir(dirs);
  std::error_code ec;
  if (fs::is_symlink(folder, ec) || !fs::is_directory(folder, ec)) return 0;
  std::size_t removed = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_lock_name(name)) continue;
    // Held means a run is at work; taken, and still under its name, it is ours to remove like a release would.
    if (const auto taken = fsio::FileLock::try_existing(it->path()); taken && taken->remove()) ++removed;
  }
  return removed;
}

FetchedPack::~FetchedPack() {
  if (!path_.empty()) remove_quietly(path_);
}

FetchedPack fetch_pack_file(const http::Client& client, const paths::Dirs& dirs, const modrinth::Version& version) {
  if (version.files.empty()) throw Error("this modpack version has no file");
  const auto primary = std::find_if(version.files.begin(), version.files.end(),
                                    [](const modrinth::VersionFile& f) { return f.primary; });
  const auto& file = primary != version.files.end() ? *primary : version.files.front();
  if (!file.filename.ends_with(".mrpack")) throw Error(fmt::format("unexpected file type: {}", file.filename));
  mods::safe_name(file.filename);
  const fs::path folder = downloads_dir(dirs);
  std::error_code ec;
  fs::create_directories(folder, ec);
  throw_if(ec);
  const fs::path dest = folder / file.filename;
  // Runs that want the same file take turns: the first to finish deletes it.
  // Bounded like the wait for another program's part file: a run that holds the pack for longer is stuck, or
  // busy with an update this one would only find done.
  DownloadLock lock(folder, file.filename, client.limits().part_wait);
  download::download_verified(client, {file.url, dest, file.hashes.sha1});
  return FetchedPack(dest, std::move(lock));
}

Instance install_modpack(const Job& job, const http::Client& client, const paths::Dirs& dirs,
                         std::string_view project_id) {
  const auto versions = pack_versions(client, project_id);
  const auto* chosen = modrinth::pick_version(versions);
  if (!chosen) throw Error(std::string(no_version));
  const auto fetched = fetch_pack_file(client, dirs, *chosen);
  return import_mrpack(client, dirs, fetched.path(), job);
}

nlohmann::ordered_json to_json(const ModpackUpdate& update) {
  nlohmann::ordered_json out;
  out["title"] = update.title;
  out["current"] = update.current;
  out["latest"] = update.latest;
  return out;
}

// ---- the update as one staged change of the instance's folder ----

namespace {

// What an older version of the program left beside the instances: a stage of its own making.
constexpr std::string_view legacy_stage_prefix = ".zarvo-update-";
constexpr std::string_view game_folder = "game";

bool is_below(const fs::path& path, const fs::path& folder) {
  const auto rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

// Where `path` lands once the links on its way are followed; the last name itself is not followed, as a link
// there is replaced or removed, never written through.
fs::path landing(const fs::path& path) {
  std::error_code ec;
  const auto folder = fs::weakly_canonical(path.parent_path(), ec);
  return ec ? path : folder / path.filename();
}

fs::path saves_of(const fs::path& game) {
  std::error_code ec;
  fs::path saves = fs::weakly_canonical(game / "saves", ec);
  return ec ? game / "saves" : saves;
}

fs::file_type type_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type();
}

// A world is the player's once played: nothing already below "saves" is replaced, wherever the links on the
// way lead.
bool may_write(const fs::path& dest, const fs::path& saves) {
  return !is_below(landing(dest), saves) || type_at(dest) == fs::file_type::not_found;
}

// A path of the game folder as a path of the instance's folder, the change's root.
std::string in_instance(const std::string& rel_in_game) { return fmt::format("{}/{}", game_folder, rel_in_game); }

// The base name of a mod the update puts directly into the mods folder.
std::optional<std::string> mod_name(const std::string& rel) {
  constexpr std::string_view folder = "mods/";
  if (!rel.starts_with(folder) || rel.find('/', folder.size()) != std::string::npos) return std::nullopt;
  return mods::base_name(rel.substr(folder.size()));
}

// The paths, below the instance's folder, of a file an older pack version owned and of its disabled copy. Never
// one that lands below "saves" (a world is the player's once played) nor one this update puts in place under
// another name, by the path a new file is written by: the folders the user linked on the way are followed.
void owned_to_drop(const fs::path& game, const fs::path& saves, const std::set<fs::path>& placed,
                   const std::string& path, std::vector<std::string>& out) {
  try {
    safe_rel(path);
  } catch (const Error&) {
    return;
  }
  const auto parts = archive::relative_parts(path);
  if (!parts) return;
  for (const auto& name : {parts->back(), parts->back() + ".disabled"}) {
    auto rel = *parts;
    rel.back() = name;
    const auto at = landing(game / joined(rel));
    if (!is_below(at, saves) && !placed.count(at)) out.push_back(in_instance(joined(rel)));
  }
}

// A pack file the update has fetched into the stage, for its place in the game folder.
struct Fetched {
  fs::path staged;
  fs::path dest;
  std::optional<std::string> sha1;  // lower-case, as verified by the download
};

// Fetches into the stage the tasks whose file is not in place with its hash yet, skipping those that would
// replace a world; answers the tasks found in place, for a second look later. `present` counts what needed no
// download.
std::vector<download::DownloadTask> fetch_missing(const Job& job, const http::Client& client,
                                                  std::vector<download::DownloadTask> tasks,
                                                  staged_change::Change& change, const fs::path& saves,
                                                  std::vector<Fetched>& fetched, std::size_t& present,
                                                  std::size_t total) {
  std::vector<download::DownloadTask> in_place;
  std::vector<download::DownloadTask> fetch;
  for (auto& task : tasks) {
    if (!may_write(task.dest, saves) || download::is_valid(task.dest, task.sha1)) {
      ++present;
      if (job.progress) job.progress(present, total);
      in_place.push_back(std::move(task));
      continue;
    }
    const auto staged = change.new_file();
    std::optional<std::string> sha1 = task.sha1;
    if (sha1) std::transform(sha1->begin(), sha1->end(), sha1->begin(), [](unsigned char c) { return std::tolower(c); });
    fetched.push_back({staged, task.dest, std::move(sha1)});
    fetch.push_back({task.url, staged, task.sha1});
  }
  const std::size_t before = present;
  download::download_all(client, std::move(fetch), max_downloads, [&](std::size_t done, std::size_t) {
    if (job.progress) job.progress(before + done, total);
  });
  return in_place;
}

// The regular files below `root`, as paths relative to it.
std::vector<fs::path> files_below(const fs::path& root) {
  std::vector<fs::path> out;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    if (it->is_regular_file()) out.push_back(it->path().lexically_relative(root));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The instance folder an update started on, held open so that its identity cannot pass to a new folder: an
// instance deleted and made anew under the same id meanwhile is another folder.
class InstanceFolder {
 public:
  InstanceFolder(const paths::Dirs& dirs, std::string_view id)
      : path_(dirs.instance_dir(id)), fd_(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) throw io_error(errno).with_context(fmt::format("instance '{}' not found", text::shown_prefix(id)));
  }
  bool still_there() const {
    struct stat held {}, now {};
    return ::fstat(fd_.get(), &held) == 0 && ::stat(path_.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
           held.st_ino == now.st_ino;
  }

 private:
  fs::path path_;
  fsio::Fd fd_;
};

// The mod records without those of the names the update puts a file under, so the identification that follows
// records what is there now, not what the player had under that name; none when no record changes.
std::optional<std::string> renewed_records(const paths::Dirs& dirs, const Instance& inst,
                                           const std::vector<std::string>& names) {
  if (names.empty()) return std::nullopt;
  try {
    const std::set<std::string> renewed(names.begin(), names.end());
    auto records = mods::load_records(dirs, inst, mods::Kind::mod);
    const auto dropped = std::erase_if(
        records, [&](const mods::InstalledMod& r) { return !r.world && renewed.count(r.filename) > 0; });
    if (dropped == 0) return std::nullopt;
    return mods::records_text(records);
  } catch (const std::exception&) {
    return std::nullopt;  // the next identification finds the record as it was
  }
}

// The update fails as the instance it started on: one deleted meanwhile is not found, one made anew under its
// id is another instance.
[[noreturn]] void fail_as_instance(const paths::Dirs& dirs, const Instance& inst, const InstanceFolder& folder) {
  if (!folder.still_there()) {
    Instance::load(dirs, inst.id);
    throw Error("the instance was changed while its update was downloading");
  }
  throw;
}

Instance apply_update_to(const Job& job, const http::Client& client, const paths::Dirs& dirs, const Instance& inst,
                         const InstanceFolder& folder, const fs::path& archive_path, const modrinth::Version& version,
                         const ModpackSource& old_link) {
  // Everything that can refuse the new version is looked at before the game folder changes: its index, its
  // paths and sources, and its overrides against the archive's rules as they are unpacked into the stage.
  const Index index = read_index(archive_path);
  const Deps deps = parse_deps(index);
  std::unordered_set<std::string> keep;
  for (const auto& file : index.files) {
    if (for_client(file)) keep.insert(slashed(file.path));
  }
  for (auto& name : list_overrides(archive_path)) keep.insert(std::move(name));
  const fs::path game = inst.game_dir(dirs);
  auto plan = plan_files(index, game);

  // The stage lives in the instance's folder, so it goes wherever the instance goes, and the instance's lock
  // is what settles it after a kill.
  std::optional<staged_change::Change> staged;
  try {
    staged.emplace(dirs.instance_dir(inst.id), instance::protected_folders());
  } catch (const std::exception&) {
    fail_as_instance(dirs, inst, folder);
  }
  auto& change = *staged;
  change.name_files_below(std::string(game_folder));
  const fs::path overrides = change.scratch() / "overrides";
  const fs::path saves = saves_of(game);
  std::vector<Fetched> fetched;
  std::vector<download::DownloadTask> in_place;
  const std::size_t total = plan.tasks.size();
  try {
    auto written = extract_overrides(archive_path, overrides);
    plan.owned.insert(plan.owned.end(), written.begin(), written.end());
    std::size_t present = 0;
    in_place = fetch_missing(job, client, std::move(plan.tasks), change, saves, fetched, present, total);
  } catch (const std::exception&) {
    fail_as_instance(dirs, inst, folder);
  }

  Instance record;
  {
    // Held from here to the end of the change, as every change of an instance is. An instance deleted during
    // the downloads is gone now, and the stage with it.
    const auto held = instance::lock_instance(dirs, inst.id);
    instance::refuse_while_needing_repair(dirs, inst.id);
    record = Instance::load(dirs, inst.id);
    if (!record.modpack) throw Error("this instance was not created from a Modrinth modpack");
    if (record.modpack->version_id == version.id) throw Error("the modpack is already up to date");
    // The very instance the update started on, at the version it started from: not another program's new
    // instance under the same id, nor one another update has moved.
    if (!folder.still_there() || record.modpack->project_id != old_link.project_id ||
        record.modpack->version_id != old_link.version_id) {
      throw Error("the instance was changed while its update was downloading");
    }
    // Another update may have changed the instance meanwhile: its owned files are read now, and the files that
    // were in place are looked at again.
    const auto old_owned = read_owned(dirs, inst.id);
    std::size_t again = 0;
    fetch_missing({}, client, std::move(in_place), change, saves, fetched, again, total);

    Instance next = record;
    next.mc_version = deps.mc_version;
    next.loader = deps.loader;
    next.loader_version = deps.loader == Loader::vanilla ? std::nullopt : deps.loader_version;
    next.modpack = ModpackSource{old_link.project_id, version.id, version.version_number, old_link.title};

    // A file fetched before the lock is placed only where no world stands now.
    std::set<fs::path> placed;
    std::vector<std::string> renewed;
    const auto put = [&](const fs::path& from, const std::string& rel, std::optional<std::string> sha1) {
      change.put(in_instance(rel), from, std::move(sha1));
      placed.insert(landing(game / rel));
      if (const auto name = mod_name(rel)) renewed.push_back(*name);
    };
    for (const auto& file : fetched) {
      if (may_write(file.dest, saves)) put(file.staged, file.dest.lexically_relative(game).generic_string(), file.sha1);
    }
    for (const auto& rel : files_below(overrides)) {
      if (may_write(game / rel, saves)) put(overrides / rel, rel.generic_string(), std::nullopt);
    }
    const std::size_t files = placed.size();
    // The records change with the files, in the same change.
    change.put_bytes(std::string(owned_file), owned_text(plan.owned));
    change.put_bytes("instance.json", instance::to_file_text(next));
    if (const auto records = renewed_records(dirs, record, renewed)) {
      change.put_bytes(mods::records_path(dirs, record, mods::Kind::mod).filename().string(), *records);
    }
    std::vector<std::string> drop;
    for (const auto& path : old_owned) {
      if (!keep.count(path)) owned_to_drop(game, saves, placed, path, drop);
    }
    for (const auto& rel : drop) change.drop(rel);

    std::size_t moved = 0;
    change.on_passed([&](std::string_view point) {
      if (!job.passed) return;
      if (point == "moved") {
        ++moved;
        if (moved <= files) job.passed("moved");
        if (moved == files + 1) job.passed("owned saved");
        if (moved == files + 2) job.passed("record saved");
      } else if (point == "committed") {
        job.passed("change saved");
      }
    });
    change.apply();
    record = std::move(next);
  }
  identify_mods(job, client, dirs, record);
  return record;
}

}  // namespace

std::size_t remove_interrupted_updates(const paths::Dirs& dirs) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dirs.instances_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
    if (name.starts_with(legacy_stage_prefix)) {
      // An older program's stage: one that never got to its journal is scratch; one with a journal of that
      // older kind is kept as it is, never guessed at.
      const fsio::Fd held(::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
      if (type_at(it->path() / "journal") != fs::file_type::not_found) continue;
      std::error_code remove_ec;
      fs::remove_all(it->path(), remove_ec);
      if (!remove_ec) ++removed;
      continue;
    }
    if (!instance::is_valid_id(name) || !staged_change::has_stage(it->path())) continue;
    // Taking the lock settles the change; an instance another program holds is settled when its lock is next
    // taken, so the start never waits for it.
    try {
      if (instance::try_lock_instance(dirs, name, std::chrono::milliseconds(0)) &&
          !staged_change::has_stage(it->path())) {
        ++removed;
      }
    } catch (const std::exception&) {
      // Settled at the next taking of its lock.
    }
  }
  return removed;
}

Instance update_modpack(const Job& job, const http::Client& client, const paths::Dirs& dirs, const Instance& inst) {
  if (!inst.modpack) throw Error("this instance was not created from a Modrinth modpack");
  const InstanceFolder folder(dirs, inst.id);
  const auto link = *inst.modpack;
  const auto versions = pack_versions(client, link.project_id);
  const auto* chosen = modrinth::pick_version(versions);
  if (!chosen) throw Error(std::string(no_version));
  if (chosen->id == link.version_id) throw Error("the modpack is already up to date");
  const auto fetched = fetch_pack_file(client, dirs, *chosen);
  return apply_update_to(job, client, dirs, inst, folder, fetched.path(), *chosen, link);
}

Instance apply_update(const Job& job, const http::Client& client, const paths::Dirs& dirs, const Instance& inst,
                      const fs::path& archive_path, const modrinth::Version& version, const ModpackSource& old_link) {
  return apply_update_to(job, client, dirs, inst, InstanceFolder(dirs, inst.id), archive_path, version, old_link);
}

std::optional<ModpackUpdate> check_modpack_update(const http::Client& client, const Instance& inst) {
  if (!inst.modpack) return std::nullopt;
  const auto& link = *inst.modpack;
  const auto versions = pack_versions(client, link.project_id);
  const auto* chosen = modrinth::pick_version(versions);
  if (!chosen || chosen->id == link.version_id) return std::nullopt;
  const auto position = [&](const std::string& id) {
    return std::find_if(versions.begin(), versions.end(), [&](const modrinth::Version& v) { return v.id == id; });
  };
  const auto installed = position(link.version_id);
  if (installed != versions.end() && position(chosen->id) >= installed) return std::nullopt;
  return ModpackUpdate{link.title, link.version_number, chosen->version_number};
}

// ---- export ----------------------------------------------------------------------------------------------------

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

ExportSummary export_mrpack(const paths::Dirs& dirs, const http::Client& client, std::string_view id,
                            const fs::path& path) {
  const Instance inst = Instance::load(dirs, id);
  const fs::path game = inst.game_dir(dirs);
  const auto content = collect_content(game);
  Included included;
  collect_extra(game, game / "config", included);
  if (is_regular_followed(game / "options.txt")) included.emplace_back("overrides/options.txt", game / "options.txt");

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
        if (candidate.hashes.sha1 && *candidate.hashes.sha1 == file.sha1) {
          remote = &candidate;
          break;
        }
      }
    }
    if (!remote) {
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
  if (const auto key = loader_keys.find(inst.loader); key != loader_keys.end()) {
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

  archive::ZipWriter zip(path, 6);
  zip.add(index_entry, index_text(index));
  for (const auto& [entry, source] : included) zip.add_file(entry, source, archive::ZipWriter::Links::follow);
  zip.finish_keeping_earlier();
  summary.included = included.size();
  return summary;
}

}  // namespace zarvo_core::modpack
