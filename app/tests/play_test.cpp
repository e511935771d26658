// The play and stop rows end to end: a real launch of a fake version whose "java" is a wrapper script that does
// not exec, so what the game starts stays its child, as with a wrapper a player may set.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "interrupted_change.hpp"
#include "recording_app.hpp"
#include "row_runner.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/game/settings.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/net/config.hpp"
#include "zarvo_core/net/download.hpp"
#include "zarvo_fakes/game.hpp"
#include "zarvo_fakes/server.hpp"
#include "zarvo_fakes/test_support.hpp"
#include "zarvo_fakes/vendor.hpp"

using namespace zarvo_app;
using nlohmann::json;
using zarvo_core::instance::Instance;
using zarvo_core::instance::Loader;
using zarvo_fakes::read_text;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::write_text;
using zarvo_app::testing::RecordingApp;
namespace fs = std::filesystem;
namespace staged_change = zarvo_core::staged_change;
using namespace std::chrono_literals;

namespace {

// Answers the version probe as Java 17; as the game, notes the DUPV pairs it got and starts a child that
// ignores SIGTERM and notes its pid, then waits for it.
constexpr const char* wrapper_script = R"(#!/bin/sh
export PATH=/usr/bin:/bin
if [ "$1" = "-version" ]; then echo 'openjdk version "17.0.2"' >&2; exit 0; fi
env | grep '^DUPV=' > "$PWD/game-env.txt"
sh -c 'trap "" TERM; echo $$ > "$0/child.pid.tmp"; mv "$0/child.pid.tmp" "$0/child.pid"; exec sleep 600' "$PWD" &
wait
)";

bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // A zombie has ended; only its parent has not looked yet.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class Play : public ::testing::Test {
 protected:
  Play() {
    vendor_.apply_environment();
    zarvo_fakes::add_fake_game_version(vendor_, {});
    zarvo_fakes::add_fake_game_version(vendor_, {.id = "fakegame-2"});
    write_text(wrapper_, wrapper_script);
    ::chmod(wrapper_.c_str(), 0755);
    zarvo_core::settings::Settings settings;
    settings.java_path = wrapper_.string();
    settings.save(state_->dirs());
    register_launch_commands(table_);
    managed_.manage_app(app_);
    managed_.manage_ui(ui_);
  }

  Instance create(const std::string& name, const std::string& version) {
    return Instance::create(state_->dirs(), name, version, Loader::vanilla);
  }
  fs::path game_dir(const Instance& instance) const { return instance.game_dir(state_->dirs()); }

  // The first "status" event of `id` with one of the states, waiting up to a minute for it.
  json status(const std::string& id, std::initializer_list<const char*> states) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(app_->mutex);
        for (const auto& [event, payload] : app_->events) {
          if (event != "status" || payload.value("id", "") != id) continue;
          for (const char* state : states) {
            if (payload.value("state", "") == state) return payload;
          }
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }

  // Plays and waits until the game runs and its child has noted its pid.
  pid_t play_until_running(const Instance& instance) {
    EXPECT_EQ(runner_.ok("play", {{"id", instance.id}}), nullptr);
    const json running = status(instance.id, {"running", "error"});
    EXPECT_EQ(running.value("state", ""), "running") << running.dump();
    const fs::path pid_file = game_dir(instance) / "child.pid";
    for (int i = 0; i < 3000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(pid_file) ? static_cast<pid_t>(std::stoi(read_text(pid_file))) : 0;
  }

  // The page's settings document with `launch` as the instance's launch options and the menu pack on.
  void set_launch(const Instance& instance, const json& launch) {
    const json settings = {{"schemaVersion", 1},
                           {"inGame", {{"menuTheme", true}}},
                           {"instances", {{instance.id, {{"launch", launch}}}}}};
    write_text(ui_->dir / "settings.json", settings.dump(2));
  }

  // The "status" events of `id` so far.
  std::vector<json> statuses(const std::string& id) {
    std::lock_guard lock(app_->mutex);
    std::vector<json> out;
    for (const auto& [event, payload] : app_->events) {
      if (event == "status" && payload.value("id", "") == id) out.push_back(payload);
    }
    return out;
  }

  // A change of the instance's files that a kill cut short the first time it passed `point`: it places
  // mods/new.jar and then drops mods/old.jar.
  void interrupt_change(const Instance& instance, staged_change::Change::Point point) {
    const auto root = state_->dirs().instance_dir(instance.id);
    ASSERT_TRUE(interrupt_change_at(root, point)) << "the change never got there";
    ASSERT_TRUE(staged_change::has_stage(root));
  }

  void stop(const Instance& instance) {
    EXPECT_EQ(runner_.ok("stop", {{"id", instance.id}}), nullptr);
    EXPECT_EQ(status(instance.id, {"exited"}).value("state", ""), "exited");
  }

  zarvo_fakes::TempDir dir_;
  zarvo_fakes::VendorFake vendor_;
  fs::path wrapper_ = dir_.path() / "java-wrapper";
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(dir_.path() / "Zarvo", zarvo_core::http_client());
  std::shared_ptr<UiState> ui_ = std::make_shared<UiState>(dir_.path() / "config");
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  Managed managed_{state_};
  CommandTable table_;
  rows::RowRunner runner_{table_, managed_};
};

}  // namespace

