#include "startup.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "app_info.hpp"
#include "err.hpp"
#include "servers/servers.hpp"
#include "ui_settings/menu_pack.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/content/mods.hpp"
#include "zarvo_core/instances/files.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/modpacks/modpack.hpp"
#include "zarvo_core/net/http_client.hpp"
#include "zarvo_core/game/paths.hpp"

namespace zarvo_app {

std::shared_ptr<AppState> build_app_state() {
  // Blocks of a MiB or more (answer bodies, parsed documents) get pages of their own, given back when freed. By
  // default glibc raises that threshold to 32 MiB after the first large block goes, and from then on keeps
  // freed answers in each worker's heap: sixteen large answers read at once left the program two to three times
  // the size they reach with it (tools/bench-answer-memory.mjs). Fixing the threshold also stops glibc from
  // raising the trim threshold, so the top of a heap would go back to the system at every free past 128 KiB and
  // fault in again on the next command (about 90 page faults for each list of 1,000 instances), so the top of
  // a heap may keep up to 16 MiB.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  std::filesystem::path root;
  try {
    root = zarvo_core::paths::Dirs::default_root().root;
  } catch (...) {
    throw FatalError("could not find the home directory: " + zarvo_core::error_text(std::current_exception()));
  }
  std::optional<zarvo_core::http::Client> http;
  try {
    http = zarvo_core::http_client();
  } catch (...) {
    throw FatalError("could not create the HTTP client: " + zarvo_core::error_text(std::current_exception()));
  }
  clean_after_interrupted_run(root);
  return std::make_shared<AppState>(std::move(root), std::move(*http));
}

namespace {

// The earlier version marked no temporary: the names its writes into a game folder used are its own all the
// same, and are taken once, at the first start that finds them, so a file of the player's of that name made
// later stays. The note that they went is kept beside the instances' locks: bookkeeping of the program's own
// that no instance's state depends on.
constexpr std::string_view unmarked_swept = "locks/unmarked-temporaries-swept";

// One listing of each instance's folder, whose files are all the program's own: the temporaries of cut-short
// writes go, and a recovery's report is noted for the library. The game folder is the player's and may be large:
// only the temporaries the program's own writes there use are looked up, by name, never listed (a fallback name
// that a taken one led to goes with the next write of its file).
void sweep_instance_folders(const zarvo_core::paths::Dirs& dirs) {
  namespace fs = std::filesystem;
  const auto swept_mark = dirs.root / unmarked_swept;
  std::error_code ec;
  const bool first = !fs::exists(fs::symlink_status(swept_mark, ec));
  fs::directory_iterator it(dirs.instances_dir(), ec);
  // No instances folder is a sweep that found nothing: a new installation, whose game folders are all made
  // after it by this version.
  const bool no_instances = ec == std::errc::no_such_file_or_directory;
  std::set<fs::path> swept_in;
  bool left = false;
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
    const auto id = it->path().filename().string();
    std::error_code inner;
    for (fs::directory_iterator file(it->path(), inner), none; !inner && file != none; file.increment(inner)) {
      const auto name = file->path().filename().string();
      if (name.size() > 4 && name.ends_with(".tmp")) {
        zarvo_core::fsio::remove_if_stale(file->path());
      } else if (name == zarvo_core::staged_change::report_file) {
        zarvo_core::instance::note_report(dirs, id);
      }
    }
    for (const auto& temporary : ui_settings::game_folder_temporaries(it->path() / "game")) {
      if (!first) {
        zarvo_core::fsio::remove_if_left_by_a_write(temporary);
      } else if (zarvo_core::fsio::remove_if_stale(temporary)) {
        swept_in.insert(temporary.parent_path());
      } else if (std::error_code gone; fs::exists(fs::symlink_status(temporary, gone)) &&
                 !zarvo_core::fsio::info_if_held(temporary)) {
        left = true;  // a removal that failed: tried again at the next start
      }
    }
  }
  // A listing cut short, or a leftover that stays, is looked through again at the next start.
  if (!first || left || (ec && !no_instances)) return;
  try {
    // The removals reach the disk before the note that they are done, so a power cut never keeps the note and
    // brings a leftover back for good.
    for (const auto& folder : swept_in) {
      const zarvo_core::fsio::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd || ::fsync(fd.get()) != 0) throw zarvo_core::io_error(errno);
    }
    // Made with the data root and its folder when they are missing, each flushed into its parent.
    zarvo_core::fsio::write_atomic(swept_mark, "");
  } catch (const std::exception&) {
    // Looked for again at the next start.
  }
}

}  // namespace

