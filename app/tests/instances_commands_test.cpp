// The instance and icon commands run through their table rows, without a transport.

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "err.hpp"
#include "row_runner.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_fakes/server.hpp"
#include "zarvo_fakes/test_support.hpp"
#include "zarvo_fakes/vendor.hpp"

namespace fs = std::filesystem;
using namespace zarvo_app;
using zarvo_core::instance::Instance;
using zarvo_fakes::read_text;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

// Drives the instance and icon commands with JSON arguments through the table rows, against a data
// root in a temporary folder. The helpers wrap the runner: ok and error give the reply or the
// error text, while run returns the outcome itself for calls that may go either way. Many tests
// compare the reply with the record loaded again from disk, so a refused request is also shown to
// have stored nothing. The later tests run two commands at once on one instance, first through one
// AppState and then through two on the same data root.
class InstanceCommands : public ::testing::Test {
 protected:
  InstanceCommands() { register_instance_commands(table_); }

  rows::Outcome run(const std::string& name, nlohmann::json args) { return runner_.run(name, std::move(args)); }
  nlohmann::json ok(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return runner_.ok(name, std::move(args));
  }
  std::string error(const std::string& name, nlohmann::json args) { return runner_.error(name, std::move(args)); }

  zarvo_core::paths::Dirs dirs() const { return state_->dirs(); }
  // The loader text is passed on unchecked, so a test can also send one that the command does not
  // know.
  nlohmann::json create(const std::string& name, const std::string& loader = "vanilla") {
    return ok("create_instance", {{"name", name}, {"mcVersion", "1.20.1"}, {"loader", loader}});
  }
  // Puts the id into the shared state directly, so the busy checks can be tested without starting
  // a game.
  void mark_running(const std::string& id) { state_->running_ids.lock()->insert(id); }

  TempDir dir_;
  // state_, managed_ and table_ must come before runner_, which is built from the last two.
  std::shared_ptr<AppState> state_ =
      std::make_shared<AppState>(dir_.path() / "Zarvo", zarvo_core::http_client());
  Managed managed_{state_};
  CommandTable table_;
  rows::RowRunner runner_{table_, managed_};
};

TEST_F(InstanceCommands, CreateGetListAndTheReplyForm) {
  const auto created = create("  My Pack!  ", "Fabric");
  // The id is made from the trimmed name: "  My Pack!  " loses its outer spaces and becomes
  // "my-pack", while the name keeps its capitals and the exclamation mark.
  EXPECT_EQ(created["id"], "my-pack");
  EXPECT_EQ(created["name"], "My Pack!");
  EXPECT_EQ(created["loader"], "vanilla");  // the capital F names no loader
  EXPECT_TRUE(created["last_played"].is_null());
  EXPECT_TRUE(created["modpack"].is_null());
  EXPECT_TRUE(created["loader_version"].is_null());
  // Pins the number of fields in the reply, so adding or dropping one has to be a deliberate
  // change here too.
  EXPECT_EQ(created.size(), 11u);
  EXPECT_EQ(ok("get_instance", {{"id", "my-pack"}}), created);
  create("alpha");
  const auto listed = ok("list_instances");
  ASSERT_EQ(listed.size(), 2u);
  // "alpha" was created second but is listed first, so the order is not that of creation. It is
  // not the byte order of the names either, where the capital M of "My Pack!" would come before a
  // small a.
  EXPECT_EQ(listed[0]["name"], "alpha");
  EXPECT_EQ(listed[1], created);

  EXPECT_EQ(error("get_instance", nlohmann::json::object()),
            "invalid args `id` for command `get_instance`: command get_instance missing required key id");
  // The underscore makes the id itself invalid, which gives another error than a well-formed id
  // without a folder, as "ghost" below.
  EXPECT_EQ(error("get_instance", {{"id", "my_pack"}}), "invalid instance id: my_pack");
  EXPECT_EQ(error("get_instance", {{"id", "ghost"}}),
            "instance 'ghost' not found: No such file or directory (os error 2)");
}

