#include "zarvo_core/content/mods.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/content/modrinth.hpp"
#include "zarvo_core/net/download.hpp"

namespace zarvo_core::mods {
namespace fs = std::filesystem;
using instance::Instance;

namespace {

constexpr KindInfo kinds[] = {
    {"mod", "mods", "mods.json", "mod", "mod", ".jar"},
    {"resourcepack", "resourcepacks", "resourcepacks.json", "resourcepack", "resource pack", ".zip"},
    {"shader", "shaderpacks", "shaders.json", "shader", "shader", ".zip"},
    {"datapack", "datapacks", "datapacks.json", "datapack", "datapack", ".zip"},
};

constexpr std::string_view disabled_suffix = ".disabled";
// Far beyond any real record file; a bigger one is damaged.
constexpr std::uint64_t max_records_bytes = 32ull << 20;

using json::Field;
constexpr Field<InstalledMod> record_fields[] = {
    json::field<&InstalledMod::project_id, json::as_string>("project_id", json::required),
    json::field<&InstalledMod::version_id, json::as_string>("version_id", json::required),
    json::field<&InstalledMod::version_number, json::as_string>("version_number"),
    json::field<&InstalledMod::title, json::as_string>("title", json::required),
    json::field<&InstalledMod::filename, json::as_string>("filename", json::required),
    json::field<&InstalledMod::icon_url, json::nullable<json::as_string>>("icon_url"),
    json::field<&InstalledMod::dependency, json::as_bool>("dependency"),
    json::field<&InstalledMod::world, json::nullable<json::as_string>>("world"),
};

InstalledMod read_record(const json::Node& node) {
  return json::read_fields(node, "struct InstalledMod", record_fields);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

bool belongs(const InstalledMod& record, std::string_view base, const std::optional<std::string>& world) {
  return record.filename == base && record.world == world;
}

std::shared_ptr<void> hold(const RecordLock& lock) { return lock ? lock() : nullptr; }

fs::path instance_folder(const paths::Dirs& dirs, const Instance& inst) { return dirs.instance_dir(inst.id); }

// The instance's folder may have been deleted since it was loaded; nothing of ours brings it back.
void require_instance_folder(const paths::Dirs& dirs, const Instance& inst) {
  struct stat st {};
  if (::lstat(instance_folder(dirs, inst).c_str(), &st) != 0) throw io_error(errno);
  if (!S_ISDIR(st.st_mode)) throw io_error(ENOTDIR);
}

// Creates the content folder below an instance folder that still exists.
void create_content_dir(const paths::Dirs& dirs, const Instance& inst, const fs::path& folder,
                        const RecordLock& lock) {
  const auto held = hold(lock);
  require_instance_folder(dirs, inst);
  fsio::create_folders(folder);
}

const modrinth::VersionFile* pick_file(const modrinth::Version& version) {
  for (const auto& file : version.files) {
    if (file.primary) return &file;
  }
  return version.files.empty() ? nullptr : &version.files.front();
}

std::optional<std::vector<std::string>> loader_names(const Instance& inst, Kind kind) {
  if (kind != Kind::mod) return std::nullopt;
  return modrinth::loaders_for(inst.loader);
}

// The kind's folder relative to the instance's folder, '/'-separated: where a change of its files puts them.
std::string content_rel(Kind kind, const std::optional<std::string>& world) {
  if (kind != Kind::datapack) return "game/" + std::string(info(kind).folder);
  return "game/saves/" + *world + "/datapacks";
}

// A change of one kind's files together with its record file, staged below the instance's folder, so a kill or a
// failure at any point leaves the files and the records as they were or as they are meant to be. Errors name the
// files as the player knows them ("mods/a.jar"), the record file by its own name.
class ContentChange {
 public:
  ContentChange(const paths::Dirs& dirs, const Instance& inst)
      : dirs_(dirs), id_(inst.id), root_(instance_folder(dirs, inst)),
        change_(std::in_place, root_, instance::protected_folders()) {
    change_->name_files_below("game");
  }
  staged_change::Change& operator*() { return *change_; }
  staged_change::Change* operator->() { return &*change_; }

  // Under the instance's lock. A change that failed after its commit is finished at once by a recovery under the
  // same lock, and one whose undo was cut short is undone, so nothing of it waits for the next taker of the lock;
  // the failure is thrown all the same.
  void apply() {
    try {
      change_->apply();
    } catch (...) {
      change_.reset();
      instance::recover_changes(dirs_, id_);
      throw;
    }
    change_.reset();
  }

 private:
  paths::Dirs dirs_;
  std::string id_;
  fs::path root_;
  std::optional<staged_change::Change> change_;
};

// Downloads one content file into the change's stage. A failure of the disk names the file it hit, which the
// download's own words do not.
void fetch_staged(const http::Client& client, const std::string& url, const fs::path& staged,
                  const std::optional<std::string>& sha1) {
  try {
    download::download_verified(client, {url, staged, sha1});
  } catch (const Error& e) {
    if (e.chain().empty() || e.chain().back().find("(os error ") == std::string::npos) throw;
    throw e.with_context(fmt::format("writing {}", download::part_path(staged).string()));
  }
}

// The SHA-1 of a file a scan listed, or none when it has gone since: a scan passes over what vanishes while it
// runs, as an install's part file does when it is moved into place.
std::optional<std::string> listed_file_sha1(const fs::path& path) {
  try {
    return hashing::sha1_hex(fsio::read_file(path));
  } catch (const std::exception&) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
    throw;
  }
}

// The folder `name` inside an open folder, entered only when it is a folder itself, never through a link.
fsio::Fd open_subfolder(int parent, const char* name) {
  return fsio::Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names of the entries of an open folder; none when it cannot be listed.
std::vector<std::string> entry_names(int folder) {
  std::error_code ignored;
  return fsio::entry_names(folder, ignored);
}

// Removes the part files directly in an open folder that no download holds; returns how many went.
std::size_t remove_stale_parts(int folder) {
  std::size_t removed = 0;
  for (const auto& name : entry_names(folder)) {
    if (name.size() > 5 && name.ends_with(".part") && fsio::remove_if_stale_at(folder, name)) ++removed;
  }
  return removed;
}

void sort_by_lower(std::vector<std::pair<std::string, std::size_t>>& keys) {
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

}  // namespace

const KindInfo& info(Kind kind) { return kinds[static_cast<int>(kind)]; }

std::optional<Kind> parse_kind(std::string_view text) {
  for (int i = 0; i < 4; ++i) {
    if (kinds[i].text == text) return static_cast<Kind>(i);
  }
  return std::nullopt;
}

void safe_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    throw Error(fmt::format("invalid file name: {}", name));
  }
}

std::string base_name(std::string_view name) {
  if (is_disabled(name)) name.remove_suffix(disabled_suffix.size());
  return std::string(name);
}

bool is_disabled(std::string_view name) { return name.size() > disabled_suffix.size() && name.ends_with(disabled_suffix); }

fs::path content_dir(const paths::Dirs& dirs, const Instance& inst, Kind kind, const std::optional<std::string>& world) {
  const fs::path game = inst.game_dir(dirs);
  if (kind != Kind::datapack) return game / std::string(info(kind).folder);
  if (!world) throw Error("pick a world for datapacks");
  safe_name(*world);
  return game / "saves" / *world / "datapacks";
}

fs::path records_path(const paths::Dirs& dirs, const Instance& inst, Kind kind) {
  return instance_folder(dirs, inst) / std::string(info(kind).records_file);
}

std::vector<InstalledMod> parse_records(std::string_view text) { return json::read_list(json::parse(text), read_record); }

std::string records_text(const std::vector<InstalledMod>& records) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& record : records) list.push_back(to_json(record));
  return json::pretty(list);
}

