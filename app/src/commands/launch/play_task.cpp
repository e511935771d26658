#include "commands/launch/play_task.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <vector>

#include "commands/active_account.hpp"
#include "commands/launch/instance_sync.hpp"
#include "err.hpp"
#include "ui_settings/document.hpp"
#include "ui_settings/launch_options.hpp"
#include "ui_settings/menu_pack.hpp"
#include "ui_settings/options_txt.hpp"
#include "ui_settings/stats.hpp"
#include "zarvo_core/base/clock.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/steps.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/instances/files.hpp"
#include "zarvo_core/launch/launch.hpp"

namespace zarvo_app {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zarvo_core::instance::Instance;

// The outcome of waiting for the game.
struct Ending {
  bool crashed = false;
  std::optional<int> code;
};

// What one play task is given and what it learns, in the order the values come into being.
struct Play {
  AppState& state;
  UiState& ui;
  std::shared_ptr<AppHandle> app;
  PlayRequest request;
  std::optional<BusyMark>& busy;  // the task's own, so every way out of it lets the instance go

  json settings = {};
  ui_settings::LaunchOptions options = {};
  std::string behaviour = {};  // "keep", "minimize" or "hide"
  fs::path game_dir = {};
  std::optional<zarvo_core::process::Child> game = {};
  StopSender stop = {};
  std::uint64_t start_secs = 0;
  std::chrono::steady_clock::time_point started = {};
  Ending ending = {};
  std::uint64_t elapsed = 0;
  bool none_left = false;  // no other game runs once this one has ended
};


// Events never wait for the page, and a failed emit is no reason to stop a launch.
void emit_status(AppHandle& app, const json& payload) { app.emit_quietly("status", payload); }

// Runs a window request when the window exists; failures are the desktop's business, not the launch's.
template <class F>
void with_window(AppHandle& app, F&& f) {
  try {
    if (auto window = app.window("main")) f(*window);
  } catch (...) {
  }
}

void run_user_command(const Play& play, const std::string& command) {
  run_hook(command, play.game_dir, play.options.env, play.request.id, play.request.record.name,
           play.request.record.mc_version);
}

// ---- the steps, in their order ----

void announce_installing(Play& play) { emit_status(*play.app, {{"id", play.request.id}, {"state", "installing"}}); }

void read_settings(Play& play) {
  play.settings = ui_settings::load(play.ui.dir).settings;
  play.options = ui_settings::launch_options(play.settings, play.request.id);
  play.behaviour = ui_settings::on_launch(play.settings);
  play.game_dir = play.request.record.game_dir(play.state.dirs());
}

void run_pre_launch(Play& play) {
  if (play.options.pre.empty()) return;
  zarvo_core::with_context("Pre-launch command failed", [&] { run_user_command(play, play.options.pre); });
}

void sync_instance(Play& play) {
  const auto sync = play.settings.find("instanceSync");
  if (sync == play.settings.end() || !sync->is_object() || sync->value("beforeLaunch", json()) != json(true)) return;
  sync_from_source(play.state, play.request.id, play.settings);
}

void apply_menu_pack(Play& play) {
  const auto held = play.state.instance_lock(play.request.id);
  ui_settings::apply_menu_theme(play.game_dir, play.settings, play.request.id, play.request.record.mc_version);
}

// The window entries of the launch options, written into options.txt with a plain write.
void write_window_entries(Play& play) {
  const auto& options = play.options;
  if (!options.overrideWindow) return;
  std::vector<std::pair<std::string, std::string>> pairs{{"fullscreen", options.fullscreen ? "true" : "false"}};
  if (!options.fullscreen && options.width >= 200 && options.height >= 200) {
    pairs.emplace_back("overrideWidth", std::to_string(options.width));
    pairs.emplace_back("overrideHeight", std::to_string(options.height));
  }
  const auto held = play.state.instance_lock(play.request.id);
  const fs::path file = play.game_dir / "options.txt";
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
  fs::create_directories(play.game_dir, ec);
  zarvo_core::fsio::write_atomic(file, ui_settings::patch_options_txt(text, pairs));
}

// Launches queue here: the lock is held from the launch environment to the started game (or the failure).
void launch_game(Play& play) {
  const zarvo_core::download::Progress progress = [app = play.app, id = play.request.id](std::size_t done,
                                                                                          std::size_t total) {
    app->emit_quietly("progress", {{"id", id}, {"done", done}, {"total", total}});
  };
  // The page says which file the install waits for while another program downloads it.
  auto client = play.state.http;
  client.on_part_wait = [app = play.app, id = play.request.id](const fs::path& dest) {
    app->emit_quietly("progress", {{"id", id}, {"waiting", dest.filename().string()}});
  };
  std::lock_guard launch(play.state.launch_lock);
  const auto environment = EnvGuard::set(play.options.env);
  const auto dirs = play.state.dirs();
  play.game = zarvo_core::launch::launch_instance(client, dirs, play.request.record, play.request.player,
                                                  play.request.world, environment.pairs(), progress);
}

void mark_running(Play& play) {
  play.stop = std::make_shared<StopSignal>();
  play.state.stop_senders.lock()->insert_or_assign(play.request.id, play.stop);
  emit_status(*play.app, {{"id", play.request.id}, {"state", "running"}});
  if (play.behaviour == "hide") with_window(*play.app, [](Window& w) { w.hide(); });
  else if (play.behaviour == "minimize") with_window(*play.app, [](Window& w) { w.minimize(); });
  play.start_secs = zarvo_core::clock::unix_seconds();
  play.started = std::chrono::steady_clock::now();
}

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
      // The whole group: a wrapper that does not exec leaves the real game as its child.
      game.kill_group();
      try {
        game.wait();
      } catch (const std::exception&) {
      }
      return {false, std::nullopt};
    }
  }
}

