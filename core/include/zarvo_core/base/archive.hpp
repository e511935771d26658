#pragma once
// Archives in one place: reading single ZIP entries under a cap (jars, packs), writing a ZIP whose bytes depend
// only on what is put in (pack exports), and unpacking a ZIP or a gzip-compressed tar below one folder.
//
// Unpacking follows one rule for both formats, whoever calls it:
// - an entry name is a path inside the folder only when it is relative and has no ".." component (see
//   `relative_parts`); an absolute or climbing name is skipped or refused, as `Unpack::unsafe` says;
// - every folder on the way is opened without following links, so neither a climbing name, nor a link already in
//   the folder, nor one an earlier entry made can carry a write outside it; an existing file or link at the
//   target is removed first and a new file made in its place (never written through);
// - a symbolic link is made only when its target, read from the link's own folder, stays inside; a hard link
//   only to a regular file an earlier entry already put inside; other links are skipped;
// - an entry never yields more bytes than it declares ("the archive entry {name} is larger than it declares")
//   nor more than `Unpack::entry_cap`;
// - nothing unpacks out of proportion to what it takes in the archive, so a few megabytes cannot fill the disk:
//   a ZIP entry over `Unpack::ratio_from` bytes that declares more than `Unpack::ratio` times its compressed
//   size, and the entries together once they are as much larger than the archive, are refused; and no archive
//   unpacks past `Unpack::total_cap` in all. A ZIP declares every entry's sizes in its central directory, so
//   it is held to this, and every entry placed, before its first byte is written: a refused ZIP writes
//   nothing. A gzip-compressed tar declares nothing up front and is stopped as its stream inflates that far;
// - a failure to read the archive itself, or an archive refused by the rule above, is a `ReadError` (the archive
//   is damaged or not to be trusted), anything else the system's error while writing.
// - an unpack is all or nothing: when it fails for any reason (an entry found larger than it declares half-way,
//   a damaged stream, a full disk), every file, link and folder it made is removed, the partial file included,
//   and every file it replaced is put back, so a refused archive leaves nothing.
//
// A caller shapes the rest per entry through `Unpack::place`: it sees each entry as stored and names where it
// goes (or skips it, or throws to refuse the whole archive), e.g. dropping a runtime's top folder or META-INF.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarvo_core/base/error.hpp"

namespace zarvo_core::archive {

// The archive could not be read: not an archive, damaged, truncated, or an entry larger than it declares.
class ReadError : public Error {
 public:
  using Error::Error;
};

// A ZIP entry the archive lists that cannot be opened for reading: encrypted, compressed by a method not read
// here, or its own header damaged. libzip's text.
class EntryOpenError : public ReadError {
 public:
  using ReadError::ReadError;
};

// ---- reading single entries ------------------------------------------------------------------------------------

class ZipReader {
 public:
  // Opens the archive; the system's I/O error or libzip's text ("Not a zip archive") when it cannot.
  explicit ZipReader(const std::filesystem::path& path);
  ~ZipReader();
  ZipReader(ZipReader&&) noexcept;
  ZipReader& operator=(ZipReader&&) noexcept;

  // The bytes of the entry named exactly `name`, or none when there is none. Over `cap` bytes (as declared or
  // as inflated) is "the archive entry {name} is too large (at most {cap / 1024} KB)"; a damaged entry is libzip's
  // text, an `EntryOpenError` when it cannot even be opened.
  std::optional<std::string> read(std::string_view name, std::uint64_t cap) const;
  // Every entry name in archive order, as stored; an entry whose header cannot be read is libzip's text.
  std::vector<std::string> names() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- writing ---------------------------------------------------------------------------------------------------

// Writes a ZIP with the entries in the order they are added. Every entry carries the same fixed time
// (1980-01-01 00:00:00, the format's earliest) and the mode 0644 (folders 0755), so two exports of the same files
// are byte for byte the same. Nothing appears at `path` until `finish` succeeds: libzip writes a temporary file
// beside it and renames it over.
class ZipWriter {
 public:
  // `level` is the Deflate level, 1 (fastest) to 9 (smallest).
  explicit ZipWriter(const std::filesystem::path& path, int level = 6);
  ~ZipWriter();  // without `finish`, nothing is written
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;

