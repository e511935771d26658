#include "startup.hpp"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "app_info.hpp"
#include "err.hpp"
#include "servers/servers.hpp"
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
    for (std::filesystem::directory_iterator it(dirs.instances_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
      zarvo_core::fsio::remove_stale_temporaries(it->path());
      // The game folder is the player's: only what our own writes marked goes (options.txt, the menu pack).
      const auto game = it->path() / "game";
      zarvo_core::fsio::remove_write_leftovers(game, false);
      zarvo_core::fsio::remove_write_leftovers(game / "resourcepacks", true);
    }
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
