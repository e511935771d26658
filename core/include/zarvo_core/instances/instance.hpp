#pragma once
// The instance store: one folder per instance under the data root's instances folder, named by the instance id,
// holding instance.json (the record), the game folder and an optional icon.
//
// instance.json is read strictly: `id`, `name`, `mc_version` and `loader` are required, the other keys take
// their defaults; a known key given twice, a value of the wrong type, an unknown loader word, an incomplete
// modpack link or anything but white space after the object make the file unreadable. The `id` inside must be
// the folder's name, so a record copied into another folder never writes over the instance it names.
// Every save writes all eleven keys, in the record's order, atomically.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/loaders/loader_kind.hpp"
#include "zarvo_core/net/http_client.hpp"

namespace zarvo_core::instance {

// The Modrinth modpack an instance was made from.
struct ModpackSource {
  std::string project_id;
  std::string version_id;
  std::string version_number;
  std::string title;

  bool operator==(const ModpackSource&) const = default;
};

// The largest icon the page may set, and the largest one sent to the page.
inline constexpr std::uint64_t max_icon_bytes = 524288;

// Instance names: 1 to max_name_chars characters once Unicode white space is trimmed from both ends.
inline constexpr std::size_t max_name_chars = 40;
inline constexpr std::string_view name_length_message = "The name must have 1 to 40 characters";
// A name reaches file names, arguments and the launch commands' environment, which all end at a NUL: the rest
// would be lost without a word.
inline constexpr std::string_view name_nul_message = "A name cannot contain a NUL character";
// The trimmed name, or name_length_message, or name_nul_message.
std::string checked_name(std::string_view name);
// Throws name_nul_message when the name holds a NUL.
void check_no_nul(std::string_view name);

struct Instance {
  std::string id;
  std::string name;
  std::string mc_version;
  Loader loader = Loader::vanilla;
  std::optional<std::string> loader_version;  // none: the newest, fixed at the first launch
  std::uint32_t min_mem_mb = 512;
  std::uint32_t max_mem_mb = 2048;
  std::vector<std::string> extra_jvm_args;
  std::uint64_t played_secs = 0;
  std::optional<std::uint64_t> last_played;  // Unix seconds at the end of the last session
  std::optional<ModpackSource> modpack;

  bool operator==(const Instance&) const = default;

  // Every loadable instance, in list order; entries that do not load are left out without a message. A missing
  // instances folder gives an empty list; other listing errors are thrown.
  static std::vector<Instance> list(const paths::Dirs& dirs);
  // "invalid instance id: {}"; "instance '{}' not found" with the read error as cause; the reader's error.
  static Instance load(const paths::Dirs& dirs, std::string_view id);
  // A new instance named `name` (stored as given), saved; its id is the name's slug made unique (see Staged).
  // Memory values come from the core settings.
  static Instance create(const paths::Dirs& dirs, std::string_view name, std::string_view mc_version,
                         Loader loader);
  // Removes the instance folder and everything in it; links inside are removed, never followed. The folder is
  // first renamed, whole, to a hidden name the library never lists, so the instance leaves the library at once
  // and in one piece; what cannot be emptied then stays there for the next start (remove_unfinished), and is no
  // failure. A missing folder is the system's not-found error; a failed rename names the folder.
  static void remove(const paths::Dirs& dirs, std::string_view id);
  // A copy of instance `id` with the whole folder: named "{} (copy)" cut to 40 characters, a fresh id, no
  // play time. Staged: a failed copy or save removes the new folder.
  static Instance duplicate(const paths::Dirs& dirs, std::string_view id);
  // Removes the folders under instances/ that a staged creation reserved and never finished because its run
  // ended midway: those whose unfinished mark no running program holds, and the hidden folders such a
  // reservation is prepared in; and the hidden folders deleted instances were renamed to. A folder without a mark is never touched, nor one whose creation still runs
  // (in this program or another on the same data root). Returns how many went; failures are passed over.
  static std::size_t remove_unfinished(const paths::Dirs& dirs);

