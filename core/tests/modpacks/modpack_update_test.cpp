// Updating an installed pack to its newest version, and the check for one: what the update moves, keeps and
// drops, how it fails, and what the next start makes of a killed one.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zarvo_core/content/mods.hpp"
#include "zarvo_core/modpacks/modpack.hpp"

#include "modpack_fixtures.hpp"

using namespace modpack_tests;

// ---- update ----------------------------------------------------------------------------------------------------


TEST_F(Updates, WithoutALinkNothingIsAsked) {
  const auto plain = Instance::create(dirs_, "Plain", "1.20.1", Loader::fabric);
  EXPECT_EQ(error_of([&] { modpack::update_modpack({}, client_, dirs_, plain); }),
            "this instance was not created from a Modrinth modpack");
  EXPECT_EQ(modpack::check_modpack_update(client_, plain), std::nullopt);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(Updates, TheCheckComparesPositionsAndTheUpdateMovesInPlace) {
  publish("v1", {jar("keep.jar", "keep"), jar("drop.jar", "drop")}, {{"overrides/config/a.txt", "a1"}});
  auto inst = installed();
  const auto game = inst.game_dir(dirs_);
  EXPECT_EQ(modpack::check_modpack_update(client_, inst), std::nullopt) << "installed is the newest";
  EXPECT_EQ(error_of([&] { modpack::update_modpack({}, client_, dirs_, inst); }), "the modpack is already up to date");

  // A beta newer than the newest release is no update for the check.
  publish("v2b", json::array({jar("keep.jar", "keep")}), {}, "beta");
  auto on_beta = inst;
  on_beta.modpack->version_id = "v2b";
  EXPECT_EQ(modpack::check_modpack_update(client_, on_beta), std::nullopt);

  // The user disabled a pack mod the new version drops, and added one of their own.
  fs::rename(game / "mods/drop.jar", game / "mods/drop.jar.disabled");
  write_text(game / "mods/mine.jar", "mine");
  write_text(game / "saves/World/level.dat", "world");
  publish("v3", {file_entry("mods\\keep.jar", "keep", {cdn_file("keep.jar", "keep")}), jar("new.jar", "new")},
          {{"overrides/config/a.txt", "a3"}});
  const auto update = modpack::check_modpack_update(client_, inst);
  ASSERT_TRUE(update);
  EXPECT_EQ(modpack::to_json(*update).dump(), R"({"title":"The Pack","current":"v1","latest":"v3"})");
  fake_.cdn().reset_counters();
  std::vector<std::pair<std::size_t, std::size_t>> events;
  modpack::Job job;
  job.progress = [&](std::size_t d, std::size_t t) { events.emplace_back(d, t); };
  const auto moved = modpack::update_modpack(job, client_, dirs_, inst);
  EXPECT_EQ(moved.modpack, (ModpackSource{"packproj", "v3", "v3", "The Pack"}));
  EXPECT_EQ(Instance::load(dirs_, inst.id), moved);
  EXPECT_EQ(tree_of(game), (std::set<std::string>{"mods/keep.jar", "mods/new.jar", "mods/mine.jar", "config/a.txt",
                                                  "saves/World/level.dat"}));
  EXPECT_EQ(read_text(game / "config/a.txt"), "a3");
  EXPECT_EQ(cdn_downloads(), 1u) << "only the new jar is fetched";
  EXPECT_EQ(events.back(), (std::pair<std::size_t, std::size_t>{2, 2}));
  EXPECT_EQ(read_text(modpack::owned_files_path(dirs_, inst.id)), R"(["mods/keep.jar","mods/new.jar","config/a.txt"])");
  EXPECT_FALSE(fs::exists(dirs_.root / "downloads" / "v3.mrpack"));
}

TEST_F(Updates, UnchangedFilesCostNoDownload) {
  json files = json::array();
  for (int i = 0; i < 300; ++i) files.push_back(jar(fmt::format("m{}.jar", i), fmt::format("mod {} v1", i)));
  publish("v1", files);
  const auto inst = installed();
  for (int i = 290; i < 300; ++i) files[i] = jar(fmt::format("m{}.jar", i), fmt::format("mod {} v2", i));
  publish("v2", files);
  fake_.cdn().reset_counters();
  modpack::update_modpack({}, client_, dirs_, inst);
  EXPECT_EQ(cdn_downloads(), 10u);
  EXPECT_EQ(read_text(inst.game_dir(dirs_) / "mods/m295.jar"), "mod 295 v2");
}

TEST_F(Updates, AMalformedRecordDeletesNothingAndAFailedDownloadChangesNothing) {
  publish("v1", {jar("a.jar", "a"), jar("b.jar", "b")}, {{"overrides/config/c.txt", "c1"}});
  const auto inst = installed();
  const auto game = inst.game_dir(dirs_);
  const auto record = modpack::owned_files_path(dirs_, inst.id);
  const auto before_record = read_text(record);
  const auto before_instance = read_text(dirs_.instance_dir(inst.id) / "instance.json");

  // The new version drops b.jar and fails to deliver its new file: nothing at all changes.
  publish("v2", {jar("a.jar", "a"), file_entry("mods/n.jar", "n", {cdn_file("n.jar", "other bytes")})},
          {{"overrides/config/c.txt", "c2"}});
  EXPECT_NE(error_of([&] { modpack::update_modpack({}, client_, dirs_, inst); }).find("SHA1 mismatch"),
            std::string::npos);
  EXPECT_EQ(tree_of(game), (std::set<std::string>{"mods/a.jar", "mods/b.jar", "config/c.txt"}));
  EXPECT_EQ(read_text(game / "config/c.txt"), "c1");
  EXPECT_EQ(read_text(record), before_record);
  EXPECT_EQ(read_text(dirs_.instance_dir(inst.id) / "instance.json"), before_instance);
  EXPECT_FALSE(fs::exists(dirs_.instance_dir(inst.id) / ".zarvo-update"));
  EXPECT_FALSE(fs::exists(dirs_.root / "downloads" / "v2.mrpack"));

  // A record that is not a list of strings counts as empty: b.jar is not deleted.
  for (const std::string damaged : {R"({"a":1})", "[1,2]", R"(["mods/b.ja)"}) {
    write_text(record, damaged);
    EXPECT_TRUE(modpack::read_owned(dirs_, inst.id).empty()) << damaged;
  }
  publish("v3", json::array({jar("a.jar", "a")}));
  modpack::update_modpack({}, client_, dirs_, inst);
  EXPECT_TRUE(fs::exists(game / "mods/b.jar"));
}

// The world a pack shipped is the player's once played: an update that no longer ships it deletes nothing below
// "saves", nor through a link the player put where a pack folder was that leads into it.
TEST_F(Updates, AWorldThePackNoLongerShipsStays) {
  publish("v1", json::array({jar("a.jar", "a")}),
          {{"overrides/saves/World/level.dat", "pack level"},
           {"overrides/saves/World/region/r.0.0.mca", "pack region"},
           {"overrides/maps/level.dat", "pack map"},
           {"overrides/config/c.txt", "c1"}});
  const auto inst = installed();
  const auto game = inst.game_dir(dirs_);
  write_text(game / "saves/World/level.dat", "played");
  fs::remove_all(game / "maps");
  fs::create_directory_symlink(game / "saves/World", game / "maps");

  publish("v2", json::array({jar("a.jar", "a")}), {{"overrides/config/c.txt", "c2"}});
  modpack::update_modpack({}, client_, dirs_, inst);
  EXPECT_EQ(read_text(game / "saves/World/level.dat"), "played");
  EXPECT_EQ(read_text(game / "saves/World/region/r.0.0.mca"), "pack region");
  EXPECT_EQ(read_text(game / "config/c.txt"), "c2");
  EXPECT_TRUE(fs::is_symlink(game / "maps")) << "a link at a name of the record would go, not one on its way";
  EXPECT_EQ(read_text(modpack::owned_files_path(dirs_, inst.id)), R"(["mods/a.jar","config/c.txt"])");
}

// A new version whose game version is no safe name changes nothing, as a refused import makes nothing.
TEST_F(Updates, AVersionThatIsNoSafeNameChangesNothing) {
  publish("v1", json::array({jar("a.jar", "a")}), {{"overrides/config/c.txt", "c1"}});
  const auto inst = installed();
  const auto before = read_text(dirs_.instance_dir(inst.id) / "instance.json");
  publish("v2", json::array(), {{"overrides/config/c.txt", "c2"}}, "release", {{"minecraft", "../../../../x"}});
  EXPECT_EQ(error_of([&] { modpack::update_modpack({}, client_, dirs_, inst); }), "invalid version `../../../../x`");
  EXPECT_EQ(read_text(dirs_.instance_dir(inst.id) / "instance.json"), before);
  EXPECT_EQ(tree_of(inst.game_dir(dirs_)), (std::set<std::string>{"mods/a.jar", "config/c.txt"}));
  EXPECT_EQ(read_text(inst.game_dir(dirs_) / "config/c.txt"), "c1");

  // Installed from Modrinth, such a pack leaves neither an instance nor its file.
  fake_.add_project({"badproj", "Bad", std::nullopt, "modpack"});
  const auto bad = read_text(pack(index_of(json::array(), {{"minecraft", "a/../../b"}}), {}, "bad.mrpack"));
  fake_.add_version({"bad1", "badproj", "1.0", {{"bad.mrpack", bad}}});
  EXPECT_EQ(error_of([&] { modpack::install_modpack({}, client_, dirs_, "badproj"); }), "invalid version `a/../../b`");
  EXPECT_EQ(instance_count(), 1u);
  EXPECT_TRUE(tree_of(dirs_.root / "downloads").empty());
}

// An update writes a world the player does not have yet, but never replaces or deletes a file below "saves":
// not one the new version ships again, as a pack file or an override, nor one reached through a folder the
// player linked into a world.
TEST_F(Updates, AnUpdateNeverReplacesOrDeletesAWorldFile) {
  publish("v1", {jar("a.jar", "a"), file_entry("saves/World/data.dat", "pack data", {cdn_file("d1", "pack data")})},
          {{"overrides/saves/World/level.dat", "pack level"}, {"overrides/resourcepacks/r.zip", "r1"}});
  const auto inst = installed();
  const auto game = inst.game_dir(dirs_);
  write_text(game / "saves/World/level.dat", "played");
  write_text(game / "saves/World/data.dat", "player data");
  fs::remove_all(game / "resourcepacks");
  fs::create_directory_symlink(game / "saves/World", game / "resourcepacks");
  write_text(game / "saves/World/r.zip", "the world's own");

  publish("v2", {jar("a.jar", "a"), file_entry("saves/World/data.dat", "v2 data", {cdn_file("d2", "v2 data")})},
          {{"overrides/saves/World/level.dat", "v2 level"},
           {"overrides/saves/New/level.dat", "new world"},
           {"overrides/resourcepacks/level.dat", "through the link"}});
  fake_.cdn().reset_counters();
  modpack::update_modpack({}, client_, dirs_, inst);
  EXPECT_EQ(read_text(game / "saves/World/level.dat"), "played");
  EXPECT_EQ(read_text(game / "saves/World/data.dat"), "player data");
  EXPECT_EQ(read_text(game / "saves/World/r.zip"), "the world's own") << "v2 drops resourcepacks/r.zip";
  EXPECT_EQ(read_text(game / "saves/New/level.dat"), "new world");
  EXPECT_EQ(cdn_downloads(), 0u) << "a world's file is not even fetched";
  EXPECT_EQ(Instance::load(dirs_, inst.id).modpack->version_id, "v2");
}

// An update is all or nothing. A version the archive's rules refuse (by the sizes it declares) is refused before
// the game folder changes or a file is fetched; a failure half-way through the change, once the new jar and a
// new config are in place, puts every old file and both records back, so the next try starts from the old version.
TEST_F(Updates, ARefusedOrFailedUpdateLeavesTheInstanceAsItWas) {
  publish("v1", {jar("a-1.jar", "a1"), jar("b.jar", "b")},
          {{"overrides/config/c.txt", "c1"}, {"overrides/config/d.txt", "d1"}});
  const auto inst = installed();
  const auto game = inst.game_dir(dirs_);
  fs::create_directories(game / "options.txt");
  write_text(game / "options.txt/mine", "the player's");
  const auto before = files_of(inst);
  const auto record = read_text(modpack::owned_files_path(dirs_, inst.id));
  const auto instance_json = read_text(dirs_.instance_dir(inst.id) / "instance.json");
  const auto unchanged = [&](const std::string& step) {
    EXPECT_EQ(files_of(inst), before) << step;
    EXPECT_EQ(read_text(modpack::owned_files_path(dirs_, inst.id)), record) << step;
    EXPECT_EQ(read_text(dirs_.instance_dir(inst.id) / "instance.json"), instance_json) << step;
    EXPECT_EQ(instances_folder(), std::set<std::string>{inst.id}) << step;
  };

  const Entries v2 = {{"modrinth.index.json", index_of({jar("a-2.jar", "a2")}).dump()},
                      {"overrides/config/c.txt", "c2"}};
  fake_.add_version({"v2", "packproj", "v2", {{"v2.mrpack", zip_with_zeros(v2, "overrides/zeros.bin", 64 * mib)}}});
  fake_.cdn().reset_counters();
  const auto refused = error_of([&] { modpack::update_modpack({}, client_, dirs_, inst); });
  EXPECT_TRUE(refused.starts_with("the archive entry overrides/zeros.bin is out of proportion")) << refused;
  EXPECT_EQ(cdn_downloads(), 0u);
  unchanged("refused");

  publish("v3", {jar("a-3.jar", "a3"), jar("b.jar", "b")},
          {{"overrides/config/c.txt", "c3"}, {"overrides/config/new.txt", "n3"}, {"overrides/options.txt", "o3"}});
  EXPECT_EQ(error_of([&] { modpack::update_modpack({}, client_, dirs_, inst); }),
            "writing options.txt: Is a directory (os error 21)");
  unchanged("failed half-way");

  fs::remove_all(game / "options.txt");
  modpack::update_modpack({}, client_, dirs_, inst);
  EXPECT_EQ(files_of(inst), (std::map<std::string, std::string>{{"mods/a-3.jar", "a3"}, {"mods/b.jar", "b"},
                                                                 {"config/c.txt", "c3"}, {"config/new.txt", "n3"},
                                                                 {"options.txt", "o3"}}));
  EXPECT_EQ(instances_folder(), std::set<std::string>{inst.id});
}

// A folder the player linked (their shared mods) is followed alike for writing and deleting, so an update never
// leaves two versions of a mod there; on another disk the new files are copied in whole.
TEST_F(Updates, ALinkedFolderIsFollowedForWritingAndDeletingAlike) {
  struct Case {
    std::string name;
    fs::path shared;
  };
  std::vector<Case> cases = {{"beside", dir_.path() / "shared"}};
  struct stat here {}, shm {};
  if (::stat(dir_.path().c_str(), &here) == 0 && ::stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev) {
    cases.push_back({"on-another-disk", fs::path("/dev/shm") / fmt::format("zarvo-{}", std::random_device{}())});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string project = "pp-" + c.name;
    publish(c.name + "-1", {jar("a-1.jar", "a1"), jar("b.jar", "b1")}, {}, "release", {{"minecraft", "1.20.1"}},
            project);
    const auto inst = installed(project);
    const auto game = inst.game_dir(dirs_);
    fs::create_directories(c.shared);
    write_text(c.shared / "theirs.jar", "theirs");
    for (const auto* name : {"a-1.jar", "b.jar"}) fs::copy_file(game / "mods" / name, c.shared / name);
    fs::remove_all(game / "mods");
    fs::create_directory_symlink(c.shared, game / "mods");

    publish(c.name + "-2", {jar("a-2.jar", "a2"), jar("b.jar", "b2")}, {}, "release", {{"minecraft", "1.20.1"}},
            project);
    modpack::update_modpack({}, client_, dirs_, inst);
    EXPECT_TRUE(fs::is_symlink(game / "mods"));
    EXPECT_EQ(tree_of(c.shared), (std::set<std::string>{"a-2.jar", "b.jar", "theirs.jar"}));
    EXPECT_EQ(read_text(c.shared / "a-2.jar"), "a2");
    EXPECT_EQ(read_text(c.shared / "b.jar"), "b2");
    EXPECT_EQ(instances_folder().count(inst.id), 1u);
    fs::remove_all(c.shared);
  }
}

// Another program deletes the instance while its update downloads: the update fails and leaves nothing, so the
// next instance of that name gets the id back. Two updates of one instance at once make one change.
TEST_F(Updates, AnUpdateRacingADeleteOrAnotherUpdate) {
  publish("v1", json::array({jar("a.jar", "a")}));
  const auto inst = installed();
  std::atomic<bool> deleted = false;
  fake_.cdn().compute("/data/files/b.jar", [&](const httplib::Request&, httplib::Response& res) {
    if (!deleted.exchange(true)) Instance::remove(dirs_, inst.id);
    res.set_content("b", "application/octet-stream");
  });
  publish("v2", {jar("a.jar", "a"), file_entry("mods/b.jar", "b", {fake_.file_url("files", "b.jar")})});
  const auto error = error_of([&] { modpack::update_modpack({}, client_, dirs_, inst); });
  EXPECT_TRUE(error.starts_with(fmt::format("instance '{}' not found", inst.id))) << error;
  EXPECT_TRUE(deleted);
  EXPECT_TRUE(instances_folder().empty());
  const auto again = installed();
  EXPECT_EQ(again.id, inst.id);

  publish("v3", {jar("a.jar", "a"), jar("c.jar", "c")}, {{"overrides/config/c.txt", "c3"}});
  const auto update = [&] { return error_of([&] { modpack::update_modpack({}, client_, dirs_, again); }); };
  auto first = std::async(std::launch::async, update);
  auto second = std::async(std::launch::async, update);
  const std::multiset<std::string> outcomes = {first.get(), second.get()};
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"<no error>", "the modpack is already up to date"}));
  EXPECT_EQ(Instance::load(dirs_, again.id).modpack->version_id, "v3");
  EXPECT_EQ(files_of(again), (std::map<std::string, std::string>{
                                 {"mods/a.jar", "a"}, {"mods/c.jar", "c"}, {"config/c.txt", "c3"}}));
  EXPECT_EQ(instances_folder(), std::set<std::string>{again.id});
}