void clean_after_interrupted_run(const std::filesystem::path& data_root) {
  const zarvo_core::paths::Dirs dirs{data_root};
  try {
    // First: an update a kill cut short is undone or completed from its stage before anything else is swept.
    zarvo_core::modpack::remove_interrupted_updates(dirs);
    zarvo_core::instance::Instance::remove_unfinished(dirs);
    zarvo_core::instance::remove_unused_locks(dirs);
    zarvo_core::files::remove_interrupted_copies(dirs);
    // A fetched pack file, or its part, that no install or update holds any more: the lock beside it is the one
    // the pack fetch takes.
    zarvo_core::fsio::remove_unlocked_files(data_root / "downloads", ".mrpack", zarvo_core::fsio::hidden_lock_name);
    zarvo_core::modpack::remove_stale_locks(dirs);
    zarvo_core::mods::remove_stale_downloads(dirs);
    zarvo_core::fsio::remove_stale_temporaries(data_root);
    zarvo_core::fsio::remove_stale_temporaries(data_root / "skins");
    // What a killed unpack of a version's natives set aside, and the killed saves of a version's own files.
    zarvo_core::fsio::remove_stale_copies(data_root / "versions");
    std::error_code ec;
    for (std::filesystem::directory_iterator it(data_root / "versions", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) zarvo_core::fsio::remove_stale_temporaries(it->path());
    }
    sweep_instance_folders(dirs);
  } catch (const std::exception&) {
    // A folder that cannot be read now fails its commands later, with a message the page shows.
  }
}

void setup(Managed& managed, const std::shared_ptr<AppHandle>& app) {
  managed.manage_app(app);
  const auto config_dir = app_info::config_dir();
  // Every file of the configuration folder and its folders (themes, backgrounds, skins) is the program's own.
  zarvo_core::fsio::remove_stale_temporaries(config_dir);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(config_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) zarvo_core::fsio::remove_stale_temporaries(it->path());
  }
  // A backup import cut short is finished or undone before anything reads the settings.
  zarvo_core::staged_change::recover(config_dir, {});
  managed.manage_ui(std::make_shared<UiState>(config_dir));
  const auto local_data = app_info::local_data_dir();
  std::weak_ptr<AppHandle> target = app;
  EventEmitter emit = [target](const std::string& event, const nlohmann::json& payload) {
    if (auto handle = target.lock()) handle->emit_quietly(event, payload);
  };
  servers::BatchEmitter emit_batch = [target](const std::string& event, std::vector<nlohmann::json> payloads,
                                              std::function<void()> delivered) {
    auto handle = target.lock();
    if (!handle) return delivered();
    try {
      handle->emit_batch(event, std::move(payloads), delivered);
    } catch (...) {
      delivered();
    }
  };
  managed.manage_servers(
      servers::Servers::create(local_data, managed.state().http, std::move(emit), std::move(emit_batch)));
}

void on_exit(const Managed& managed) {
  if (auto servers = managed.servers()) servers->shutdown_all(std::chrono::seconds(30));
  const std::size_t cut = managed.tasks()->pending() + managed.blocking()->pending();
  if (cut > 0) std::fprintf(stderr, "exiting with %zu background task(s) still running\n", cut);
}

}  // namespace zarvo_app
