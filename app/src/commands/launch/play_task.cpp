#include "play_task.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>
#include <system_error>

#include <fmt/format.h>

#include "commands/active_account.hpp"
#include "dispatch/args.hpp"
#include "err.hpp"
#include "commands/launch/instance_sync.hpp"
#include "ui_settings/document.hpp"
#include "ui_settings/launch_options.hpp"
#include "ui_settings/menu_pack.hpp"
#include "ui_settings/options_txt.hpp"
#include "ui_settings/stats.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/instances/files.hpp"
#include "zarvo_core/launch/launch.hpp"

namespace zarvo_app {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zarvo_core::instance::Instance;

std::uint64_t unix_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

void free_id(AppState& state, const std::string& id) { state.running_ids.lock()->erase(id); }

// Events never wait for the page, and a failed emit is no reason to stop a launch.
void emit_status(AppHandle& app, json payload) {
  try {
    app.emit("status", payload);
  } catch (...) {
  }
}

void emit_error(AppHandle& app, const std::string& id, const std::string& message) {
  emit_status(app, {{"id", id}, {"state", "error"}, {"message", message}});
}

// Runs a window request when the window exists; failures are the desktop's business, not the launch's.
template <class F>
void with_window(AppHandle& app, F&& f) {
  try {
    if (auto window = app.window("main")) f(*window);
  } catch (...) {
  }
}

// The window entries of the launch options, written into options.txt with a plain write.
void write_window_entries(const fs::path& game_dir, const ui_settings::LaunchOptions& options) {
  std::vector<std::pair<std::string, std::string>> pairs{{"fullscreen", options.fullscreen ? "true" : "false"}};
  if (!options.fullscreen && options.width >= 200 && options.height >= 200) {
    pairs.emplace_back("overrideWidth", std::to_string(options.width));
    pairs.emplace_back("overrideHeight", std::to_string(options.height));
  }
  const fs::path file = game_dir / "options.txt";
  std::string text;
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) {
    try {
      text = zarvo_core::fsio::read_limited(file, 4 * 1024 * 1024);
    } catch (const std::exception&) {
      // A file we cannot read keeps its settings: it is never replaced by one holding only these entries.
      return;
    }
  }
  fs::create_directories(game_dir, ec);
  try {
    zarvo_core::fsio::write_atomic(file, ui_settings::patch_options_txt(text, pairs));
  } catch (const std::exception&) {
    // The launch goes on with the file as it was.
  }
}

// The outcome of waiting for the game.
struct Ending {
  bool crashed = false;
  std::optional<int> code;
};

Ending wait_for_game(zarvo_core::process::Child& game, const StopSignal& stop) {
  while (true) {
    try {
      if (auto status = game.wait_for(std::chrono::milliseconds(100))) {
        return {!status->success(), status->code};
      }
    } catch (const std::exception&) {
      return {false, std::nullopt};
    }
    if (stop.fired()) {
      game.kill();
      try {
        game.wait();
      } catch (const std::exception&) {
      }
      return {false, std::nullopt};
    }
  }
}

void book_play_time(AppState& state, const std::string& id, std::uint64_t elapsed) {
  const zarvo_core::paths::Dirs dirs{state.data_root};
  try {
    auto held = state.instance_lock(id);
    auto record = Instance::load(dirs, id);
    record.played_secs += elapsed;
    const auto now = unix_now();
    record.last_played = now ? std::optional<std::uint64_t>(now) : std::nullopt;
    record.save(dirs);
  } catch (const std::exception&) {
    // The play time of this session is lost; nothing else is.
  }
}

}  // namespace