// What an update killed midway left beside the instances goes at the next start; a running update's stays.
TEST_F(Updates, TheNextStartSweepsWhatAKilledUpdateLeft) {
  const auto left = dirs_.instances_dir() / ".zarvo-update-0000000000000001";
  const auto running = dirs_.instances_dir() / ".zarvo-update-0000000000000002";
  fs::create_directories(left / "files");
  write_text(left / "files/0", "half");
  fs::create_directories(running);
  const zarvo_core::fsio::Fd held(::open(running.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
  EXPECT_EQ(instances_folder(), std::set<std::string>{running.filename().string()});
}

// A kill at any point of an update leaves, after the next start, the old version or the new one: the game
// folder and both records byte for byte, and every file of the player's (the world, their own mod and config).
TEST_F(Updates, AKilledUpdateIsUndoneOrCompletedAtTheNextStart) {
  struct Point {
    std::string name;
    std::optional<modpack::UpdatePoint> point;  // none for the progress of the downloads
    int nth;
    // Whether each record stands new at the kill, where the point tells: a point is passed once what it names
    // is in place, whatever order the update puts its files in.
    std::optional<bool> owned_written;
    std::optional<bool> record_written;
  };
  const std::vector<Point> points = {
      {"during the downloads", std::nullopt, 2, false, false},
      {"after the first move", modpack::UpdatePoint::moved, 1, {}, {}},
      {"half-way through the moves", modpack::UpdatePoint::moved, 3, {}, {}},
      {"after the owned list is written", modpack::UpdatePoint::owned_saved, 1, true, {}},
      {"after instance.json is saved", modpack::UpdatePoint::record_saved, 1, {}, true},
      {"once the change is recorded as saved", modpack::UpdatePoint::change_saved, 1, true, true},
  };
  const std::map<std::string, std::string> player = {
      {"saves/World/level.dat", "played"}, {"mods/mine.jar", "mine"}, {"config/mine.txt", "my config"}};
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto& p = points[i];
    SCOPED_TRACE(p.name);
    const std::string project = fmt::format("kill{}", i);
    publish(project + "-1", {jar("a-1.jar", "a1"), jar("same.jar", "same v1"), jar("b.jar", "b")},
            {{"overrides/config/c.txt", "c1"}, {"overrides/config/dropped.cfg", "dropped"},
             {"overrides/config/pack.txt", project}},
            "release",
            {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.0"}}, project);
    const auto inst = installed(project);
    for (const auto& [rel, bytes] : player) write_text(inst.game_dir(dirs_) / rel, bytes);
    const auto owned_path = modpack::owned_files_path(dirs_, inst.id);
    const auto record_path = dirs_.instance_dir(inst.id) / "instance.json";
    const auto old_files = files_of(inst);
    const auto old_owned = read_text(owned_path);
    const auto old_record = read_text(record_path);

    publish(project + "-2",
            {jar("a-2.jar", "a2"), jar("same.jar", "same v2"), jar("b.jar", "b"), jar("c.jar", "c"),
             jar("d.jar", "d")},
            {{"overrides/config/c.txt", "c2"},
             {"overrides/config/new.txt", "new"},
             {"overrides/config/pack.txt", project}},
            "release",
            {{"minecraft", "1.20.4"}, {"fabric-loader", "0.16.0"}}, project);
    auto new_files = player;
    new_files.insert({{"mods/a-2.jar", "a2"}, {"mods/same.jar", "same v2"}, {"mods/b.jar", "b"},
                      {"mods/c.jar", "c"}, {"mods/d.jar", "d"}, {"config/c.txt", "c2"}, {"config/new.txt", "new"},
                      {"config/pack.txt", project}});
    auto moved = Instance::load(dirs_, inst.id);
    moved.mc_version = "1.20.4";
    moved.loader_version = "0.16.0";
    moved.modpack = ModpackSource{project, project + "-2", project + "-2", "The Pack"};
    const auto new_record = zarvo_core::instance::to_file_text(moved);
    const std::string new_owned = R"(["mods/a-2.jar","mods/same.jar","mods/b.jar","mods/c.jar","mods/d.jar",)"
                                  R"("config/c.txt","config/new.txt","config/pack.txt"])";

    kill_update_at(inst, p.point, p.nth);
    if (HasFatalFailure()) return;
    if (p.owned_written) EXPECT_EQ(read_text(owned_path), *p.owned_written ? new_owned : old_owned);
    if (p.record_written) EXPECT_EQ(read_text(record_path), *p.record_written ? new_record : old_record);

    // A recovery killed before its stage went runs once more at the start after that: a copy of the stage
    // stands for it.
    fs::path stage;
    for (const auto& name : instances_folder()) {
      if (name.starts_with(inst.id + "/.zarvo-change-")) stage = dirs_.instances_dir() / name;
    }
    ASSERT_FALSE(stage.empty());
    const auto stage_copy = dir_ / "stage-copy";
    fs::copy(stage, stage_copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const char* run : {"first recovery", "recovery run again"}) {
      SCOPED_TRACE(run);
      EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
      const bool is_new = Instance::load(dirs_, inst.id).modpack->version_id == project + "-2";
      EXPECT_EQ(is_new, p.point == modpack::UpdatePoint::change_saved);
      EXPECT_EQ(files_of(inst), is_new ? new_files : old_files);
      EXPECT_EQ(read_text(owned_path), is_new ? new_owned : old_owned);
      EXPECT_EQ(read_text(record_path), is_new ? new_record : old_record);
      EXPECT_EQ(instances_folder(), std::set<std::string>{inst.id});
      if (fs::exists(stage_copy)) fs::rename(stage_copy, stage);
    }
    Instance::remove(dirs_, inst.id);
  }
}

// The next start finishes a killed update only on the instance it was made on: one deleted and made anew under
// the same id meanwhile is left exactly as it is.
TEST_F(Updates, AKilledUpdateIsNotFinishedOnANewInstanceUnderItsId) {
  publish("v1", json::array({jar("a-1.jar", "a1")}), {{"overrides/config/c.txt", "c1"}});
  const auto inst = installed();
  publish("v2", {jar("a-2.jar", "a2"), jar("b.jar", "b")}, {{"overrides/config/c.txt", "c2"}});
  kill_update_at(inst, modpack::UpdatePoint::moved);
  if (HasFatalFailure()) return;

  Instance::remove(dirs_, inst.id);
  const auto again = import(dir_ / "v1.mrpack");
  ASSERT_EQ(again.id, inst.id);
  write_text(again.game_dir(dirs_) / "mods/a-2.jar", "theirs, under the name the update placed");
  const auto files = files_of(again);
  const auto record = read_text(dirs_.instance_dir(again.id) / "instance.json");
  // The delete took the instance's lock, which undid the change first: the stage went with the instance.
  EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 0u);
  EXPECT_EQ(files_of(again), files);
  EXPECT_EQ(read_text(dirs_.instance_dir(again.id) / "instance.json"), record);
  EXPECT_EQ(instances_folder(), std::set<std::string>{again.id});
}

// Another program holding the instance's lock does not hold up the start: the stage is left for a later start,
// which finishes it once the lock is free.
TEST_F(Updates, AKilledUpdateWaitsForALaterStartWhileItsInstanceIsHeld) {
  publish("v1", json::array({jar("a-1.jar", "a1")}), {{"overrides/config/c.txt", "c1"}});
  const auto inst = installed();
  const auto files = files_of(inst);
  publish("v2", {jar("a-2.jar", "a2"), jar("b.jar", "b")}, {{"overrides/config/c.txt", "c2"}});
  kill_update_at(inst, modpack::UpdatePoint::moved);
  if (HasFatalFailure()) return;

  {
    // Held as another program holds it in the middle of its own work (taking it through lock_instance would
    // settle the change first).
    const zarvo_core::fsio::FileLock held(dirs_.root / "locks" / fmt::format("instance-{}.lock", inst.id));
    EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 0u);
    EXPECT_EQ(instances_folder().size(), 2u);  // the instance and its stage, kept for later
  }
  EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
  EXPECT_EQ(files_of(inst), files);
  EXPECT_EQ(instances_folder(), std::set<std::string>{inst.id});
}

// A copy into a folder the player linked to another disk, killed half-way, leaves no hidden file there: the next
// start undoes the update and removes it.
TEST_F(Updates, ACopyKilledHalfWayOnAnotherDiskLeavesNoHiddenFile) {
  const auto shared = folder_on_another_disk();
  ASSERT_FALSE(shared.empty()) << "/dev/shm is not a file system of its own here";
  publish("v1", json::array({jar("a-1.jar", "a1")}));
  const auto inst = installed();
  const auto game = inst.game_dir(dirs_);
  fs::create_directories(shared);
  fs::copy_file(game / "mods/a-1.jar", shared / "a-1.jar");
  fs::remove_all(game / "mods");
  fs::create_directory_symlink(shared, game / "mods");
  const std::string big(2 * mib, 'z');
  publish("v2", json::array({jar("a-2.jar", big)}));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    modpack::Job job;
    // Once everything is fetched, the first large write ends the program, as a kill in the middle of a copy.
    job.progress = [](std::size_t done, std::size_t total) {
      if (done != total) return;
      const rlimit no_core{0, 0}, small{64 * 1024, 64 * 1024};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::setrlimit(RLIMIT_FSIZE, &small);
    };
    try {
      modpack::update_modpack(job, client_, dirs_, inst);
    } catch (...) {
    }
    ::_exit(1);
  }
  const auto status = wait_child(child, child_bound);
  ASSERT_TRUE(status) << "the update's child hung: it neither wrote past its limit nor ended";
  ASSERT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGXFSZ) << *status;
  const auto hidden = [&] {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(shared)) {
      n += entry.path().filename().string().starts_with(".zarvo-");
    }
    return n;
  };
  ASSERT_EQ(hidden(), 1u) << "the copy was cut short";

  modpack::remove_interrupted_updates(dirs_);
  EXPECT_EQ(hidden(), 0u);
  EXPECT_EQ(tree_of(shared), std::set<std::string>{"a-1.jar"});
  EXPECT_EQ(instances_folder(), std::set<std::string>{inst.id});
  modpack::update_modpack({}, client_, dirs_, inst);
  EXPECT_EQ(tree_of(shared), std::set<std::string>{"a-2.jar"});
  fs::remove_all(shared);
}

