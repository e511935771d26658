/*
 * Path rules, file checks and disk steps for placing a change's files and knowing them again
 * later. Paths are compared as plain text, so parts_of lets through one spelling only. Steps on
 * disk mostly work on a name inside an open folder: reach walks down from the root to the folder
 * that holds a file, and the checks and moves take such a descriptor. The checks hold an Identity
 * taken earlier against the entry as it stands now.
 */
#include "base/staged_parts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "zarvo_core/base/archive.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_core::staged_change {

namespace {

constexpr std::string_view kept_infix = ".zarvo-kept-";

}  // namespace

std::string kept_name(std::string_view name, int n) { return parts::fitting(name, fmt::format("{}{}", kept_infix, n)); }

std::optional<std::string> kept_beside(std::string_view kept_path) {
  // The last infix counts, so a kept copy of a kept copy leads back one step:
  // "a.zarvo-kept-1.zarvo-kept-2" gives "a.zarvo-kept-1".
  const auto at = kept_path.rfind(kept_infix);
  if (at == std::string_view::npos) return std::nullopt;
  return std::string(kept_path.substr(0, at));
}

}  // namespace zarvo_core::staged_change

namespace zarvo_core::staged_change::parts {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t max_name_bytes = 255;

// Whether `rel` lies below `pattern`, a '*' component of which stands for any one name.
bool below_pattern(std::string_view rel, std::string_view pattern) {
  while (true) {
    const auto cut = pattern.find('/');
    const auto part = pattern.substr(0, cut);
    const auto end = rel.find('/');
    const auto name = rel.substr(0, end);
    if (name.empty() || (part != "*" && part != name)) return false;
    if (cut == std::string_view::npos) return true;
    if (end == std::string_view::npos) return false;
    pattern.remove_prefix(cut + 1);
    rel.remove_prefix(end + 1);
  }
}

// The path an open folder stands at now, for texts that name it; "." when the system cannot tell.
std::string folder_path(int fd) {
  std::error_code ec;
  const auto path = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  return ec ? std::string(".") : path.string();
}

}  // namespace

Error os_error(int errno_value, std::string_view doing, std::string_view rel) {
  return io_error(errno_value).with_context(fmt::format("{} {}", doing, rel));
}

// ---- paths and names ------------------------------------------------------------------------------------------------

std::optional<std::vector<std::string>> parts_of(std::string_view rel) {
  auto parts = archive::relative_parts(rel);
  if (!parts || text::join(*parts, "/") != rel) return std::nullopt;
  return parts;
}

bool below(std::string_view rel, std::string_view folder) {
  return rel == folder || (rel.size() > folder.size() && rel.starts_with(folder) && rel[folder.size()] == '/');
}

bool is_protected(std::string_view rel, const std::vector<std::string>& folders) {
  const auto opened = [&](const std::string& f) { return f.starts_with('!') && below_pattern(rel, std::string_view(f).substr(1)); };
  const auto closed = [&](const std::string& f) { return !f.starts_with('!') && below(rel, f); };
  return std::any_of(folders.begin(), folders.end(), closed) && std::none_of(folders.begin(), folders.end(), opened);
}

bool is_machinery(const std::vector<std::string>& parts) {
  const auto& first = parts.front();
  return first.starts_with(stage_prefix) || first == owner_file || first == report_file;
}

std::string aside_name(std::string_view stage, std::size_t i) { return fmt::format("{}{}-{}", aside_prefix, stage.substr(stage_prefix.size()), i); }
std::string copy_name(std::string_view stage, std::size_t i) { return fmt::format("{}{}-{}", copy_prefix, stage.substr(stage_prefix.size()), i); }

bool is_stage_name(std::string_view name, std::string_view prefix, std::string_view stage) {
  const auto head = fmt::format("{}{}-", prefix, stage.substr(stage_prefix.size()));
  if (!name.starts_with(head) || name.size() == head.size()) return false;
  return std::all_of(name.begin() + head.size(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string fitting(std::string_view stem, std::string_view tail) {
  if (stem.size() + tail.size() <= max_name_bytes) return fmt::format("{}{}", stem, tail);
  // The tail stays whole and the stem gets the rest of the 255 bytes: a tail of 13 leaves 242.
  // stem[keep] is the first byte cut off; while it is a UTF-8 continuation byte, the cut would
  // split a character, so it moves back to that character's first byte.
  std::size_t keep = tail.size() < max_name_bytes ? max_name_bytes - tail.size() : 0;
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xc0) == 0x80) --keep;
  return fmt::format("{}{}", stem.substr(0, keep), tail);
}

std::string bytes_of(std::string_view hex) {
  auto bytes = hashing::from_hex(hex);
  if (!bytes) throw Damage("a path in the journal is not hex");
  return std::move(*bytes);
}

// ---- what was placed ------------------------------------------------------------------------------------------------

Identity identity_of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::uint64_t>(info.st_size),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec, {}};
}

std::string sha1_of_fd(int fd) {
  hashing::Hasher hasher(hashing::Algorithm::sha1);
  constexpr std::uint64_t chunk = 1 << 20;
  // Reading goes on from the descriptor's present offset, so it must be freshly opened to cover
  // the whole file. A short piece marks the end; a file of exactly 1 MiB ends with a second, empty
  // piece.
  while (true) {
    const auto piece = fsio::read_up_to(fd, chunk);
    hasher.update(piece);
    if (piece.size() < chunk) return hasher.finish_hex();
  }
}

