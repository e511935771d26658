// Every command of the real table that takes an instance id goes through the instance's door: it takes the
// instance's lock (which settles a change a kill cut short) and refuses an instance kept for repair, except the
// commands that are the way out of a repair. The commands and their instance arguments are found by running the
// table's rows, not listed here, so a new command cannot miss the door unnoticed.

#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "interrupted_change.hpp"
#include "row_runner.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/net/config.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using namespace zarvo_app;
using nlohmann::json;
using zarvo_core::instance::Instance;
using zarvo_core::instance::Loader;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

// What tells the player about a repair or ends it: these take the lock but do not refuse.
const std::set<std::string> ways_out = {"delete_instance", "get_instance"};

// A stand-in for each type an argument may have, tried in turn until the row reads it.
std::vector<json> stand_ins(const std::string& text) {
  return {text, "mod", true, 0, json::array({text}), json::object()};
}

class Door : public ::testing::Test {
 protected:
  Door() {
    managed_.manage_ui(ui_);
    // No service is reached: every base address names a closed port on this machine.
    for (const auto& service : zarvo_core::config::services()) {
      env_.push_back(std::make_unique<zarvo_fakes::ScopedEnv>(zarvo_core::config::env_name(service.service),
                                                              "http://127.0.0.1:9"));
    }
    const auto opener = bin_ / "xdg-open";
    write_text(opener, "#!/bin/sh\nexit 0\n");
    fs::permissions(opener, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    env_.push_back(std::make_unique<zarvo_fakes::ScopedEnv>("PATH", bin_.string() + ":" + (path ? path : "")));
    // A text that a row takes for a file names one in here.
    fs::current_path(work_.path());
  }
  ~Door() override { fs::current_path(cwd_); }

  zarvo_core::paths::Dirs dirs() const { return zarvo_core::paths::Dirs{state_->data_root}; }
  // A fresh instance under `name`, with a mod and a world, replacing one a row changed or deleted.
  void fresh(const std::string& name) {
    if (fs::exists(dirs().instance_dir(name))) fs::remove_all(dirs().instance_dir(name));
    const auto made = Instance::create(dirs(), name, "1.20.1", Loader::fabric);
    ASSERT_EQ(made.id, name);
    write_text(made.game_dir(dirs()) / "mods" / "old.jar", "old");
    write_text(made.game_dir(dirs()) / "saves" / "World" / "level.dat", "world");
  }
  // An instance whose change a kill cut short after its journal: whoever takes its lock settles it.
  void interrupted(const std::string& name) {
    fresh(name);
    ASSERT_TRUE(interrupt_change_at(dirs().instance_dir(name), zarvo_core::staged_change::Change::Point::planned));
    ASSERT_TRUE(zarvo_core::staged_change::has_stage(dirs().instance_dir(name)));
  }
  // An instance whose interrupted change cannot be trusted: kept for repair at the first taking of its lock.
  void needing_repair(const std::string& name) {
    fresh(name);
    write_text(dirs().instance_dir(name) / ".zarvo-change-0123abcd" / "journal", "zarvo staged change 99\n{}\n");
  }

  // The arguments a row reads, every text among them `text`, found by running the row until it stops refusing
  // its arguments.
  json arguments_of(const std::string& name, const std::string& text) {
    static const std::regex invalid("^invalid args `([^`]+)` for command");
    json args = json::object();
    std::map<std::string, std::size_t> tried;
    for (int round = 0; round < 64; ++round) {
      fresh("healthy");
      const auto outcome = runner_.run(name, args);
      std::smatch m;
      if (outcome.ok || !std::regex_search(outcome.error, m, invalid)) return args;
      const auto key = m[1].str();
      const auto choices = stand_ins(text);
      const auto at = tried.count(key) ? tried[key] + 1 : 0;
      if (at >= choices.size()) return args;
      tried[key] = at;
      args[key] = choices[at];
    }
    return args;
  }

  // The row run with `key` naming `id` and every other text the healthy instance.
  rows::Outcome run_at(const std::string& name, const json& args, const std::string& key, const std::string& id) {
    fresh("healthy");
    json at = args;
    at[key] = id;
    return runner_.run(name, at);
  }

  fs::path cwd_ = fs::current_path();
  TempDir dir_;
  TempDir work_;
  TempDir tools_;
  fs::path bin_ = tools_.path();
  std::vector<std::unique_ptr<zarvo_fakes::ScopedEnv>> env_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(dir_ / "Zarvo", zarvo_core::http_client());
  std::shared_ptr<UiState> ui_ = std::make_shared<UiState>(dir_ / "config");
  Managed managed_{state_};
  CommandTable table_ = command_table();
  rows::RowRunner runner_{table_, managed_};
};

TEST_F(Door, EveryCommandOnAnInstanceTakesItsLockAndRefusesOneNeedingRepair) {
  const std::string refusal(zarvo_core::instance::needs_repair_message);
  std::set<std::string> found;
  for (const auto& name : table_.names()) {
    const auto args = arguments_of(name, "healthy");
    for (const auto& [key, value] : args.items()) {
      if (value != "healthy") continue;
      SCOPED_TRACE(name + " " + key);
      // A text names an instance when a missing instance there is what the row fails on, or when the row settles
      // the instance's interrupted change, which only the instance's lock does.
      const auto missing = run_at(name, args, key, "ghost");
      const bool names_instance =
          !missing.ok && missing.error.find("instance 'ghost' not found") != std::string::npos;
      interrupted("mended");
      run_at(name, args, key, "mended");
      const bool settled = !fs::exists(dirs().instance_dir("mended")) ||
                           !zarvo_core::staged_change::has_stage(dirs().instance_dir("mended"));
      if (!names_instance && !settled) continue;
      found.insert(name);
      EXPECT_TRUE(settled) << "the interrupted change was not settled: the lock was not taken";
      if (ways_out.count(name)) continue;
      needing_repair("kept");
      const auto outcome = run_at(name, args, key, "kept");
      EXPECT_FALSE(outcome.ok) << "answered " << outcome.value.dump();
      EXPECT_EQ(outcome.error, refusal);
    }
  }
  // The search found the rows it is there for; a search finding none would pass vacuously.
  for (const std::string expected : {"list_files", "list_mods", "toggle_mod", "remove_mod", "export_mrpack",
                                     "import_from_instance", "read_log", "delete_instance"}) {
    EXPECT_TRUE(found.count(expected)) << expected << " was not found taking an instance id";
  }
}

}  // namespace
