/*
 * Lists, resolves, adds and reads files inside an instance's game folder, and clears up after
 * copies that were cut short. Relative names from callers are turned into paths by `resolve`,
 * which works on the text alone; the world and screenshot functions build on it. Listings skip
 * entries they cannot examine and are sorted before they are returned. A copy in progress is
 * marked by a lock file in the instance folder, and the cleanup works only in folders whose mark
 * it could lock itself.
 */
#include "zarvo_core/instances/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_core::files {
namespace fs = std::filesystem;

namespace {

// The metadata of a path, following links or not; none when it cannot be read.
std::optional<struct stat> stat_of(const fs::path& path, fsio::Links links) {
  struct stat info {};
  const int rc = links == fsio::Links::follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) return std::nullopt;
  return info;
}

// The entries of a folder in the order the system yields them, or none when the folder does not exist. Any
// other failure to open or read it is thrown.
std::optional<std::vector<fs::path>> folder_entries(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
  std::vector<fs::path> out;
  for (const fs::directory_iterator end;; it.increment(ec)) {
    // Looks at the error of the constructor on the first pass and of `increment` on later ones. It
    // must come before the end test, because a failed step also leaves the iterator at the end and
    // would pass for a complete listing.
    throw_if(ec);
    if (it == end) break;
    out.push_back(it->path());
  }
  return out;
}

// Any failure means no icon, so one bad picture does not spoil the whole list of worlds.
std::optional<std::string> world_icon(const fs::path& world) {
  try {
    const auto icon = fsio::open_for_reading(world / "icon.png", fsio::Links::follow);
    if (!icon.regular() || icon.size() > max_world_icon_bytes) return std::nullopt;
    // Reading one byte past the cap shows whether the file grew after the size check without
    // loading all of it.
    const auto bytes = fsio::read_up_to(icon.fd.get(), max_world_icon_bytes + 1);
    if (bytes.size() > max_world_icon_bytes) return std::nullopt;
    return instance::data_url("image/png", bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string ascii_lower(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

// Joins a relative name to the game folder without touching the disk. "a//b/./c/" gives a/b/c
// below the game folder and "" gives the folder itself, while "/a", "./a" and anything with a ".."
// part are refused.
fs::path resolve(const paths::Dirs& dirs, const instance::Instance& record, std::string_view rel) {
  const auto game = record.game_dir(dirs);
  const auto invalid = [&] { return Error(fmt::format("invalid path: {}", rel)); };
  if (rel.find('\0') != std::string_view::npos) throw invalid();
  if (!rel.empty() && rel.front() == '/') throw invalid();
  fs::path out = game;
  bool first = true;
  // The bound includes `rel.size()`, so an empty name or one ending in "/" yields a last empty
  // part, which is skipped. For "a/b" the starts are 0 and 2, and the next one, 4, ends the loop.
  for (std::size_t start = 0; start <= rel.size();) {
    auto slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    const auto part = rel.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    // A dot is refused only as the first part; later ones are dropped below.
    if (part == ".." || (part == "." && first)) throw invalid();
    first = false;
    // Joining the names one by one drops the middle dots and a trailing "/", which would make a link at the
    // end resolve to what it points to.
    if (part != ".") out /= std::string(part);
  }
  return out;
}

fs::path world_dir(const paths::Dirs& dirs, const instance::Instance& record, std::string_view folder) {
  auto world = resolve(dirs, record, fmt::format("saves/{}", folder));
  std::error_code ec;
  // A missing file is not an error to `exists`, so `ec` is set only when the question could not be
  // answered, and that is reported apart from "not found".
  const bool found = fs::exists(world / "level.dat", ec);
  throw_if(ec);
  if (!found) throw Error(fmt::format("world '{}' not found", folder));
  return world;
}

// A folder is returned as it is; a file, or a path that does not exist, gives its parent folder.
fs::path reveal_target(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return path;
  return path.has_parent_path() ? path.parent_path() : path;
}

std::optional<std::uint64_t> secs(const struct timespec& time) {
  // Times before 1970 are negative and would wrap to huge unsigned values.
  if (time.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(time.tv_sec);
}

nlohmann::ordered_json to_json(const FileEntry& entry) {
  nlohmann::ordered_json out;
  out["name"] = entry.name;
  out["is_dir"] = entry.is_dir;
  out["size"] = entry.size;
  out["modified"] = entry.modified ? nlohmann::ordered_json(*entry.modified) : nullptr;
  return out;
}

nlohmann::ordered_json to_json(const WorldInfo& world) {
  nlohmann::ordered_json out;
  out["folder"] = world.folder;
  out["icon"] = world.icon ? nlohmann::ordered_json(*world.icon) : nullptr;
  out["last_modified"] = world.last_modified ? nlohmann::ordered_json(*world.last_modified) : nullptr;
  return out;
}

// Puts folders first, then orders by lower-cased name; equal names keep their order. "b.txt",
// "a.txt" and a folder "Z" come out as "Z", "a.txt", "b.txt".
void sort_files(std::vector<FileEntry>& entries) {
  std::vector<std::pair<std::string, FileEntry>> keyed;
  keyed.reserve(entries.size());
  // The key is worked out once per entry instead of in every comparison. `std::move` here is only
  // a cast, so the name is still whole when the key is made from it.
  for (auto& entry : entries) keyed.emplace_back(text::unicode_lower(entry.name), std::move(entry));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.is_dir != b.second.is_dir) return a.second.is_dir;
    return a.first < b.first;
  });
  entries.clear();
  for (auto& [key, entry] : keyed) entries.push_back(std::move(entry));
}

void sort_worlds(std::vector<WorldInfo>& worlds) {
  std::stable_sort(worlds.begin(), worlds.end(), [](const WorldInfo& a, const WorldInfo& b) {
    // Worlds without a date go last. Two undated ones compare as equal, which the sort needs for a
    // consistent order.
    if (!a.last_modified || !b.last_modified) return a.last_modified.has_value() && !b.last_modified.has_value();
    return *a.last_modified > *b.last_modified;
  });
}

std::vector<FileEntry> list_dir(const fs::path& folder) {
  std::vector<FileEntry> out;
  for (const auto& path : folder_entries(folder).value_or(std::vector<fs::path>{})) {
    auto name = path.filename().string();
    // Names end up in JSON, which has to be UTF-8.
    if (!text::is_valid_utf8(name)) continue;
    // Links are not followed: a link to a folder is listed as a non-folder with the link's own
    // size and time.
    const auto info = stat_of(path, fsio::Links::refuse);
    if (!info) continue;
    const bool is_dir = S_ISDIR(info->st_mode);
    out.push_back(FileEntry{std::move(name), is_dir, is_dir ? 0 : static_cast<std::uint64_t>(info->st_size),
                            secs(info->st_mtim)});
  }
  sort_files(out);
  return out;
}

std::vector<WorldInfo> list_world_infos(const fs::path& game_dir) {
  std::vector<WorldInfo> out;
  for (const auto& path : folder_entries(game_dir / "saves").value_or(std::vector<fs::path>{})) {
    // A folder counts as a world only if its level.dat can be examined, and that file's time, not
    // the folder's, becomes the date of the world.
    const auto level = stat_of(path / "level.dat", fsio::Links::follow);
    if (!level) continue;
    auto name = path.filename().string();
    if (!text::is_valid_utf8(name)) continue;
    out.push_back(WorldInfo{std::move(name), world_icon(path), secs(level->st_mtim)});
  }
  sort_worlds(out);
  return out;
}

std::uint64_t add_files(const fs::path& game_dir, const fs::path& relative, const std::vector<std::string>& picks) {
  auto target = fsio::Folder::open_or_create(game_dir);
  for (const auto& part : relative) {
    if (!part.empty() && part != ".") target = target.subfolder(part.string());
  }
  std::uint64_t copied = 0;
  for (const auto& pick : picks) {
    const fs::path path(pick);
    const auto name = path.filename().string();
    // The system calls would stop at a NUL byte and examine another path than the one given. A
    // pick ending in "/" has an empty file name and is refused too.
    if (pick.find('\0') != std::string::npos || name.empty() || name == "." || name == "..") {
      throw Error("invalid file");
    }
    struct stat info {};
    // Follows links, so a picked link is copied as the file it points to, under the link's own
    // name. Folders and other non-files are passed over without an error.
    if (::stat(path.c_str(), &info) != 0) throw io_error(errno);
    if (!S_ISREG(info.st_mode)) continue;
    const auto source = fsio::open_for_reading(path, fsio::Links::follow);
    if (!source.regular()) continue;
    if (target.put_copy(name, source)) ++copied;
  }
  // The names renamed into the folder outlast a power cut only once the folder itself is on disk.
  if (copied > 0) target.flush();
  return copied;
}

namespace {

constexpr std::string_view copy_mark_name = ".zarvo-copying";

}  // namespace

// The shared lock is held for as long as the object lives, so it must outlive the copying it
// announces.
CopyMark::CopyMark(const paths::Dirs& dirs, std::string_view id)
    : lock_(fsio::FileLock::shared(dirs.instance_dir(id) / copy_mark_name)) {}

std::size_t remove_interrupted_copies(const paths::Dirs& dirs) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dirs.instances_dir(), ec);
  // An error ends the walk quietly and the count so far is returned; a missing instances folder
  // gives 0.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const auto mark = fsio::FileLock::try_existing(it->path() / copy_mark_name);
    if (!mark) continue;
    removed += fsio::remove_stale_copies(it->path() / "game");
    // Removed while still locked, so a copy that opened it meanwhile makes a fresh one.
    mark->remove();
  }
  return removed;
}

