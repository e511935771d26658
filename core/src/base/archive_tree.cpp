/*
 * Builds an unpacked tree below one root folder so that it can be taken back whole. Each change to
 * the disk is logged in the order it happens, and whatever stands in an entry's way is renamed
 * aside rather than deleted. Paths are walked one component at a time from the root's descriptor
 * without following links, so an entry cannot be written through a link inside the tree. The
 * caller ends with keep(), which drops what was set aside; a tree destroyed without it replays the
 * log backwards.
 */
#include "base/archive_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "zarvo_core/base/error.hpp"

namespace zarvo_core::archive {
namespace fs = std::filesystem;
namespace {

// Empty parts are kept, so "a//b" gives "a", "", "b" and "a/" gives "a", ""; the caller skips
// them.
std::vector<std::string> split_slashes(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto slash = text.find('/', from);
    const auto end = slash == std::string_view::npos ? text.size() : slash;
    parts.emplace_back(text.substr(from, end - from));
    from = end + 1;
  }
  return parts;
}

}  // namespace

// Missing folders are noted before create_directories makes them, deepest first: for /a/b/c where
// only /a exists, the list is /a/b/c, /a/b. That is the order in which roll_back() can remove
// them.
Tree::Tree(const fs::path& root) : root_(root) {
  std::error_code code;
  for (fs::path missing = root; !missing.empty() && !fs::exists(fs::symlink_status(missing, code));
       missing = missing.parent_path()) {
    made_roots_.push_back(missing);
    // The top of the file system is its own parent, so without this the loop would not end there.
    if (missing == missing.parent_path()) break;
  }
  fs::create_directories(root, code);
  if (code) throw io_error(code).with_context(fmt::format("creating {}", root.string()));
  root_fd_ = fsio::Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd_) {
    const int failure = errno;
    // A constructor that throws gets no destructor call, so the new root folders are removed here.
    // errno is saved first because the cleanup can change it.
    roll_back();
    throw io_error(failure);
  }
}

// An exception during unpacking reaches this before keep() has run, which is what undoes a
// half-made tree.
Tree::~Tree() {
  if (!kept_) roll_back();
}

void Tree::keep() {
  kept_ = true;
  for (const auto& change : changes_) {
    if (change.what != Change::What::set_aside) continue;
    if (!change.beside) {
      ::unlinkat(aside_fd_.get(), change.aside.c_str(), 0);
      continue;
    }
    try {
      // No folder descriptors are held per change, so the parent is walked to again. Passing false
      // also keeps parent_of from appending to changes_ while this loop iterates over it.
      if (auto parent = parent_of(change.parts, false)) ::unlinkat(parent->get(), change.aside.c_str(), 0);
    } catch (...) {
      // Left under our own name, where the sweep of stale copies finds it.
    }
  }
  changes_.clear();
  if (aside_fd_) {
    aside_fd_.reset();
    ::unlinkat(root_fd_.get(), aside_name_.c_str(), AT_REMOVEDIR);
  }
}

// Undoes the changes newest first, so an entry the archive wrote twice comes back as it was before either.
void Tree::roll_back() noexcept {
  // Reverse order matters within one entry too: the new file is logged after the old one was set
  // aside, so it is unlinked before the old one is renamed back. Folders go after their contents,
  // since only an empty one can be removed.
  for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
    try {
      const auto parent = parent_of(change->parts, false);
      if (!parent) continue;
      const char* name = change->parts.back().c_str();
      switch (change->what) {
        case Change::What::made_file:
          ::unlinkat(parent->get(), name, 0);
          break;
        case Change::What::made_folder:
          ::unlinkat(parent->get(), name, AT_REMOVEDIR);
          break;
        case Change::What::set_aside:
          ::renameat(change->beside ? parent->get() : aside_fd_.get(), change->aside.c_str(), parent->get(), name);
          break;
      }
    } catch (...) {
      // What cannot be reached any more cannot be undone; the rest still is.
    }
  }
  changes_.clear();
  if (aside_fd_) {
    aside_fd_.reset();
    ::unlinkat(root_fd_.get(), aside_name_.c_str(), AT_REMOVEDIR);
  }
  root_fd_.reset();
  // Once one folder cannot be removed, its parents are not empty either, so the loop stops.
  for (const auto& folder : made_roots_) {
    if (::rmdir(folder.c_str()) != 0) break;
  }
  made_roots_.clear();
}

