#pragma once
// File descriptors, locks, size-capped reads and atomic writes shared by every file the program owns, the names it
// gives its own files, and the plain checks and clean-ups on paths every area repeats.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "zarvo_core/base/error.hpp"

namespace zarvo_core::fsio {

// An owned file descriptor; empty (-1) after a move, reset or release.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor now (errors ignored, as the destructor does).
  void reset();
  // Hands the descriptor over without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// A stdio stream closed when it goes, the close's failure unseen: a writer that must know it closes with
// std::fclose(file.release()) itself.
struct CloseFile {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// An exclusive flock on `path` (created when missing, its folder must exist) held for the object's life. Each
// holder opens the file itself, so two threads of this process exclude each other just as two processes do.
// The lock counts only once the file it holds is still the one at `path`: a holder may remove the file, and
// whoever opened it before then retries on the path instead of holding a lock on a file no one else can reach.
// A symbolic link at `path` is refused (ELOOP). Failures are I/O errors.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // The lock on an existing regular file (links not followed) when no one holds it; none when the file is
  // missing, something else, held, or replaced meanwhile. Never waits and never creates a file.
  static std::optional<FileLock> try_existing(const std::filesystem::path& path);

  // The lock as the constructor takes it, but given up (none) when someone still holds it after `wait`.
  static std::optional<FileLock> try_within(const std::filesystem::path& path, std::chrono::milliseconds wait);

  // The lock as the constructor takes it (the file created when missing), but none at once when someone holds
  // it. The file is opened for writing without blocking, so a FIFO at `path` is refused instead of waited on.
  // Failures are the system's errors, left for the caller to name.
  static std::optional<FileLock> try_now(const std::filesystem::path& path);

  // The lock as the constructor takes it, but shared: many holders at once, and none of them while someone holds
  // the file exclusively. Failures are the system's errors, left for the caller to name.
  static FileLock shared(const std::filesystem::path& path);

  // The lock on a descriptor the caller has already opened and goes on using through fd() (a file it has just
  // created, a folder it works in), waiting for it; interruptions are retried. `path` is what remove() takes
  // away. Failures are the system's errors, left for the caller to name.
  static FileLock hold(Fd fd, std::filesystem::path path);
  // The same without waiting: none at once when someone holds it, or when `fd` is empty.
  static std::optional<FileLock> try_hold(Fd fd, std::filesystem::path path);

  // Whether the locked file is still the entry `name` of the open folder `folder` (links not followed): a holder
  // before this one may have removed it, and a lock on a file no one else can reach excludes no one.
  bool held_at(int folder, const std::string& name) const;

  // The descriptor that holds the lock, for a holder that writes the locked file itself. A duplicate of it
  // shares the lock: closing the duplicate keeps the lock, which lasts until the object goes.
  int fd() const { return fd_.get(); }

  // Removes the file while the lock is still held, so no one can hold it meanwhile; the lock itself lasts until
  // the object goes. The folder holding it is not entered through a link, and a file that is no longer this
  // lock's is left alone. True when the file went.
  bool remove() const noexcept;

