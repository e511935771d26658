#pragma once
// What a staged change, its journal's records, its undo and its recovery share, so that all take every step on
// disk the same way: the names of a stage and of what it keeps beside a file, the rules a path of a change keeps,
// the checks that a file is still the one the change placed or recorded, and the reaching of a file's folder
// (following the player's links while the change runs, none it did not meet once the journal is read back).

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/staged_change.hpp"

namespace zarvo_core::staged_change::parts {

// In a stage's folder: its journal and the folder of its new files. Beside a file: the prefixes of its set-aside
// old copy and of its copy onto another disk, followed by the stage's own part of its name and the file's number.
inline constexpr std::string_view journal_name = "journal";
inline constexpr std::string_view scratch_name = "new";
inline constexpr std::string_view aside_prefix = ".zarvo-aside-";
inline constexpr std::string_view copy_prefix = ".zarvo-copy-";

// A journal that cannot be trusted: its stage is kept and the owner is told.
struct Damage : Error {
  using Error::Error;
};

// The system's error as doing something to a file: "{doing} {rel}: {the system's text}".
Error os_error(int errno_value, std::string_view doing, std::string_view rel);

// ---- paths and names ------------------------------------------------------------------------------------------------

// The components of a relative path held to the archive's safe-entry rule, in its one written form
// ("a/b", never "a//b" or "./a"); none otherwise.
std::optional<std::vector<std::string>> parts_of(std::string_view rel);
// Whether `rel` is `folder` or lies below it.
bool below(std::string_view rel, std::string_view folder);
// Whether `rel` lies below one of the protected folders and none that opens it again ("!game/saves/*/datapacks").
bool is_protected(std::string_view rel, const std::vector<std::string>& folders);
// The machinery's own names at the root, which no change puts or drops.
bool is_machinery(const std::vector<std::string>& parts);

// The names the stage `stage` gives the i-th file's set-aside old copy and its copy onto another disk, beside it.
std::string aside_name(std::string_view stage, std::size_t i);
std::string copy_name(std::string_view stage, std::size_t i);
// Whether `name` is one of the stage's own names beside a file, of the form `prefix`{stage}-{n}.
bool is_stage_name(std::string_view name, std::string_view prefix, std::string_view stage);
// `stem` followed by `tail`, the stem cut short (at a whole UTF-8 character) where the whole would not fit a
// file name.
std::string fitting(std::string_view stem, std::string_view tail);
// The bytes a path of the journal stands for in hex; Damage when it is not hex.
std::string bytes_of(std::string_view hex);

// ---- what was placed ------------------------------------------------------------------------------------------------

// A file as the change met it: the entry's inode, size and time, and for a regular file its bytes' digest.
struct Identity {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime = 0;  // nanoseconds
  std::string sha1;

  // Whether `other` is the very entry this one was, untouched since: the same inode, size and time.
  bool same_entry(const Identity& other) const {
    return dev == other.dev && ino == other.ino && size == other.size && mtime == other.mtime;
  }
};

Identity identity_of(const struct stat& info);
std::string sha1_of_fd(int fd);
// Whether the entry `name` in `folder` is still the file that was placed: the same inode, size and time, or,
// after a copy, a restore or a move across disks, the same bytes.
bool is_placed(int folder, const std::string& name, const Identity& placed);
// Whether the entry `name` in `folder` is still the file the journal recorded before the change moved or dropped
// it: the same inode, size and time, or, after a copy, the same bytes. Links and other entries count by inode.
bool is_recorded(int folder, const std::string& name, const Identity& was);
// The identity of the entry `name` in `folder` as it stands, its bytes' digest too for a regular file.
std::optional<Identity> record_of(int folder, const std::string& name);

// ---- steps on disk --------------------------------------------------------------------------------------------------

// The stage's moves go through fsio::move_no_replace: they are made under the lock of the change's owner, which
// keeps every program of ours from making the names meanwhile.
bool exists_at(int folder, const std::string& name);
// Flushes an open folder or file; a failure names `rel`, or the folder's path when `rel` is empty or ".".
void sync_fd(int fd, std::string_view rel);
// The root folder, held open to work below it; a failure names it.
fsio::Fd open_root(const std::filesystem::path& root);
// Removes a stage's folder with all it holds; the links in it are removed, never followed.
void remove_stage(int root, const std::filesystem::path& root_path, const std::string& name);
// Moves `from` in `folder` to a free visible kept name beside `name`; answers that name.
std::string keep_as_kept(int folder, const std::string& from, const std::string& name);

// ---- reaching a file's folder ---------------------------------------------------------------------------------------

enum class Reach {
  live,     // the change itself: folders the player linked elsewhere are followed, missing ones made
  recover,  // read back after a crash: no link is followed unless it leads to the very folder met before
};

struct Reached {
  fsio::Fd fd;  // empty when a folder on the way is missing (nothing of the change can be there)
  std::vector<fsio::Fd> made_in;  // for a live reach that made folders: the folders they were made in
};

// The folder `name` in `at`, a link there followed only when `follow`; empty (errno set) when it cannot be opened.
fsio::Fd open_dir(int at, const std::string& name, bool follow);

// The folder that holds the last of `parts`, below `root`. `existing` folders stood when the change met them,
// the deepest of them with the identity (dev, ino); those after it the change made.
Reached reach(int root, const std::vector<std::string>& parts, std::size_t existing, std::uint64_t dev,
              std::uint64_t ino, Reach how, bool create);

}  // namespace zarvo_core::staged_change::parts