TEST_F(InstanceCommands, CreateChecksNameAndVersionText) {
  // Three spaces are trimmed to nothing, so the name counts as empty; the next case is one above
  // the limit of 40.
  EXPECT_EQ(error("create_instance", {{"name", "   "}, {"mcVersion", "1.20.1"}, {"loader", "vanilla"}}),
            "The name must have 1 to 40 characters");
  EXPECT_EQ(error("create_instance", {{"name", std::string(41, 'n')}, {"mcVersion", "1.20.1"}, {"loader", "vanilla"}}),
            "The name must have 1 to 40 characters");
  // Two of these hold a slash and the third starts with a dot; the error names the text exactly as
  // it was sent.
  for (const std::string bad : {"../1.20.1", "1.20/1", ".hidden"}) {
    EXPECT_EQ(error("create_instance", {{"name", "Pack"}, {"mcVersion", bad}, {"loader", "fabric"}}),
              "invalid version `" + bad + "`")
        << bad;
  }
  // An empty version is one the dialog never offered; the text says that rather than calling it malformed.
  for (const std::string loader : {"vanilla", "neoforge"}) {
    EXPECT_EQ(error("create_instance", {{"name", "Pack"}, {"mcVersion", ""}, {"loader", loader}}),
              "No Minecraft version was chosen")
        << loader;
  }
  EXPECT_TRUE(Instance::list(dirs()).empty());
}

// A name goes on into the launch commands' environment and into arguments, which would end at a NUL.
TEST_F(InstanceCommands, ANameWithANulIsRefused) {
  // The length is given because the constructor would otherwise stop at the NUL and make the plain
  // name "x".
  const std::string nul_name("x\0y", 3);
  EXPECT_EQ(error("create_instance", {{"name", nul_name}, {"mcVersion", "1.20.1"}, {"loader", "vanilla"}}),
            "A name cannot contain a NUL character");
  EXPECT_TRUE(Instance::list(dirs()).empty());
  create("Pack");
  EXPECT_EQ(error("rename_instance", {{"id", "pack"}, {"name", nul_name}}), "A name cannot contain a NUL character");
  // The stored name is still the one from before the refused rename.
  EXPECT_EQ(Instance::load(dirs(), "pack").name, "Pack");
}

TEST_F(InstanceCommands, MemoryTable) {
  create("Pack");
  struct Case {
    std::uint32_t min, max;
    bool accepted;
  };
  // The rows sit on the edges: 256 is allowed even as both min and max, 65536 is the highest max,
  // 255 and 65537 are one step outside, and 4096 with 2048 has min above max.
  for (const auto& c : std::vector<Case>{{256, 256, true}, {256, 65536, true}, {1024, 4096, true},
                                         {255, 2048, false}, {512, 65537, false}, {4096, 2048, false}}) {
    const nlohmann::json args = {{"id", "pack"}, {"minMemMb", c.min}, {"maxMemMb", c.max}, {"jvmArgs", ""}};
    if (c.accepted) {
      const auto saved = ok("update_instance_settings", args);
      EXPECT_EQ(saved["min_mem_mb"], c.min);
      EXPECT_EQ(saved["max_mem_mb"], c.max);
    } else {
      EXPECT_EQ(error("update_instance_settings", args),
                "Memory: min must be at least 256 MB, not above max, and max at most 65536 MB");
      // The memory test comes before the instance is read.
      auto for_ghost = args;
      for_ghost["id"] = "ghost";
      EXPECT_EQ(error("update_instance_settings", for_ghost),
                "Memory: min must be at least 256 MB, not above max, and max at most 65536 MB");
    }
  }
  // Neither value fits an unsigned whole number, so these fail while the arguments are read and
  // get the argument error, not the memory one.
  for (const auto& bad : std::vector<nlohmann::json>{-1, 1.5}) {
    EXPECT_EQ(error("update_instance_settings",
                    {{"id", "pack"}, {"minMemMb", bad}, {"maxMemMb", 2048}, {"jvmArgs", ""}})
                  .rfind("invalid args `minMemMb` for command `update_instance_settings`: ", 0),
              0u);
  }
  const auto saved = ok("update_instance_settings",
                        {{"id", "pack"}, {"minMemMb", 512}, {"maxMemMb", 2048}, {"jvmArgs", " -Xss1m  -Dx=1\t"}});
  // The text is split at runs of whitespace: the leading space, the double space and the final tab
  // produce no empty arguments.
  EXPECT_EQ(saved["extra_jvm_args"], (nlohmann::json{"-Xss1m", "-Dx=1"}));
  EXPECT_EQ(Instance::load(dirs(), "pack").extra_jvm_args, (std::vector<std::string>{"-Xss1m", "-Dx=1"}));
  // A NUL would cut the argument the game gets: refused, and nothing of the request is stored.
  EXPECT_EQ(error("update_instance_settings", {{"id", "pack"}, {"minMemMb", 1024}, {"maxMemMb", 4096},
                                               {"jvmArgs", std::string("-Dname=a\0b -Xss2m", 17)}}),
            "Java arguments cannot contain a NUL character");
  // The refused request carried a valid memory pair, 1024 and 4096. A max that is still 2048 shows
  // that the memory was not saved ahead of the argument check.
  const auto kept = Instance::load(dirs(), "pack");
  EXPECT_EQ(kept.extra_jvm_args, (std::vector<std::string>{"-Xss1m", "-Dx=1"}));
  EXPECT_EQ(kept.max_mem_mb, 2048u);
}

