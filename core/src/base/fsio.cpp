#include "zarvo_core/base/fsio.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zarvo_core/base/error.hpp"

namespace zarvo_core::fsio {
namespace fs = std::filesystem;
namespace {

// A temporary file carries the sticky bit until it takes its target's place. The bit means nothing on a regular
// file, so no file of the user's has it: a leftover of a killed write beside a target the user chose is told from
// an unrelated file that happens to have the temporary name. Where the file system keeps no such bit the file is
// simply not marked, and stays.
void mark_as_temporary(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) == 0) ::fchmod(fd, (info.st_mode & 07777) | S_ISVTX);
}

bool marked_as_temporary(const struct stat& info) { return S_ISREG(info.st_mode) && (info.st_mode & S_ISVTX); }

// The file's own permission bits, without the mark.
void unmark(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw io_error(errno);
  if ((info.st_mode & S_ISVTX) && ::fchmod(fd, info.st_mode & 0777) != 0) throw io_error(errno);
}

// Opens a temporary file beside the target that no one else has: the usual name when it is free, else a
// fresh one, so an unrelated file of that name beside a target the user chose is never overwritten.
struct Temporary {
  Fd fd;
  fs::path path;
};

Temporary open_temporary(const fs::path& target, unsigned mode) {
  fs::path tmp = temporary_path(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Marked as it is made, so no kill finds it unmarked.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode | S_ISVTX);
    if (fd >= 0) {
      // Held until the rename: the sign that this file is a write in progress, not a leftover.
      ::flock(fd, LOCK_EX);
      struct stat made {};
      if (::fstat(fd, &made) == 0 && !marked_as_temporary(made)) mark_as_temporary(fd);
      return Temporary{Fd(fd), tmp};
    }
    if (errno != EEXIST) throw io_error(errno);
    tmp = target.parent_path() /
          stem_temporary_name(target.stem().string(), random_hex(8));
  }
  throw io_error(EEXIST);
}

bool remove_unheld_at(int folder, const std::string& name, bool only_marked) {
  Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return false;
  if (only_marked && !marked_as_temporary(held)) return false;
  const auto lock = FileLock::try_hold(std::move(fd), {});
  // Between the open and the lock the file may have been removed and its name given to a new one that a live
  // write holds: only the file we hold goes.
  return lock && lock->held_at(folder, name) && ::unlinkat(folder, name.c_str(), 0) == 0;
}

bool remove_unheld(const fs::path& path, bool only_marked) {
  // Everything happens in the folder opened once, so a link on the way that changes meanwhile cannot move the
  // removal elsewhere.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return false;
  return remove_unheld_at(folder.get(), path.filename().string(), only_marked);
}

}  // namespace

bool remove_if_stale(const fs::path& path) { return remove_unheld(path, false); }

bool remove_if_left_by_a_write(const fs::path& path) { return remove_unheld(path, true); }

bool remove_if_stale_at(int folder, const std::string& name) { return remove_unheld_at(folder, name, false); }

namespace {

template <class Keep>
std::size_t sweep(const fs::path& folder, Keep&& is_candidate) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (is_candidate(name) && remove_if_stale(it->path())) ++removed;
  }
  return removed;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::vector<std::string> entry_names(int folder, std::error_code& ec) {
  ec.clear();
  std::vector<std::string> names;
  // A stream of its own: the copy shares the position with `folder`, which is rewound before and after.
  Fd listing(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!listing) {
    ec.assign(errno, std::generic_category());
    return names;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing.get()), ::closedir);
  if (!dir) {
    ec.assign(errno, std::generic_category());
    return names;
  }
  listing.release();
  ::rewinddir(dir.get());
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) ec.assign(errno, std::generic_category());
      break;
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::rewinddir(dir.get());
  return names;
}

std::vector<std::string> entry_names(int folder) {
  std::error_code ec;
  auto names = entry_names(folder, ec);
  if (ec) throw io_error(ec.value());
  return names;
}

std::uint64_t random_number() {
  std::uint64_t number = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&number);
  std::size_t filled = 0;
  while (filled < sizeof number) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof number - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // A kernel without the call: the library's device source gives as much.
      std::random_device device;
      return (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }
  }
  return number;
}

std::string random_hex(std::size_t digits) {
  std::string out;
  while (out.size() < digits) out += fmt::format("{:016x}", random_number());
  out.resize(digits);
  return out;
}

namespace {

// Whether the file open at `fd` is still the one at `path` (links not followed); a missing path is not.
bool still_at(int fd, const fs::path& path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0) throw io_error(errno);
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return false;
    throw io_error(errno);
  }
  return same_file(held, named);
}

// Waits for the lock, retrying interruptions; failures are the system's errors.
void wait_for_lock(int fd, int how) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) throw io_error(errno);
  }
}

}  // namespace

