// Reading and writing inside folders the user owns, where links and special files can be anywhere.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"

namespace zarvo_core::fsio {
namespace fs = std::filesystem;

namespace {

void copy_bytes(int from, int to) {
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error(errno);
    }
    if (n == 0) return;
    write_all(to, std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

}  // namespace

OpenedFile open_for_reading(const fs::path& path, Links links) {
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  OpenedFile out{Fd(::open(path.c_str(), flags))};
  if (!out.fd) throw io_error(errno);
  if (::fstat(out.fd.get(), &out.info) != 0) throw io_error(errno);
  // Reads of a regular file block as usual; only the open had to be safe.
  if (out.regular()) ::fcntl(out.fd.get(), F_SETFL, O_RDONLY);
  return out;
}

std::string read_regular(const fs::path& path, std::uint64_t cap) {
  const auto opened = open_for_reading(path, Links::follow);
  if (opened.directory()) throw io_error(EISDIR);
  if (!opened.regular()) throw Error("not a regular file");
  return read_up_to(opened.fd.get(), cap + 1);
}

Folder Folder::open_or_create(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  throw_if(ec);
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw io_error(errno);
  return Folder(std::move(fd), path);
}

Folder Folder::subfolder(const std::string& name) const {
  const auto creating = fmt::format("creating {}", (path_ / name).string());
  if (::mkdirat(fd_.get(), name.c_str(), 0777) != 0 && errno != EEXIST) throw io_error(errno).with_context(creating);
  Fd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int code = errno;
    struct stat info {};
    if (::fstatat(fd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
      throw Error("a symbolic link is not followed");
    }
    throw io_error(code).with_context(creating);
  }
  return Folder(std::move(fd), path_ / name);
}

void Folder::flush() const {
  if (::fsync(fd_.get()) != 0 && errno != EINVAL) throw io_error(errno);
}

std::string Folder::copy_temporary_name() {
  // A short name of our own, so a long target name still leaves room and no user file is ever taken.
  return hidden_temporary_name(random_number());
}

namespace {

bool is_that_file(int folder, const std::string& name, const OpenedFile& source) {
  struct stat existing {};
  return ::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(existing, source.info);
}

Fd create_temporary(int folder, const std::string& temporary) {
  return Fd(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// Fills the temporary file and renames it over `name`; the temporary goes on any failure.
void finish_copy(int folder, Fd out, const std::string& temporary, const std::string& name,
                 const OpenedFile& source) {
  try {
    // Held until the rename: tells a clean-up this partial file is a copy in progress, not a leftover.
    std::optional<FileLock> held = FileLock::hold(std::move(out), {});
    if (::lseek(source.fd.get(), 0, SEEK_SET) < 0) throw io_error(errno);
    copy_bytes(source.fd.get(), held->fd());
    if (::fchmod(held->fd(), source.info.st_mode & 0777) != 0) throw io_error(errno);
    // Published only once its bytes and its mode are on disk: a power cut after the rename must leave neither
    // an empty file nor one with the private mode it was made with. fdatasync would leave the mode out.
    if (::fsync(held->fd()) != 0) throw io_error(errno);
    // Still held through the rename, so no sweep takes the finished copy for a leftover meanwhile.
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) throw io_error(errno);
    held.reset();
  } catch (...) {
    ::unlinkat(folder, temporary.c_str(), 0);
    throw;
  }
}

}  // namespace

bool Folder::put_copy(const std::string& name, const OpenedFile& source) const {
  if (is_that_file(fd_.get(), name, source)) return false;
  std::string temporary;
  Fd out;
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    temporary = copy_temporary_name();
    out = create_temporary(fd_.get(), temporary);
    if (!out && errno != EEXIST) throw io_error(errno);
  }
  if (!out) throw io_error(EEXIST);
  finish_copy(fd_.get(), std::move(out), temporary, name, source);
  return true;
}

bool Folder::put_copy(const std::string& name, const OpenedFile& source, const std::string& temporary) const {
  if (is_that_file(fd_.get(), name, source)) return false;
  Fd out = create_temporary(fd_.get(), temporary);
  if (!out) throw io_error(errno);
  finish_copy(fd_.get(), std::move(out), temporary, name, source);
  return true;
}

std::size_t remove_stale_copies(const fs::path& root) {
  std::size_t removed = 0;
  std::error_code ec;
  // Links to folders are not followed: what they point at is no folder of ours.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (!is_hidden_temporary(it->path().filename().native())) continue;
    if (remove_if_stale(it->path())) ++removed;
  }
  return removed;
}

namespace {

[[noreturn]] void flush_failed(const fs::path& path, int code) {
  throw io_error(code).with_context(fmt::format("flushing {}", path.string()));
}

// The file systems a syncfs has written out already: one call for each the tree spans.
using Devices = std::vector<dev_t>;

// `fd` is the open folder at `path`. The file system it lies on is flushed whole once, which writes every file
// below it out in one pass, and each folder is flushed by itself after its subfolders, so a failure names the
// folder it hit: the flushes follow the folders, not the files. Subfolders are opened without following a link.
void flush_folder(int fd, const fs::path& path, Devices& flushed) {
  struct stat own {};
  if (::fstat(fd, &own) != 0) flush_failed(path, errno);
  if (std::find(flushed.begin(), flushed.end(), own.st_dev) == flushed.end()) {
    if (::syncfs(fd) != 0) flush_failed(path, errno);
    flushed.push_back(own.st_dev);
  }
  std::error_code listed;
  const auto names = entry_names(fd, listed);
  if (listed) flush_failed(path, listed.value());
  for (const auto& name : names) {
    const auto child = path / name;
    struct stat info {};
    if (::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) flush_failed(child, errno);
    const bool elsewhere = std::find(flushed.begin(), flushed.end(), info.st_dev) == flushed.end();
    // A file is opened only when it lies on a file system of its own (a file mounted there).
    if (!S_ISDIR(info.st_mode) && !(S_ISREG(info.st_mode) && elsewhere)) continue;
    const int flags = (S_ISDIR(info.st_mode) ? O_DIRECTORY : 0) | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    Fd opened(::openat(fd, name.c_str(), flags));
    if (!opened) flush_failed(child, errno);
    if (S_ISDIR(info.st_mode)) {
      flush_folder(opened.get(), child, flushed);
    } else if (::fsync(opened.get()) != 0) {
      flush_failed(child, errno);
    }
  }
  // Some file systems cannot flush a folder (EINVAL); their entries are then as safe as they get.
  if (::fsync(fd) != 0 && errno != EINVAL) flush_failed(path, errno);
}

}  // namespace

void flush_tree(const fs::path& root) {
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) flush_failed(root, errno);
  Devices flushed;
  flush_folder(fd.get(), root, flushed);
}

