#include "base/archive_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "zarvo_core/base/error.hpp"

namespace zarvo_core::archive {
namespace fs = std::filesystem;
namespace {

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

// Removes a non-folder at `name` so a new one can be made in its place; a missing one is fine.
void remove_entry(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) throw io_error(errno);
}

}  // namespace

Tree::Tree(const fs::path& root) : root_(root) {
  std::error_code code;
  fs::create_directories(root, code);
  throw_if(code);
  root_fd_ = fsio::Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd_) throw io_error(errno);
}

std::optional<fsio::Fd> Tree::parent_of(const std::vector<std::string>& parts, bool create) {
  fsio::Fd dir(::dup(root_fd_.get()));
  if (!dir) throw io_error(errno);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (create && ::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) throw io_error(errno);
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

bool Tree::make_folder(const std::vector<std::string>& parts, mode_t mode) {
  auto parent = parent_of(parts, true);
  if (!parent) return false;
  const std::string& name = parts.back();
  if (::mkdirat(parent->get(), name.c_str(), 0755) != 0 && errno != EEXIST) throw io_error(errno);
  struct stat info {};
  if (::fstatat(parent->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) throw io_error(errno);
  if (!S_ISDIR(info.st_mode)) return false;
  // The owner keeps full access, so the entries that follow can be written into it.
  if (::fchmodat(parent->get(), name.c_str(), (mode & 0777) | 0700, 0) != 0) throw io_error(errno);
  return true;
}

bool Tree::write_file(const std::vector<std::string>& parts, const Source& source, mode_t mode,
                      std::optional<std::int64_t> mtime) {
  auto parent = parent_of(parts, true);
  if (!parent) return false;
  const std::string& name = parts.back();
  remove_entry(parent->get(), name);
  fsio::Fd file(::openat(parent->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600));
  if (!file) throw io_error(errno);
  for (std::string_view piece = source(); !piece.empty(); piece = source()) fsio::write_all(file.get(), piece);
  if (::fchmod(file.get(), mode & 0777) != 0) throw io_error(errno);
  if (mtime) {
    const struct timespec times[2] = {{*mtime, 0}, {*mtime, 0}};
    if (::futimens(file.get(), times) != 0) throw io_error(errno);
  }
  return true;
}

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
  if (climbs > parts.size() - 1) return false;
  auto parent = parent_of(parts, true);
  if (!parent) return false;
  remove_entry(parent->get(), parts.back());
  if (::symlinkat(std::string(target).c_str(), parent->get(), parts.back().c_str()) != 0) throw io_error(errno);
  return true;
}

bool Tree::make_hardlink(const std::vector<std::string>& parts, const std::vector<std::string>& existing) {
  auto from = parent_of(existing, false);
  if (!from) return false;
  struct stat info {};
  if (::fstatat(from->get(), existing.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  auto parent = parent_of(parts, true);
  if (!parent) return false;
  remove_entry(parent->get(), parts.back());
  if (::linkat(from->get(), existing.back().c_str(), parent->get(), parts.back().c_str(), 0) != 0) {
    throw io_error(errno);
  }
  return true;
}

std::optional<std::uint64_t> Tree::file_size(const std::vector<std::string>& parts) {
  auto parent = parent_of(parts, false);
  if (!parent) return std::nullopt;
  struct stat info {};
  if (::fstatat(parent->get(), parts.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace zarvo_core::archive