TEST_F(InstanceCommands, RenameTable) {
  create("Pack");
  std::string accented;
  // Forty of these letters take 80 bytes in UTF-8, so the rename below passes only if the limit
  // counts characters, not bytes.
  for (int i = 0; i < 40; ++i) accented += "é";
  const std::string forty(40, 'x');
  // Trimming comes before counting: with its spaces and tab this name is over 40 characters,
  // without them exactly 40.
  EXPECT_EQ(ok("rename_instance", {{"id", "pack"}, {"name", "  " + forty + " \t"}})["name"], forty);
  EXPECT_EQ(ok("rename_instance", {{"id", "pack"}, {"name", accented}})["name"], accented);
  EXPECT_EQ(ok("rename_instance", {{"id", "pack"}, {"name", "Other Name"}})["id"], "pack");
  for (const std::string& bad : std::vector<std::string>{forty + "y", accented + "é", "", " \u3000 "}) {
    EXPECT_EQ(error("rename_instance", {{"id", "pack"}, {"name", bad}}), "The name must have 1 to 40 characters");
  }
  EXPECT_EQ(Instance::load(dirs(), "pack").name, "Other Name");
  // The folder keeps the id it got at creation, whatever the name has become, so paths built from
  // the id stay valid after a rename.
  EXPECT_TRUE(fs::is_directory(dirs().instance_dir("pack")));
}

TEST_F(InstanceCommands, DuplicateDeleteAndTheBusyChecks) {
  create("Pack");
  EXPECT_EQ(ok("duplicate_instance", {{"id", "pack"}})["id"], "pack-copy");
  // The first copy already holds "pack-copy", so the second one gets a number, starting at 2.
  EXPECT_EQ(ok("duplicate_instance", {{"id", "pack"}})["id"], "pack-copy-2");

  // From here until the set is cleared, "pack" counts as running; duplicate, delete and
  // change_installation must each refuse it with their own text.
  mark_running("pack");
  EXPECT_EQ(error("duplicate_instance", {{"id", "pack"}}), "Stop the instance before duplicating it");
  EXPECT_EQ(error("delete_instance", {{"id", "pack"}}), "Stop the instance before deleting it");
  EXPECT_EQ(error("change_installation", {{"id", "pack"}, {"mcVersion", "1.20.1"}, {"loader", "vanilla"}}),
            "Stop the instance before changing it");
  EXPECT_TRUE(fs::exists(dirs().instance_dir("pack") / "instance.json"));
  // Renaming and memory changes are allowed while the game runs.
  EXPECT_EQ(ok("rename_instance", {{"id", "pack"}, {"name", "Busy"}})["name"], "Busy");
  state_->running_ids.lock()->clear();

  ok("rename_instance", {{"id", "pack-copy"}, {"name", "Doomed"}});
  // Without a lock file present at this point, the later check that it has gone would prove
  // nothing.
  ASSERT_TRUE(fs::exists(dirs().root / "locks" / "instance-pack-copy.lock"));
  EXPECT_TRUE(ok("delete_instance", {{"id", "pack-copy"}}).is_null());
  EXPECT_FALSE(fs::exists(dirs().instance_dir("pack-copy")));
  // Its lock goes with it; the others stay.
  EXPECT_FALSE(fs::exists(dirs().root / "locks" / "instance-pack-copy.lock"));
  EXPECT_TRUE(fs::exists(dirs().root / "locks" / "instance-pack.lock"));
  // Deleting again gives the bare system text, without the "instance ... not found" prefix that
  // get_instance adds.
  EXPECT_EQ(error("delete_instance", {{"id", "pack-copy"}}), "No such file or directory (os error 2)");
  // A delete that finds nothing must not leave a fresh lock file behind for an id that no longer
  // exists.
  EXPECT_FALSE(fs::exists(dirs().root / "locks" / "instance-pack-copy.lock"));
  // "pack" and "pack-copy-2" remain.
  EXPECT_EQ(ok("list_instances").size(), 2u);
}