 private:
  FileLock(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::filesystem::path path_;
};

// Removes the regular file `name` of the open folder `folder` (links not followed) unless someone holds its
// flock; true when it went. Only the file that was locked goes, never one put at the name meanwhile.
bool remove_if_stale_at(int folder, const std::string& name);

// The metadata of the file at `path` (links not followed) while someone holds its flock; none when it is missing,
// cannot be opened or is free. Never waits and never creates a file; a lock it could take is let go at once.
std::optional<struct stat> info_if_held(const std::filesystem::path& path);

// Whether two metadata records are of one file: the same device and inode.
bool same_file(const struct stat& a, const struct stat& b);

// The names in an open folder, "." and ".." left out, read from its start; the descriptor stays the caller's and
// open. The first overload throws the system's error, the second answers what it read and sets `ec` instead.
std::vector<std::string> entry_names(int folder);
std::vector<std::string> entry_names(int folder, std::error_code& ec);

// Moves the entry `from` of the open folder `from_folder` (a file, a link or a folder) to `to` of `to_folder` only
// where nothing stands there (links not followed): 0, or -1 with errno, EEXIST when the name is taken. Where the
// file system refuses a rename that never replaces (NFS answers EINVAL), the name is checked and then renamed to:
// nothing that stands before is replaced, and a folder's rename refuses by itself every folder with entries, but a
// file or an empty folder made at the name in the instant between would be. Each caller says what keeps others
// from making the name meanwhile (a lock of ours, a random name no one else makes). The path form works on
// paths as they are written, from the working folder.
int move_no_replace(int from_folder, const std::string& from, int to_folder, const std::string& to);
int move_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes all of `data`, retrying short writes and interruptions; failures are I/O errors.
void write_all(int fd, std::string_view data);

// The cap for a JSON document of the program's own (accounts, records, statistics): far above what any of them
// grows to, so it only stops something that is not ours from filling memory.
inline constexpr std::uint64_t document_cap = 16 * 1024 * 1024;

// "The file is too large ({} KB, at most {} KB)" for a file of `length` bytes over a cap of `cap`: the length in
// KB rounded up, the cap rounded down, so the two figures always differ.
Error too_large_error(std::uint64_t length, std::uint64_t cap);
// The whole file, or too_large_error() when it is over `cap` bytes; other
// failures are the system's text ("No such file or directory (os error 2)").
std::string read_limited(const std::filesystem::path& path, std::uint64_t cap);
// The whole of a regular file; anything else is "not a regular file" (a FIFO is never waited on), other
// failures are the system's text.
std::string read_file(const std::filesystem::path& path);

// At most cap + 1 bytes of the file at `path` (links followed) when it is a regular file, so the caller tells a
// file over its cap from one at it; a FIFO or a device is refused before any read ("not a regular file"), so
// nothing can block or run on without end. Other failures are the system's text.
std::string read_regular(const std::filesystem::path& path, std::uint64_t cap);

// At most `limit` bytes from an open descriptor (fewer at its end); failures are the system's text. The one read
// loop behind every whole-file and capped read.
std::string read_up_to(int fd, std::uint64_t limit);

// Creates the parent folders (as create_folders does), writes `data` to the target with its extension replaced by
// "tmp", flushes it to disk, renames it over the target, flushes it again without its mark and flushes the folder. A failed rename removes the temporary file. Failures
// are I/O errors naming the target ("writing /…/settings.json: No space left on device (os error 28)"); a flush
// that fails is a failure, even once the new file stands in place.
// The temporary file is flock'ed while it is written, so a leftover of a killed run is told from a live write,
// and it carries a mark until it is published, so such a leftover is told from a file of the user's that has the
// temporary name. When the usual name is taken, "{stem}.{8 hex}.tmp" is used; the next successful write of the
// target removes what killed writes of it left under either name.
// `mode` is the new file's permission bits (less the umask); 0600 for files only their owner may read.
void write_atomic(const std::filesystem::path& target, std::string_view data, unsigned mode = 0666);

// Makes `folder` and its missing ancestors, the name of each one made flushed in its parent: a folder made so is
// not lost to a power cut after something in it was flushed. Throws the error of the first that fails.
void create_folders(const std::filesystem::path& folder);
// The temporary name write_atomic uses for a target: settings.json -> settings.tmp, theme -> theme.tmp.
std::filesystem::path temporary_path(const std::filesystem::path& target);
// Removes the "*.tmp" regular files directly in `folder` that no write holds: what writes cut short by a kill
// left behind. Only for folders whose files are all the program's own (it is called at start-up); a missing
// folder or a file that cannot be removed is passed over. Returns how many went.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);
// Removes one temporary regular file unless a write holds its flock; true when it went. A link at the name is not
// followed; a linked folder on the way is, as writing follows it.
bool remove_if_stale(const std::filesystem::path& path);
// remove_if_stale, for a file that write_atomic marked as its temporary and no write holds: safe beside files of
// the user's, whatever their names.
bool remove_if_left_by_a_write(const std::filesystem::path& path);
// Removes in `folder` (and below it, links not followed, when `deep`) the temporaries that killed write_atomic
// calls left there, by their mark; a file of the user's is never taken. Returns how many went.
std::size_t remove_write_leftovers(const std::filesystem::path& folder, bool deep);
// Removes from `folder` (not entered through a link) each regular file whose name ends in `suffix`, with its part
// file "{name}.part", when no one holds the lock file `lock_name(name)` beside it: the fetch that made the file
// holds that lock for as long as it uses it. The lock is taken without waiting and held while they go, and a part
// file a download still holds (its flock) stays. Returns how many files went.
std::size_t remove_unlocked_files(const std::filesystem::path& folder, std::string_view suffix,
                                  const std::function<std::string(std::string_view name)>& lock_name);

// ---- Names the program gives its own files ------------------------------------------------------------------

// A fresh random number from the system's entropy: the unique part of every random name the program gives its
// own entries (stages, folders taken out of a list, temporaries), so names two programs make at once never meet.
std::uint64_t random_number();
// Fresh random lowercase hex digits, `digits` of them (16 per number drawn).
std::string random_hex(std::size_t digits = 16);

// The hidden name of a temporary entry of the program's own in any folder, ".zarvo-{16 hex}.tmp" (the number
// in hex), and the check that a name is one: what a sweep of stale copies may take.
std::string hidden_temporary_name(std::uint64_t number);
bool is_hidden_temporary(std::string_view name);
// The temporary beside a file named after its stem, "{stem}.{hex}.tmp", and the check that `name` is one with
// exactly `digits` lowercase hex digits.
std::string stem_temporary_name(std::string_view stem, std::string_view hex);
bool is_stem_temporary(std::string_view name, std::string_view stem, std::size_t digits);
// The hidden lock file beside a fetched file: "pack.mrpack" -> ".pack.mrpack.lock".
std::string hidden_lock_name(std::string_view name);

// True when `path` is `folder` or lies below it, compared name by name as written (nothing is looked up and no
// link followed): "/a/bc" is not within "/a/b". A "." or ".." name in `path` past the folder makes it not within,
// so a name that climbs out cannot pass.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// Removes an entry as remove_entry does, a folder with everything in it; a failure, a missing entry included,
// is passed over. For a clean-up whose failure changes nothing the caller does next.
void remove_quietly(const std::filesystem::path& path) noexcept;

// ---- Files in folders the user owns (game folders): links and special files are handled on purpose ----------

enum class Links { follow, refuse };

// A file opened for reading without blocking on a FIFO or device, with its metadata as opened.
struct OpenedFile {
  Fd fd;
  struct stat info {};

