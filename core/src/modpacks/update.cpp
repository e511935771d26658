#include "zarvo_core/modpacks/modpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "zarvo_core/base/archive.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/content/mods.hpp"
#include "modpacks/modpack_parts.hpp"

namespace zarvo_core::modpack {
namespace fs = std::filesystem;
using namespace parts;
using instance::Instance;
using instance::Loader;
using instance::ModpackSource;

nlohmann::ordered_json to_json(const ModpackUpdate& update) {
  nlohmann::ordered_json out;
  out["title"] = update.title;
  out["current"] = update.current;
  out["latest"] = update.latest;
  return out;
}

namespace parts {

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

FileIdentity identity_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {-1, 0, 0, 0, 0};
  return {static_cast<std::int64_t>(info.st_dev), static_cast<std::int64_t>(info.st_ino),
          static_cast<std::int64_t>(info.st_size), info.st_mtim.tv_sec * 1000000000 + info.st_mtim.tv_nsec,
          info.st_ctim.tv_sec * 1000000000 + info.st_ctim.tv_nsec};
}

}  // namespace parts

// ---- the update as one staged change of the instance's folder ----

namespace {

constexpr std::string_view game_folder = "game";
constexpr std::string_view changed_meanwhile = "the instance was changed while its update was downloading";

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
  return !fsio::is_within(landing(dest), saves) || type_at(dest) == fs::file_type::not_found;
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
    const auto at = landing(game / text::join(rel, "/"));
    if (!fsio::is_within(at, saves) && !placed.count(at)) out.push_back(in_instance(text::join(rel, "/")));
  }
}

// A pack file the update has fetched into the stage, for its place in the game folder.
struct Fetched {
  fs::path staged;
  fs::path dest;
  std::optional<std::string> sha1;  // lower-case, as verified by the download
};

// A pack file found in place with its hash, as it was then: under the lock only a change of it is looked for.
struct InPlace {
  download::DownloadTask task;
  FileIdentity seen;
};

// Fetches into the stage the tasks whose file is not in place with its hash yet, skipping those that would
// replace a world; answers the tasks found in place, for a second look later. `present` counts what needed no
// download.
std::vector<InPlace> fetch_missing(const Job& job, const http::Client& client, std::vector<download::DownloadTask> tasks,
                                   staged_change::Change& change, const fs::path& saves, std::vector<Fetched>& fetched,
                                   std::size_t& present, std::size_t total) {
  std::vector<InPlace> in_place;
  std::vector<download::DownloadTask> fetch;
  for (auto& task : tasks) {
    if (!may_write(task.dest, saves)) {
      ++present;
      if (job.progress) job.progress(present, total);
      continue;
    }
    // Looked at before it is hashed: a change during the hashing shows under the lock.
    const auto seen = identity_of(task.dest);
    if (download::is_valid(task.dest, task.sha1)) {
      ++present;
      if (job.progress) job.progress(present, total);
      in_place.push_back({std::move(task), seen});
      continue;
    }
    const auto staged = change.new_file();
    std::optional<std::string> sha1 = task.sha1;
    if (sha1) sha1 = text::to_lower_ascii(*sha1);
    fetched.push_back({staged, task.dest, std::move(sha1)});
    fetch.push_back({task.url, staged, task.sha1});
  }
  const std::size_t before = present;
  download::download_all(client, std::move(fetch), max_downloads, [&](std::size_t done, std::size_t) {
    if (job.progress) job.progress(before + done, total);
  }, {}, download::WriteOut::early);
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
    return ::fstat(fd_.get(), &held) == 0 && ::stat(path_.c_str(), &now) == 0 && fsio::same_file(held, now);
  }

 private:
  fs::path path_;
  fsio::Fd fd_;
};

// What every phase of one update reads: who asked, the instance it started on, and the version it moves to.
struct Update {
  const Job& job;
  const http::Client& client;
  const paths::Dirs& dirs;
  const Instance& inst;
  const InstanceFolder& folder;
  const modrinth::Version& version;
  const ModpackSource& old_link;
  fs::path game;
};

// The update fails as the instance it started on: one deleted meanwhile is not found, one made anew under its
// id is another instance. Called while an exception is handled, which it throws on otherwise.
[[noreturn]] void fail_as_instance(const Update& update) {
  if (!update.folder.still_there()) {
    Instance::load(update.dirs, update.inst.id);
    throw Error(std::string(changed_meanwhile));
  }
  throw;
}

// ---- the phases of an update, in the order it runs them ----

// What the new version asks for: its game and loader, the paths it ships (pack files and overrides), and its
// downloads with the files it will own.
struct NewVersion {
  Deps deps;
  std::unordered_set<std::string> keep;
  Plan plan;
};

