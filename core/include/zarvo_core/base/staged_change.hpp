#pragma once
// A change of several files below one root folder (an instance's folder, a server's folder, the data root) that
// is all or nothing across a kill, a power cut and a second program.
//
// The new files are staged in a hidden folder below the root, then a journal of every planned step is flushed,
// the staged bytes are flushed, the files are moved into place (what they replace is set aside beside them),
// and a commit line is flushed; after it the files the new state no longer has are dropped and the set-aside
// copies go. Whoever holds the owner's lock next calls `recover`: a change cut short before its commit is
// undone, one cut short after it is finished. The journal is read back as outside input: its paths are relative
// and contained, resolved without following a link, and a file is undone, put back or dropped only while it is
// still the one the journal recorded. Each line carries its number and a checksum over itself and the line
// before, so a line lost, moved or changed is damage, never a shifted meaning.
//
//     staged_change::Change change(root, {"game/saves"});
//     download_into(change.new_file());             // or write below change.scratch()
//     ...                                           // then, under the owner's lock:
//     change.put("game/mods/a.jar", staged, sha1);  // or put_bytes("instance.json", text)
//     change.drop("game/mods/old.jar");
//     change.apply();                               // throws naming the file it hit; undone unless committed

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"

namespace zarvo_core::staged_change {

// The names below the root that belong to the change machinery; callers never ship files under them.
inline constexpr std::string_view stage_prefix = ".zarvo-change-";
inline constexpr std::string_view owner_file = ".zarvo-id";
inline constexpr std::string_view report_file = ".zarvo-report.json";
// The first line of every journal this version writes. A journal of the format before it (no numbers, no
// checksums) is still recovered, as that version would have; one of any other first line is kept untouched.
inline constexpr std::string_view journal_format = "zarvo staged change 2";

// The name a set-aside copy is kept under when another program has put a file of its own at `name` meanwhile:
// "{name}.zarvo-kept-{n}", the name cut short where it would not fit the file system. For the path of such a
// copy, the path of the file it stands beside (none for a path of another form); a report names it exactly.
std::string kept_name(std::string_view name, int n);
std::optional<std::string> kept_beside(std::string_view kept_path);

// The random id of the owner folder, kept in `root/.zarvo-id`, made when missing. It travels with the folder
// through a copy, a restore or a remount, where device and inode numbers do not.
std::string owner_id(const std::filesystem::path& root);

class Change {
 public:
  // A fresh stage below `root` (which must exist), held for this object's life, so no recovery touches it
  // meanwhile. `protected_folders` are relative to the root ("game/saves"): nothing below them is ever removed
  // or replaced, by the change or by its undo; a new file may be placed there only where nothing stands. An
  // entry "!<folder>" opens a folder below a protected one again, a '*' component standing for any one name:
  // {"game/saves", "!game/saves/*/datapacks"} keeps every world's files but lets its data packs change.
  Change(std::filesystem::path root, std::vector<std::string> protected_folders);
  Change(const Change&) = delete;
  Change& operator=(const Change&) = delete;
  // A change never applied leaves nothing; one whose undo or drops could not all be done keeps its stage for
  // the next recovery.
  ~Change();

  // The stage's folder for new files: anything written below it may be put in place.
  const std::filesystem::path& scratch() const { return scratch_; }
  // A fresh path below scratch() for one new file.
  std::filesystem::path new_file();

  // Plans `staged` (a file below scratch()) to stand at `rel` (relative to the root, '/'-separated). `sha1` is
  // its digest when the caller has verified it; otherwise it is computed. Folders on the way that the player
  // linked elsewhere are followed.
  void put(const std::string& rel, const std::filesystem::path& staged, std::optional<std::string> sha1 = {});
  // Plans `bytes` to stand at `rel`: a record that changes with the files.
  void put_bytes(const std::string& rel, std::string_view bytes);
  // Plans the file at `rel` to go once the change is committed; a missing file or a folder there is no failure.
  void drop(const std::string& rel);
  // Errors name the files they hit relative to `folder` (below the root) when they lie in it ("mods/a.jar"
  // for "game/mods/a.jar"), as the player knows them; by default relative to the root.
  void name_files_below(std::string folder) { shown_below_ = std::move(folder); }
  // Whether `rel` is planned to be put.
  bool puts(const std::string& rel) const;