  bool regular() const { return S_ISREG(info.st_mode); }
  bool directory() const { return S_ISDIR(info.st_mode); }
  std::uint64_t size() const { return static_cast<std::uint64_t>(info.st_size); }
};

// Throws the system's error (ELOOP for a link when links are refused).
OpenedFile open_for_reading(const std::filesystem::path& path, Links links);

// A folder held open, so that what is written below it never passes through a symbolic link.
class Folder {
 public:
  // The folder at `path`, created with its parents when missing. Links on the way to it are followed: the
  // starting point is the caller's own choice.
  static Folder open_or_create(const std::filesystem::path& path);

  // The subfolder `name`, created when missing. A link there is refused ("a symbolic link is not followed"),
  // so a link in the target is never entered; anything else but a folder is the system's error.
  Folder subfolder(const std::string& name) const;
  // Copies an open regular file to `name`: written under a fresh hidden temporary name (".zarvo-{16 hex}.tmp",
  // flock'ed while written), then flushed and renamed over the name, so a link already there is replaced, never written
  // through, and a reader (or a power cut) sees the old file or the whole new one. False (nothing done) when `name` already is
  // that very file, which a plain copy would truncate.
  bool put_copy(const std::string& name, const OpenedFile& source) const;
  // The same under a temporary name the caller chose (and may have recorded, to find a copy a kill cut short):
  // a file already at that name is the system's error, never overwritten.
  bool put_copy(const std::string& name, const OpenedFile& source, const std::string& temporary) const;
  // A fresh name of the form put_copy writes under.
  static std::string copy_temporary_name();
  // Flushes the folder's entries to disk (the names put_copy renamed in, the subfolders made), so they outlast
  // a power cut; a file system that cannot flush a folder is passed over. Failures are the system's errors.
  void flush() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  Folder(Fd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Fd fd_;
  std::filesystem::path path_;
};

// Removes below `root` (links not followed) the temporary files of put_copy that no copy holds: what copies cut
// short by a kill left behind. Returns how many went; what cannot be read or removed is passed over.
std::size_t remove_stale_copies(const std::filesystem::path& root);

// Flushes to disk every regular file below `root` and every folder on the way, `root` included (links not
// followed, special files passed over), so a change that publishes the tree with one step (a rename, a mark
// removed) never publishes bytes still only in memory. The files go with one syncfs of each file system the
// tree lies on, the folders one flush each: the cost follows the folders, not the files. Failures are I/O
// errors naming the folder hit ("flushing /…/game/mods: Input/output error (os error 5)").
void flush_tree(const std::filesystem::path& root);

// Removes one entry: a folder with everything in it (links inside are removed, not followed), anything else,
// a link included, by itself. A missing entry is the system's error.
void remove_entry(const std::filesystem::path& path);

}  // namespace zarvo_core::fsio