FileLock::FileLock(const fs::path& path) : path_(path) {
  while (true) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) throw io_error(errno).with_context(fmt::format("locking {}", path.string()));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw io_error(errno).with_context(fmt::format("locking {}", path.string()));
    }
    // A holder before us may have removed the file we waited on: a lock on it would exclude no one who
    // comes now, so the lock is taken again on whatever file the path names.
    if (still_at(fd.get(), path)) {
      fd_ = std::move(fd);
      return;
    }
  }
}

std::optional<FileLock> FileLock::try_existing(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  try {
    if (!still_at(fd.get(), path)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return FileLock(std::move(fd), path);
}

std::optional<FileLock> FileLock::try_within(const fs::path& path, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) throw io_error(errno).with_context(fmt::format("locking {}", path.string()));
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        throw io_error(errno).with_context(fmt::format("locking {}", path.string()));
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (still_at(fd.get(), path)) return FileLock(std::move(fd), path);
  }
}

std::optional<FileLock> FileLock::try_now(const fs::path& path) {
  while (true) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd) throw io_error(errno);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::nullopt;
      if (errno != EINTR) throw io_error(errno);
    }
    // Swept away or replaced between the open and the lock: the lock that counts is that of the file there now.
    if (still_at(fd.get(), path)) return FileLock(std::move(fd), path);
  }
}

FileLock FileLock::shared(const fs::path& path) {
  while (true) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) throw io_error(errno);
    wait_for_lock(fd.get(), LOCK_SH);
    // As for the exclusive lock: one taken on a file removed meanwhile is taken again on the one there now.
    if (still_at(fd.get(), path)) return FileLock(std::move(fd), path);
  }
}

FileLock FileLock::hold(Fd fd, fs::path path) {
  wait_for_lock(fd.get(), LOCK_EX);
  return FileLock(std::move(fd), std::move(path));
}

std::optional<FileLock> FileLock::try_hold(Fd fd, fs::path path) {
  if (!fd) return std::nullopt;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return FileLock(std::move(fd), std::move(path));
}

bool FileLock::held_at(int folder, const std::string& name) const {
  struct stat held {};
  struct stat named {};
  return fd_ && ::fstat(fd_.get(), &held) == 0 &&
         ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named);
}

std::optional<struct stat> info_if_held(const fs::path& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::nullopt;
  return info;
}

bool FileLock::remove() const noexcept {
  if (!fd_) return false;
  // Opened without following a link, so the name removed is the one in this very folder.
  const auto folder = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return false;
  const auto name = path_.filename();
  struct stat held {};
  struct stat named {};
  if (::fstat(fd_.get(), &held) != 0 || ::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  return same_file(held, named) && ::unlinkat(dir.get(), name.c_str(), 0) == 0;
}

int move_no_replace(int from_folder, const std::string& from, int to_folder, const std::string& to) {
  if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // The flag refused: the checks answer what it would have, a missing source before a taken name. A hard link
  // would refuse a taken name too, but only for files, and a kill between it and the unlink leaves two names.
  struct stat info {};
  if (::fstatat(from_folder, from.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (::fstatat(to_folder, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  if (::renameat(from_folder, from.c_str(), to_folder, to.c_str()) == 0) return 0;
  // A folder that took the name meanwhile, with entries, refused the rename: the name is taken.
  if (errno == ENOTEMPTY) errno = EEXIST;
  return -1;
}

int move_no_replace(const fs::path& from, const fs::path& to) {
  return move_no_replace(AT_FDCWD, from.string(), AT_FDCWD, to.string());
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t remove_write_leftovers(const fs::path& folder, bool deep) {
  const auto candidate = [](const fs::path& path) {
    const auto name = path.filename().string();
    return name.size() > 4 && name.ends_with(".tmp") && remove_if_left_by_a_write(path);
  };
  std::size_t removed = 0;
  std::error_code ec;
  if (!deep) {
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) removed += candidate(it->path());
    return removed;
  }
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) removed += candidate(it->path());
  return removed;
}

std::size_t remove_unlocked_files(const fs::path& folder, std::string_view suffix,
                                  const std::function<std::string(std::string_view)>& lock_name) {
  std::error_code ec;
  if (fs::symlink_status(folder, ec).type() != fs::file_type::directory) return 0;
  // A part file alone (its download killed before the file was whole) counts for the file it was to become.
  std::set<std::string> names;
  const std::string part_suffix = std::string(suffix) + ".part";
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.size() > part_suffix.size() && name.ends_with(part_suffix)) {
      names.insert(name.substr(0, name.size() - 5));
    } else if (name.size() > suffix.size() && name.ends_with(suffix)) {
      names.insert(name);
    }
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    const auto lock_path = folder / lock_name(name);
    std::optional<FileLock> lock;
    try {
      lock = FileLock::try_within(lock_path, std::chrono::milliseconds(0));
    } catch (const std::exception&) {
      continue;
    }
    if (!lock) continue;
    const auto file = folder / name;
    struct stat info {};
    if (::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::unlink(file.c_str()) == 0) ++removed;
    remove_if_stale(folder / (name + ".part"));
    // Removed while held, as the fetch's own release does, so a fetch waiting on it starts over.
    lock->remove();
  }
  return removed;
}

std::size_t remove_stale_temporaries(const fs::path& folder) {
  return sweep(folder, [](const std::string& name) { return name.size() > 4 && name.ends_with(".tmp"); });
}

Error too_large_error(std::uint64_t length, std::uint64_t cap) {
  // The length rounds up and the cap down, so a file a byte over never reads as the cap itself.
  const auto length_kb = length / 1024 + (length % 1024 != 0 ? 1 : 0);
  return Error(fmt::format("The file is too large ({} KB, at most {} KB)", length_kb, cap / 1024));
}

std::string read_limited(const fs::path& path, std::uint64_t cap) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw io_error(errno);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const auto too_large = [cap](std::uint64_t length) { return too_large_error(length, cap); };
  if (size > cap) throw too_large(size);
  // Non-blocking, so a pipe with no writer cannot hang the read; the cap also bounds files whose length says
  // nothing (devices) or that grow while being read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) throw io_error(errno);
  if (::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode)) throw io_error(EISDIR);
  // One byte past the cap is enough to know the file is too large.
  std::string out = read_up_to(fd.get(), cap == UINT64_MAX ? cap : cap + 1);
  if (out.size() > cap) throw too_large(out.size());
  return out;
}