// Everything that can refuse the new version is looked at before the game folder changes: its index, its paths
// and sources here, and its overrides against the archive's rules as they are unpacked into the stage.
NewVersion read_new_version(const fs::path& archive_path, const fs::path& game) {
  const Index index = read_index(archive_path);
  NewVersion out{parse_deps(index), {}, {}};
  for (const auto& file : index.files) {
    if (for_client(file)) out.keep.insert(slashed(file.path));
  }
  for (auto& name : list_overrides(archive_path)) out.keep.insert(std::move(name));
  out.plan = plan_files(index, game);
  return out;
}

// The stage lives in the instance's folder, so it goes wherever the instance goes, and the instance's lock is
// what settles it after a kill.
staged_change::Change open_stage(const Update& update) {
  try {
    return staged_change::Change(update.dirs.instance_dir(update.inst.id), instance::protected_folders());
  } catch (const std::exception&) {
    fail_as_instance(update);
  }
}

// What the stage holds before the instance's lock is taken.
struct Staged {
  fs::path overrides;                            // the overrides, unpacked below the stage's scratch
  std::vector<Fetched> fetched;                  // the pack files downloaded
  std::vector<InPlace> in_place;                 // those found in place, looked at again under the lock
  std::size_t total = 0;                         // the pack files, for the progress
};

// Unpacks the overrides into the stage, adding them to the files the new version owns, and fetches the pack
// files that are not in place yet.
Staged stage_new_files(const Update& update, const fs::path& archive_path, staged_change::Change& change,
                       const fs::path& saves, Plan& plan) {
  Staged staged{change.scratch() / "overrides", {}, {}, plan.tasks.size()};
  try {
    auto written = extract_overrides(archive_path, staged.overrides);
    plan.owned.insert(plan.owned.end(), written.begin(), written.end());
    std::size_t present = 0;
    staged.in_place =
        fetch_missing(update.job, update.client, std::move(plan.tasks), change, saves, staged.fetched, present,
                      staged.total);
  } catch (const std::exception&) {
    fail_as_instance(update);
  }
  return staged;
}

// The record under the lock: the very instance the update started on, at the version it started from, not
// another program's new instance under the same id, nor one another update has moved.
Instance load_unchanged(const Update& update) {
  Instance record = Instance::load(update.dirs, update.inst.id);
  if (!record.modpack) throw Error("this instance was not created from a Modrinth modpack");
  if (record.modpack->version_id == update.version.id) throw Error("the modpack is already up to date");
  if (!update.folder.still_there() || record.modpack->project_id != update.old_link.project_id ||
      record.modpack->version_id != update.old_link.version_id) {
    throw Error(std::string(changed_meanwhile));
  }
  return record;
}

// The instance's record at the new version: the game and loader it needs, and the link to it.
Instance updated_record(Instance record, const Deps& deps, const Update& update) {
  record.mc_version = deps.mc_version;
  record.loader = deps.loader;
  record.loader_version = deps.loader == Loader::vanilla ? std::nullopt : deps.loader_version;
  record.modpack = ModpackSource{update.old_link.project_id, update.version.id, update.version.version_number,
                                 update.old_link.title};
  return record;
}

// The update's puts into the change, each noted with the point it passes once its file is in place, as the
// change moves its files in the order they were put.
class Puts {
 public:
  Puts(staged_change::Change& change, fs::path game) : change_(change), game_(std::move(game)) {}

  // A file of the game folder, at `rel` below it.
  void file(const fs::path& from, const std::string& rel, std::optional<std::string> sha1) {
    change_.put(in_instance(rel), from, std::move(sha1));
    points_.push_back(UpdatePoint::moved);
    placed_.insert(landing(game_ / rel));
    if (const auto name = mod_name(rel)) renewed_.push_back(*name);
  }
  // A record below the instance's folder, changing with the files.
  void record(const std::string& rel, std::string_view bytes, std::optional<UpdatePoint> point) {
    change_.put_bytes(rel, bytes);
    points_.push_back(point);
  }
  // Where the files put land, the links on their way followed.
  const std::set<fs::path>& placed() const { return placed_; }
  // The names of the mods put directly into the mods folder.
  const std::vector<std::string>& renewed() const { return renewed_; }

  // Tells the job each point the change passes, once everything is put.
  void report_to(const Job& job) {
    change_.on_passed([&job, points = points_, moved = std::size_t{0}](staged_change::Change::Point point) mutable {
      if (!job.passed) return;
      if (point == staged_change::Change::Point::moved) {
        if (moved < points.size() && points[moved]) job.passed(*points[moved]);
        ++moved;
      } else if (point == staged_change::Change::Point::committed) {
        job.passed(UpdatePoint::change_saved);
      }
    });
  }

 private:
  staged_change::Change& change_;
  fs::path game_;
  std::vector<std::optional<UpdatePoint>> points_;
  std::set<fs::path> placed_;
  std::vector<std::string> renewed_;
};