  // The first existing icon.png, icon.jpg, icon.jpeg, icon.webp, icon.gif of the instance folder; never fails.
  static std::optional<std::filesystem::path> icon_path(const paths::Dirs& dirs, std::string_view id);
  // Removes icon files until none is left; the first removal error is thrown.
  static void clear_icon(const paths::Dirs& dirs, std::string_view id);
  // The icon as a data URL; none when there is none, or it is not a regular file, is over max_icon_bytes or
  // cannot be read.
  static std::optional<std::string> icon_data_url(const paths::Dirs& dirs, std::string_view id);
  // Makes the picked image the instance's icon (after loading the instance) and returns its data URL:
  // "please pick a png, jpg, webp or gif image" for another extension or something that is not a regular file,
  // "please pick an image up to 512 KB" for a larger one. The new file is in place before the old ones go.
  static std::string set_icon(const paths::Dirs& dirs, std::string_view id, const std::filesystem::path& picked);

  // instances/<id>/game, from the record's id, unchecked.
  std::filesystem::path game_dir(const paths::Dirs& dirs) const;
  // Writes instance.json (creating the instance and game folders); "invalid instance id: {}" touches nothing.
  void save(const paths::Dirs& dirs) const;
};

// A new instance that stays unfinished while it is filled: every way of making one (create, duplicate, imports)
// goes through it.
//
//     auto staged = Staged::reserve(dirs, name);   // the id: the name's slug made unique, the folder made
//     ... fill staged.folder() ...                  // not listed, not yet an instance
//     staged.finish(record);                        // record.id == staged.id(): saved, and an instance from now on
//
// Until `finish` the folder carries the unfinished mark, held with a file lock for the Staged's life. A Staged
// dropped unfinished (the fill threw) removes its folder; one cut short by a kill leaves its mark unheld, and
// the next start clears it (Instance::remove_unfinished), while a creation still running in another program on
// the same data root is left alone.
class Staged {
 public:
  // Reserves instances/<slug>, or the first free instances/<slug>-N from 2 up. The folder is prepared under a
  // hidden name with the mark inside and renamed into place without replacing anything, so of two callers
  // racing for one name each gets an id of its own, and the folder never exists unmarked.
  static Staged reserve(const paths::Dirs& dirs, std::string_view name);

  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&&) = delete;
  Staged(const Staged&) = delete;
  Staged& operator=(const Staged&) = delete;
  ~Staged();

  const std::string& id() const { return id_; }
  // instances/<id>.
  std::filesystem::path folder() const;
  // Flushes everything filled into the folder to disk, saves the record (its id must be this one) and lifts the
  // mark: only then is the instance listed, whole. A failure leaves it unfinished, naming the file it hit.
  void finish(const Instance& record);

 private:
  Staged(paths::Dirs dirs, std::string id, std::optional<fsio::FileLock> mark);
  paths::Dirs dirs_;
  std::string id_;
  std::optional<fsio::FileLock> mark_;  // held while unfinished
};

// The record of a new instance: the name as given, no loader version, the core settings' memory values, no
// Java arguments, no play time, no modpack link.
Instance new_record(const paths::Dirs& dirs, std::string id, std::string_view name, std::string_view mc_version,
                    Loader loader);

// The lock of one instance across every program on the data root (a file lock, so two threads of one program
// exclude each other too): held around each load-change-save of the record or of the files the store keeps in
// its folder. None for an invalid id, which nothing can load.
// The file is locks/instance-{id}.lock under the data root; the delete removes it while still holding it
// (FileLock::remove), and a waiter on it then locks afresh. A link in place of the locks folder is refused.
std::optional<fsio::FileLock> lock_instance(const paths::Dirs& dirs, std::string_view id);
// Taking it, either way, first finishes or undoes a change of the instance that a kill cut short
// (staged_change::recover on the instance's folder); nothing else touches the instance before that.
// The same lock, given up (none) when another holder keeps it past `wait`: for work that can come back later.
// The same lock shared, for a read of the instance's files: many readers at once, none while a change holds it.
// A change a kill cut short is settled first under the lock itself, so a reader never sees one halfway.
std::optional<fsio::FileLock> lock_instance_shared(const paths::Dirs& dirs, std::string_view id);
std::optional<fsio::FileLock> try_lock_instance(const paths::Dirs& dirs, std::string_view id,
                                                std::chrono::milliseconds wait);