std::string dashed_uuid(std::string_view uuid) {
  std::string hex;
  for (char c : uuid) {
    if (c != '-') hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 32) return std::string(uuid);
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

PlayRequest prepare_play(AppState& state, const std::string& id, const std::optional<std::string>& world) {
  if (!state.running_ids.lock()->insert(id).second) throw CommandError("This instance is already running");
  try {
    const zarvo_core::paths::Dirs dirs{state.data_root};
    auto record = Instance::load(dirs, id);
    if (world) zarvo_core::files::world_dir(dirs, record, *world);
    const auto who = active_identity(state);
    zarvo_core::launch::Identity player = zarvo_core::launch::Identity::offline(who.name());
    if (const auto* account = who.microsoft()) {
      player = zarvo_core::launch::Identity::microsoft(account->name, dashed_uuid(account->uuid), account->mc_access_token);
    }
    return PlayRequest{id, std::move(record), world, std::move(player)};
  } catch (...) {
    free_id(state, id);
    throw;
  }
}

void run_play_task(std::shared_ptr<AppState> state_ptr, std::shared_ptr<UiState> ui, std::shared_ptr<AppHandle> app_ptr,
                   PlayRequest request) {
  AppState& state = *state_ptr;
  AppHandle& app = *app_ptr;
  const std::string& id = request.id;
  try {
    emit_status(app, {{"id", id}, {"state", "installing"}});
    const json settings = ui_settings::load(ui->dir).settings;
    const auto options = ui_settings::launch_options(settings, id);
    const std::string behaviour = ui_settings::on_launch(settings);
    const zarvo_core::paths::Dirs dirs{state.data_root};
    const fs::path game_dir = request.record.game_dir(dirs);
    const auto hook = [&](const std::string& command) {
      run_hook(command, game_dir, options.env, id, request.record.name, request.record.mc_version);
    };

    if (!options.pre.empty()) {
      try {
        hook(options.pre);
      } catch (...) {
        free_id(state, id);
        emit_error(app, id, fmt::format("Pre-launch command failed: {}", err(std::current_exception())));
        return;
      }
    }
    const auto sync = settings.find("instanceSync");
    if (sync != settings.end() && sync->is_object() && sync->value("beforeLaunch", json()) == json(true)) {
      try {
        sync_from_source(state, id, settings);
      } catch (...) {
        std::fprintf(stderr, "instance sync: %s\n", zarvo_core::error_text(std::current_exception()).c_str());
      }
    }
    try {
      ui_settings::apply_menu_theme(game_dir, settings, id, request.record.mc_version);
    } catch (...) {
      std::fprintf(stderr, "menu theme: %s\n", zarvo_core::error_text(std::current_exception()).c_str());
    }
    if (options.overrideWindow) write_window_entries(game_dir, options);

    const zarvo_core::download::Progress progress = [app_ptr, id](std::size_t done, std::size_t total) {
      try {
        app_ptr->emit("progress", {{"id", id}, {"done", done}, {"total", total}});
      } catch (...) {
      }
    };

    std::optional<zarvo_core::process::Child> game;
    {
      std::lock_guard launch(state.launch_lock);
      const auto environment = EnvGuard::set(options.env);
      try {
        game = zarvo_core::launch::launch_instance(state.http, dirs, request.record, request.player, request.world,
                                                   environment.pairs(), progress);
      } catch (...) {
        free_id(state, id);
        emit_error(app, id, err(std::current_exception()));
        return;
      }
    }

    auto stop = std::make_shared<StopSignal>();
    state.stop_senders.lock()->insert_or_assign(id, stop);
    emit_status(app, {{"id", id}, {"state", "running"}});
    if (behaviour == "hide") with_window(app, [](Window& w) { w.hide(); });
    else if (behaviour == "minimize") with_window(app, [](Window& w) { w.minimize(); });
    const std::uint64_t start_secs = unix_now();
    const auto started = std::chrono::steady_clock::now();

    const Ending ending = wait_for_game(*game, *stop);
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count());
    book_play_time(state, id, elapsed);
    ui_settings::record_session(*ui, id, start_secs, elapsed);
    bool none_left = false;
    {
      auto senders = state.stop_senders.lock();
      senders->erase(id);
      none_left = senders->empty();
    }
    free_id(state, id);
    if (behaviour != "keep" && none_left) {
      with_window(app, [](Window& w) {
        w.show();
        w.unminimize();
        w.set_focus();
      });
    }
    emit_status(app, {{"id", id}, {"state", "exited"}, {"crashed", ending.crashed},
                      {"code", ending.code ? json(*ending.code) : json(nullptr)}});
    if (!options.post.empty()) {
      try {
        hook(options.post);
      } catch (...) {
        // The post-launch command's outcome is the user's business.
      }
    }
  } catch (...) {
    // Anything unforeseen still frees the instance and tells the page.
    state.stop_senders.lock()->erase(id);
    free_id(state, id);
    emit_error(app, id, err(std::current_exception()));
  }
}

void stop_game(AppState& state, const std::string& id) {
  StopSender sender;
  {
    auto senders = state.stop_senders.lock();
    const auto it = senders->find(id);
    if (it == senders->end()) return;
    sender = it->second;
    senders->erase(it);
  }
  sender->fire();
}

}  // namespace zarvo_app