// Another program deletes the instance while its update downloads and makes a new one under the same id, from
// another pack or from the same one: the update fails and the new instance stays exactly as it was made.
TEST_F(Updates, AnUpdateNeverLandsOnANewInstanceThatTookTheId) {
  fake_.add_project({"packproj", "The Pack", std::nullopt, "modpack"});
  publish("v1", json::array({jar("a.jar", "a")}), {{"overrides/config/c.txt", "c1"}});
  publish("o1", json::array({jar("o.jar", "o")}), {{"overrides/config/o.txt", "o1"}}, "release",
          {{"minecraft", "1.19.2"}}, "otherproj");
  fake_.add_project({"otherproj", "Another Pack", std::nullopt, "modpack"});
  std::function<void()> swap;
  fake_.cdn().compute("/data/files/b.jar", [&](const httplib::Request&, httplib::Response& res) {
    if (swap) std::exchange(swap, nullptr)();
    res.set_content("b", "application/octet-stream");
  });
  publish("v2", {jar("a.jar", "a"), file_entry("mods/b.jar", "b", {fake_.file_url("files", "b.jar")})},
          {{"overrides/config/c.txt", "c2"}});

  for (const std::string other : {"o1.mrpack", "v1.mrpack"}) {
    SCOPED_TRACE(other);
    const auto inst = import(dir_ / "v1.mrpack");
    ASSERT_EQ(inst.modpack->version_id, "v1");
    std::map<std::string, std::string> files;
    std::string owned, record;
    swap = [&] {
      Instance::remove(dirs_, inst.id);
      const auto made = modpack::import_mrpack(client_, dirs_, dir_ / other, {});
      ASSERT_EQ(made.id, inst.id);
      write_text(made.game_dir(dirs_) / "mods/theirs.jar", "theirs");
      write_text(made.game_dir(dirs_) / "config/theirs.cfg", "theirs");
      files = files_of(made);
      owned = read_text(modpack::owned_files_path(dirs_, made.id));
      record = read_text(dirs_.instance_dir(made.id) / "instance.json");
    };
    EXPECT_EQ(error_of([&] { modpack::update_modpack({}, client_, dirs_, inst); }),
              "the instance was changed while its update was downloading");
    ASSERT_FALSE(swap);
    EXPECT_EQ(files_of(inst), files);
    EXPECT_EQ(read_text(modpack::owned_files_path(dirs_, inst.id)), owned);
    EXPECT_EQ(read_text(dirs_.instance_dir(inst.id) / "instance.json"), record);
    EXPECT_EQ(instances_folder(), std::set<std::string>{inst.id});
    Instance::remove(dirs_, inst.id);
  }
}

