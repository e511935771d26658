#include "zarvo_core/modpacks/modpack.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/content/mods.hpp"
#include "modpacks/modpack_parts.hpp"

namespace zarvo_core::modpack {
namespace fs = std::filesystem;
using namespace parts;

namespace {

fs::path downloads_dir(const paths::Dirs& dirs) { return dirs.root / "downloads"; }

// The lock of a pack file: fetched files are all ".mrpack" ones.
bool is_lock_name(std::string_view name) { return name.starts_with('.') && name.ends_with(".mrpack.lock"); }

fsio::FileLock pack_lock(const fs::path& path, std::string_view name, std::chrono::milliseconds wait) {
  auto lock = fsio::FileLock::try_within(path, wait);
  if (!lock) {
    throw Error(fmt::format("another program is using the pack file {}; gave up after {}", name,
                            text::duration_text(wait)));
  }
  return std::move(*lock);
}
}  // namespace

DownloadLock::DownloadLock(const fs::path& folder, std::string_view name, std::chrono::milliseconds wait)
    : lock_(pack_lock(folder / fsio::hidden_lock_name(name), name, wait)) {}

DownloadLock::~DownloadLock() {
  // Removed while still held: a run waiting on this file finds it gone once it gets it, and starts over.
  lock_.remove();
}

std::size_t remove_stale_locks(const paths::Dirs& dirs) {
  const fs::path folder = downloads_dir(dirs);
  std::error_code ec;
  if (fs::is_symlink(folder, ec) || !fs::is_directory(folder, ec)) return 0;
  std::size_t removed = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_lock_name(name)) continue;
    // Held means a run is at work; taken, and still under its name, it is ours to remove like a release would.
    if (const auto taken = fsio::FileLock::try_existing(it->path()); taken && taken->remove()) ++removed;
  }
  return removed;
}

FetchedPack::~FetchedPack() {
  if (!path_.empty()) fsio::remove_quietly(path_);
}

FetchedPack fetch_pack_file(const http::Client& client, const paths::Dirs& dirs, const modrinth::Version& version) {
  if (version.files.empty()) throw Error("this modpack version has no file");
  const auto primary = std::find_if(version.files.begin(), version.files.end(),
                                    [](const modrinth::VersionFile& f) { return f.primary; });
  const auto& file = primary != version.files.end() ? *primary : version.files.front();
  if (!file.filename.ends_with(".mrpack")) throw Error(fmt::format("unexpected file type: {}", file.filename));
  mods::safe_name(file.filename);
  const fs::path folder = downloads_dir(dirs);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw io_error(ec).with_context(fmt::format("creating the downloads folder {}", folder.string()));
  const fs::path dest = folder / file.filename;
  // Runs that want the same file take turns: the first to finish deletes it.
  // Bounded like the wait for another program's part file: a run that holds the pack for longer is stuck, or
  // busy with an update this one would only find done.
  DownloadLock lock(folder, file.filename, client.limits().part_wait);
  download::download_verified(client, {file.url, dest, file.hashes.sha1, true});
  return FetchedPack(dest, std::move(lock));
}
}  // namespace zarvo_core::modpack