TEST_F(Play, StopEndsTheGameAndEverythingItStarted) {
  const auto instance = create("Wrapped", "fakegame-1");
  const pid_t child = play_until_running(instance);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(alive(child));
  stop(instance);
  EXPECT_FALSE(state_->is_busy(instance.id));
  // The child ignored SIGTERM and was not the process the launcher started.
  for (int i = 0; i < 200 && alive(child); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(child));
}

TEST_F(Play, TheLaunchEnvironmentKeepsTheLastPairAndHooksFindTheirShell) {
  const auto instance = create("Env", "fakegame-1");
  const json settings = {
      {"schemaVersion", 1},
      {"instances",
       {{instance.id,
         {{"launch",
           {{"env", json::array({{{"key", "DUPV"}, {"value", "first"}},
                                 {{"key", "PATH"}, {"value", "/nonexistent"}},
                                 {{"key", "DUPV"}, {"value", "second"}}})},
            {"pre", "echo \"$DUPV\" > pre-ran.txt"}}}}}}}};
  write_text(ui_->dir / "settings.json", settings.dump(2));
  const pid_t child = play_until_running(instance);
  EXPECT_GT(child, 0);
  EXPECT_EQ(read_text(game_dir(instance) / "pre-ran.txt"), "second\n");
  EXPECT_EQ(read_text(game_dir(instance) / "game-env.txt"), "DUPV=second\n");
  stop(instance);
}

TEST_F(Play, ASilentAssetHostEndsTheInstallWhileAnotherInstanceLaunches) {
  const auto installed = create("Installed", "fakegame-1");
  const pid_t first = play_until_running(installed);
  EXPECT_GT(first, 0);
  stop(installed);
  {
    std::lock_guard lock(app_->mutex);
    app_->events.clear();
  }
  fs::remove(game_dir(installed) / "child.pid");

  zarvo_fakes::SilentListener silent;
  ScopedEnv assets(zarvo_core::config::env_name(zarvo_core::config::Service::assets),
                   "http://127.0.0.1:" + std::to_string(silent.port()));
  state_->http.set_limits({1s, 30s});
  const auto stalled = create("Stalled", "fakegame-2");
  EXPECT_EQ(runner_.ok("play", {{"id", stalled.id}}), nullptr);
  const pid_t other = play_until_running(installed);
  EXPECT_GT(other, 0);
  const json failed = status(stalled.id, {"error", "running"});
  EXPECT_EQ(failed.value("state", ""), "error");
  EXPECT_NE(failed.value("message", "").find("the transfer stalled: nothing arrived for 1 s"), std::string::npos)
      << failed.dump();
  stop(installed);
}

// A change of the instance that a kill cut short is finished or undone before anything of the launch sees the
// game folder; the pre-launch command, the first to look, notes what it found and fails, and the failing step
// lets the instance go.
TEST_F(Play, AnInterruptedChangeIsSettledBeforeTheLaunchTouchesTheInstance) {
  using At = staged_change::Change::Point;
  struct Case {
    const char* name;
    At point;
    const char* seen;  // the mods, then how many stages stand beside the game folder
  };
  for (const auto& c : {Case{"undone before its commit", At::moved, "old.jar\n0\n"},
                        Case{"finished after its commit", At::committed, "new.jar\n0\n"}}) {
    SCOPED_TRACE(c.name);
    const auto instance = create(c.name, "fakegame-1");
    write_text(game_dir(instance) / "mods" / "old.jar", "old");
    set_launch(instance, {{"pre", "ls -A mods > seen.txt; ls -A .. | grep -c zarvo-change >> seen.txt; exit 3"}});
    interrupt_change(instance, c.point);
    if (HasFatalFailure()) return;
    EXPECT_EQ(runner_.ok("play", {{"id", instance.id}}), nullptr);
    const json failed = status(instance.id, {"error", "running"});
    EXPECT_EQ(failed.value("message", "").rfind("Pre-launch command failed: ", 0), 0u) << failed.dump();
    EXPECT_FALSE(state_->is_busy(instance.id));
    EXPECT_EQ(read_text(game_dir(instance) / "seen.txt"), c.seen);
  }
}