// A failed update has put every file back by the time another change can take the instance's lock: here the
// copy of the new mod onto another disk fails half-way, and the failure names the path it hit.
TEST_F(Updates, AFailedUpdateIsPutBackBeforeItLetsGoOfTheInstance) {
  const auto shared = folder_on_another_disk();
  ASSERT_FALSE(shared.empty()) << "/dev/shm is not a file system of its own here";
  const std::string old_bytes(16 * mib, 'o');
  publish("v1", json::array({jar("big.jar", old_bytes)}));
  const auto inst = installed();
  const auto game = inst.game_dir(dirs_);
  fs::create_directories(shared);
  fs::copy_file(game / "mods/big.jar", shared / "big.jar");
  fs::remove_all(game / "mods");
  fs::create_directory_symlink(shared, game / "mods");
  publish("v2", json::array({jar("big.jar", std::string(16 * mib, 'n'))}), {{"overrides/options.txt", "o2"}});

  // Once everything is fetched, no file of this program may grow past 1 MiB: the copy fails with EFBIG.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  modpack::Job job;
  job.progress = [](std::size_t done, std::size_t total) {
    if (done != total) return;
    rlimit small{};
    ::getrlimit(RLIMIT_FSIZE, &small);
    small.rlim_cur = mib;
    ::setrlimit(RLIMIT_FSIZE, &small);
  };
  const auto lock_file = dirs_.root / "locks" / fmt::format("instance-{}.lock", inst.id);
  auto update = std::async(std::launch::async,
                           [&] { return error_of([&] { modpack::update_modpack(job, client_, dirs_, inst); }); });
  // Waits for the update to hold the lock, then takes it as soon as the update lets go.
  while (update.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (!zarvo_core::fsio::FileLock::try_existing(lock_file) && fs::exists(lock_file)) break;
  }
  const bool held_seen = update.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
  {
    const auto held = zarvo_core::instance::lock_instance(dirs_, inst.id);
    EXPECT_TRUE(fs::exists(shared / "big.jar") && read_text(shared / "big.jar") == old_bytes);
  }
  const auto error = update.get();
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(held_seen) << "the lock was never held";
  EXPECT_EQ(error, "moving mods/big.jar: File too large (os error 27)");
  EXPECT_EQ(tree_of(shared), std::set<std::string>{"big.jar"});
  EXPECT_FALSE(fs::exists(game / "options.txt"));
  EXPECT_EQ(instances_folder(), std::set<std::string>{inst.id});
  fs::remove_all(shared);
}

