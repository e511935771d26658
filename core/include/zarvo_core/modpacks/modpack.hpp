#pragma once
// Modrinth modpacks (.mrpack): the archive's index, importing a pack file into a new instance, installing a pack
// from Modrinth, moving a pack-made instance to the pack's newer version, and exporting an instance as a pack.
//
// Paths inside a pack are taken with every backslash as "/" before anything else looks at them, so the path a
// file is downloaded or extracted to, the path recorded as owned and the path an update deletes are one path.
// A new instance stays unfinished (instance::Staged) until its files are all in place: a failed or killed
// import leaves no half instance behind. An update is all or nothing: it gathers the new version's files in a
// stage beside the instances (checking every path, hash and the archive's rules) before the game folder
// changes, makes the change under the instance's lock, and puts the old files back when any step of it fails,
// before the lock goes. Across a kill too: each step of the change is journalled in the stage, on disk, before it
// is taken, and the next start undoes or completes the change from there before anything is swept.
// It deletes only files an older version owned, by the same path it writes by (a folder the user linked is
// followed alike), and it never replaces or deletes anything below "saves": a world is the player's once played.

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/content/modrinth.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/net/download.hpp"
#include "zarvo_core/net/http_client.hpp"

namespace zarvo_core::modpack {

// ---- the index -------------------------------------------------------------------------------------------------

struct PackHashes {
  std::string sha1;
};

struct PackEnv {
  std::string client;
};

struct PackFile {
  std::string path;
  PackHashes hashes;
  std::optional<PackEnv> env;
  std::vector<std::string> downloads;
};

struct Index {
  std::string name;
  std::vector<PackFile> files;
  std::map<std::string, std::string> dependencies;
};

inline constexpr std::string_view index_entry = "modrinth.index.json";
// The index is read whole into memory; real ones are a few hundred KB.
inline constexpr std::uint64_t max_index_bytes = 16ull * 1024 * 1024;

// "not a Modrinth modpack (modrinth.index.json is missing)" over the ZIP reader's text when the entry is absent
// or cannot be opened; the ZIP reader's error alone for a file that is no archive; the JSON reader's error.
Index read_index(const std::filesystem::path& archive);
Index parse_index(std::string_view text);

struct Deps {
  std::string mc_version;
  instance::Loader loader = instance::Loader::vanilla;
  std::optional<std::string> loader_version;
};
// "the pack does not name a Minecraft version"; a game or loader version that is not safe as one path component
// is "invalid version `{}`", the rule of every version the program stores (text::check_version_text).
Deps parse_deps(const Index& index);

// The path unchanged when it is relative and made of plain names; "unsafe path in modpack: {}" otherwise.
// A backslash is an ordinary character here: callers pass paths through `slashed` first.
std::filesystem::path safe_rel(std::string_view path);
// The path with every backslash replaced by "/".
std::string slashed(std::string_view path);
// True when the index entry is for the client (no env, or a `client` other than exactly "unsupported").
bool for_client(const PackFile& file);

// ---- the owned-files record ------------------------------------------------------------------------------------

std::filesystem::path owned_files_path(const paths::Dirs& dirs, std::string_view id);
// Written compact and atomically, so a torn write never leaves a record that deletes nothing next time.
void write_owned(const paths::Dirs& dirs, std::string_view id, const std::vector<std::string>& owned);
// The stored list; a missing, unreadable or malformed record is an empty list.
std::vector<std::string> read_owned(const paths::Dirs& dirs, std::string_view id);

// ---- import, install, update -----------------------------------------------------------------------------------

// The points an update passes while it changes the game folder.
enum class UpdatePoint {
  moved,         // after each file it puts in place
  owned_saved,   // once the owned-files record is written
  record_saved,  // once instance.json is written
  change_saved,  // once the change counts as made
};

// What a pack run reports and calls on its way: progress after each finished pack file, and the identification
// of the instance's mods once its files are in place (the app runs it under its content lock). Without
// `identify_mods` the mods are identified directly.
struct Job {
  download::Progress progress;
  std::function<void(const instance::Instance&)> identify_mods;
  // Told each point an update passes, for watching an update from outside.
  std::function<void(UpdatePoint point)> passed;
};

// The pack's loader names every pack version query and the pack search use, in this order.
const std::vector<std::string>& pack_loaders();

// The accepted download sources: the Modrinth file host, GitHub, GitHub's raw host and GitLab, each its base
// address followed by "/".
std::vector<std::string> allowed_prefixes();

// Downloads the index's client files into the instance's game folder (at most 8 at a time) and extracts the
// overrides; every entry is checked before the first download. Answers the owned-files list.
std::vector<std::string> fill_instance(const http::Client& client, const paths::Dirs& dirs,
                                       const instance::Instance& inst, const std::filesystem::path& pack,
                                       const Index& index, const download::Progress& progress);
// Writes "overrides/..." and then "client-overrides/..." below the game folder; answers the paths written.
std::vector<std::string> extract_overrides(const std::filesystem::path& pack, const std::filesystem::path& game_dir);
// The paths extract_overrides would write, writing nothing.
std::vector<std::string> list_overrides(const std::filesystem::path& pack);
// The Modrinth link of a pack file by its SHA-1; "Modrinth does not know this file".
instance::ModpackSource identify_pack(const http::Client& client, const std::filesystem::path& pack);

// A new instance from a pack file: filled, its owned list written and, when Modrinth knows the file, linked to
// the pack, all before it is finished; it is listed only then, whole and on disk. Any failure before that leaves
// no instance behind. Its mods are identified once it is listed (a failure there is passed over).
instance::Instance import_mrpack(const http::Client& client, const paths::Dirs& dirs,
                                 const std::filesystem::path& pack, const Job& job);

// Gives one run at a time the pack file `name` in the downloads folder, whether the other runs are threads of
// this program or other programs. The lock is an exclusive lock on the hidden file ".{name}.lock" beside the
// pack file. That file exists only while someone holds it: the holder removes it before letting go. A run that
// was waiting on the removed file finds that the name no longer leads to it, and locks the file now at that name
// instead, so two runs never hold the lock at once. A link at the lock's name is refused, never followed.
// A run that cannot take the lock within `wait` gives up with "another program is using the pack file {name};
// gave up after {wait}".
class DownloadLock {
 public:
  DownloadLock(const std::filesystem::path& folder, std::string_view name, std::chrono::milliseconds wait);
  DownloadLock(DownloadLock&&) noexcept = default;
  DownloadLock& operator=(DownloadLock&&) = delete;
  ~DownloadLock();