// An instance whose interrupted change was kept for repair is refused by play itself, with the text every
// change of it gets: no event, no pre-launch command, no menu pack, options.txt as it was, and the id free.
TEST_F(Play, AnInstanceThatNeedsRepairIsRefusedBeforeAnythingIsWritten) {
  const auto instance = create("Broken", "fakegame-1");
  const auto stage = state_->dirs().instance_dir(instance.id) / ".zarvo-change-0123abcd";
  write_text(stage / "journal", "zarvo staged change 99\n{\"put\":{}}\n");
  const std::string options = "fov:0.5\nresourcePacks:[\"vanilla\"]\n";
  write_text(game_dir(instance) / "options.txt", options);
  set_launch(instance, {{"overrideWindow", true}, {"fullscreen", true}, {"pre", "touch pre-ran.txt"}});

  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(runner_.error("play", {{"id", instance.id}}), std::string(zarvo_core::instance::needs_repair_message));
    EXPECT_FALSE(state_->is_busy(instance.id));
  }
  // The answer came after all the command does; a task, had one started, says "installing" before anything.
  EXPECT_TRUE(statuses(instance.id).empty());
  EXPECT_EQ(read_text(game_dir(instance) / "options.txt"), options);
  EXPECT_FALSE(fs::exists(game_dir(instance) / "resourcepacks"));
  EXPECT_FALSE(fs::exists(game_dir(instance) / "pre-ran.txt"));
  EXPECT_TRUE(fs::exists(stage / "journal"));
}

// Every way out of a play that does not reach the game lets the instance go: the command's own refusals, and a
// launch step that fails in the task.
TEST_F(Play, EveryFailedStartLetsTheInstanceGo) {
  const auto instance = create("Fine", "fakegame-1");
  struct Case {
    const char* name;
    json args;
    const char* error;  // the start of the command's answer
  };
  for (const auto& c : {Case{"no such instance", {{"id", "nope"}}, "instance 'nope' not found"},
                        Case{"no such world", {{"id", instance.id}, {"world", "Nope"}}, "world 'Nope' not found"},
                        Case{"an invalid id", {{"id", "../x"}}, "invalid instance id: ../x"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runner_.error("play", c.args).rfind(c.error, 0), 0u) << runner_.error("play", c.args);
    EXPECT_TRUE(state_->running_ids.lock()->empty());
  }

  const auto unknown = create("Unknown", "fakegame-404");
  EXPECT_EQ(runner_.ok("play", {{"id", unknown.id}}), nullptr);
  EXPECT_EQ(status(unknown.id, {"error", "running"}).value("state", ""), "error");
  EXPECT_TRUE(state_->running_ids.lock()->empty());
  // Free again: the next play of either goes through to its task.
  EXPECT_EQ(runner_.ok("play", {{"id", unknown.id}}), nullptr);
  for (int i = 0; i < 3000 && statuses(unknown.id).size() < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(statuses(unknown.id).size(), 4u);
  EXPECT_TRUE(state_->running_ids.lock()->empty());
}

// Another program downloading a file the install needs, adding a byte now and then: the page is told which file
// the play waits for, and once that program has made no real progress for the bound the play ends with the reason.
TEST_F(Play, AnotherProgramsTricklingDownloadEndsThePlayAndThePageIsTold) {
  zarvo_core::http::Limits limits;
  limits.part_wait = 1s;
  limits.part_floor = 1000;
  state_->http.set_limits(limits);
  const auto fresh = create("Fresh", "fakegame-2");
  const fs::path document = state_->dirs().version_json("fakegame-2");
  fs::create_directories(document.parent_path());
  const fs::path part = zarvo_core::download::part_path(document);
  const zarvo_core::fsio::FileLock other(part);
  const auto events_of = [&](const std::string& event) {
    std::vector<json> found;
    std::lock_guard lock(app_->mutex);
    for (const auto& [name, payload] : app_->events) {
      if (name == event && payload.value("id", "") == fresh.id) found.push_back(payload);
    }
    return found;
  };
  const auto ended = [&] {
    for (const auto& payload : events_of("status")) {
      if (payload.value("state", "") != "installing") return payload;
    }
    return json();
  };
  EXPECT_EQ(runner_.ok("play", {{"id", fresh.id}}), nullptr);
  // A byte every 50 ms for as long as the play waits, up to a minute.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ended().is_null() && std::chrono::steady_clock::now() < deadline) {
    std::ofstream(part, std::ios::app) << 'x';
    std::this_thread::sleep_for(50ms);
  }
  const json end = ended();
  ASSERT_FALSE(end.is_null()) << "the play still waits";
  EXPECT_EQ(end.value("state", ""), "error") << end.dump();
  EXPECT_NE(end.value("message", "").find("another program is downloading " + document.string() + " too slowly"),
            std::string::npos)
      << end.dump();
  EXPECT_EQ(events_of("progress"), std::vector<json>({{{"id", fresh.id}, {"waiting", "fakegame-2.json"}}}));
}