TEST_F(InstanceCommands, ChangeInstallation) {
  auto vendor = zarvo_fakes::make_default_vendor();
  // Comes before the first change_installation call, which has to know the game versions: 1.12.2
  // and 23w31a are accepted below, 9.9.9 is unknown.
  vendor->apply_environment();
  create("Pack");
  const nlohmann::json base = {{"id", "pack"}, {"mcVersion", "1.12.2"}, {"loader", "vanilla"}};
  auto args = base;
  // A loader version sent along with vanilla is dropped rather than refused: the reply has null.
  args["loaderVersion"] = "0.15.0";
  const auto changed = ok("change_installation", args);
  EXPECT_EQ(changed["mc_version"], "1.12.2");
  EXPECT_TRUE(changed["loader_version"].is_null());
  EXPECT_EQ(ok("change_installation", {{"id", "pack"}, {"mcVersion", "23w31a"}, {"loader", "Forge"}})["mc_version"],
            "23w31a");

  // Each refused request is a copy of base with one field changed, or the loader and its version,
  // so the error can be traced to that change.
  auto unknown = base;
  unknown["mcVersion"] = "9.9.9";
  EXPECT_EQ(error("change_installation", unknown), "unknown Minecraft version 9.9.9");
  auto bad_loader_version = base;
  bad_loader_version["loader"] = "fabric";
  bad_loader_version["loaderVersion"] = "../../x";
  EXPECT_EQ(error("change_installation", bad_loader_version), "invalid version `../../x`");
  // An empty loader version is an error of its own, unlike null, which the fabric test below uses
  // to go back to no fixed version.
  bad_loader_version["loaderVersion"] = "";
  EXPECT_EQ(error("change_installation", bad_loader_version), "No loader version was chosen");
  auto no_version = base;
  no_version["mcVersion"] = "";
  EXPECT_EQ(error("change_installation", no_version), "No Minecraft version was chosen");
  auto ghost = base;
  ghost["id"] = "ghost";
  EXPECT_EQ(error("change_installation", ghost), "instance 'ghost' not found: No such file or directory (os error 2)");
  // Still the version from the last successful change; the refused requests did not touch the
  // record.
  EXPECT_EQ(Instance::load(dirs(), "pack").mc_version, "23w31a");
}

TEST_F(InstanceCommands, LoaderMustSupportTheGameVersion) {
  auto vendor = zarvo_fakes::make_default_vendor();
  vendor->apply_environment();
  zarvo_fakes::FakeServer fabric;
  // This list decides which game versions the loader supports. It leaves out 1.12.2, which the
  // vanilla change in the test above accepts.
  fabric.serve("/v2/versions/game",
               R"([{"version":"23w31a","stable":false},{"version":"1.20.1","stable":true}])", "application/json");
  fabric.start();
  // Set after the vendor's environment, so that this server's address is the one in force for the
  // rest of the test.
  zarvo_fakes::ScopedEnv env("ZARVO_FABRIC_META_URL", fabric.base_url());

  EXPECT_EQ(error("create_instance", {{"name", "Old"}, {"mcVersion", "1.12.2"}, {"loader", "fabric"}}),
            "Fabric does not support Minecraft 1.12.2");
  // The support check must come before anything is written, or the refused create would leave an
  // instance behind.
  EXPECT_TRUE(Instance::list(dirs()).empty());
  const auto created = create("Modded", "fabric");
  EXPECT_EQ(created["loader"], "fabric");
  EXPECT_TRUE(created["loader_version"].is_null());

  EXPECT_EQ(error("change_installation", {{"id", "modded"}, {"mcVersion", "1.12.2"}, {"loader", "fabric"}}),
            "Fabric does not support Minecraft 1.12.2");
  // 23w31a is marked as not stable in the served list and is accepted all the same.
  auto pinned = ok("change_installation",
                   {{"id", "modded"}, {"mcVersion", "23w31a"}, {"loader", "fabric"}, {"loaderVersion", "0.15.0"}});
  EXPECT_EQ(pinned["loader_version"], "0.15.0");
  // Sending null removes the 0.15.0 stored by the call before, both in the reply and in the record
  // on disk.
  auto newest = ok("change_installation",
                   {{"id", "modded"}, {"mcVersion", "1.20.1"}, {"loader", "fabric"}, {"loaderVersion", nullptr}});
  EXPECT_TRUE(newest["loader_version"].is_null());
  EXPECT_EQ(Instance::load(dirs(), "modded").loader_version, std::nullopt);
}

