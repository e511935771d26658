#include "servers/creation.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "servers/servers.hpp"
#include "zarvo_core/base/error.hpp"

namespace zarvo_app::servers {
namespace fs = std::filesystem;
namespace fsio = zarvo_core::fsio;
namespace {

constexpr std::string_view mark_extension = ".creating";

fs::path mark_path(const fs::path& servers, std::string_view id) {
  return servers / (std::string(id) + std::string(mark_extension));
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Whether the open mark is still the file at `path`: one whose creation ended is unlinked while locked, so a
// lock taken on it afterwards is a lock on nothing.
bool still_there(int fd, const fs::path& path) {
  struct stat held {};
  struct stat now {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
         now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

}  // namespace

CreationMark CreationMark::take(const fs::path& servers, std::string_view id) {
  const fs::path path = mark_path(servers, id);
  while (true) {
    fsio::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) throw zarvo_core::io_error(errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int saved = errno;
        ::unlink(path.c_str());
        throw zarvo_core::io_error(saved);
      }
    }
    // A sweep may have found the mark between its creation and the lock, with no folder beside it, and
    // removed it as a leftover; then the id starts over with a new one.
    if (!still_there(fd.get(), path)) continue;
    CreationMark mark(path, std::move(fd));
    if (entry_exists(servers / fs::path(std::string(id)))) throw zarvo_core::io_error(EEXIST);
    return mark;
  }
}

CreationMark::~CreationMark() {
  if (!fd_) return;
  // Unlinked while still locked, so that no sweep can lock it in between and take the folder for a leftover.
  ::unlink(path_.c_str());
  fd_.reset();
}

std::size_t remove_unfinished(const fs::path& servers) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(servers, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (!name.ends_with(mark_extension)) continue;
    const std::string id = name.substr(0, name.size() - mark_extension.size());
    if (!valid_id(id)) continue;
    fsio::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    // Locked: a creation under way in some program.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !still_there(fd.get(), path)) continue;
    const fs::path folder = servers / id;
    std::error_code type_ec;
    // Only a real folder is ours to remove; a record in it means the creation got as far as writing it.
    if (fs::symlink_status(folder, type_ec).type() == fs::file_type::directory && !entry_exists(folder / "server.json")) {
      std::error_code remove_ec;
      // remove_all takes links themselves away and never descends through them.
      fs::remove_all(folder, remove_ec);
      if (remove_ec) continue;  // the mark stays, so a later start tries again
      ++removed;
    }
    ::unlink(path.c_str());
  }
  return removed;
}

fsio::FileLock lock_ports(const fs::path& servers) { return fsio::FileLock(servers / "ports.lock"); }

}  // namespace zarvo_app::servers