// The fetched pack files, then the overrides. A file fetched before the lock is placed only where no world
// stands now.
void put_new_files(Puts& puts, const Staged& staged, const fs::path& game, const fs::path& saves) {
  for (const auto& file : staged.fetched) {
    if (!may_write(file.dest, saves)) continue;
    puts.file(file.staged, file.dest.lexically_relative(game).generic_string(), file.sha1);
  }
  for (const auto& rel : files_below(staged.overrides)) {
    if (may_write(game / rel, saves)) puts.file(staged.overrides / rel, rel.generic_string(), std::nullopt);
  }
}

// The records change with the files, in the same change: the owned files, instance.json, and the mod records
// when a mod the player had is replaced.
void put_records(Puts& puts, const paths::Dirs& dirs, const Instance& record, const Instance& updated,
                 const std::vector<std::string>& owned) {
  puts.record(std::string(owned_file), owned_text(owned), UpdatePoint::owned_saved);
  puts.record("instance.json", instance::to_file_text(updated), UpdatePoint::record_saved);
  if (const auto records = renewed_records(dirs, record, puts.renewed())) {
    puts.record(mods::records_path(dirs, record, mods::Kind::mod).filename().string(), *records, std::nullopt);
  }
}

// The files the old version owned that the new one no longer ships go once the change is made.
void drop_old_files(staged_change::Change& change, const fs::path& game, const fs::path& saves,
                    const std::set<fs::path>& placed, const std::vector<std::string>& old_owned,
                    const std::unordered_set<std::string>& keep) {
  std::vector<std::string> drop;
  for (const auto& path : old_owned) {
    if (!keep.count(path)) owned_to_drop(game, saves, placed, path, drop);
  }
  for (const auto& rel : drop) change.drop(rel);
}

// The rounds of fetching again what changed in place before the update gives up.
constexpr int max_rounds = 3;

// The pack files found in place that have changed since: taken out of `in_place`, to be fetched again.
std::vector<download::DownloadTask> changed_in_place(std::vector<InPlace>& in_place) {
  std::vector<download::DownloadTask> changed;
  std::erase_if(in_place, [&](InPlace& file) {
    if (identity_of(file.task.dest) == file.seen) return false;
    changed.push_back(std::move(file.task));
    return true;
  });
  return changed;
}

// Held from the lock to the end of the change, as every change of an instance is, and only for the checks and
// the moves: a file that changed in place since it was looked at is fetched again with the lock let go, and the
// checks are made anew. An instance deleted during the downloads is gone now, and the stage with it. Answers the
// instance's new record.
Instance change_under_lock(const Update& update, staged_change::Change& change, const fs::path& saves,
                           const NewVersion& next, Staged& staged) {
  for (int round = 0;; ++round) {
    std::vector<download::DownloadTask> again;
    {
      const auto held = instance::lock_instance(update.dirs, update.inst.id);
      instance::refuse_while_needing_repair(update.dirs, update.inst.id);
      const Instance record = load_unchanged(update);
      again = changed_in_place(staged.in_place);
      if (again.empty()) {
        // Another update may have changed the instance meanwhile: its owned files are read now.
        const auto old_owned = read_owned(update.dirs, update.inst.id);
        Instance updated = updated_record(record, next.deps, update);
        Puts puts(change, update.game);
        put_new_files(puts, staged, update.game, saves);
        put_records(puts, update.dirs, record, updated, next.plan.owned);
        drop_old_files(change, update.game, saves, puts.placed(), old_owned, next.keep);
        puts.report_to(update.job);
        change.apply();
        return updated;
      }
    }
    if (round + 1 == max_rounds) throw Error(std::string(kept_changing));
    std::size_t present = 0;
    auto found = fetch_missing({}, update.client, std::move(again), change, saves, staged.fetched, present,
                               staged.total);
    staged.in_place.insert(staged.in_place.end(), std::make_move_iterator(found.begin()),
                           std::make_move_iterator(found.end()));
  }
}

Instance apply_update_to(const Job& job, const http::Client& client, const paths::Dirs& dirs, const Instance& inst,
                         const InstanceFolder& folder, const fs::path& archive_path, const modrinth::Version& version,
                         const ModpackSource& old_link) {
  const Update update{job, client, dirs, inst, folder, version, old_link, inst.game_dir(dirs)};
  NewVersion next = read_new_version(archive_path, update.game);
  staged_change::Change change = open_stage(update);
  change.name_files_below(std::string(game_folder));
  const fs::path saves = saves_of(update.game);
  Staged staged = stage_new_files(update, archive_path, change, saves, next.plan);
  Instance record = change_under_lock(update, change, saves, next, staged);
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
      // An older program's stage: one that never got to its journal and set nothing aside is scratch; one with
      // a journal of that older kind is undone or finished under its instance's lock, or handed to the player
      // for repair.
      const auto held = fsio::FileLock::try_hold(
          fsio::Fd(::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), it->path());
      if (!held) continue;
      try {
        if (recover_legacy_update(dirs, it->path())) ++removed;
      } catch (const std::exception&) {
        // Tried again at the next start.
      }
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
}  // namespace zarvo_core::modpack