void wait_for_end(Play& play) {
  play.ending = wait_for_game(*play.game, *play.stop);
  play.elapsed = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - play.started).count());
}

// Loads the record anew, so what was saved while the game ran is kept.
void book_play_time(Play& play) {
  const auto dirs = play.state.dirs();
  auto held = play.state.instance_lock(play.request.id);
  auto record = Instance::load(dirs, play.request.id);
  record.played_secs += play.elapsed;
  const auto now = zarvo_core::clock::unix_seconds();
  record.last_played = now ? std::optional<std::uint64_t>(now) : std::nullopt;
  record.save(dirs);
}

void record_session(Play& play) {
  ui_settings::record_session(play.ui, play.request.id, play.start_secs, play.elapsed);
}

void release_instance(Play& play) {
  {
    auto senders = play.state.stop_senders.lock();
    senders->erase(play.request.id);
    play.none_left = senders->empty();
  }
  play.busy.reset();
}

// Games still starting do not keep the window away: only running ones count.
void restore_window(Play& play) {
  if (play.behaviour == "keep" || !play.none_left) return;
  with_window(*play.app, [](Window& w) {
    w.show();
    w.unminimize();
    w.set_focus();
  });
}

void announce_exit(Play& play) {
  emit_status(*play.app, {{"id", play.request.id}, {"state", "exited"}, {"crashed", play.ending.crashed},
                          {"code", play.ending.code ? json(*play.ending.code) : json(nullptr)}});
}

void run_post_launch(Play& play) {
  if (play.options.post.empty()) return;
  run_user_command(play, play.options.post);
}

std::vector<zarvo_core::steps::Step<Play>> play_steps() {
  return {
      {"status", announce_installing},
      {"settings", read_settings},
      {"pre-launch command", run_pre_launch},
      {"instance sync", sync_instance, false},
      {"menu theme", apply_menu_pack, false},
      // A failed write leaves options.txt as it was and the launch goes on.
      {"window entries", write_window_entries, false},
      {"launch", launch_game},
      {"running", mark_running},
      {"wait", wait_for_end},
      // A failed booking loses this session's play time and nothing else.
      {"play time", book_play_time, false},
      {"session", record_session},
      {"release", release_instance},
      {"window", restore_window},
      {"exited", announce_exit},
      {"post-launch command", run_post_launch, false},
  };
}

}  // namespace

PlayRequest prepare_play(AppState& state, const std::string& id, const std::optional<std::string>& world) {
  auto busy = BusyMark::take(state, id);
  if (!busy) throw CommandError("This instance is already running");
  const auto dirs = state.dirs();
  auto record = [&] {
    // Nothing of the launch writes into the instance or starts it before a change of it that a kill cut short
    // is settled; one kept for repair is this command's answer, not a failure halfway through the launch.
    const auto held = state.instance_lock(id);
    auto loaded = Instance::load(dirs, id);
    if (world) zarvo_core::files::world_dir(dirs, loaded, *world);
    return loaded;
  }();
  return PlayRequest{id, std::move(record), world, active_identity(state), std::move(busy)};
}

void run_play_task(std::shared_ptr<AppState> state, std::shared_ptr<UiState> ui, std::shared_ptr<AppHandle> app,
                   PlayRequest request) {
  const std::string id = request.id;
  auto busy = std::move(request.busy);
  try {
    Play play{*state, *ui, app, std::move(request), busy};
    zarvo_core::steps::run(play_steps(), play);
  } catch (...) {
    // A fatal step ends the task: the instance is free again before the page learns why.
    state->stop_senders.lock()->erase(id);
    busy.reset();
    emit_status(*app, {{"id", id}, {"state", "error"}, {"message", err(std::current_exception())}});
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