  // Takes the planned steps, under the owner's lock. A failure before the commit undoes what was done and is
  // thrown ("moving game/mods/a.jar: No space left on device (os error 28)"); a file another program put where
  // the plan found none is never replaced, and fails the change so. A failure after the commit (a drop, a
  // flush, the stage's removal) is thrown as Committed: the change stands, and the next recovery finishes the
  // tidying. A change is applied once.
  void apply();

  // The points apply() passes: the journal flushed, each move made, the commit line written.
  enum class Point { planned, moved, committed };
  // Told each point apply() passes; for tests that end the program there.
  void on_passed(std::function<void(Point)> passed) { passed_ = std::move(passed); }

  struct Put {
    std::string rel;
    std::string staged;  // relative to the stage
    std::optional<std::string> sha1;
  };

 private:
  std::filesystem::path root_;
  std::vector<std::string> protected_;
  std::string name_;  // the stage's folder name
  std::filesystem::path stage_;
  std::filesystem::path scratch_;
  fsio::Fd root_fd_;
  std::optional<fsio::FileLock> stage_lock_;  // the stage's folder, held for the object's life
  std::string shown_below_;
  std::vector<Put> puts_;
  std::vector<std::string> drops_;
  std::uint64_t files_ = 0;
  bool applied_ = false;
  bool keep_ = false;
  bool removed_ = false;  // the stage, once an applied change is done
  std::function<void(Point)> passed_;
};

// What apply() throws for a failure after the commit: the change is made, only its tidying is left. Its text
// says so and names what is left ("the change is made; left to tidy: removing mods/old.jar: …").
struct Committed : zarvo_core::Error {
  using Error::Error;
};

// A copy of the player's that a report names, with the file it belongs to (empty when that is not known), both
// relative to the root.
struct Copy {
  std::string path;
  std::string of;
};

// What a recovery found and did.
struct Report {
  enum class Outcome { nothing, undone, finished, needs_repair, busy };
  Outcome outcome = Outcome::nothing;
  std::string what;               // for needs_repair, and for an undo that kept files: what happened
  std::vector<std::string> kept;  // files kept beside another program's, relative to the root
  std::string stage;              // the stage kept for repair, relative to the root
  std::vector<Copy> copies;       // the file each of `kept` stands beside, where known
  // For needs_repair: the player's old files the change had set aside, still hidden beside their files.
  std::vector<Copy> set_aside;
};

// Finishes or undoes every interrupted change below `root` that no live change holds; the caller holds the
// owner's lock. A journal damaged anywhere but in its torn last line, naming a path that breaks the rules, of
// another format or of another owner keeps its stage untouched and leaves a report (needs_repair); an undo that
// met another program's file keeps the set-aside copy as "<name>.zarvo-kept-<n>" and reports it. Never throws:
// what cannot be done is reported and left for the next time.
Report recover(const std::filesystem::path& root, const std::vector<std::string>& protected_folders);

// Leaves `report` for the owner as a recovery does, for a change the owner recovered by other means.
void write_report(const std::filesystem::path& root, const Report& report);

// Whether a stage stands below `root` (interrupted, kept for repair or live).
bool has_stage(const std::filesystem::path& root);

// The report the last recovery left for the owner, when it needs telling: a repair needed or files kept.
std::optional<Report> last_report(const std::filesystem::path& root);
// Forgets that report, once the player has seen or repaired it.
void clear_report(const std::filesystem::path& root);

// The player's old files that the stage `report` names had set aside and that still stand hidden below `root`:
// those the report names, and any other found by its name (links not followed). Until none is left, the change
// is not wholly handed over.
std::vector<Copy> set_aside_copies(const std::filesystem::path& root, const Report& report);

// Gives a change kept for repair to the player, under the owner's lock: the stage that `report` names becomes
// the visible folder `folder` in the root ("folder-2", … when that name is taken; cut short where too long), and
// each set-aside copy it names moves into it, below "old-files", at the path of the file it belongs to, or,
// where it cannot move there, stays beside that file under a visible kept name. Answers the folder made; safe
// to repeat after a failure. Does not clear the report.
std::filesystem::path hand_over(const std::filesystem::path& root, const Report& report, std::string_view folder);

}  // namespace zarvo_core::staged_change