TEST_F(InstanceCommands, CreatedTimes) {
  create("One");
  create("Two");
  const auto times = ok("instance_created_times");
  ASSERT_TRUE(times.is_object());
  // A file system without birth times gives an empty object; otherwise both are there and recent.
  if (!times.empty()) {
    EXPECT_EQ(times.size(), 2u);
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    for (const auto& [id, secs] : times.items()) {
      EXPECT_TRUE(id == "one" || id == "two") << id;
      // Taken after the reply, `now` should not be behind the creation times; one second is
      // allowed for rounding. The next check accepts times up to an hour old.
      EXPECT_LE(secs.get<std::uint64_t>(), now + 1);
      EXPECT_GE(secs.get<std::uint64_t>() + 3600, now);
    }
  }
}

TEST_F(InstanceCommands, Icons) {
  create("Pack");
  create("Plain");
  EXPECT_EQ(ok("get_icons"), nlohmann::json::object());
  write_text(dir_ / "pick.PNG", "png-bytes");
  // The capital extension is accepted and gives the type image/png. The content is no real image,
  // so the bytes are passed on undecoded: nine bytes become twelve base64 characters, without
  // padding.
  const auto url = ok("set_icon", {{"id", "pack"}, {"path", (dir_ / "pick.PNG").string()}});
  EXPECT_EQ(url, "data:image/png;base64,cG5nLWJ5dGVz");
  // "Plain" has no icon and is left out of the reply, not listed with null.
  EXPECT_EQ(ok("get_icons"), (nlohmann::json{{"pack", url}}));
  // The .bmp file was never written, yet the error is about the type: the extension is judged
  // before a missing file would be noticed.
  EXPECT_EQ(error("set_icon", {{"id", "pack"}, {"path", (dir_ / "pick.bmp").string()}}),
            "please pick a png, jpg, webp or gif image");
  EXPECT_TRUE(ok("clear_icon", {{"id", "pack"}}).is_null());
  // Clearing an icon that is already gone succeeds as well, while an unknown instance is still an
  // error.
  EXPECT_TRUE(ok("clear_icon", {{"id", "pack"}}).is_null());
  EXPECT_EQ(ok("get_icons"), nlohmann::json::object());
  EXPECT_EQ(error("clear_icon", {{"id", "ghost"}}),
            "instance 'ghost' not found: No such file or directory (os error 2)");
  // A NUL would cut the name after the checked extension: the system would open /etc/passwd.
  EXPECT_EQ(error("set_icon", {{"id", "pack"}, {"path", std::string("/etc/passwd\0.png", 16)}}),
            "please pick a png, jpg, webp or gif image");
  // The refused path did not become an icon. Its explicit length of 16 covers 11 characters, the
  // NUL and the 4 of ".png".
  EXPECT_EQ(ok("get_icons"), nlohmann::json::object());
}

// Runs two calls at the same moment and waits for both.
std::pair<rows::Outcome, rows::Outcome> together(const std::function<rows::Outcome()>& a,
                                                 const std::function<rows::Outcome()>& b) {
  // Counts the threads that have arrived. Each one spins until the count is 2, so neither call
  // starts while the other thread is still being created.
  std::atomic<int> ready{0};
  auto start = [&ready](const std::function<rows::Outcome()>& call) {
    // The async policy is required: a deferred call would run inside get(), and the first would
    // then wait forever for a second that had not begun. Capturing by reference is fine because
    // both results are fetched before the function returns.
    return std::async(std::launch::async, [&ready, &call] {
      ++ready;
      while (ready < 2) std::this_thread::yield();
      return call();
    });
  };
  // Both must be started before either get(), for the same reason.
  auto first = start(a);
  auto second = start(b);
  return {first.get(), second.get()};
}

