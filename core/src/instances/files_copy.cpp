// Copying categories of game files between game folders, counting them for a preview, and the sync plan.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include <fmt/format.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/instances/files.hpp"
#include "base/staged_parts.hpp"

namespace zarvo_core::files {
namespace fs = std::filesystem;

// Paths are relative to a game folder and may name a file or a folder. The preview lists the
// categories in this order.
const std::vector<Category> IMPORT_CATEGORIES = {
    {"options", {"options.txt", "optionsof.txt"}},
    {"servers", {"servers.dat"}},
    {"resourcepacks", {"resourcepacks"}},
    {"shaders", {"shaderpacks", "optionsshaders.txt"}},
    {"config", {"config"}},
    {"mods", {"mods"}},
    {"saves", {"saves"}},
};

// A subset of the import keys, without mods and saves. Its order is also the order of the keys in
// a `SyncPlan`.
const std::vector<std::string_view> SYNC_CATEGORIES = {"options", "servers", "resourcepacks", "shaders", "config"};

namespace {

// Both `copy_entry` and `walk_stats` leave these names out at every level below the path they
// start from, so the preview and the copy agree on them.
bool skipped_name(std::string_view name) { return name == menu_pack_name || name == session_lock_name; }

Error failure(const fs::path& path, int code) {
  return Error(fmt::format("{}: {}", path.string(), io_error(code).text()));
}

// Rethrows a failure of `f` as "{path}: {system text}".
template <class F>
auto at(const fs::path& path, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Error& e) {
    throw Error(fmt::format("{}: {}", path.string(), e.text()));
  }
}

// The names in a folder, or the system's error. Unreadable entries are simply not there.
std::vector<std::string> names_in(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) throw failure(folder, ec.value());
  std::vector<std::string> out;
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

// Copies one entry into an open folder and descends into subfolders. `info` comes from `lstat`, so
// a link is neither folder nor file here and is left out, as are devices and sockets.
void copy_entry(const fs::path& from, const struct stat& info, const fsio::Folder& into, const std::string& name,
                CopyStats& stats) {
  const auto to = into.path() / name;
  if (S_ISDIR(info.st_mode)) {
    const auto folder = at(to, [&] { return into.subfolder(name); });
    for (const auto& entry : names_in(from)) {
      if (skipped_name(entry)) continue;
      struct stat child {};
      // An entry that vanished after the folder was listed is skipped, not reported.
      if (::lstat((from / entry).c_str(), &child) != 0) continue;
      copy_entry(from / entry, child, folder, entry, stats);
    }
    // The names renamed into it outlast a power cut only once the folder itself is on disk.
    at(to, [&] { folder.flush(); });
  } else if (S_ISREG(info.st_mode)) {
    // Links are refused here because the file may have been replaced by one since `lstat` looked
    // at it.
    const auto source = at(from, [&] { return fsio::open_for_reading(from, fsio::Links::refuse); });
    // Swapped for something else since it was examined: treated as what it is now, skipped.
    if (!source.regular()) return;
    // Only a copy that `put_copy` reports as made is counted.
    if (at(to, [&] { return into.put_copy(name, source); })) {
      stats.files += 1;
      stats.bytes += static_cast<std::uint64_t>(info.st_size);
    }
  }
}

}  // namespace

std::optional<std::vector<std::string_view>> import_paths(std::string_view key) {
  for (const auto& category : IMPORT_CATEGORIES) {
    if (category.key == key) return category.paths;
  }
  return std::nullopt;
}

// `to` is the full target path, not the folder to copy into: for b/config the parent b is opened
// or created and the entry is written there as "config". A missing source is an error, whereas a
// source that is a link is skipped.
void copy_tree(const fs::path& from, const fs::path& to, CopyStats& stats) {
  struct stat info {};
  if (::lstat(from.c_str(), &info) != 0) throw failure(from, errno);
  if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) return;
  if (S_ISDIR(info.st_mode)) {
    // A target inside the source would be copied into itself without end.
    std::error_code ec;
    const auto source = fs::canonical(from, ec);
    // The target usually does not exist yet, so only the part of it that does is resolved. Copying
    // /g/config to /g/config/old is refused, also when a link hides that the one lies in the
    // other.
    const auto target = fs::weakly_canonical(to, ec);
    if (!source.empty() && !target.empty() && fsio::is_within(target, source)) {
      throw Error(fmt::format("{}: the target lies inside the folder being copied", to.string()));
    }
  }
  // A bare name such as "config" has no parent part and is meant relative to the working folder.
  const auto parent = to.has_parent_path() ? to.parent_path() : fs::path(".");
  const auto folder = at(parent, [&] { return fsio::Folder::open_or_create(parent); });
  copy_entry(from, info, folder, to.filename().string(), stats);
  at(parent, [&] { folder.flush(); });
}