std::string read_screenshot(const paths::Dirs& dirs, std::string_view id, std::string_view name) {
  // The length 3 is needed because the set itself holds a NUL byte; without it the view would end
  // before that byte and only the two slashes would be looked for.
  if (name.empty() || name.front() == '.' || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    throw Error("Invalid file name");
  }
  const auto dot = name.rfind('.');
  // Only the text after the last dot counts, in any case: "a.b.PNG" gives "png". A name without a
  // dot gives an empty extension and is refused below.
  const auto extension = dot == std::string_view::npos ? std::string() : ascii_lower(std::string(name.substr(dot + 1)));
  std::string_view mime;
  if (extension == "png") mime = "image/png";
  else if (extension == "jpg" || extension == "jpeg") mime = "image/jpeg";
  else throw Error("This is not an image");

  const auto record = instance::Instance::load(dirs, id);
  const auto path = resolve(dirs, record, fmt::format("screenshots/{}", name));
  const auto file = fsio::open_for_reading(path, fsio::Links::follow);
  if (file.directory()) throw io_error(EISDIR);
  if (!file.regular()) throw Error("This is not an image");
  const auto too_large = [] { return Error("The screenshot is too large"); };
  if (file.size() > max_screenshot_bytes) throw too_large();
  // The file may grow after the check; the read stops one byte past the cap either way.
  const auto bytes = fsio::read_up_to(file.fd.get(), max_screenshot_bytes + 1);
  if (bytes.size() > max_screenshot_bytes) throw too_large();
  return instance::data_url(mime, bytes);
}

}  // namespace zarvo_core::files