 private:
  fsio::FileLock lock_;
};

// Removes the lock files of the downloads folder that no running program holds: what runs cut short by a kill
// left behind. Links and other kinds of files are passed over. Returns how many went.
std::size_t remove_stale_locks(const paths::Dirs& dirs);

// A pack version's file in the data root's downloads folder, held against other runs that want the same file
// until this is dropped, which also deletes it.
class FetchedPack {
 public:
  FetchedPack(std::filesystem::path path, DownloadLock lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  FetchedPack(FetchedPack&&) noexcept = default;
  FetchedPack& operator=(FetchedPack&&) = delete;
  ~FetchedPack();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  DownloadLock lock_;
};

// "this modpack version has no file", "unexpected file type: {}", "invalid file name: {}", the download's error.
FetchedPack fetch_pack_file(const http::Client& client, const paths::Dirs& dirs, const modrinth::Version& version);

instance::Instance install_modpack(const Job& job, const http::Client& client, const paths::Dirs& dirs,
                                   std::string_view project_id);

struct ModpackUpdate {
  std::string title;
  std::string current;
  std::string latest;
};
nlohmann::ordered_json to_json(const ModpackUpdate& update);

// Moves a pack-made instance to the pack's chosen version; the caller keeps the instance busy meanwhile. An
// instance deleted, replaced by a new one under its id, or moved to another version by another program while
// the files download fails the update with nothing left behind.
instance::Instance update_modpack(const Job& job, const http::Client& client, const paths::Dirs& dirs,
                                  const instance::Instance& inst);
instance::Instance apply_update(const Job& job, const http::Client& client, const paths::Dirs& dirs,
                                const instance::Instance& inst, const std::filesystem::path& archive,
                                const modrinth::Version& version, const instance::ModpackSource& old_link);
std::optional<ModpackUpdate> check_modpack_update(const http::Client& client, const instance::Instance& inst);
// Finishes the updates that a kill cut short (their stages no program holds), under each instance's lock, then
// removes their stages: one killed before both of its records were saved is undone (every file it set aside goes
// back, what it placed and the folders it made go, the old owned-files record and instance.json return), one
// killed after that is completed (the files the new version drops go). A stage whose update cannot be finished
// now stays for the next start. Returns how many stages went.
std::size_t remove_interrupted_updates(const paths::Dirs& dirs);

// ---- export ----------------------------------------------------------------------------------------------------

struct LocalFile {
  std::string rel_path;
  std::filesystem::path full_path;
  std::string sha1;
  std::string sha512;
  std::uint64_t size = 0;
};

struct ExportSummary {
  std::uint64_t linked = 0;
  std::uint64_t included = 0;
};
nlohmann::ordered_json to_json(const ExportSummary& summary);

using Included = std::vector<std::pair<std::string, std::filesystem::path>>;

std::vector<LocalFile> collect_content(const std::filesystem::path& game_dir);
void collect_extra(const std::filesystem::path& game_dir, const std::filesystem::path& folder, Included& list);
// The index text as exported: keys in ascending byte order, two-space pretty form.
std::string index_text(const nlohmann::json& index);

// Reads the instance under `reading` (a shared hold of its lock), let go while Modrinth is asked about its files;
// files or a record changed meanwhile fail the export (changed_while_exporting) instead of packing a mix.
ExportSummary export_mrpack(const paths::Dirs& dirs, const http::Client& client, std::string_view id,
                            const std::filesystem::path& path, const std::function<std::shared_ptr<void>()>& reading = {});

}  // namespace zarvo_core::modpack