// Adds to `stats` instead of resetting it, so several paths can share one total. A path that is
// missing or cannot be listed adds nothing.
void walk_stats(const fs::path& path, CopyStats& stats) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  if (S_ISREG(info.st_mode)) {
    stats.files += 1;
    stats.bytes += static_cast<std::uint64_t>(info.st_size);
  } else if (S_ISDIR(info.st_mode)) {
    std::vector<std::string> entries;
    try {
      entries = names_in(path);
    } catch (const Error&) {
      return;
    }
    for (const auto& entry : entries) {
      if (!skipped_name(entry)) walk_stats(path / entry, stats);
    }
  }
}

std::vector<PreviewItem> import_preview(const fs::path& game_dir) {
  std::vector<PreviewItem> out;
  for (const auto& category : IMPORT_CATEGORIES) {
    PreviewItem item{std::string(category.key), false, {}};
    for (const auto path : category.paths) walk_stats(game_dir / path, item.stats);
    // Needs at least one file, so an empty mods folder is shown as not present. Two files in
    // shaderpacks plus optionsshaders.txt make "shaders" present with 3 files.
    item.present = item.stats.files > 0;
    out.push_back(std::move(item));
  }
  return out;
}

CopyStats import_from_instance(const fs::path& from, const fs::path& to, const std::vector<std::string>& keys) {
  std::error_code ec;
  // The text comparison works even if the folders do not exist; `equivalent` also catches two
  // different paths to one folder. Its error is ignored, as the target may not be there yet.
  if (from.lexically_normal() == to.lexically_normal() || fs::equivalent(from, to, ec)) {
    throw Error("Choose another instance");
  }
  // All keys are looked up before the first copy, so an unknown one fails with nothing written.
  std::vector<std::vector<std::string_view>> planned;
  for (const auto& key : keys) {
    auto paths = import_paths(key);
    if (!paths) throw Error(fmt::format("Unknown category: {}", key));
    planned.push_back(std::move(*paths));
  }
  CopyStats stats;
  for (const auto& paths : planned) {
    for (const auto relative : paths) {
      const auto source = from / relative;
      const auto target = to / relative;
      struct stat source_info {};
      // An instance need not have every path of a category, so a missing one is passed over.
      if (::stat(source.c_str(), &source_info) != 0) continue;
      struct stat target_info {};
      // Only a file that replaces a file is backed up; folders are merged without one. For
      // "options.txt" the backup is "options.txt.bak" in the target folder.
      if (S_ISREG(source_info.st_mode) && ::stat(target.c_str(), &target_info) == 0 && S_ISREG(target_info.st_mode)) {
        // The file about to be replaced is kept once; a failed backup does not stop the copy.
        try {
          const auto old = fsio::open_for_reading(target, fsio::Links::refuse);
          if (old.regular()) fsio::Folder::open_or_create(to).put_copy(target.filename().string() + ".bak", old);
        } catch (const Error&) {
        }
      }
      copy_tree(source, target, stats);
    }
  }
  return stats;
}

// Collects an import in a scratch folder first and moves it into the instance as one change. The
// calls go `import_from`, `seal`, `apply`: without `seal` the plan is empty and `apply` does
// nothing. `staged_game_` is built from `change_`, so the class has to declare `change_` before
// it, since members are initialised in declaration order.
StagedCopy::StagedCopy(const paths::Dirs& dirs, std::string_view id)
    : game_(dirs.instance_dir(id) / "game"),
      change_(dirs.instance_dir(id), instance::protected_folders()),
      staged_game_(change_.scratch() / "game") {
  change_.name_files_below("game");
  at(staged_game_, [&] { fsio::Folder::open_or_create(staged_game_); });
}

CopyStats StagedCopy::import_from(const fs::path& from, const std::vector<std::string>& keys) {
  std::error_code ec;
  // Compared with the real game folder, because the check in `import_from_instance` sees only the
  // staged one.
  if (from.lexically_normal() == game_.lexically_normal() || fs::equivalent(from, game_, ec)) {
    throw Error("Choose another instance");
  }
  for (const auto& key : keys) {
    const auto paths = import_paths(key);
    if (!paths) throw Error(fmt::format("Unknown category: {}", key));
    for (const auto relative : *paths) {
      struct stat source_info {};
      if (::stat((from / relative).c_str(), &source_info) != 0 || !S_ISREG(source_info.st_mode)) continue;
      // The file about to be replaced is kept once; a failed backup does not stop the copy.
      try {
        // The old file is taken from the real game folder. The staged folder does not hold it, so
        // the backup step in `import_from_instance` would not find it there.
        const auto old = fsio::open_for_reading(game_ / relative, fsio::Links::refuse);
        if (!old.regular()) continue;
        const auto backup = std::string(relative) + ".bak";
        fsio::Folder::open_or_create(staged_game_).put_copy(backup, old);
        // Remembered so that `apply` can leave backups out of the totals.
        backups_.push_back(backup);
      } catch (const Error&) {
      }
    }
  }
  return import_from_instance(from, staged_game_, keys);
}

