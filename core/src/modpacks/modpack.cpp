#include "zarvo_core/modpacks/modpack.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "zarvo_core/base/archive.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/json.hpp"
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

Plan plan_files(const Index& index, const fs::path& game_dir) {
  const auto prefixes = allowed_prefixes();
  Plan plan;
  std::map<std::string, std::size_t> by_dest;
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
    const auto key = task.dest.string();
    if (const auto it = by_dest.find(key); it != by_dest.end()) {
      plan.tasks[it->second] = std::move(task);
    } else {
      by_dest.emplace(key, plan.tasks.size());
      plan.tasks.push_back(std::move(task));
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

void write_owned(const paths::Dirs& dirs, std::string_view id, const std::vector<std::string>& owned) {
  // Never recreate the folder of an instance deleted meanwhile.
  if (!fs::is_directory(dirs.instance_dir(id))) throw io_error(ENOENT);
  fsio::write_atomic(owned_files_path(dirs, id), nlohmann::json(owned).dump(-1, ' ', false,
                                                                           nlohmann::json::error_handler_t::replace));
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
  // Unfinished until every pack file is in place: a failed fill removes it, a killed one the next start.
  auto staged = instance::Staged::reserve(dirs, name);
  Instance record = instance::new_record(dirs, staged.id(), name, deps.mc_version, deps.loader);
  record.loader_version = deps.loader_version;
  const auto owned = fill_instance(client, dirs, record, pack, index, job.progress);
  staged.finish(record);
  write_owned(dirs, record.id, owned);
  std::optional<ModpackSource> link;
  try {
    link = identify_pack(client, pack);
  } catch (const std::exception&) {
    // A pack Modrinth does not know (or no network) makes an instance without a link.
  }
  if (link) {
    const auto held = instance::lock_instance(dirs, record.id);
    record = Instance::load(dirs, record.id);
    record.modpack = link;
    record.save(dirs);
  }
  identify_mods(job, client, dirs, record);
  return record;
}

DownloadLock::DownloadLock(const fs::path& folder, std::string_view name) : lock_(folder / lock_name(name)) {}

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
  DownloadLock lock(folder, file.filename);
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

// ---- the update's stage, its journal and its changes ----

namespace {

constexpr std::string_view stage_prefix = ".zarvo-update-";
constexpr std::string_view journal_name = "journal";
// Far above what an update of many thousand files writes, so only something that is not ours is refused.
constexpr std::uint64_t max_journal_bytes = 256ull * 1024 * 1024;

// The folder opened without following a link and flock'ed with `how`; empty when that fails.
fsio::Fd lock_folder(const fs::path& path, int how) {
  fsio::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fd;
  while (::flock(fd.get(), how) != 0) {
    if (errno != EINTR) return fsio::Fd();
  }
  return fd;
}

void sync_folder(const fs::path& folder) {
  const fsio::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw io_error(errno);
  if (::fsync(fd.get()) != 0) throw io_error(errno);
}

// Where an update gathers the new version's files (its downloads and its overrides), keeps the files it
// replaces until the change is complete, and journals the change. Beside the instances, not in one, so an
// instance deleted meanwhile is not brought back by it. The folder is locked for the update's life and removed
// while still locked, so a start-up of another program finishes or sweeps only stages whose update ended
// without removing them.
class Stage {
 public:
  explicit Stage(const paths::Dirs& dirs) {
    std::error_code ec;
    fs::create_directories(dirs.instances_dir(), ec);
    throw_if(ec);
    std::mt19937_64 random(std::random_device{}());
    while (true) {
      path_ = dirs.instances_dir() / fmt::format("{}{:016x}", stage_prefix, random());
      if (::mkdir(path_.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        throw io_error(errno);
      }
      lock_ = lock_folder(path_, LOCK_EX);
      if (!lock_) throw io_error(errno);
      // A sweep that locked it first, before this lock, has removed it: take another.
      struct stat held {}, now {};
      if (::fstat(lock_.get(), &held) == 0 && ::lstat(path_.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
          held.st_ino == now.st_ino) {
        break;
      }
    }
    for (const auto* sub : {"files", "overrides", "old"}) {
      fs::create_directory(path_ / sub, ec);
      throw_if(ec);
    }
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  ~Stage() {
    if (kept_) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  fs::path files() const { return path_ / "files"; }
  fs::path overrides() const { return path_ / "overrides"; }
  fs::path old() const { return path_ / "old"; }
  fs::path journal() const { return path_ / journal_name; }

  // Left in place for the next start to finish: what it holds could not all be put back.
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  fsio::Fd lock_;
  bool kept_ = false;
};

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

// Moves a file or a link to `to`, where nothing is. Across file systems (a folder the user linked to another
// disk) the copy is written under the hidden name `temporary` beside `to` and takes its place whole, then the
// original goes.
void move_entry(const fs::path& from, const fs::path& to, const std::string& temporary) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec != std::errc::cross_device_link) {
    throw_if(ec);
    return;
  }
  if (fs::is_symlink(from)) {
    fs::copy_symlink(from, to);
  } else {
    fsio::Folder::open_or_create(to.parent_path())
        .put_copy(to.filename().string(), fsio::open_for_reading(from, fsio::Links::refuse), temporary);
  }
  fs::remove(from);
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  const auto left = fsio::open_for_reading(a, fsio::Links::refuse);
  const auto right = fsio::open_for_reading(b, fsio::Links::refuse);
  if (!left.regular() || !right.regular() || left.size() != right.size()) return false;
  constexpr std::uint64_t chunk = 1 << 20;
  while (true) {
    const auto x = fsio::read_up_to(left.fd.get(), chunk);
    if (x != fsio::read_up_to(right.fd.get(), chunk)) return false;
    if (x.size() < chunk) return true;
  }
}

// ---- the journal: one JSON line per step, each on disk before its step is taken ----
//
// Paths and texts are written as hex, as a player's folder names and a record's bytes need not be UTF-8.

std::string hex_of(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string bytes_of(std::string_view hex) {
  const auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw Error("the update's journal is damaged");
  };
  if (hex.size() % 2 != 0) throw Error("the update's journal is damaged");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
  return out;
}

nlohmann::json path_json(const fs::path& path) { return hex_of(path.native()); }
fs::path path_of(const nlohmann::json& value) { return fs::path(bytes_of(value.get<std::string>())); }

// What the change starts from: the instance, its records as they were and instance.json as it will be.
struct Begin {
  std::string id;
  std::optional<std::string> owned;  // the raw owned-files record; none when there was none
  std::string record;                // instance.json as it was
  std::string new_record;            // instance.json as the update saves it
  // The instance folder's identity (with its birth time where the file system keeps one, as a freed inode
  // number is soon given again), so that a new instance made under the same id after a kill is never taken for
  // this one.
  std::vector<std::uint64_t> folder;
};

// One file put in place: `dest` replaced by `staged`, the file that was at `dest` waiting at `aside`.
struct Move {
  fs::path dest;
  fs::path staged;
  std::optional<fs::path> aside;
  std::vector<fs::path> made;  // the folders it creates, innermost first
  std::string temporary;       // the copy's name beside `dest` when `staged` is on another disk
  std::string back;            // the same for putting the old file back
};

// What is left to do once both records are saved: the files the new version drops, and the mods whose
// records no longer describe the file at their name.
struct Saved {
  std::vector<fs::path> drop;
  std::vector<std::string> renewed;
};

struct Journalled {
  std::optional<Begin> begin;
  std::vector<Move> moves;
  std::optional<Saved> saved;
};

nlohmann::json to_line(const Begin& begin) {
  return {{"begin",
           {{"instance", begin.id},
            {"owned", begin.owned ? nlohmann::json(hex_of(*begin.owned)) : nlohmann::json(nullptr)},
            {"record", hex_of(begin.record)},
            {"new_record", hex_of(begin.new_record)},
            {"folder", begin.folder}}}};
}

nlohmann::json to_line(const Move& move) {
  nlohmann::json made = nlohmann::json::array();
  for (const auto& folder : move.made) made.push_back(path_json(folder));
  return {{"move",
           {{"dest", path_json(move.dest)},
            {"staged", path_json(move.staged)},
            {"aside", move.aside ? path_json(*move.aside) : nlohmann::json(nullptr)},
            {"made", made},
            {"temporary", move.temporary},
            {"back", move.back}}}};
}

nlohmann::json to_line(const Saved& saved) {
  nlohmann::json drop = nlohmann::json::array();
  for (const auto& path : saved.drop) drop.push_back(path_json(path));
  return {{"saved", {{"drop", drop}, {"renewed", saved.renewed}}}};
}

// A name of put_copy's, or nothing: a journal never makes a removal reach anything else.
std::string copy_name(const nlohmann::json& value) {
  auto name = value.get<std::string>();
  if (!name.starts_with(".zarvo-") || !name.ends_with(".tmp") || name.find('/') != std::string::npos) return {};
  return name;
}

void read_line(const nlohmann::json& line, Journalled& out) {
  if (const auto it = line.find("begin"); it != line.end()) {
    const auto& b = *it;
    Begin begin{b.at("instance").get<std::string>(), std::nullopt, bytes_of(b.at("record").get<std::string>()),
                bytes_of(b.at("new_record").get<std::string>())};
    if (!b.at("owned").is_null()) begin.owned = bytes_of(b.at("owned").get<std::string>());
    begin.folder = b.at("folder").get<std::vector<std::uint64_t>>();
    instance::validate_id(begin.id);
    out.begin = std::move(begin);
  } else if (const auto it = line.find("move"); it != line.end()) {
    const auto& m = *it;
    Move move{path_of(m.at("dest")), path_of(m.at("staged")), std::nullopt, {}, copy_name(m.at("temporary")),
              copy_name(m.at("back"))};
    if (!m.at("aside").is_null()) move.aside = path_of(m.at("aside"));
    for (const auto& folder : m.at("made")) move.made.push_back(path_of(folder));
    out.moves.push_back(std::move(move));
  } else if (const auto it = line.find("saved"); it != line.end()) {
    Saved saved;
    for (const auto& path : it->at("drop")) saved.drop.push_back(path_of(path));
    saved.renewed = it->at("renewed").get<std::vector<std::string>>();
    out.saved = std::move(saved);
  }
}

// The journal as far as it was written: a last line that a kill cut short was never acted on, and is left out.
// A journal that is missing holds nothing; one that cannot be read is an error.
Journalled read_journal(const fs::path& path) {
  if (type_at(path) == fs::file_type::not_found) return {};
  const std::string text = fsio::read_regular(path, max_journal_bytes);
  if (text.size() > max_journal_bytes) throw Error("the update's journal is too large");
  Journalled out;
  std::size_t at = 0;
  for (auto end = text.find('\n'); end != std::string::npos; at = end + 1, end = text.find('\n', at)) {
    nlohmann::json line;
    try {
      line = json::parse_value(std::string_view(text).substr(at, end - at));
    } catch (const std::exception&) {
      break;
    }
    try {
      read_line(line, out);
    } catch (const nlohmann::json::exception&) {
      throw Error("the update's journal is damaged");
    }
    if (!out.begin) break;  // nothing before the change began is acted on
  }
  return out;
}

class Journal {
 public:
  explicit Journal(const fs::path& path)
      : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600)) {
    if (!fd_) throw with_path(io_error(errno));
    try {
      sync_folder(path.parent_path());
    } catch (const Error& e) {
      throw with_path(e);
    }
  }

  void write(const nlohmann::json& line) {
    try {
      fsio::write_all(fd_.get(), line.dump() + "\n");
      if (::fdatasync(fd_.get()) != 0) throw io_error(errno);
    } catch (const Error& e) {
      throw with_path(e);
    }
  }

 private:
  Error with_path(const Error& e) const { return e.with_context(fmt::format("writing {}", path_.string())); }
  fs::path path_;
  fsio::Fd fd_;
};

// ---- undoing and finishing ----

// Puts back what one move changed, from whatever point a failure or a kill stopped it at; safe to repeat.
bool undo_move(const Move& move) noexcept {
  try {
    std::error_code ec;
    for (const auto& name : {move.temporary, move.back}) {
      if (!name.empty()) fsio::remove_if_stale(move.dest.parent_path() / name);
    }
    const auto there = type_at(move.dest);
    const bool occupied = there != fs::file_type::not_found && there != fs::file_type::directory;
    if (move.aside && type_at(*move.aside) != fs::file_type::not_found) {
      if (occupied) {
        fs::remove(move.dest, ec);
        throw_if(ec);
      }
      move_entry(*move.aside, move.dest, move.back);
    } else if (!move.aside && occupied &&
               (type_at(move.staged) == fs::file_type::not_found || same_bytes(move.staged, move.dest))) {
      // Nothing was there: what is there now is the new file (a copy across disks is whole once named).
      fs::remove(move.dest, ec);
      throw_if(ec);
    }
    for (const auto& folder : move.made) fs::remove(folder, ec);  // only while empty
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Undoes a change that did not get both of its records saved: every move in reverse, then the old owned-files
// record, and the old instance.json where the update's own stands. True when everything went back.
bool roll_back(const paths::Dirs& dirs, const Begin& begin, const std::vector<Move>& moves) noexcept {
  bool whole = true;
  for (auto move = moves.rbegin(); move != moves.rend(); ++move) whole = undo_move(*move) && whole;
  try {
    if (begin.owned) {
      fsio::write_atomic(owned_files_path(dirs, begin.id), *begin.owned);
    } else {
      std::error_code ec;
      fs::remove(owned_files_path(dirs, begin.id), ec);
      throw_if(ec);
    }
  } catch (const std::exception&) {
    whole = false;
  }
  try {
    const auto record = dirs.instance_dir(begin.id) / "instance.json";
    if (fsio::read_limited(record, fsio::document_cap) == begin.new_record) fsio::write_atomic(record, begin.record);
  } catch (const std::exception&) {
    whole = false;
  }
  return whole;
}

// Forgets the mod records of the names the update put a file under, so the identification that follows
// records what is there now, not what the player had under that name.
void forget_mod_records(const paths::Dirs& dirs, std::string_view id, const std::vector<std::string>& names) {
  if (names.empty()) return;
  try {
    const auto inst = Instance::load(dirs, id);
    const std::set<std::string> renewed(names.begin(), names.end());
    auto records = mods::load_records(dirs, inst, mods::Kind::mod);
    const auto dropped = std::erase_if(
        records, [&](const mods::InstalledMod& r) { return !r.world && renewed.count(r.filename) > 0; });
    if (dropped > 0) mods::save_records(dirs, inst, mods::Kind::mod, records);
  } catch (const std::exception&) {
    // The next identification finds the record as it was.
  }
}

// Completes a change whose records are saved: the files the new version no longer ships go (never one below
// "saves"), and the records of renewed mods. Safe to repeat; what fails stays as it is.
void finish_saved(const paths::Dirs& dirs, std::string_view id, const Saved& saved) {
  const auto saves = saves_of(dirs.instance_dir(id) / "game");
  for (const auto& path : saved.drop) {
    if (!is_below(path, saves)) ::unlink(path.c_str());
  }
  forget_mod_records(dirs, id, saved.renewed);
}

// The files an update puts into the game folder, each replacing what was at its place; every step is journalled
// before it is taken, so a failure here or a kill anywhere can undo it, and the replaced files wait in the stage.
class Changes {
 public:
  Changes(const paths::Dirs& dirs, const Stage& stage, Begin begin, const Job& job)
      : dirs_(dirs), game_(dirs.instance_dir(begin.id) / "game"), old_(stage.old()), journal_(stage.journal()),
        begin_(std::move(begin)), job_(job) {
    journal_.write(to_line(begin_));
  }
  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;

  // Puts the staged file at `dest` (`rel` below the game folder); the folders on the way are the user's to
  // link elsewhere, and are followed. Failures name the path they hit.
  void place(const fs::path& staged, const std::string& rel) {
    const auto dest = game_ / rel;
    with_context(fmt::format("writing {}", rel), [&] {
      Move move;
      move.dest = dest;
      move.staged = staged;
      for (auto folder = dest.parent_path();
           type_at(folder) == fs::file_type::not_found && folder != folder.parent_path();
           folder = folder.parent_path()) {
        move.made.push_back(folder);
      }
      const auto there = type_at(dest);
      if (there == fs::file_type::directory) throw io_error(EISDIR);
      if (there != fs::file_type::not_found) move.aside = old_ / std::to_string(moves_.size());
      move.temporary = fsio::Folder::copy_temporary_name();
      move.back = fsio::Folder::copy_temporary_name();
      journal_.write(to_line(move));
      moves_.push_back(move);
      std::error_code ec;
      fs::create_directories(dest.parent_path(), ec);
      throw_if(ec);
      if (move.aside) move_entry(dest, *move.aside, fsio::Folder::copy_temporary_name());
      move_entry(staged, dest, move.temporary);
      folders_.insert(dest.parent_path());
      if (move.aside) folders_.insert(old_);
    });
    placed_.insert(landing(dest));
    if (const auto name = mod_name(rel)) renewed_.push_back(*name);
    if (job_.passed) job_.passed("moved");
  }

  // Whether `landing` is where this update has put a file.
  bool placed(const fs::path& at) const { return placed_.count(at) > 0; }

  // The moves on disk before the records say they happened.
  void sync() {
    for (const auto& folder : folders_) {
      with_context(fmt::format("writing {}", folder.string()), [&] { sync_folder(folder); });
    }
  }

  // Both records are saved: from here on the change is completed, never undone.
  void saved(const std::vector<fs::path>& drop) {
    Saved saved{drop, renewed_};
    journal_.write(to_line(saved));
    saved_ = std::move(saved);
  }

  // Puts back what was changed when the records were not both saved; true when all of it went back.
  bool roll_back() const noexcept { return saved_ || modpack::roll_back(dirs_, begin_, moves_); }

  void finish() const {
    finish_saved(dirs_, begin_.id, *saved_);
  }

 private:
  // The base name of a mod the update puts directly into the mods folder.
  static std::optional<std::string> mod_name(const std::string& rel) {
    constexpr std::string_view folder = "mods/";
    if (!rel.starts_with(folder) || rel.find('/', folder.size()) != std::string::npos) return std::nullopt;
    return mods::base_name(rel.substr(folder.size()));
  }

  const paths::Dirs& dirs_;
  fs::path game_;
  fs::path old_;
  Journal journal_;
  Begin begin_;
  const Job& job_;
  std::vector<Move> moves_;
  std::set<fs::path> folders_;
  std::set<fs::path> placed_;
  std::vector<std::string> renewed_;
  std::optional<Saved> saved_;
};

// The landing paths of a file an older pack version owned, and of its disabled copy, by the path a new file is
// written by: the folders the user linked on the way are followed, as writing follows them (what a pack or an
// archive brings never makes a link). Never one that lands below "saves" (a world is the player's once played),
// nor one this update has just put in place under another name.
void owned_to_drop(const fs::path& game, const fs::path& saves, const Changes& changes, const std::string& path,
                   std::vector<fs::path>& out) {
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
    if (!is_below(at, saves) && !changes.placed(at)) out.push_back(at);
  }
}

// The raw owned-files record, to put back when an update is not kept; none when there is none.
std::optional<std::string> owned_record(const paths::Dirs& dirs, std::string_view id) {
  try {
    return fsio::read_limited(owned_files_path(dirs, id), max_owned_bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A pack file the update has fetched into the stage, for its place in the game folder.
struct Fetched {
  fs::path staged;
  fs::path dest;
};

// Fetches into the stage the tasks whose file is not in place with its hash yet, skipping those that would
// replace a world; answers the tasks found in place, for a second look later. `present` counts what needed no
// download.
std::vector<download::DownloadTask> fetch_missing(const Job& job, const http::Client& client,
                                                  std::vector<download::DownloadTask> tasks, const Stage& stage,
                                                  const fs::path& saves, std::vector<Fetched>& fetched,
                                                  std::size_t& present, std::size_t total) {
  std::vector<download::DownloadTask> in_place;
  std::vector<download::DownloadTask> fetch;
  for (auto& task : tasks) {
    if (!may_write(task.dest, saves) || download::is_valid(task.dest, task.sha1)) {
      ++present;
      if (job.progress) job.progress(present, total);
      in_place.push_back(std::move(task));
      continue;
    }
    const auto staged = stage.files() / std::to_string(fetched.size());
    fetched.push_back({staged, task.dest});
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

// A folder's device, inode and, where the file system keeps it, birth time: `path` below `at` (links followed),
// or `at` itself for an empty path.
std::vector<std::uint64_t> folder_identity(int at, const char* path) {
  struct statx info {};
  const int flags = *path ? 0 : AT_EMPTY_PATH;
  if (::statx(at, path, flags, STATX_INO | STATX_BTIME, &info) != 0) throw io_error(errno);
  std::vector<std::uint64_t> out = {(std::uint64_t{info.stx_dev_major} << 32) | info.stx_dev_minor, info.stx_ino};
  if (info.stx_mask & STATX_BTIME) {
    out.push_back(static_cast<std::uint64_t>(info.stx_btime.tv_sec));
    out.push_back(info.stx_btime.tv_nsec);
  }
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
  void identify(Begin& begin) const { begin.folder = folder_identity(fd_.get(), ""); }

 private:
  fs::path path_;
  fsio::Fd fd_;
};

// How long the recovery of an interrupted update waits for its instance's lock.
constexpr std::chrono::milliseconds recovery_lock_wait{5000};

// Finishes the update journalled in one stage that no program holds; true when the stage may go.
bool finish_interrupted(const paths::Dirs& dirs, const fs::path& stage) {
  const auto journalled = read_journal(stage / journal_name);
  if (!journalled.begin) return true;  // killed before the game folder changed
  const auto& begin = *journalled.begin;
  if (!instance::is_valid_id(begin.id)) return true;  // no instance could be its
  // Start-up must not hang on another program's long hold of the instance: the stage then waits for the next start.
  const auto held = instance::try_lock_instance(dirs, begin.id, recovery_lock_wait);
  if (!held) return false;
  // An instance deleted since, or made anew under the same id, has nothing of this update's to put back.
  if (type_at(dirs.instance_dir(begin.id) / "instance.json") == fs::file_type::not_found) return true;
  if (folder_identity(AT_FDCWD, dirs.instance_dir(begin.id).c_str()) != begin.folder) return true;
  if (journalled.saved) {
    finish_saved(dirs, begin.id, *journalled.saved);
    return true;
  }
  return roll_back(dirs, begin, journalled.moves);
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
  Stage stage(dirs);
  auto written = extract_overrides(archive_path, stage.overrides());
  plan.owned.insert(plan.owned.end(), written.begin(), written.end());

  const fs::path saves = saves_of(game);
  std::vector<Fetched> fetched;
  std::size_t present = 0;
  const std::size_t total = plan.tasks.size();
  auto in_place = fetch_missing(job, client, std::move(plan.tasks), stage, saves, fetched, present, total);

  Instance record;
  {
    // Held from here to the end of the change, as every change of an instance is. An instance deleted during
    // the downloads is gone now, and the stage goes with this update: nothing of it is left.
    const auto held = instance::lock_instance(dirs, inst.id);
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
    fetch_missing({}, client, std::move(in_place), stage, saves, fetched, again, total);

    const std::string old_text = fsio::read_limited(dirs.instance_dir(inst.id) / "instance.json", fsio::document_cap);
    Instance next = record;
    next.mc_version = deps.mc_version;
    next.loader = deps.loader;
    next.loader_version = deps.loader == Loader::vanilla ? std::nullopt : deps.loader_version;
    next.modpack = ModpackSource{old_link.project_id, version.id, version.version_number, old_link.title};
    Begin begin{inst.id, owned_record(dirs, inst.id), old_text, instance::to_file_text(next)};
    folder.identify(begin);
    Changes changes(dirs, stage, std::move(begin), job);
    try {
      // A file fetched before the lock is placed only where no world stands now.
      for (const auto& file : fetched) {
        if (may_write(file.dest, saves)) changes.place(file.staged, file.dest.lexically_relative(game).string());
      }
      for (const auto& rel : files_below(stage.overrides())) {
        if (may_write(game / rel, saves)) changes.place(stage.overrides() / rel, rel.string());
      }
      changes.sync();
      with_context(fmt::format("writing {}", owned_files_path(dirs, inst.id).string()),
                   [&] { write_owned(dirs, inst.id, plan.owned); });
      if (job.passed) job.passed("owned saved");
      with_context(fmt::format("writing {}", (dirs.instance_dir(inst.id) / "instance.json").string()),
                   [&] { next.save(dirs); });
      if (job.passed) job.passed("record saved");
      std::vector<fs::path> drop;
      for (const auto& path : old_owned) {
        if (!keep.count(path)) owned_to_drop(game, saves, changes, path, drop);
      }
      changes.saved(drop);
      if (job.passed) job.passed("change saved");
    } catch (...) {
      // Put back before the lock goes, so no other change sees the half-made one.
      if (!changes.roll_back()) stage.keep();
      throw;
    }
    record = std::move(next);
    // Only now, with nothing left to fail, do the files the new version no longer ships go.
    changes.finish();
    ::unlink(stage.journal().c_str());
  }
  identify_mods(job, client, dirs, record);
  return record;
}

}  // namespace

std::size_t remove_interrupted_updates(const paths::Dirs& dirs) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dirs.instances_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->path().filename().string().starts_with(stage_prefix) ||
        it->symlink_status(type_ec).type() != fs::file_type::directory) {
      continue;
    }
    // Locked means an update is at work on it.
    const auto held = lock_folder(it->path(), LOCK_EX | LOCK_NB);
    if (!held) continue;
    try {
      if (!finish_interrupted(dirs, it->path())) continue;
    } catch (const std::exception&) {
      continue;  // what it set aside stays for the next start
    }
    std::error_code remove_ec;
    fs::remove_all(it->path(), remove_ec);
    if (!remove_ec) ++removed;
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