// Under the lock the update looks again at what it fetched before: a world file the player made meanwhile at a
// path the new version ships stays theirs.
TEST_F(Updates, AWorldFileMadeDuringTheDownloadsStays) {
  publish("v1", json::array({jar("a.jar", "a")}));
  const auto inst = installed();
  const auto world = inst.game_dir(dirs_) / "saves/World/data.dat";
  fake_.cdn().compute("/data/files/data.dat", [&](const httplib::Request&, httplib::Response& res) {
    write_text(world, "played");
    res.set_content("pack data", "application/octet-stream");
  });
  publish("v2", {jar("a.jar", "a"), file_entry("saves/World/data.dat", "pack data",
                                                {fake_.file_url("files", "data.dat")})});
  modpack::update_modpack({}, client_, dirs_, inst);
  EXPECT_EQ(read_text(world), "played");
  EXPECT_EQ(Instance::load(dirs_, inst.id).modpack->version_id, "v2");
}

// A mod the player put in under the name the new version brings is replaced by the pack's, and its record then
// names what is there now, not the player's project.
TEST_F(Updates, TheRecordOfAReplacedModFollowsTheFile) {
  namespace mods = zarvo_core::mods;
  publish("v1", json::array({jar("a.jar", "a")}));
  const auto inst = installed();
  write_text(inst.game_dir(dirs_) / "mods/x.jar", "the player's x");
  mods::save_records(dirs_, inst, mods::Kind::mod,
                     {mods::InstalledMod{"theirs", "t1", "1.0", "Theirs", "x.jar", std::nullopt, false, std::nullopt}});
  fake_.add_project({"xproj", "X", std::nullopt, "mod"});
  fake_.add_version({"xv1", "xproj", "2.0", {{"x.jar", "the pack's x"}}});
  publish("v2", {jar("a.jar", "a"), file_entry("mods/x.jar", "the pack's x", {fake_.file_url("xv1", "x.jar")})});
  modpack::update_modpack({}, client_, dirs_, inst);
  EXPECT_EQ(read_text(inst.game_dir(dirs_) / "mods/x.jar"), "the pack's x");
  std::map<std::string, std::string> projects;
  for (const auto& r : mods::load_records(dirs_, inst, mods::Kind::mod)) projects[r.filename] = r.project_id;
  EXPECT_EQ(projects["x.jar"], "xproj");
}