void StagedCopy::seal() {
  // The plan is rebuilt from what is staged now, so files staged after this call are not applied
  // until it is called again.
  planned_.clear();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(staged_game_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const auto& staged = it->path();
    const auto sha1 = at(staged, [&] { return hashing::file_hex_digest(hashing::Algorithm::sha1, staged); });
    // The relative name uses forward slashes: config/a.toml below the staged folder becomes
    // "config/a.toml". `apply` puts "game/" in front of it.
    planned_.push_back({staged.lexically_relative(staged_game_).generic_string(), staged, sha1,
                        static_cast<std::uint64_t>(it->file_size(ec))});
  }
  // A failed step ends the loop just as the last entry does, so the error has to be looked at
  // afterwards.
  if (ec) throw failure(staged_game_, ec.value());
}

CopyStats StagedCopy::apply(bool bare_link_text) {
  CopyStats stats;
  bool any = false;
  for (const auto& file : planned_) {
    // The folders on the way are the game folder's own: a link there could lead the copy out of it.
    fs::path folder = game_;
    const fs::path rel(file.rel);
    // Stops before the last part, which is the file itself. For "config/a/b.toml" it examines
    // game/config and game/config/a; folders that do not exist yet pass.
    for (auto part = rel.begin(); part != rel.end() && std::next(part) != rel.end(); ++part) {
      folder /= *part;
      struct stat info {};
      if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        if (bare_link_text) throw Error("a symbolic link is not followed");
        throw Error(fmt::format("{}: a symbolic link is not followed", folder.string()));
      }
    }
    const auto in_instance = "game/" + file.rel;
    struct stat there {};
    // In a protected folder only files that are not there yet are added. `lstat` makes even a link
    // that points nowhere count as there.
    if (staged_change::parts::is_protected(in_instance, instance::protected_folders()) &&
        ::lstat((game_ / rel).c_str(), &there) == 0) {
      continue;
    }
    change_.put(in_instance, file.staged, file.sha1);
    any = true;
    // Backups are part of the change but not of the totals, which cover the imported files alone.
    if (std::find(backups_.begin(), backups_.end(), file.rel) != backups_.end()) continue;
    stats.files += 1;
    stats.bytes += file.size;
  }
  // The files are only queued in the loop; with none queued the change is not started at all.
  if (any) change_.apply();
  return stats;
}

nlohmann::ordered_json to_json(const CopyStats& stats) {
  nlohmann::ordered_json out;
  out["files"] = stats.files;
  out["bytes"] = stats.bytes;
  return out;
}

nlohmann::ordered_json to_json(const PreviewItem& item) {
  nlohmann::ordered_json out;
  out["key"] = item.key;
  out["present"] = item.present;
  out["files"] = item.stats.files;
  out["bytes"] = item.stats.bytes;
  return out;
}

// Works out what to sync from the settings. Missing keys, wrong types and a blank source all give
// none, which means no sync rather than an error.
std::optional<SyncPlan> sync_plan(const nlohmann::json& settings, bool target_has_modpack) {
  if (!settings.is_object()) return std::nullopt;
  const auto sync = settings.find("instanceSync");
  if (sync == settings.end() || !sync->is_object()) return std::nullopt;
  const auto source = sync->find("source");
  if (source == sync->end() || !source->is_string()) return std::nullopt;
  auto id = text::trim_unicode(source->get_ref<const std::string&>());
  if (id.empty()) return std::nullopt;
  const auto chosen = sync->find("categories");
  if (chosen == sync->end() || !chosen->is_array()) return std::nullopt;
  SyncPlan plan{std::move(id), {}};
  for (const auto key : SYNC_CATEGORIES) {
    // A target with a modpack keeps its own config, even when that category was chosen.
    if (key == "config" && target_has_modpack) continue;
    // Going through the known categories instead of the chosen ones fixes the order and drops
    // unknown and repeated entries: ["config", "mods", "options", "options"] gives options,
    // config.
    const bool wanted = std::any_of(chosen->begin(), chosen->end(),
                                    [&](const nlohmann::json& element) { return element.is_string() && element.get_ref<const std::string&>() == key; });
    if (wanted) plan.keys.emplace_back(key);
  }
  // With "config" as the only choice and a modpack in the target nothing is left, and the answer
  // is none instead of an empty plan.
  if (plan.keys.empty()) return std::nullopt;
  return plan;
}

}  // namespace zarvo_core::files