// The folders of an instance's folder that no change ever removes or replaces a file in: the worlds.
const std::vector<std::string>& protected_folders();
// Finishes or undoes the instance's interrupted changes (the caller holds its lock) and notes a report it left.
staged_change::Report recover_changes(const paths::Dirs& dirs, std::string_view id);
// Notes that the instance's folder holds a report, for whoever writes one: the library looks for reports only
// in the instances noted, so an instance with nothing to tell costs it no look of its own. Best effort: the
// next start notes a report it finds unnoted.
void note_report(const paths::Dirs& dirs, std::string_view id);
// The instances noted so; one listing of one folder, another program's notes included.
std::set<std::string> reported_ids(const paths::Dirs& dirs);
// What the last recovery of an interrupted change of the instance left to tell: a repair needed (what happened,
// the stage kept) or files kept beside another program's; none when all went well.
std::optional<staged_change::Report> change_report(const paths::Dirs& dirs, std::string_view id);
// What a change of the instance is refused with while a change of it is kept for repair.
inline constexpr std::string_view needs_repair_message =
    "This instance needs repair. An interrupted change of its files was kept, and its page says what happened and "
    "where the kept files are. Open that folder there before you change the instance.";
// Whether a change of the instance is kept for repair right now: reported so, and its folder still stands.
bool needs_repair(const paths::Dirs& dirs, std::string_view id);
// Throws needs_repair_message while the instance needs repair; called under the instance's lock, after the
// recovery that taking it ran.
void refuse_while_needing_repair(const paths::Dirs& dirs, std::string_view id);
// Gives what the last recovery kept to the player, under the instance's lock, and forgets the report: a change
// kept for repair leaves the change machinery for a visible folder of its own in the instance's folder
// ("zarvo-kept-change-…", or "…-2" when that name is taken), which nothing removes, so the instance is used
// again, and the player's old files it had set aside move into it below "old-files" at their own paths; for
// copies kept beside another program's files, their folder. Answers the folder to show; none when nothing was
// reported.
std::optional<std::filesystem::path> hand_over_kept(const paths::Dirs& dirs, std::string_view id);
// Removes the lock files of instances that no longer exist and that no program holds: what a change that lost
// a race with the delete, or a run killed midway, left behind. Only regular files directly in a locks folder
// that is no link are looked at; failures are passed over. Returns how many went.
std::size_t remove_unused_locks(const paths::Dirs& dirs);

// "invalid instance id: {}" unless the id is non-empty ASCII letters, digits and '-'.
void validate_id(std::string_view id);
bool is_valid_id(std::string_view id);

// The record as JSON, keys in file order, absent values as null; compact, this is the form the page receives.
nlohmann::ordered_json to_json(const Instance& instance);
// The text of instance.json.
std::string to_file_text(const Instance& instance);
// Reads the text of an instance.json (no folder check).
Instance parse_instance(std::string_view text);
// Sorts into list order: by the Unicode lower-case form of the name, as UTF-8 bytes; stable.
void sort_for_list(std::vector<Instance>& instances);

// The id stem of a name: ASCII letters lower-cased, digits kept, every run of anything else one '-', no '-' at
// either end, at most max_stem_length characters; "instance" when nothing is left. Always a valid id.
inline constexpr std::size_t max_stem_length = 64;
std::string slugify(std::string_view name);
// "data:{mime};base64,{standard padded Base64 of bytes}".
std::string data_url(std::string_view mime, std::string_view bytes);
// The MIME type of an image by its (lower-case) extension: jpg/jpeg, webp, gif, else image/png.
std::string_view image_mime(std::string_view extension);

// Copies a folder tree, merging into an existing target. Folders are recursed into, regular files copied over
// same-named targets, symbolic links recreated as links (never followed); other special files are skipped.
// The first I/O error is thrown, without a path.
void copy_dir_all(const std::filesystem::path& from, const std::filesystem::path& to);

// The loader version to launch with: the stored one, or the newest one from the loader metadata, which is then
// stored in the record and saved. The metadata is asked without the instance's lock; the save loads the record
// afresh under it (a version pinned meanwhile wins) and throws needs_repair_message while the instance needs
// repair.
std::string pinned_loader_version(Instance& instance, const paths::Dirs& dirs, const http::Client& client);

}  // namespace zarvo_core::instance