std::vector<InstalledMod> load_records(const paths::Dirs& dirs, const Instance& inst, Kind kind) {
  const auto path = records_path(dirs, inst, kind);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    throw io_error(errno);
  }
  // A link or a special file where our record file belongs is damaged, never followed.
  if (!S_ISREG(st.st_mode)) throw io_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  return parse_records(fsio::read_limited(path, max_records_bytes));
}

void save_records(const paths::Dirs& dirs, const Instance& inst, Kind kind, const std::vector<InstalledMod>& records) {
  require_instance_folder(dirs, inst);
  fsio::write_atomic(records_path(dirs, inst, kind), records_text(records));
}

std::vector<ScanEntry> scan(const fs::path& folder, Kind kind) {
  std::vector<ScanEntry> out;
  std::error_code code;
  fs::directory_iterator it(folder, code);
  if (code == std::errc::no_such_file_or_directory) return out;
  throw_if(code);
  const std::string_view suffix = info(kind).suffix;
  for (; it != fs::directory_iterator(); it.increment(code)) {
    throw_if(code);
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name)) continue;
    if (name == disabled_suffix) continue;
    // What a change of the folder keeps beside its files while it runs, or after a kill until the next taker of
    // the instance's lock settles it, is none of the player's content.
    if (name.starts_with(".zarvo-")) continue;
    const bool disabled = is_disabled(name);
    std::string base = base_name(name);
    if (base.size() < suffix.size() || !base.ends_with(suffix)) continue;
    const auto type = it->symlink_status(code).type();
    // Gone since it was listed (an install's part file moved into place, a file removed): nothing to scan.
    if (code == std::errc::no_such_file_or_directory) {
      code.clear();
      continue;
    }
    throw_if(code);
    if (type != fs::file_type::regular) continue;
    out.push_back(ScanEntry{name, std::move(base), !disabled});
  }
  throw_if(code);
  return out;
}