bool is_placed(int folder, const std::string& name, const Identity& placed) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return false;
  const auto now = identity_of(info);
  // A rename keeps inode, size and time, so a moved file is known without reading it. Only a file
  // of equal size with another inode or time is hashed.
  if (now.size != placed.size) return false;
  if (now.same_entry(placed)) return true;
  // The entry may have changed since fstatat: O_NOFOLLOW refuses a link now in its place, and
  // O_NONBLOCK keeps a pipe from holding up the open.
  const fsio::Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  try {
    return sha1_of_fd(fd.get()) == placed.sha1;
  } catch (const std::exception&) {
    return false;
  }
}

bool is_recorded(int folder, const std::string& name, const Identity& was) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const auto now = identity_of(info);
  if (now.size != was.size) return false;
  if (now.same_entry(was)) return true;
  // A link has no digest, so once its inode or time differs it no longer counts as the recorded
  // one; a regular file still can by its bytes.
  return S_ISREG(info.st_mode) && !was.sha1.empty() && is_placed(folder, name, was);
}

std::optional<Identity> record_of(int folder, const std::string& name) {
  struct stat info {};
  // A failed lookup answers none, but a regular file that cannot be opened throws, so no record of
  // one goes out without its digest.
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  auto out = identity_of(info);
  if (S_ISREG(info.st_mode)) {
    const fsio::Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) throw io_error(errno);
    out.sha1 = sha1_of_fd(fd.get());
  }
  return out;
}

// ---- steps on disk --------------------------------------------------------------------------------------------------

bool exists_at(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

void sync_fd(int fd, std::string_view rel) {
  if (::fsync(fd) == 0) return;
  // Saved first, because folder_path makes system calls of its own that may overwrite errno.
  const int error = errno;
  throw os_error(error, "flushing", rel.empty() || rel == "." ? folder_path(fd) : std::string(rel));
}

fsio::Fd open_root(const fs::path& root) {
  fsio::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw io_error(errno).with_context(fmt::format("opening {}", root.string()));
  return fd;
}

void remove_stage(int root, const fs::path& root_path, const std::string& name) {
  fsio::remove_entry(root_path / name);
  sync_fd(root, root_path.string());
}

std::string keep_as_kept(int folder, const std::string& from, const std::string& name) {
  // Only a taken name leads on to the next number; with 1 and 2 taken, the file gets 3.
  for (int n = 1;; ++n) {
    const auto kept = kept_name(name, n);
    // Under the owner's lock; a kept name is one the player has not used before (a taken one is passed over).
    if (fsio::move_no_replace(folder, from, folder, kept) == 0) return kept;
    if (errno != EEXIST) throw io_error(errno);
  }
}

// ---- reaching a file's folder ---------------------------------------------------------------------------------------

fsio::Fd open_dir(int at, const std::string& name, bool follow) {
  return fsio::Fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
}

Reached reach(int root, const std::vector<std::string>& parts, std::size_t existing, std::uint64_t dev,
              std::uint64_t ino, Reach how, bool create) {
  Reached out;
  fsio::Fd current(::dup(root));
  if (!current) throw io_error(errno);
  // The last part is the file itself, so "a/b/c/f.txt" has 3 folders. Empty parts would make this
  // wrap around.
  const std::size_t folders = parts.size() - 1;
  for (std::size_t i = 0; i < folders; ++i) {
    fsio::Fd next = open_dir(current.get(), parts[i], how == Reach::live);
    // A link that O_NOFOLLOW refused and a plain file can give the same error, so fstatat has to
    // tell them apart.
    if (!next && how == Reach::recover && (errno == ELOOP || errno == ENOTDIR)) {
      struct stat link {};
      if (::fstatat(current.get(), parts[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) {
        return out;  // something else than a folder: nothing of the change is below it
      }
      // A folder the player linked elsewhere is entered only when it leads to the very folder the change met.
      fsio::Fd followed = i < existing ? open_dir(root, text::join(std::span(parts).first(existing), "/"), true) : fsio::Fd();
      struct stat info {};
      // From index existing on, the change made real folders itself; a link there leaves followed
      // empty and ends in Damage too.
      if (!followed || ::fstat(followed.get(), &info) != 0 || info.st_dev != dev || info.st_ino != ino) {
        throw Damage(fmt::format("{} is a link to another place than the change wrote to",
                                 text::join(std::span(parts).first(i + 1), "/")));
      }
      current = std::move(followed);
      // All the folders met were opened in one go, so the walk resumes behind them. For
      // "a/b/c/f.txt" with existing 2 and a link at "a", followed is "a/b", i becomes 1, and ++i
      // leads to "c".
      i = existing - 1;
      continue;
    }
    if (!next && errno == ENOENT && create) {
      if (::mkdirat(current.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) throw io_error(errno);
      out.made_in.push_back(fsio::Fd(::dup(current.get())));
      next = open_dir(current.get(), parts[i], how == Reach::live);
    }
    if (!next) {
      // Read back, a folder missing on the way holds nothing of the change's; while changing, it is a failure.
      if (!create && (errno == ENOENT || errno == ENOTDIR)) return out;
      throw io_error(errno);
    }
    current = std::move(next);
  }
  out.fd = std::move(current);
  return out;
}

}  // namespace zarvo_core::staged_change::parts
