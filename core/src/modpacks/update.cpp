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

}  // namespace parts

// ---- the update as one staged change of the instance's folder ----

namespace {

constexpr std::string_view game_folder = "game";
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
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
    const auto at = landing(game / joined(rel));
    if (!fsio::is_within(at, saves) && !placed.count(at)) out.push_back(in_instance(joined(rel)));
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

    // The point each put passes once its file is in place, noted with the put, as the change moves its files
    // in the order they were put.
    std::vector<std::optional<UpdatePoint>> points;
    // A file fetched before the lock is placed only where no world stands now.
    std::set<fs::path> placed;
    std::vector<std::string> renewed;
    const auto put = [&](const fs::path& from, const std::string& rel, std::optional<std::string> sha1) {
      change.put(in_instance(rel), from, std::move(sha1));
      points.push_back(UpdatePoint::moved);
      placed.insert(landing(game / rel));
      if (const auto name = mod_name(rel)) renewed.push_back(*name);
    };
    for (const auto& file : fetched) {
      if (may_write(file.dest, saves)) put(file.staged, file.dest.lexically_relative(game).generic_string(), file.sha1);
    }
    for (const auto& rel : files_below(overrides)) {
      if (may_write(game / rel, saves)) put(overrides / rel, rel.generic_string(), std::nullopt);
    }
    const auto put_record = [&](const std::string& rel, std::string_view bytes, std::optional<UpdatePoint> point) {
      change.put_bytes(rel, bytes);
      points.push_back(point);
    };
    // The records change with the files, in the same change.
    put_record(std::string(owned_file), owned_text(plan.owned), UpdatePoint::owned_saved);
    put_record("instance.json", instance::to_file_text(next), UpdatePoint::record_saved);
    if (const auto records = renewed_records(dirs, record, renewed)) {
      put_record(mods::records_path(dirs, record, mods::Kind::mod).filename().string(), *records, std::nullopt);
    }
    std::vector<std::string> drop;
    for (const auto& path : old_owned) {
      if (!keep.count(path)) owned_to_drop(game, saves, placed, path, drop);
    }
    for (const auto& rel : drop) change.drop(rel);

    std::size_t moved = 0;
    change.on_passed([&](staged_change::Change::Point point) {
      if (!job.passed) return;
      if (point == staged_change::Change::Point::moved) {
        if (moved < points.size() && points[moved]) job.passed(*points[moved]);
        ++moved;
      } else if (point == staged_change::Change::Point::committed) {
        job.passed(UpdatePoint::change_saved);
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
      // older kind is undone or finished under its instance's lock, or handed to the player for repair.
      const auto held = fsio::FileLock::try_hold(
          fsio::Fd(::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), it->path());
      if (!held) continue;
      if (type_at(it->path() / "journal") != fs::file_type::not_found) {
        try {
          if (recover_legacy_update(dirs, it->path())) ++removed;
        } catch (const std::exception&) {
          // Tried again at the next start.
        }
        continue;
      }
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
}  // namespace zarvo_core::modpack