namespace {

constexpr std::string_view hidden_prefix = ".zarvo-";
constexpr std::string_view temporary_suffix = ".tmp";

bool is_lower_hex(std::string_view digits) {
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

bool is_dot_name(const fs::path& name) { return name == "." || name == ".."; }

}  // namespace

std::string hidden_temporary_name(std::uint64_t number) {
  return fmt::format("{}{:016x}{}", hidden_prefix, number, temporary_suffix);
}

bool is_hidden_temporary(std::string_view name) {
  if (name.size() != hidden_prefix.size() + 16 + temporary_suffix.size()) return false;
  if (!name.starts_with(hidden_prefix) || !name.ends_with(temporary_suffix)) return false;
  return is_lower_hex(name.substr(hidden_prefix.size(), 16));
}

std::string stem_temporary_name(std::string_view stem, std::string_view hex) {
  return fmt::format("{}.{}{}", stem, hex, temporary_suffix);
}

bool is_stem_temporary(std::string_view name, std::string_view stem, std::size_t digits) {
  if (name.size() != stem.size() + 1 + digits + temporary_suffix.size()) return false;
  if (!name.starts_with(stem) || name[stem.size()] != '.' || !name.ends_with(temporary_suffix)) return false;
  return is_lower_hex(name.substr(stem.size() + 1, digits));
}

std::string hidden_lock_name(std::string_view name) { return fmt::format(".{}.lock", name); }

bool is_within(const fs::path& path, const fs::path& folder) {
  auto at = path.begin();
  for (const auto& name : folder) {
    if (name.empty()) break;  // the folder written with a trailing slash
    if (at == path.end() || *at != name) return false;
    ++at;
  }
  return std::none_of(at, path.end(), is_dot_name);
}

void remove_quietly(const fs::path& path) noexcept {
  try {
    remove_entry(path);
  } catch (const std::exception&) {
  }
}

void remove_entry(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw io_error(errno);
  std::error_code ec;
  if (S_ISDIR(info.st_mode)) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  throw_if(ec);
}

}  // namespace zarvo_core::fsio