std::string read_file(const fs::path& path) {
  // Opened without blocking, so a FIFO in its place is refused instead of waiting for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) throw io_error(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw io_error(errno);
  if (S_ISDIR(info.st_mode)) throw io_error(EISDIR);
  // Without a cap, only a regular file has an end to read up to.
  if (!S_ISREG(info.st_mode)) throw Error("not a regular file");
  ::fcntl(fd.get(), F_SETFL, O_RDONLY);
  return read_up_to(fd.get(), UINT64_MAX);
}

std::string read_up_to(int fd, std::uint64_t limit) {
  std::string out;
  char buffer[1 << 16];
  while (out.size() < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, limit - out.size()));
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

fs::path temporary_path(const fs::path& target) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string::npos || dot == 0) return target.parent_path() / (name + ".tmp");
  return target.parent_path() / (name.substr(0, dot) + ".tmp");
}

void create_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (auto at = folder; !at.empty() && !fs::exists(at, ec); at = at.parent_path()) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  fs::create_directories(folder, ec);
  throw_if(ec);
  for (const auto& made : missing) {
    const fs::path parent = made.has_parent_path() ? made.parent_path() : fs::path(".");
    const Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw io_error(errno);
    if (::fsync(dir.get()) != 0 && errno != EINVAL) throw io_error(errno);
  }
}

namespace {

void write_through_temporary(const fs::path& target, std::string_view data, unsigned mode) {
  if (target.has_parent_path()) create_folders(target.parent_path());
  auto temporary = open_temporary(target, mode);
  Fd& fd = temporary.fd;
  const fs::path& tmp = temporary.path;
  try {
    write_all(fd.get(), data);
    // The data reaches the disk before the name does, so a crash leaves the old file or the new one.
    if (::fsync(fd.get()) != 0) throw io_error(errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  // Still held through the rename, so no sweep takes the finished file for a leftover meanwhile.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    throw io_error(saved);
  }
  // Only now, so a leftover of a kill at any point before carries the mark. A kill right here leaves it on the
  // published file, where it means nothing; flushed, the new mode is what a power cut leaves too.
  unmark(fd.get());
  if (::fsync(fd.get()) != 0) throw io_error(errno);
  if (::close(fd.release()) != 0) throw io_error(errno);
  // The new name reaches the disk too before the write counts as done.
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) throw io_error(errno);
  // A file system that cannot flush a folder says EINVAL: there is nothing more to wait for.
  if (::fsync(dir_fd.get()) != 0 && errno != EINVAL) throw io_error(errno);
  // What earlier writes of this target left when they were killed: fallback names, and the usual name when this
  // write had to take another one.
  const std::string stem = target.stem().string();
  sweep(dir, [&](const std::string& name) { return is_stem_temporary(name, stem, 8); });
  if (tmp != temporary_path(target)) remove_if_left_by_a_write(temporary_path(target));
}

}  // namespace

void write_atomic(const fs::path& target, std::string_view data, unsigned mode) {
  with_context(fmt::format("writing {}", target.string()), [&] { write_through_temporary(target, data, mode); });
}

}  // namespace zarvo_core::fsio