// Files the update found in place that the player changes while it downloads are fetched again, with the
// instance's lock let go, so a read of the instance never waits for the network; a player who goes on changing
// them ends the update after a few rounds with nothing of it applied.
TEST_F(Updates, AFileChangedInPlaceDuringTheDownloadsIsFetchedAgainWithoutTheLock) {
  struct Case {
    std::string name;  // also the stem of its versions' ids
    int removals;      // kept files the player removes, one at each download
    bool applied;
  };
  for (const auto& c : {Case{"once", 1, true}, Case{"always", 4, false}}) {
    SCOPED_TRACE(c.name);
    json v1 = json::array({jar("b.jar", "b1")});
    json v2 = json::array({file_entry("mods/b.jar", "b2", {fake_.file_url("files", "b2.jar")})});
    for (int k = 1; k <= 4; ++k) {
      const auto name = fmt::format("k{}.jar", k);
      v1.push_back(jar(name, name));
      v2.push_back(file_entry("mods/" + name, name, {fake_.file_url("files", "again-" + name)}));
    }
    publish(c.name + "1", v1);
    const auto inst = installed();
    const auto game = inst.game_dir(dirs_);
    std::atomic<int> removed{0};
    std::atomic<int> locked_while_fetching{0};
    const auto remove_next = [&] {
      // The instance's lock is free while anything downloads, the fetches again included.
      if (!zarvo_core::instance::try_lock_instance(dirs_, inst.id, std::chrono::milliseconds(0))) ++locked_while_fetching;
      if (removed < c.removals) fs::remove(game / fmt::format("mods/k{}.jar", ++removed));
    };
    fake_.cdn().compute("/data/files/b2.jar", [&](const httplib::Request&, httplib::Response& res) {
      remove_next();
      res.set_content("b2", "application/octet-stream");
    });
    for (int k = 1; k <= 4; ++k) {
      const auto name = fmt::format("k{}.jar", k);
      fake_.cdn().compute("/data/files/again-" + name, [&, name](const httplib::Request&, httplib::Response& res) {
        remove_next();
        res.set_content(name, "application/octet-stream");
      });
    }
    publish(c.name + "2", v2);
    if (c.applied) {
      modpack::update_modpack({}, client_, dirs_, inst);
      EXPECT_EQ(read_text(game / "mods/k1.jar"), "k1.jar") << "the removed file is back";
      EXPECT_EQ(read_text(game / "mods/b.jar"), "b2");
      EXPECT_EQ(Instance::load(dirs_, inst.id).modpack->version_id, c.name + "2");
    } else {
      EXPECT_EQ(error_of([&] { modpack::update_modpack({}, client_, dirs_, inst); }),
                "the instance kept changing while its update was downloading; update it again");
      EXPECT_EQ(read_text(game / "mods/b.jar"), "b1");
      EXPECT_EQ(Instance::load(dirs_, inst.id).modpack, inst.modpack);
      EXPECT_FALSE(zarvo_core::staged_change::has_stage(dirs_.instance_dir(inst.id)));
    }
    EXPECT_EQ(locked_while_fetching, 0);
    Instance::remove(dirs_, inst.id);
  }
}