std::vector<ModEntry> list(const paths::Dirs& dirs, const Instance& inst, Kind kind,
                           const std::optional<std::string>& world) {
  const auto folder = content_dir(dirs, inst, kind, world);
  const auto records = load_records(dirs, inst, kind);
  std::vector<ModEntry> entries;
  for (const auto& file : scan(folder, kind)) {
    ModEntry entry;
    entry.filename = file.name;
    entry.enabled = file.enabled;
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&](const InstalledMod& r) { return belongs(r, file.base, world); });
    if (found != records.end()) {
      entry.title = found->title;
      entry.project_id = found->project_id;
      entry.version_id = found->version_id;
      entry.version_number = found->version_number;
      entry.icon_url = found->icon_url;
      entry.dependency = found->dependency;
    }
    entries.push_back(std::move(entry));
  }
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    keys.emplace_back(text::unicode_lower(entries[i].title.value_or(entries[i].filename)), i);
  }
  sort_by_lower(keys);
  std::vector<ModEntry> sorted;
  for (const auto& [key, index] : keys) sorted.push_back(std::move(entries[index]));
  return sorted;
}

std::vector<std::string> list_worlds(const paths::Dirs& dirs, const Instance& inst) {
  const fs::path saves = inst.game_dir(dirs) / "saves";
  std::error_code code;
  fs::directory_iterator it(saves, code);
  if (code == std::errc::no_such_file_or_directory) return {};
  throw_if(code);
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(code)) {
    throw_if(code);
    struct stat st {};
    if (::stat((it->path() / "level.dat").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string name = it->path().filename().string();
    if (text::is_valid_utf8(name)) names.push_back(name);
  }
  throw_if(code);
  std::vector<std::pair<std::string, std::size_t>> keys;
  for (std::size_t i = 0; i < names.size(); ++i) keys.emplace_back(text::unicode_lower(names[i]), i);
  sort_by_lower(keys);
  std::vector<std::string> sorted;
  for (const auto& [key, index] : keys) sorted.push_back(names[index]);
  return sorted;
}

namespace {
// A listing shows a file only under its kind's suffix, so a file the service names without it gets it: what is
// installed can always be seen and removed.
std::string name_on_disk(Kind kind, const std::string& given) {
  const std::string_view suffix = info(kind).suffix;
  return given.ends_with(suffix) ? given : given + std::string(suffix);
}

// A project fetched by an install and not recorded yet: its record, the hash its file was checked against, and
// the file in the change's stage (none when the file stood in the folder already).
struct Fetched {
  InstalledMod record;
  std::optional<std::string> sha1;
  std::optional<fs::path> staged;
};

// The projects of one install, breadth first from `project_id` and skipping what `seen` holds: fetches each one's
// file into the change's stage, unless it stands in the folder already, and answers their records.
std::vector<Fetched> fetch_projects(const http::Client& client, const Instance& inst, Kind kind,
                                    const std::optional<std::string>& world, const fs::path& folder,
                                    std::set<std::string> seen, const std::string& project_id,
                                    staged_change::Change& change) {
  std::deque<std::pair<std::string, bool>> queue{{project_id, false}};
  std::vector<Fetched> added;
  const auto loaders = loader_names(inst, kind);
  while (!queue.empty()) {
    const auto [id, dependency] = queue.front();
    queue.pop_front();
    if (!seen.insert(id).second) continue;
    const auto project = modrinth::project(client, id);
    const auto versions = modrinth::project_versions(client, id, loaders, inst.mc_version);
    const auto* chosen = modrinth::pick_version(versions);
    if (!chosen) {
      throw Error(fmt::format("{} has no {} for Minecraft {}", project.title, info(kind).noun, inst.mc_version));
    }
    const auto* file = pick_file(*chosen);
    if (!file) throw Error(fmt::format("{} has no downloadable file", project.title));
    safe_name(file->filename);
    const std::string filename = name_on_disk(kind, file->filename);
    std::optional<fs::path> staged;
    if (!download::is_valid(folder / filename, file->hashes.sha1)) {
      staged = change.new_file();
      fetch_staged(client, file->url, *staged, file->hashes.sha1);
    }
    if (kind == Kind::mod) {
      for (const auto& dep : chosen->dependencies) {
        if (dep.dependency_type != "required") continue;
        if (dep.project_id) {
          queue.emplace_back(*dep.project_id, true);
        } else if (dep.version_id) {
          queue.emplace_back(modrinth::version(client, *dep.version_id).project_id, true);
        }
      }
    }
    added.push_back({InstalledMod{id, chosen->id, chosen->version_number, project.title, filename,
                                  project.icon_url, dependency, world},
                     file->hashes.sha1, std::move(staged)});
  }
  return added;
}

// Under the content lock and the instance's: the fetched files and the records go in as one change. A file that
// stood in the folder must still be what it was found as, since other content changes ran while the others were
// on their way; the projects another call recorded meanwhile are left out. Answers the records added.
std::vector<InstalledMod> commit_install(const paths::Dirs& dirs, const Instance& inst, Kind kind,
                                         const std::optional<std::string>& world, const fs::path& folder,
                                         const std::vector<Fetched>& fetched, ContentChange& change) {
  auto records = load_records(dirs, inst, kind);
  const auto rel = content_rel(kind, world);
  std::vector<InstalledMod> added;
  for (const auto& file : fetched) {
    const bool recorded = std::any_of(records.begin(), records.end(), [&](const InstalledMod& r) {
      return r.world == world && r.project_id == file.record.project_id;
    });
    if (recorded) continue;
    const auto dest = folder / file.record.filename;
    if (!file.staged) {
      if (!download::is_valid(dest, file.sha1)) {
        throw Error(fmt::format("{} changed while it was being installed", file.record.filename));
      }
    } else if (!download::is_valid(dest, file.sha1)) {
      change->put(rel + "/" + file.record.filename, *file.staged,
                  file.sha1 ? std::optional<std::string>(text::to_lower_ascii(*file.sha1)) : std::nullopt);
    }
    added.push_back(file.record);
  }
  records.insert(records.end(), added.begin(), added.end());
  change->put_bytes(std::string(info(kind).records_file), records_text(records));
  change.apply();
  return added;
}

}  // namespace

std::vector<InstalledMod> install(const paths::Dirs& dirs, const http::Client& client, const Instance& inst, Kind kind,
                                  const std::optional<std::string>& world, const std::string& project_id,
                                  const RecordLock& lock, const RecordLock& content) {
  if (kind == Kind::mod && inst.loader == instance::Loader::vanilla) {
    throw Error("mods need a mod loader (Fabric, Quilt, Forge or NeoForge)");
  }
  const auto folder = content_dir(dirs, inst, kind, world);
  create_content_dir(dirs, inst, folder, lock);
  std::set<std::string> seen;
  {
    const auto held = hold(lock);
    for (const auto& record : load_records(dirs, inst, kind)) {
      if (record.world == world) seen.insert(record.project_id);
    }
  }
  // The files are fetched into a change's stage, without the content lock, which other content changes wait
  // for; only the change itself is made under it. A call that fails leaves nothing: its stage goes with it.
  ContentChange change(dirs, inst);
  auto fetched = fetch_projects(client, inst, kind, world, folder, std::move(seen), project_id, *change);
  const auto changing = hold(content);
  const auto held = hold(lock);
  return commit_install(dirs, inst, kind, world, folder, fetched, change);
}

std::size_t remove_stale_downloads(const paths::Dirs& dirs) {
  // The instances folder is reached as the data root names it; below it no link is entered.
  const fsio::Fd instances(::open(dirs.instances_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!instances) return 0;
  std::size_t removed = 0;
  for (const auto& id : entry_names(instances.get())) {
    const auto instance = open_subfolder(instances.get(), id.c_str());
    if (!instance) continue;
    const auto game = open_subfolder(instance.get(), "game");
    if (!game) continue;
    for (const Kind kind : {Kind::mod, Kind::resourcepack, Kind::shader}) {
      if (const auto folder = open_subfolder(game.get(), std::string(info(kind).folder).c_str())) {
        removed += remove_stale_parts(folder.get());
      }
    }
    const auto saves = open_subfolder(game.get(), "saves");
    if (!saves) continue;
    for (const auto& world : entry_names(saves.get())) {
      const auto world_folder = open_subfolder(saves.get(), world.c_str());
      if (!world_folder) continue;
      if (const auto packs = open_subfolder(world_folder.get(), "datapacks")) removed += remove_stale_parts(packs.get());
    }
  }
  return removed;
}

void set_enabled(const paths::Dirs& dirs, const Instance& inst, Kind kind, const std::optional<std::string>& world,
                 const std::string& filename, bool enabled) {
  safe_name(filename);
  const auto folder = content_dir(dirs, inst, kind, world);
  const std::string base = base_name(filename);
  const fs::path source = folder / filename;
  const fs::path target = folder / (enabled ? base : base + std::string(disabled_suffix));
  if (source == target) return;
  // The twin in the other state is another file of the user's: it is never renamed over. The instance's lock
  // holds off every program of ours; where the file system refuses the no-replace flag, only a twin the player
  // makes in the instant after the check would be replaced.
  if (fsio::move_no_replace(source, target) != 0) {
    if (errno == EEXIST) throw Error(fmt::format("{} already exists", target.filename().string()));
    throw io_error(errno);
  }
}

void remove(const paths::Dirs& dirs, const Instance& inst, Kind kind, const std::optional<std::string>& world,
            const std::string& filename, const RecordLock& lock) {
  safe_name(filename);
  const auto folder = content_dir(dirs, inst, kind, world);
  const std::string base = base_name(filename);
  const auto held = hold(lock);
  // A file that is not there is a failure, and then nothing changes, the records least of all.
  struct stat st {};
  if (::lstat((folder / filename).c_str(), &st) != 0) {
    throw io_error(errno).with_context(fmt::format("removing {}/{}", content_rel(kind, world).substr(5), filename));
  }
  auto records = load_records(dirs, inst, kind);
  std::erase_if(records, [&](const InstalledMod& r) { return belongs(r, base, world); });
  require_instance_folder(dirs, inst);
  ContentChange change(dirs, inst);
  change->put_bytes(std::string(info(kind).records_file), records_text(records));
  change->drop(content_rel(kind, world) + "/" + filename);
  change.apply();
}

InstalledMod set_version(const paths::Dirs& dirs, const http::Client& client, const Instance& inst, Kind kind,
                         const std::optional<std::string>& world, const std::string& filename,
                         const std::string& version_id, const RecordLock& lock) {
  safe_name(filename);
  const auto folder = content_dir(dirs, inst, kind, world);
  const auto version = modrinth::version(client, version_id);
  const auto* file = pick_file(version);
  if (!file) throw Error("this version has no downloadable file");
  safe_name(file->filename);
  const std::string new_name = name_on_disk(kind, file->filename);
  const bool disabled = is_disabled(filename);
  const std::string old_base = base_name(filename);

  // The new file reaches its final name (disabled when the old one was) together with the records, in one change
  // with the removal of the old file: a kill or a failure leaves the old version or the new one, never both.
  const std::string final_name = disabled ? new_name + std::string(disabled_suffix) : new_name;
  const fs::path final_path = folder / final_name;
  const std::string rel = content_rel(kind, world);
  // Without a hash any file counts as valid, and the file being replaced would then stand for the new version.
  const bool replaces_old = final_name == filename;
  const bool fetch = (replaces_old && !file->hashes.sha1) || !download::is_valid(final_path, file->hashes.sha1);
  require_instance_folder(dirs, inst);
  ContentChange change(dirs, inst);
  if (fetch) {
    const auto staged = change->new_file();
    fetch_staged(client, file->url, staged, file->hashes.sha1);
    change->put(rel + "/" + final_name, staged,
                file->hashes.sha1 ? std::optional<std::string>(text::to_lower_ascii(*file->hashes.sha1)) : std::nullopt);
  }
  if (old_base != new_name) change->drop(rel + "/" + filename);

  const auto found_in = [&](std::vector<InstalledMod>& list) {
    return std::find_if(list.begin(), list.end(), [&](const InstalledMod& r) { return belongs(r, old_base, world); });
  };
  // The project is asked for before the instance's lock is taken, which no request waits under.
  std::optional<modrinth::Project> project;
  {
    auto before = [&] {
      const auto first = hold(lock);
      return load_records(dirs, inst, kind);
    }();
    if (found_in(before) == before.end()) project = modrinth::project(client, version.project_id);
  }
  const auto held = hold(lock);
  auto records = load_records(dirs, inst, kind);
  InstalledMod result;
  const auto found = found_in(records);
  if (found != records.end()) {
    found->version_id = version.id;
    found->version_number = version.version_number;
    found->filename = new_name;
    result = *found;
  } else {
    if (!project) project = modrinth::project(client, version.project_id);
    result = InstalledMod{version.project_id, version.id, version.version_number, project->title, new_name,
                          project->icon_url, false, world};
    records.push_back(result);
  }
  change->put_bytes(std::string(info(kind).records_file), records_text(records));
  change.apply();
  return result;
}

void identify_installed(const http::Client& client, const paths::Dirs& dirs, const Instance& inst, Kind kind,
                        const std::optional<std::string>& world, const RecordLock& lock) {
  const auto folder = content_dir(dirs, inst, kind, world);
  std::vector<InstalledMod> records;
  {
    const auto held = hold(lock);
    records = load_records(dirs, inst, kind);
  }
  const auto files = scan(folder, kind);
  std::set<std::string> present;
  for (const auto& file : files) present.insert(file.base);
  const auto recorded = [&](const std::vector<InstalledMod>& list, const std::string& base) {
    return std::any_of(list.begin(), list.end(), [&](const InstalledMod& r) { return belongs(r, base, world); });
  };
  const auto drop_stale = [&](std::vector<InstalledMod>& list) {
    std::erase_if(list, [&](const InstalledMod& r) { return r.world == world && !present.count(r.filename); });
  };
  drop_stale(records);

  std::vector<std::pair<std::string, std::string>> unrecorded;  // (SHA-1, base name)
  std::vector<std::string> hashes;
  for (const auto& file : files) {
    if (recorded(records, file.base)) continue;
    auto digest = listed_file_sha1(folder / file.name);
    if (!digest) continue;
    hashes.push_back(*digest);
    unrecorded.emplace_back(std::move(*digest), file.base);
  }
  const auto found = modrinth::versions_by_hash(client, hashes);
  std::vector<std::string> ids;
  for (const auto& [hash, version] : found) ids.push_back(version.project_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::map<std::string, modrinth::Project> by_id;
  for (auto& project : modrinth::projects(client, ids)) by_id.insert_or_assign(project.id, std::move(project));

  std::vector<InstalledMod> added;
  for (const auto& [hash, base] : unrecorded) {
    const auto version = found.find(hash);
    if (version == found.end()) continue;
    const auto project = by_id.find(version->second.project_id);
    if (project == by_id.end()) continue;
    added.push_back(InstalledMod{version->second.project_id, version->second.id, version->second.version_number,
                                 project->second.title, base, project->second.icon_url, false, world});
  }

  // Merged into the file as it is now: records written since our first read stay, and a file recorded
  // meanwhile is not recorded twice.
  const auto held = hold(lock);
  auto current = load_records(dirs, inst, kind);
  drop_stale(current);
  const auto before = current;
  for (auto& record : added) {
    if (!recorded(before, record.filename)) current.push_back(std::move(record));
  }
  save_records(dirs, inst, kind, current);
}

std::vector<UpdateInfo> check_updates(const paths::Dirs& dirs, const http::Client& client, const Instance& inst,
                                      Kind kind, const std::optional<std::string>& world,
                                      const RecordLock& lock) {
  const auto folder = content_dir(dirs, inst, kind, world);
  std::vector<std::pair<std::string, std::string>> table;  // (SHA-1, name on disk), first-seen order
  {
    const auto held = hold(lock);
    std::map<std::string, std::size_t> index;
    for (const auto& file : scan(folder, kind)) {
      auto digest = listed_file_sha1(folder / file.name);
      if (!digest) continue;
      const auto [it, fresh] = index.emplace(*digest, table.size());
      if (fresh) {
        table.emplace_back(std::move(*digest), file.name);
      } else {
        table[it->second].second = file.name;
      }
    }
  }
  std::vector<std::string> hashes;
  for (const auto& [hash, name] : table) hashes.push_back(hash);
  const auto latest = modrinth::latest_by_hash(client, hashes, inst.mc_version, loader_names(inst, kind));
  std::vector<UpdateInfo> rows;
  for (const auto& [hash, name] : table) {
    const auto found = latest.find(hash);
    if (found == latest.end()) continue;
    const auto& v = found->second;
    const bool current = std::any_of(v.files.begin(), v.files.end(),
                                     [&](const modrinth::VersionFile& f) { return f.hashes.sha1 == hash; });
    rows.push_back(UpdateInfo{name, v.project_id, v.id, v.version_number, current});
  }
  return rows;
}

std::vector<VersionInfo> list_versions(const http::Client& client, const Instance& inst, Kind kind,
                                       const std::string& project_id) {
  std::vector<VersionInfo> rows;
  for (const auto& v : modrinth::project_versions(client, project_id, loader_names(inst, kind), inst.mc_version)) {
    rows.push_back(VersionInfo{v.id, v.version_number, v.version_type, v.date_published});
  }
  return rows;
}

nlohmann::ordered_json to_json(const InstalledMod& record) { return json::write_fields(record, record_fields); }

nlohmann::ordered_json to_json(const ModEntry& entry) {
  nlohmann::ordered_json out;
  out["filename"] = entry.filename;
  out["enabled"] = entry.enabled;
  out["title"] = optional_text(entry.title);
  out["project_id"] = optional_text(entry.project_id);
  out["version_id"] = optional_text(entry.version_id);
  out["version_number"] = entry.version_number;
  out["icon_url"] = optional_text(entry.icon_url);
  out["dependency"] = entry.dependency;
  return out;
}

nlohmann::ordered_json to_json(const UpdateInfo& row) {
  nlohmann::ordered_json out;
  out["filename"] = row.filename;
  out["project_id"] = row.project_id;
  out["version_id"] = row.version_id;
  out["version_number"] = row.version_number;
  out["up_to_date"] = row.up_to_date;
  return out;
}

nlohmann::ordered_json to_json(const VersionInfo& row) {
  nlohmann::ordered_json out;
  out["id"] = row.id;
  out["version_number"] = row.version_number;
  out["version_type"] = row.version_type;
  out["date_published"] = row.date_published;
  return out;
}

}  // namespace zarvo_core::mods