// Both commands change the same stored record but different fields. If one wrote back a copy it
// had read before the other saved, the name or the memory would return to its old value; a hundred
// rounds give that overlap many chances.
TEST_F(InstanceCommands, ChangesOfOneInstanceNeverLoseEachOther) {
  for (int round = 0; round < 100; ++round) {
    // A new instance for each round, so values left by an earlier round cannot hide a lost change.
    const std::string id = create(fmt::format("Race {}", round))["id"];
    const auto name = fmt::format("Renamed {}", round);
    const auto [renamed, changed] = together(
        [&] { return run("rename_instance", {{"id", id}, {"name", name}}); },
        [&] {
          return run("update_instance_settings",
                     {{"id", id}, {"minMemMb", 1024}, {"maxMemMb", 4096}, {"jvmArgs", "-Xss4m"}});
        });
    ASSERT_TRUE(renamed.ok && changed.ok) << renamed.error << changed.error;
    // Read from disk, because each reply shows just the outcome of its own call.
    const auto record = Instance::load(dirs(), id);
    ASSERT_EQ(record.name, name) << "round " << round;
    ASSERT_EQ(record.max_mem_mb, 4096u) << "round " << round;
    ASSERT_EQ(record.extra_jvm_args, std::vector<std::string>{"-Xss4m"}) << "round " << round;
  }
}

// A second program on the same data root (the window and a script's bridge): its state and its locks are its own.
TEST_F(InstanceCommands, ChangesFromTwoProgramsOnOneDataRootNeverLoseEachOther) {
  // The same data root but a separate AppState, so nothing held in memory links the two sides;
  // what keeps the changes apart has to work through the files.
  const auto other_state = std::make_shared<AppState>(state_->data_root, zarvo_core::http_client());
  Managed other_managed{other_state};
  // The command table is shared, as it is the state handed to the rows that differs.
  const rows::RowRunner other{table_, other_managed};
  for (int round = 0; round < 100; ++round) {
    const std::string id = create(fmt::format("Shared {}", round))["id"];
    const auto name = fmt::format("Renamed {}", round);
    const auto [renamed, changed] = together(
        [&] { return run("rename_instance", {{"id", id}, {"name", name}}); },
        [&] {
          // Goes through the second runner while the rename uses the first; both must succeed and
          // both changes must be in the record.
          return other.run("update_instance_settings",
                           {{"id", id}, {"minMemMb", 1024}, {"maxMemMb", 4096}, {"jvmArgs", "-Xss4m"}});
        });
    ASSERT_TRUE(renamed.ok && changed.ok) << renamed.error << changed.error;
    const auto record = Instance::load(dirs(), id);
    ASSERT_EQ(record.name, name) << "round " << round;
    ASSERT_EQ(record.max_mem_mb, 4096u) << "round " << round;
  }
}

// The danger is a rename that has read the record, loses the race and then writes it back, which
// would recreate the folder of a deleted instance.
TEST_F(InstanceCommands, ARenameRacingADeleteNeverBringsTheInstanceBack) {
  // The rename coming first, for certain: it is then deleted under its new name.
  const std::string first = create("Doomed")["id"];
  // Renaming keeps the id, so the delete still uses the one from creation.
  ASSERT_TRUE(run("rename_instance", {{"id", first}, {"name", "Kept"}}).ok);
  ASSERT_TRUE(run("delete_instance", {{"id", first}}).ok);
  EXPECT_FALSE(fs::exists(dirs().instance_dir(first)));
  // Which comes first in a race is the scheduler's choice; whichever does, the instance ends deleted.
  for (int round = 0; round < 100; ++round) {
    const std::string id = create(fmt::format("Doomed {}", round))["id"];
    const auto [renamed, deleted] = together([&] { return run("rename_instance", {{"id", id}, {"name", "Kept"}}); },
                                             [&] { return run("delete_instance", {{"id", id}}); });
    ASSERT_TRUE(deleted.ok) << deleted.error;
    // The delete always wins in the end; the rename either came first or found nothing.
    ASSERT_FALSE(fs::exists(dirs().instance_dir(id))) << "round " << round;
    // A losing rename has one permitted failure, "not found" for its own id; another error, such
    // as a half-removed record, fails the test. The prefix match leaves the system's wording open.
    if (!renamed.ok) {
      ASSERT_EQ(renamed.error.rfind(fmt::format("instance '{}' not found", id), 0), 0u) << renamed.error;
    }
  }
  // A last look over all rounds through the command itself: the list must be an empty array.
  EXPECT_EQ(ok("list_instances"), nlohmann::json::array());
}

}  // namespace