// Made on first need, directly below the root, so that a plain rename can move entries into it.
// Later calls return the same descriptor.
int Tree::aside_folder() {
  if (aside_fd_) return aside_fd_.get();
  // The name put_copy writes under, which the sweep of stale copies knows, should a kill leave files in it.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = fsio::hidden_temporary_name(fsio::random_number());
    if (::mkdirat(root_fd_.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      throw io_error(errno);
    }
    aside_fd_ = fsio::Fd(::openat(root_fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!aside_fd_) {
      const int failure = errno;
      ::unlinkat(root_fd_.get(), name.c_str(), AT_REMOVEDIR);
      throw io_error(failure);
    }
    aside_name_ = std::move(name);
    return aside_fd_.get();
  }
  throw io_error(EEXIST);
}

// Frees the last name in `parts` for a new entry. Folders are refused with EISDIR; links are moved
// themselves, not what they point to.
void Tree::set_aside(int dir, const std::vector<std::string>& parts) {
  const std::string& name = parts.back();
  struct stat info {};
  if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) throw io_error(errno);
  if (S_ISDIR(info.st_mode)) throw io_error(EISDIR);
  // Names of our own in a folder of our own: the next one is free.
  std::string aside = fsio::hidden_temporary_name(aside_count_++);
  if (::renameat(dir, name.c_str(), aside_folder(), aside.c_str()) == 0) {
    changes_.push_back({Change::What::set_aside, parts, std::move(aside)});
    return;
  }
  if (errno != EXDEV) throw io_error(errno);
  // A folder of the tree on another file system (a mount below the root): the entry waits beside itself.
  for (int attempt = 0; attempt < 100; ++attempt) {
    aside = fsio::hidden_temporary_name(fsio::random_number());
    // A random name no one else makes.
    if (fsio::move_no_replace(dir, name, dir, aside) == 0) {
      // The final true marks the entry as lying in its own parent, so keep() and roll_back() look
      // there instead of in the aside folder.
      changes_.push_back({Change::What::set_aside, parts, std::move(aside), true});
      return;
    }
    if (errno != EEXIST) throw io_error(errno);
  }
  throw io_error(EEXIST);
}

// Opens the folder that holds the last part: {"a","b","c"} yields a descriptor for a/b, and a
// single part yields the root. None means the way is blocked, or missing when `create` is false.
std::optional<fsio::Fd> Tree::parent_of(const std::vector<std::string>& parts, bool create) {
  // A duplicate, so that replacing `dir` on the way down closes the copy and not the root's own
  // descriptor.
  fsio::Fd dir(::dup(root_fd_.get()));
  if (!dir) throw io_error(errno);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (create) {
      if (::mkdirat(dir.get(), parts[i].c_str(), 0755) == 0) {
        // Only folders made here are logged, by their path from the root; at i = 1 that is the
        // first two parts. Folders that already stood survive a rollback.
        changes_.push_back({Change::What::made_folder, {parts.begin(), parts.begin() + static_cast<long>(i) + 1}, {}});
      } else if (errno != EEXIST) {
        throw io_error(errno);
      }
    }
    fsio::Fd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // ELOOP: a link; ENOTDIR: a file. Either way the entry has no place in the tree.
      if (errno == ELOOP || errno == ENOTDIR || (!create && errno == ENOENT)) return std::nullopt;
      throw io_error(errno);
    }
    dir = std::move(next);
  }
  return dir;
}

