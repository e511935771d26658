#pragma once
// An instance's game folder as the instance page sees it: relative paths from the page checked by their text,
// folder listings, worlds, screenshots, adding and deleting files; and the copies of whole categories of game
// files (settings, server list, packs, ...) from one game folder into another, by hand or as instance sync.
//
// Everything here is blocking file work. Listing follows the user's links (a `saves` folder that is a link keeps
// working); writing never does: a copy replaces a link at a file's name and refuses a link where it needs a
// folder, and reads of images open only regular files.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/instances/instance.hpp"

namespace zarvo_core::files {

// One row of a folder listing.
struct FileEntry {
  std::string name;
  bool is_dir = false;  // the entry itself is a folder; a link to one is not
  std::uint64_t size = 0;  // 0 for a folder
  std::optional<std::uint64_t> modified;  // Unix seconds
};

// One world: a folder under saves that holds a level.dat.
struct WorldInfo {
  std::string folder;
  std::optional<std::string> icon;  // icon.png as a data URL
  std::optional<std::uint64_t> last_modified;  // level.dat's time, Unix seconds
};

// The largest world icon sent (one byte under 300 KiB) and the largest screenshot read.
inline constexpr std::uint64_t max_world_icon_bytes = 307199;
inline constexpr std::uint64_t max_screenshot_bytes = 41943040;

// The path inside the instance's game folder that `rel` names ("" is the game folder itself). Only the text is
// looked at: a leading "/", a leading ".", any ".." or a NUL give "invalid path: {}" with `rel` as sent; a "."
// further in and repeated or trailing "/" are dropped. Nothing needs to exist.
std::filesystem::path resolve(const paths::Dirs& dirs, const instance::Instance& record, std::string_view rel);
// saves/<folder> through resolve; "world '{}' not found" when it holds no level.dat.
std::filesystem::path world_dir(const paths::Dirs& dirs, const instance::Instance& record, std::string_view folder);
// What the file manager is pointed at to show `path`: the path itself when it is a folder, else its parent.
std::filesystem::path reveal_target(const std::filesystem::path& path);
// Whole Unix seconds; none before 1970.
std::optional<std::uint64_t> secs(const struct timespec& time);

nlohmann::ordered_json to_json(const FileEntry& entry);
nlohmann::ordered_json to_json(const WorldInfo& world);
// Folders first, then by the Unicode lower-case name as UTF-8 bytes; stable.
void sort_files(std::vector<FileEntry>& entries);
// Dated worlds first, newest first, then the undated; stable.
void sort_worlds(std::vector<WorldInfo>& worlds);

// The rows of one folder, sorted. A missing folder gives none; names that are not UTF-8 and entries whose own
// metadata cannot be read are left out.
std::vector<FileEntry> list_dir(const std::filesystem::path& folder);
// The worlds of a game folder, sorted. A missing saves folder gives none.
std::vector<WorldInfo> list_world_infos(const std::filesystem::path& game_dir);
// Copies each picked regular file into the folder `relative` of the game folder (created when missing) under its
// own name, replacing a same-named file; other picks (folders, devices) and a pick that already is the file there
// are skipped. "invalid file" for a path without a file name. The game folder is entered as it is; below it a
// link on the way is refused ("a symbolic link is not followed"), so nothing is written outside it. Returns the
// number copied.
std::uint64_t add_files(const std::filesystem::path& game_dir, const std::filesystem::path& relative,
                        const std::vector<std::string>& picks);
// Held while files are copied into an instance's game folder (adding files, copies between instances, sync). A
// copy cut short by a kill leaves hidden partial files wherever it was writing; its mark, left unheld, tells the
// next start which game folder to sweep. Many copies may hold it at once.
class CopyMark {
 public:
  // Marks instances/<id>; the id is the caller's, already loaded.
  CopyMark(const paths::Dirs& dirs, std::string_view id);

