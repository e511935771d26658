// Installing a pack from Modrinth: the version and file it takes, the lock of the downloaded pack file, and the
// search for packs.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zarvo_core/base/text.hpp"
#include "zarvo_core/modpacks/modpack.hpp"

#include "modpack_fixtures.hpp"

using namespace modpack_tests;

// ---- install ---------------------------------------------------------------------------------------------------

TEST_F(Packs, InstallTakesTheNewestReleaseAndLeavesNoPackFile) {
  const auto jar = cdn_file("a.jar", "a bytes");
  const auto good = read_text(pack(index_of({file_entry("mods/a.jar", "a bytes", {jar})}), {}, "good.mrpack"));
  fake_.add_project({"packproj", "The Pack", std::nullopt, "modpack"});
  fake_.add_version({"rel1", "packproj", "1.0", {{"pack-1.0.mrpack", good}}});
  fake_.add_version({"beta2", "packproj", "2.0-beta", {{"pack-2.0.mrpack", "beta"}}, {"1.20.1"}, {"fabric"}, "beta"});
  const auto made = modpack::install_modpack({}, client_, dirs_, "packproj");
  EXPECT_EQ(made.modpack, (ModpackSource{"packproj", "rel1", "1.0", "The Pack"}));
  EXPECT_EQ(read_text(made.game_dir(dirs_) / "mods/a.jar"), "a bytes");
  EXPECT_TRUE(tree_of(dirs_.root / "downloads").size() <= 1u);  // at most the lock of the name
  EXPECT_FALSE(fs::exists(dirs_.root / "downloads" / "pack-1.0.mrpack"));
  const auto query = fake_.requests().front().query.value_or("");
  EXPECT_NE(query.find("loaders=%5B%22fabric%22%2C%22quilt%22%2C%22forge%22%2C%22neoforge%22%5D"), std::string::npos)
      << query;
  EXPECT_EQ(query.find("game_versions"), std::string::npos);

  // A failing import leaves no pack file either, and no instance.
  fake_.add_project({"broken", "Broken", std::nullopt, "modpack"});
  const auto bad = read_text(pack(index_of({file_entry("mods/z.jar", "z", {"http://x/z"})}), {}, "bad.mrpack"));
  fake_.add_version({"bad1", "broken", "1.0", {{"broken.mrpack", bad}}});
  EXPECT_EQ(error_of([&] { modpack::install_modpack({}, client_, dirs_, "broken"); }),
            "no allowed download source for mods/z.jar");
  EXPECT_FALSE(fs::exists(dirs_.root / "downloads" / "broken.mrpack"));
  EXPECT_EQ(instance_count(), 1u);

  struct Case {
    std::vector<ModrinthFake::File> files;
    std::string error;
  };
  int n = 0;
  for (const auto& c : std::vector<Case>{{{{"X.MRPACK", "x"}}, "unexpected file type: X.MRPACK"},
                                         {{{".mrpack", "x"}}, "invalid file name: .mrpack"},
                                         {{}, "this modpack version has no file"}}) {
    const auto id = fmt::format("odd{}", n++);
    fake_.add_project({id, "Odd", std::nullopt, "modpack"});
    fake_.add_version({id + "v", id, "1.0", c.files});
    EXPECT_EQ(error_of([&] { modpack::install_modpack({}, client_, dirs_, id); }), c.error);
  }
  fake_.add_project({"forgeonly", "Other", std::nullopt, "modpack"});
  fake_.add_version({"fo1", "forgeonly", "1.0", {{"a.mrpack", "x"}}, {"1.20.1"}, {"liteloader"}});
  EXPECT_EQ(error_of([&] { modpack::install_modpack({}, client_, dirs_, "forgeonly"); }),
            "this modpack has no version for a loader Zarvo supports");
  EXPECT_EQ(instance_count(), 1u);
}

