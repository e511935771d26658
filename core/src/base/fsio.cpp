#include "zarvo_core/base/fsio.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "zarvo_core/base/error.hpp"

namespace zarvo_core::fsio {
namespace fs = std::filesystem;
namespace {

// Opens a temporary file beside the target that no one else has: the usual name when it is free, else a
// fresh one, so an unrelated file of that name beside a target the user chose is never overwritten.
struct Temporary {
  Fd fd;
  fs::path path;
};

Temporary open_temporary(const fs::path& target, unsigned mode) {
  fs::path tmp = temporary_path(target);
  std::mt19937_64 random(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      // Held until the rename: the sign that this file is a write in progress, not a leftover.
      ::flock(fd, LOCK_EX);
      return Temporary{Fd(fd), tmp};
    }
    if (errno != EEXIST) throw io_error(errno);
    tmp = target.parent_path() /
          fmt::format("{}.{:08x}.tmp", target.stem().string(), static_cast<unsigned>(random()));
  }
  throw io_error(EEXIST);
}

// "{stem}.{8 hex digits}.tmp": the fallback temporary name of a target with that stem.
bool is_fallback_temporary(const std::string& name, const std::string& stem) {
  if (name.size() != stem.size() + 13 || name.compare(0, stem.size(), stem) != 0) return false;
  if (name[stem.size()] != '.' || name.compare(name.size() - 4, 4, ".tmp") != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()) + 1, name.end() - 4,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

bool remove_if_stale(const fs::path& path) {
  // Everything happens in the folder opened once, so a link on the way that changes meanwhile cannot move the
  // removal elsewhere.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return false;
  const auto name = path.filename();
  const Fd fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Between the open and the lock the file may have been removed and its name given to a new one that a live
  // write holds: only the file we hold goes.
  struct stat named {};
  if (::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != held.st_dev ||
      named.st_ino != held.st_ino) {
    return false;
  }
  return ::unlinkat(folder.get(), name.c_str(), 0) == 0;
}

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

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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

}  // namespace

FileLock::FileLock(const fs::path& path) : path_(path) {
  while (true) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) throw io_error(errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) throw io_error(errno);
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
    if (!fd) throw io_error(errno);
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) throw io_error(errno);
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (still_at(fd.get(), path)) return FileLock(std::move(fd), path);
  }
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

std::size_t remove_stale_temporaries(const fs::path& folder) {
  return sweep(folder, [](const std::string& name) { return name.size() > 4 && name.ends_with(".tmp"); });
}

std::string read_limited(const fs::path& path, std::uint64_t cap) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw io_error(errno);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  const auto too_large = [cap](std::uint64_t length) {
    return Error(fmt::format("The file is too large ({} KB, at most {} KB)", length / 1024, cap / 1024));
  };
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

void write_atomic(const fs::path& target, std::string_view data, unsigned mode) {
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    throw_if(ec);
  }
  auto temporary = open_temporary(target, mode);
  Fd& fd = temporary.fd;
  const fs::path& tmp = temporary.path;
  try {
    write_all(fd.get(), data);
    // The data reaches the disk before the name does, so a crash leaves the old file or the new one.
    if (::fsync(fd.get()) != 0) throw io_error(errno);
    if (::close(fd.release()) != 0) throw io_error(errno);
  } catch (...) {
    ::unlink(tmp.c_str());
    throw;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    throw io_error(saved);
  }
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  // Fallback names left by earlier runs that were killed while writing this target.
  const std::string stem = target.stem().string();
  sweep(dir, [&](const std::string& name) { return is_fallback_temporary(name, stem); });
}

}  // namespace zarvo_core::fsio