 private:
  fsio::FileLock lock_;
};
// For each instance whose copy mark no running program holds: removes the partial files below its game folder
// that no copy holds (fsio::remove_stale_copies), then the mark. Returns how many partial files went.
std::size_t remove_interrupted_copies(const paths::Dirs& dirs);

// The screenshot `name` of the instance as a data URL: "Invalid file name", "This is not an image" (checked
// before the instance is loaded), "The screenshot is too large" over max_screenshot_bytes.
std::string read_screenshot(const paths::Dirs& dirs, std::string_view id, std::string_view name);

// ---- Copying categories between game folders -----------------------------------------------------------------

struct Category {
  std::string_view key;
  std::vector<std::string_view> paths;  // relative to a game folder; each a file or a folder
};

// Every category that can be copied by hand, in the order lists of them follow.
extern const std::vector<Category> IMPORT_CATEGORIES;
// The keys instance sync may copy, in table order: mods and worlds depend on the game version.
extern const std::vector<std::string_view> SYNC_CATEGORIES;
// Entries never copied nor counted, at any depth: the menu pack each instance makes for itself, and the
// lock file the game keeps in a world.
inline constexpr std::string_view menu_pack_name = "ZarvoMenu";
inline constexpr std::string_view session_lock_name = "session.lock";

struct CopyStats {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

struct PreviewItem {
  std::string key;
  bool present = false;
  CopyStats stats;
};

// The paths of a category key; none for an unknown key.
std::optional<std::vector<std::string_view>> import_paths(std::string_view key);
// Copies the categories `keys`, in the order given, from one game folder into another: "Choose another
// instance" when they are the same folder, "Unknown category: {}" before anything is copied. A file present in
// both is first backed up beside itself as <name>.bak; folders are merged. "{path}: {error}" for a failed copy;
// what was copied before stays.
CopyStats import_from_instance(const std::filesystem::path& from, const std::filesystem::path& to,
                               const std::vector<std::string>& keys);
// Copies one file or one tree into `to`, adding to `stats`; links and special files are skipped. The parent of
// `to` is created and entered as it is; below it nothing is written through a link. Each file is on disk before
// it takes its name, and each folder written into is flushed before this returns. "{path}: {error}".
void copy_tree(const std::filesystem::path& from, const std::filesystem::path& to, CopyStats& stats);
// Counts the regular files below `path` and their bytes, as a copy would; never fails.
void walk_stats(const std::filesystem::path& path, CopyStats& stats);
// One item per category, in table order, for a source game folder; never fails.
std::vector<PreviewItem> import_preview(const std::filesystem::path& game_dir);

nlohmann::ordered_json to_json(const CopyStats& stats);
nlohmann::ordered_json to_json(const PreviewItem& item);

// A copy into one instance's game folder, made in a stage of the instance's folder while no lock is held, and
// moved into place all at once under the instance's lock: a kill or a power cut leaves the game folder as it was
// or with the whole copy, and a stage a kill left goes with the next taking of the lock (the next start's).
//     files::StagedCopy copy(dirs, id);
//     files::add_files(copy.game(), relative, picks);   // or import_from_instance(from, copy.game(), keys)
//     copy.seal();                                      // hashes what was staged, still without the lock
//     ... under the instance's lock:  copy.apply();
class StagedCopy {
 public:
  StagedCopy(const paths::Dirs& dirs, std::string_view id);

  // The stand-in for the game folder in the stage, empty to begin with: the copies are made into it.
  const std::filesystem::path& game() const { return staged_game_; }
  // Stages the categories `keys` of the game folder `from` as import_from_instance copies them into the game
  // folder, its backups of replaced files included; the game folder is only read. Answers what was staged.
  CopyStats import_from(const std::filesystem::path& from, const std::vector<std::string>& keys);
  // Plans every file staged so far, with its digest.
  void seal();
  // Under the instance's lock: puts each planned file at its place in the game folder, replacing what is there,
  // all or nothing. A file below a world that the game folder already has stays the player's and is left out. A
  // link in the game folder where a folder of the copy goes is refused, "{path}: a symbolic link is not followed"
  // (the bare text with `bare_link_text`), before anything moves. Answers the files and bytes put.
  CopyStats apply(bool bare_link_text = false);

 private:
  struct Planned {
    std::string rel;  // below the game folder
    std::filesystem::path staged;
    std::string sha1;
    std::uint64_t size = 0;
  };
  std::filesystem::path game_;
  staged_change::Change change_;
  std::filesystem::path staged_game_;
  std::vector<Planned> planned_;
  std::vector<std::string> backups_;  // below the game folder; not counted as copied
};

// What instance sync copies into one instance: the trimmed source id and the sync keys, in table order.
struct SyncPlan {
  std::string source;
  std::vector<std::string> keys;

  bool operator==(const SyncPlan&) const = default;
};

// The plan the settings document's `instanceSync` makes for a target (config is never synced into a modpack
// instance); none when no source is set, the keys are not an array or none of them is a sync key.
std::optional<SyncPlan> sync_plan(const nlohmann::json& settings, bool target_has_modpack);

}  // namespace zarvo_core::files