  // The entry `name` (slash-separated, relative) holding `bytes`.
  void add(std::string_view name, std::string bytes);
  // How a source that is a symbolic link is taken: refused, or followed to the file it names.
  enum class Links { refuse, follow };
  // The entry `name` holding the regular file at `source`, read when `finish` writes it (one file open at a
  // time, so exports of thousands of files do not run out of descriptors). A file over 4 GB is refused: no
  // entry is ever written in the large-file form.
  void add_file(std::string_view name, const std::filesystem::path& source, Links links = Links::refuse);
  // A folder entry ("name/").
  void add_folder(std::string_view name);
  // Writes the archive; a file that cannot be read, or the write itself, fails with the system's or libzip's text.
  void finish();
  // As finish, but when a file added by `add_file` cannot be read (gone, a broken link, too large), the archive
  // is still written with the entries before it, that entry and the rest left out, and then the failure is
  // thrown; should that writing fail too, the first failure is what is thrown.
  void finish_keeping_earlier();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- unpacking -------------------------------------------------------------------------------------------------

// The plain components of an entry name ("a/./b//c" -> a, b, c), or none when the name is absolute, holds a
// NUL or a ".." component, or names nothing but the folder itself.
std::optional<std::vector<std::string>> relative_parts(std::string_view name);

// True for a name that stands for the folder itself ("./", "."), which an unpack passes over without a word.
bool names_top(std::string_view name);

enum class Kind { file, folder, symlink, hardlink, other };

// One entry as the archive stores it.
struct Entry {
  std::string_view name;
  Kind kind = Kind::file;
  std::string_view link;             // a symbolic link's target or the name a hard link repeats
  std::uint64_t size = 0;            // as declared
  mode_t mode = 0;                   // the stored permission bits, 0 when the archive keeps none
  std::optional<std::int64_t> mtime;  // seconds since the epoch, when stored
  std::optional<std::uint64_t> packed;  // its compressed size, when the format keeps one per entry (ZIP)
};

// Where an entry goes below the folder: plain components, or none to skip it.
using Place = std::function<std::optional<std::vector<std::string>>(const Entry&)>;

enum class Unsafe { skip, refuse };

struct Unpack {
  // An absolute or climbing name: skipped, or "the entry {name} would leave {folder}" ends the unpack. Only
  // consulted when there is no `place`.
  Unsafe unsafe = Unsafe::skip;
  // Decides for each entry in archive order (hard link targets go through it too, so both map alike). Its
  // answer is checked again: a component that is empty, ".", ".." or holds a "/" or NUL falls under `unsafe`.
  Place place;
  // Apply the stored permission bits (only the nine rwx bits) and times; otherwise files are 0644, folders 0755.
  bool modes = true;
  bool mtimes = true;
  // Make symbolic and hard links (within the rule above); otherwise such entries are skipped.
  bool links = true;
  // Leave a regular file alone when its size already equals the entry's, so a second unpack rewrites nothing.
  bool keep_same_size = false;
  // Open every ZIP entry before `place` sees it, so one that cannot be read fails the unpack (an
  // `EntryOpenError`) even where nothing of it would be written.
  bool open_all = false;
  std::uint64_t entry_cap = std::numeric_limits<std::uint64_t>::max();
  // Far beyond what real archives do (their files shrink a few times, their worlds and runtimes stay well
  // under a few GB), so only a bomb meets them: deflated zeros grow a thousand times.
  std::uint64_t ratio = 100;
  std::uint64_t ratio_from = 8ull << 20;
  std::uint64_t total_cap = 8ull << 30;
};

// Unpacks every entry below `folder` (created with its parents). ZIP entries are files and folders (a name
// ending in "/" or "\"); their stored Unix mode is used when `modes` holds. Tar entries may also be links.
void unzip(const std::filesystem::path& archive, const std::filesystem::path& folder, const Unpack& how = {});
void untar_gz(const std::filesystem::path& archive, const std::filesystem::path& folder, const Unpack& how = {});

}  // namespace zarvo_core::archive