// A folder that already exists is accepted and given the new mode. The owner bits are added to it,
// so 0555 becomes 0755.
bool Tree::make_folder(const std::vector<std::string>& parts, mode_t mode) {
  auto parent = parent_of(parts, true);
  if (!parent) return false;
  const std::string& name = parts.back();
  if (::mkdirat(parent->get(), name.c_str(), 0755) == 0) {
    changes_.push_back({Change::What::made_folder, parts, {}});
  } else if (errno != EEXIST) {
    throw io_error(errno);
  }
  // EEXIST also comes back for a file or a link, so what really stands there is checked before its
  // mode is changed.
  struct stat info {};
  if (::fstatat(parent->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) throw io_error(errno);
  if (!S_ISDIR(info.st_mode)) return false;
  // The owner keeps full access, so the entries that follow can be written into it.
  if (::fchmodat(parent->get(), name.c_str(), (mode & 0777) | 0700, 0) != 0) throw io_error(errno);
  return true;
}

// Pulls pieces from `source` until an empty one marks the end. Returns false if a link or file
// blocks the way; disk errors and the source's own errors are thrown.
bool Tree::write_file(const std::vector<std::string>& parts, const Source& source, mode_t mode,
                      std::optional<std::int64_t> mtime) {
  auto parent = parent_of(parts, true);
  if (!parent) return false;
  const std::string& name = parts.back();
  // O_EXCL makes an existing name fail instead of being overwritten. The file stays private to the
  // owner until its contents are complete.
  const auto create = [&] {
    return fsio::Fd(::openat(parent->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             0600));
  };
  // A new name costs nothing more; only what stands there is set aside first.
  fsio::Fd file = create();
  if (!file && errno == EEXIST) {
    set_aside(parent->get(), parts);
    file = create();
  }
  if (!file) throw io_error(errno);
  // Logged before the first byte, so a source that throws midway has its partial file removed by
  // the rollback.
  changes_.push_back({Change::What::made_file, parts, {}});
  for (std::string_view piece = source(); !piece.empty(); piece = source()) fsio::write_all(file.get(), piece);
  if (::fchmod(file.get(), mode & 0777) != 0) throw io_error(errno);
  // Set after the last write, which would otherwise move the time on again.
  if (mtime) {
    const struct timespec times[2] = {{*mtime, 0}, {*mtime, 0}};
    if (::futimens(file.get(), times) != 0) throw io_error(errno);
  }
  return true;
}

// Makes the link only if its text cannot climb above the root; otherwise returns false with
// nothing changed.
bool Tree::make_symlink(const std::vector<std::string>& parts, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) return false;
  std::size_t climbs = 0;
  bool descended = false;
  for (const auto& part : split_slashes(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // After a name the kernel resolves ".." from wherever that name leads, which need not be its folder.
      if (descended) return false;
      ++climbs;
    } else {
      descended = true;
    }
  }
  // The link's folder lies parts.size() - 1 levels below the root. For a/b/link that is 2, so
  // "../../x" is accepted and "../../../x" is refused.
  if (climbs > parts.size() - 1) return false;
  auto parent = parent_of(parts, true);
  if (!parent) return false;
  const std::string link(target);
  if (::symlinkat(link.c_str(), parent->get(), parts.back().c_str()) != 0) {
    if (errno != EEXIST) throw io_error(errno);
    set_aside(parent->get(), parts);
    if (::symlinkat(link.c_str(), parent->get(), parts.back().c_str()) != 0) throw io_error(errno);
  }
  // Links are logged as files because the same unlink undoes both.
  changes_.push_back({Change::What::made_file, parts, {}});
  return true;
}

// The target must already be a regular file inside the tree; its folders are looked up but not
// created, and a missing target returns false.
bool Tree::make_hardlink(const std::vector<std::string>& parts, const std::vector<std::string>& existing) {
  auto from = parent_of(existing, false);
  if (!from) return false;
  struct stat info {};
  if (::fstatat(from->get(), existing.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  auto parent = parent_of(parts, true);
  if (!parent) return false;
  const auto link = [&] { return ::linkat(from->get(), existing.back().c_str(), parent->get(), parts.back().c_str(), 0); };
  if (link() != 0) {
    if (errno != EEXIST) throw io_error(errno);
    set_aside(parent->get(), parts);
    if (link() != 0) throw io_error(errno);
  }
  changes_.push_back({Change::What::made_file, parts, {}});
  return true;
}

// None for a missing name, a link or a folder, so a comparison with an entry's size fails and the
// entry is written.
std::optional<std::uint64_t> Tree::file_size(const std::vector<std::string>& parts) {
  auto parent = parent_of(parts, false);
  if (!parent) return std::nullopt;
  struct stat info {};
  if (::fstatat(parent->get(), parts.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace zarvo_core::archive
