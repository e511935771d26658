#include "servers/creation.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include "servers/servers.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/staged_change.hpp"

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

}  // namespace

CreationMark CreationMark::take(const fs::path& servers, std::string_view id) {
  // The shared file lock takes the lock anew when a sweep removed the mark between its creation and the lock.
  CreationMark mark(fsio::FileLock(mark_path(servers, id)));
  // A folder of that id is someone else's: the mark goes at once, so no sweep takes the folder for a leftover.
  if (entry_exists(servers / fs::path(std::string(id)))) throw zarvo_core::io_error(EEXIST);
  return mark;
}

CreationMark::~CreationMark() {
  // Removed while still locked, so that no sweep can lock it in between and take the folder for a leftover.
  lock_.remove();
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
    // Held: a creation under way in some program.
    const auto mark = fsio::FileLock::try_existing(path);
    if (!mark) continue;
    const fs::path folder = servers / id;
    std::error_code type_ec;
    const bool is_folder = fs::symlink_status(folder, type_ec).type() == fs::file_type::directory;
    // A creation killed while it published its files is finished or undone first: its record then tells.
    if (is_folder && zarvo_core::staged_change::recover(folder, {}).outcome ==
                         zarvo_core::staged_change::Report::Outcome::needs_repair) {
      continue;  // kept as it is, with its mark, for the player to look at
    }
    // Only a real folder is ours to remove; a record in it means the creation finished.
    if (is_folder && !entry_exists(folder / "server.json")) {
      std::error_code remove_ec;
      // remove_all takes links themselves away and never descends through them.
      fs::remove_all(folder, remove_ec);
      if (remove_ec) continue;  // the mark stays, so a later start tries again
      ++removed;
    }
    mark->remove();
  }
  return removed;
}

fsio::FileLock lock_ports(const fs::path& servers) { return fsio::FileLock(servers / "ports.lock"); }

}  // namespace zarvo_app::servers