// The lock of a pack file lasts as long as the run that holds it. A run that waited on it while the holder
// finished takes it anew under its name, so a third run waits for it instead of holding a lock of its own.
TEST_F(Packs, ThePackFileLockGoesWithItsRun) {
  const auto jar = cdn_file("a.jar", "a bytes");
  const auto bytes = read_text(pack(index_of({file_entry("mods/a.jar", "a bytes", {jar})})));
  fake_.add_project({"packproj", "The Pack", std::nullopt, "modpack"});
  fake_.add_version({"v1", "packproj", "1.0", {{"pack.mrpack", bytes}}});
  fake_.add_project({"goneproj", "Gone", std::nullopt, "modpack"});
  fake_.add_version({"gone", "goneproj", "1.0", {{"gone.mrpack", bytes}}});
  const auto version_of = [&](const std::string& project) {
    return zarvo_core::modrinth::project_versions(client_, project, modpack::pack_loaders(), {}).at(0);
  };
  const auto downloads = dirs_.root / "downloads";
  modpack::install_modpack({}, client_, dirs_, "packproj");
  EXPECT_TRUE(tree_of(downloads).empty());
  fake_.fail_file("gone", "gone.mrpack", {Failure::status, 404});
  EXPECT_NE(error_of([&] { modpack::fetch_pack_file(client_, dirs_, version_of("goneproj")); }), "<no error>");
  EXPECT_TRUE(tree_of(downloads).empty()) << "a failed download leaves no lock";
  const auto version = version_of("packproj");

  const auto lock_file = downloads / ".pack.mrpack.lock";
  // Whether the file at the lock's name is locked by someone right now.
  const auto held = [&] {
    const zarvo_core::fsio::Fd fd(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0;
  };
  auto first = std::make_unique<modpack::FetchedPack>(modpack::fetch_pack_file(client_, dirs_, version));
  EXPECT_TRUE(held());
  auto second = std::async(std::launch::async, [&] { return modpack::fetch_pack_file(client_, dirs_, version); });
  // Waits until the second run is queued on the first one's file (the kernel lists waiters with "->").
  const auto waiting = [&] {
    struct stat info {};
    ::stat(lock_file.c_str(), &info);
    const std::string locks = read_text("/proc/locks");
    const std::string tail = ":" + std::to_string(info.st_ino) + " ";
    std::size_t at = 0;
    for (std::string line; at < locks.size(); at += line.size() + 1) {
      line = locks.substr(at, locks.find('\n', at) - at);
      if (line.find("->") != std::string::npos && line.find(tail) != std::string::npos) return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && !waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the second run waits";
  first.reset();
  {
    const auto taken = second.get();
    EXPECT_TRUE(held()) << "the second run holds the lock under its name";
    EXPECT_TRUE(fs::exists(taken.path()));
  }
  EXPECT_TRUE(tree_of(downloads).empty());
}

// A run that holds the pack file and never lets go holds up another run only up to the bound, which then fails
// with a text that names the file; once the lock is free the fetch goes through.
TEST_F(Packs, AHeldPackFileIsWaitedForUpToTheBound) {
  const auto bytes = read_text(pack(index_of({file_entry("mods/a.jar", "a bytes", {cdn_file("a.jar", "a bytes")})})));
  fake_.add_project({"packproj", "The Pack", std::nullopt, "modpack"});
  fake_.add_version({"v1", "packproj", "1.0", {{"pack.mrpack", bytes}}});
  const auto version = zarvo_core::modrinth::project_versions(client_, "packproj", modpack::pack_loaders(), {}).at(0);
  zarvo_core::http::Limits limits;
  limits.part_wait = std::chrono::seconds(1);
  client_.set_limits(limits);
  fs::create_directories(dirs_.root / "downloads");
  {
    const zarvo_core::fsio::FileLock other(dirs_.root / "downloads" / ".pack.mrpack.lock");
    EXPECT_EQ(error_of([&] { modpack::fetch_pack_file(client_, dirs_, version); }),
              "another program is using the pack file pack.mrpack; gave up after 1 s");
    EXPECT_EQ(error_of([&] { modpack::install_modpack({}, client_, dirs_, "packproj"); }),
              "another program is using the pack file pack.mrpack; gave up after 1 s");
  }
  EXPECT_EQ(read_text(modpack::install_modpack({}, client_, dirs_, "packproj").game_dir(dirs_) / "mods/a.jar"),
            "a bytes");
}

// What a killed run left is swept; what a running one holds, links and other files stay.
TEST_F(Packs, StaleLocksAreSweptAndHeldOnesStay) {
  const auto downloads = dirs_.root / "downloads";
  for (const auto* name : {".stale.mrpack.lock", ".held.mrpack.lock", "notes.lock", ".x.mrpack", "y.mrpack.lock"}) {
    write_text(downloads / name, "");
  }
  write_text(dir_ / "outside.lock", "keep");
  fs::create_symlink(dir_ / "outside.lock", downloads / ".link.mrpack.lock");
  const zarvo_core::fsio::Fd holder(::open((downloads / ".held.mrpack.lock").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(modpack::remove_stale_locks(dirs_), 1u);
  EXPECT_EQ(tree_of(downloads), (std::set<std::string>{".held.mrpack.lock", "notes.lock", ".x.mrpack", "y.mrpack.lock",
                                                       ".link.mrpack.lock"}));
  EXPECT_EQ(read_text(dir_ / "outside.lock"), "keep");
  EXPECT_EQ(modpack::remove_stale_locks(zarvo_core::paths::Dirs{dir_ / "none"}), 0u);
}

// The pack file of a version is its primary file, else its first; the other file here is no archive at all.
TEST_F(Packs, InstallTakesThePrimaryFileElseTheFirst) {
  const auto jar = cdn_file("a.jar", "a bytes");
  const auto good = read_text(pack(index_of({file_entry("mods/a.jar", "a bytes", {jar})})));
  struct Case {
    std::string id;
    std::vector<ModrinthFake::File> files;
  };
  for (const auto& c : std::vector<Case>{
           {"second", {{"notes.mrpack", "not a zip", false}, {"pack.mrpack", good, true}}},
           {"first", {{"pack.mrpack", good, false}, {"notes.mrpack", "not a zip", false}}},
       }) {
    fake_.add_project({c.id, "Pick " + c.id, std::nullopt, "modpack"});
    fake_.add_version({c.id + "v", c.id, "1.0", c.files});
    Instance made;
    ASSERT_NO_THROW(made = modpack::install_modpack({}, client_, dirs_, c.id)) << c.id;
    EXPECT_EQ(read_text(made.game_dir(dirs_) / "mods/a.jar"), "a bytes") << c.id;
    const auto log = fake_.cdn().request_log();
    EXPECT_EQ(std::count(log.begin(), log.end(), fake_.file_path(c.id + "v", "pack.mrpack")), 1) << c.id;
    EXPECT_EQ(std::count(log.begin(), log.end(), fake_.file_path(c.id + "v", "notes.mrpack")), 0) << c.id;
  }
}

// ---- search ----------------------------------------------------------------------------------------------------

TEST_F(Packs, TheSearchFiltersByThePackLoaders) {
  zarvo_core::modrinth::search_page(client_, "modpack", "", std::nullopt, modpack::pack_loaders(), std::nullopt, 0);
  const auto query = fake_.requests().back().query.value_or("");
  const auto facets = json::array({json::array({"project_type:modpack"}),
                                   json::array({"categories:fabric", "categories:quilt", "categories:forge",
                                                "categories:neoforge"})});
  EXPECT_NE(query.find("facets=" + zarvo_core::text::form_component(facets.dump())), std::string::npos) << query;
}
