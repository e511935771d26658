#include "base/staged_undo_finish.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_core::staged_change::parts {

namespace fs = std::filesystem;

std::string kept_rel(const PutLine& put, const std::string& name) {
  auto parts = put.parts;
  parts.back() = name;
  return text::join(parts, "/");
}

namespace {

// Keeps a set-aside copy beside another program's file under a name that says so.
std::string keep_beside(int folder, const std::string& aside, const PutLine& put, Outcome& outcome) {
  const auto rel = kept_rel(put, keep_as_kept(folder, aside, put.parts.back()));
  outcome.copies.push_back({rel, put.rel});
  return rel;
}

// Puts back what one planned file changed, from whatever point it was stopped at; safe to repeat.
void undo_put(int root, const PutLine& put, const std::vector<std::string>& protected_folders, Reach how,
              Outcome& outcome) {
  const auto reached = reach(root, put.parts, put.existing, put.folder_dev, put.folder_ino, how, false);
  if (!reached.fd) return;
  const int folder = reached.fd.get();
  const auto& name = put.parts.back();
  if (::unlinkat(folder, put.copy.c_str(), 0) != 0 && errno != ENOENT) throw io_error(errno);
  // A world's file stays, whoever made it.
  if (is_protected(put.rel, protected_folders)) return;
  const auto& aside = put.aside;
  const bool placed = is_placed(folder, name, put.placed);
  bool changed = true;
  if (exists_at(folder, aside)) {
    if (put.was && !is_recorded(folder, aside, *put.was)) {
      throw Damage(fmt::format("{} is not the copy of {} the change set aside", kept_rel(put, aside), put.rel));
    }
    if (placed || !exists_at(folder, name)) {
      if (::renameat(folder, aside.c_str(), folder, name.c_str()) != 0) throw io_error(errno);
    } else {
      outcome.kept.push_back(keep_beside(folder, aside, put, outcome));
    }
  } else if (!put.old && placed) {
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) throw io_error(errno);
  } else {
    changed = false;
  }
  if (changed) sync_fd(folder, put.rel);
  // The folders the change made go while empty, innermost first.
  for (std::size_t m = 0; m < put.made; ++m) {
    std::vector<std::string> upto(put.parts.begin(), put.parts.end() - 1 - m);
    const auto above = reach(root, upto, std::min(put.existing, upto.size() - 1), put.folder_dev, put.folder_ino,
                             how, false);
    if (!above.fd) continue;
    if (::unlinkat(above.fd.get(), upto.back().c_str(), AT_REMOVEDIR) == 0) sync_fd(above.fd.get(), put.rel);
  }
}

// Folders to flush once each, however many of their entries changed.
class Flushes {
 public:
  void add(fsio::Fd fd, std::string rel) {
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && !seen_.insert({info.st_dev, info.st_ino}).second) return;
    folders_.emplace_back(std::move(fd), std::move(rel));
  }
  // The first failure, once every folder was tried.
  std::optional<Error> flush() {
    std::optional<Error> first;
    for (const auto& [fd, rel] : folders_) {
      if (::fsync(fd.get()) != 0 && !first) first = os_error(errno, "flushing", rel);
    }
    folders_.clear();
    return first;
  }

 private:
  std::set<std::pair<dev_t, ino_t>> seen_;
  std::vector<std::pair<fsio::Fd, std::string>> folders_;
};

}  // namespace

void undo_all(int root, const std::vector<PutLine>& puts, const std::vector<std::string>& protected_folders, Reach how,
              Outcome& outcome) {
  for (std::size_t i = puts.size(); i-- > 0;) {
    try {
      undo_put(root, puts[i], protected_folders, how, outcome);
    } catch (const Damage&) {
      throw;
    } catch (const std::exception& e) {
      outcome.failed.push_back(fmt::format("undoing {}: {}", puts[i].rel, e.what()));
    }
  }
}

void finish_all(int root, const fs::path& root_path, const std::vector<PutLine>& puts,
                const std::vector<DropLine>& drops, Reach how, const std::function<std::string(const std::string&)>& shown) {
  std::optional<Error> first;
  Flushes flushes;
  // A folder by what the player knows it by: the root by its path, any other by a file of the change in it.
  const auto folder_of = [&](const std::vector<std::string>& parts, const std::string& rel) {
    return parts.size() == 1 ? root_path.string() : fmt::format("the folder of {}", shown(rel));
  };
  for (const auto& put : puts) {
    // Only a file that replaced another has an old copy beside it; every move was whole before the commit.
    if (!put.old) continue;
    try {
      auto reached = reach(root, put.parts, put.existing, put.folder_dev, put.folder_ino, how, false);
      if (!reached.fd) continue;
      // Whatever else stands under that name is left; a recovery has refused it as damage before this.
      if (put.was && !is_recorded(reached.fd.get(), put.aside, *put.was)) continue;
      if (::unlinkat(reached.fd.get(), put.aside.c_str(), 0) != 0) {
        if (errno == ENOENT) continue;
        throw io_error(errno);
      }
      flushes.add(std::move(reached.fd), folder_of(put.parts, put.rel));
    } catch (const Damage&) {
      throw;
    } catch (const std::exception& e) {
      if (!first) {
        first = Error(std::string(e.what()))
                    .with_context(fmt::format("removing {}, the old copy of {}", put.aside, shown(put.rel)));
      }
    }
  }
  for (const auto& drop : drops) {
    try {
      auto reached = reach(root, drop.parts, drop.parts.size() - 1, drop.folder_dev, drop.folder_ino, how, false);
      if (!reached.fd) continue;
      // A file put there since the change looked is another's, and stays.
      if (drop.was && !is_recorded(reached.fd.get(), drop.parts.back(), *drop.was)) continue;
      // Gone already, or a folder the player made there: nothing of the old version's is left to remove.
      if (::unlinkat(reached.fd.get(), drop.parts.back().c_str(), 0) != 0) {
        if (errno == ENOENT || errno == EISDIR) continue;
        throw io_error(errno);
      }
      flushes.add(std::move(reached.fd), folder_of(drop.parts, drop.rel));
    } catch (const Damage&) {
      throw;
    } catch (const Error& e) {
      if (!first) first = e.with_context(fmt::format("removing {}", shown(drop.rel)));
    }
  }
  if (auto failed = flushes.flush(); failed && !first) first = std::move(failed);
  if (first) throw *first;
}

}  // namespace zarvo_core::staged_change::parts
