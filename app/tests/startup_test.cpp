// Start-up and the setup step, with a temporary HOME and XDG folders.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include "app_info.hpp"
#include "recording_app.hpp"
#include "servers/servers.hpp"
#include "startup.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace zarvo_app {
namespace {

namespace fs = std::filesystem;
using testing::RecordingApp;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("zarvo-startup-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(home); }

  fs::path home;
};

TEST_F(StartupTest, StateAndSetupUseTheUsersFoldersAndCreateOnlyTheSweepsNote) {
  auto state = build_app_state();
  EXPECT_EQ(state->data_root, home / "data" / "Zarvo");
  EXPECT_TRUE(state->running_ids.lock()->empty());
  EXPECT_TRUE(state->stop_senders.lock()->empty());

  Managed managed(state);
  auto app = std::make_shared<RecordingApp>();
  setup(managed, app);
  ASSERT_NE(managed.ui(), nullptr);
  ASSERT_NE(managed.servers(), nullptr);
  EXPECT_EQ(managed.ui()->dir, home / "config" / "net.pellorin.zarvo");
  EXPECT_EQ(managed.servers()->base(), home / "data" / "net.pellorin.zarvo");
  EXPECT_EQ(managed.app(), app);
  // A new installation holds nothing of an earlier version's: the note that the sweep of its leftovers is done
  // is all the start makes.
  std::vector<std::string> made;
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (!entry.is_directory()) made.push_back(entry.path().lexically_relative(home).string());
  }
  EXPECT_EQ(made, std::vector<std::string>{"data/Zarvo/locks/unmarked-temporaries-swept"});

  // The server manager's emitter reaches the page's listeners, and goes quiet once the application is gone.
  managed.servers()->emitter()("server-status", {{"id", "s1"}, {"state", "running"}});
  ASSERT_EQ(app->events.size(), 1u);
  EXPECT_EQ(app->events[0].first, "server-status");
  EXPECT_EQ(app->events[0].second["state"], "running");
  auto emitter = managed.servers()->emitter();
  managed.manage_app(nullptr);
  app.reset();
  emitter("server-log", {{"id", "s1"}, {"line", "x"}});

  // With no server running, exit does not wait.
  const auto start = std::chrono::steady_clock::now();
  on_exit(managed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(StartupTest, RelativeXdgFoldersFallBackToTheHome) {
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(app_info::config_dir(), home / ".config" / "net.pellorin.zarvo");
  EXPECT_EQ(app_info::local_data_dir(), home / ".local" / "share" / "net.pellorin.zarvo");
}

TEST(StopSignalTest, FiresOnceForEveryWaiter) {
  StopSignal signal;
  EXPECT_FALSE(signal.wait_for(std::chrono::milliseconds(10)));
  std::thread waiter([&] { EXPECT_TRUE(signal.wait_for(std::chrono::seconds(10))); });
  signal.fire();
  waiter.join();
  EXPECT_TRUE(signal.fired());
  EXPECT_TRUE(signal.wait_for(std::chrono::milliseconds(0)));
}

TEST(KeyedLocksTest, OneHolderPerKeyOthersFreeAndNothingKeptAfterwards) {
  KeyedLocks locks;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        auto held = locks.lock("pack");
        const int now = ++inside;
        most = std::max(most.load(), now);
        // Another key is never held up by this one.
        { auto other = locks.lock("other-" + std::to_string(n)); }
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(locks.size(), 0u);
}

// The next start sweeps the lock file of a deleted instance, but not one another program holds right now.
TEST_F(StartupTest, StartSweepsTheLockFilesOfGoneInstancesThatNoProgramHolds) {
  const fs::path root = home / "Zarvo";
  const zarvo_core::paths::Dirs dirs{root};
  const auto kept =
      zarvo_core::instance::Instance::create(dirs, "Kept", "1.20.1", zarvo_core::instance::Loader::vanilla);
  for (const std::string& id : {kept.id, std::string("gone"), std::string("busy")}) {
    zarvo_core::instance::lock_instance(dirs, id);
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto held = zarvo_core::instance::lock_instance(dirs, "busy");
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  clean_after_interrupted_run(root);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(fs::exists(root / "locks" / "instance-gone.lock"));
  EXPECT_TRUE(fs::exists(root / "locks" / "instance-busy.lock"));
  EXPECT_TRUE(fs::exists(root / "locks" / "instance-kept.lock"));
}

// A child creating and duplicating instances is killed at random moments; after each next start every folder
// under instances/ is a listed instance and no temporary file of ours is left.
TEST_F(StartupTest, StartAfterAKillLeavesNoHalfMadeInstanceAndNoTemporaryFile) {
  const fs::path root = home / "Zarvo";
  const zarvo_core::paths::Dirs dirs{root};
  std::mt19937 random(12345);
  std::ofstream(home / "icon.png") << "png-bytes";
  for (int kill = 0; kill < 50; ++kill) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        for (int n = 0;; ++n) {
          const auto made = zarvo_core::instance::Instance::create(dirs, "Pack", "1.20.1",
                                                                   zarvo_core::instance::Loader::vanilla);
          zarvo_core::instance::Instance::duplicate(dirs, made.id);
          zarvo_core::instance::Instance::set_icon(dirs, made.id, home / "icon.png");
        }
      } catch (...) {
      }
      ::_exit(3);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(500, 15000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << WEXITSTATUS(status);

    clean_after_interrupted_run(root);
    std::set<std::string> listed;
    for (const auto& instance : zarvo_core::instance::Instance::list(dirs)) listed.insert(instance.id);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dirs.instances_dir(), ec)) {
      const auto name = entry.path().filename().string();
      ASSERT_TRUE(listed.count(name)) << "after kill " << kill << ": " << name << " is no listed instance";
    }
    if (!fs::exists(root)) continue;  // killed before its first folder
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      ASSERT_NE(entry.path().extension(), ".tmp") << "after kill " << kill << ": " << entry.path();
    }
  }
}

// What write_atomic leaves when it is killed half-way: its temporary file, as a kill cuts it short.
void killed_write(const fs::path& target) {
  const auto temporary = zarvo_core::fsio::temporary_path(target);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      zarvo_core::fsio::write_atomic(target, std::string(std::size_t{256} << 20, 'x'));
    } catch (...) {
    }
    ::_exit(0);
  }
  // The bound only ends a write that never begins: a loaded machine takes many seconds to fill the string.
  std::error_code ec;
  const auto bound = std::chrono::steady_clock::now() + zarvo_fakes::scaled(std::chrono::seconds(60));
  while ((fs::file_size(temporary, ec) == 0 || ec) && std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(fs::exists(temporary));
  ASSERT_FALSE(fs::exists(target));
}

// The start removes the scratch killed runs left in the program's folders: fetched pack files and their parts
// that no fetch holds, what a natives unpack set aside, the temporaries of saves in the game folder, the menu
// pack, the configuration and a server's folders. What a running program holds stays, and so does a file of
// the player's that merely has such a name.
TEST_F(StartupTest, StartSweepsTheScratchOfKilledRunsButNothingHeldOrThePlayers) {
  const fs::path root = home / "data" / "Zarvo";
  const zarvo_core::paths::Dirs dirs{root};
  const auto inst =
      zarvo_core::instance::Instance::create(dirs, "Played", "1.20.1", zarvo_core::instance::Loader::vanilla);
  const auto game = inst.game_dir(dirs);
  const auto downloads = root / "downloads";
  const auto write = [](const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << bytes;
  };
  write(downloads / "v2.mrpack", "a fetched pack");
  write(downloads / "v2.mrpack.part", "and its part");
  write(downloads / "cut.mrpack.part", "a fetch killed half-way");
  write(downloads / "held.mrpack", "another program's fetch");
  const zarvo_core::fsio::FileLock held(downloads / ".held.mrpack.lock");
  write(downloads / "busy.mrpack.part", "a download in progress");
  const zarvo_core::fsio::Fd busy(::open((downloads / "busy.mrpack.part").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(busy.get(), LOCK_EX), 0);
  write(root / "versions/1.20.1/natives/liblwjgl.so", "native");
  write(root / "versions/1.20.1/natives/.zarvo-0123456789abcdef.tmp", "set aside by an unpack");
  killed_write(root / "versions/1.20.1/.zarvo-installed");
  killed_write(root / "skins/head.png");
  killed_write(game / "options.txt");
  killed_write(game / "resourcepacks/ZarvoMenu/pack.mcmeta");
  write(game / "notes.tmp", "the player's");
  write(game / "saves/World/level.tmp", "the game's own");
  const auto config = home / "config" / app_info::identifier;
  killed_write(config / "themes/ocean.json");
  const auto server = home / "data" / app_info::identifier / "servers/s1";
  killed_write(server / "server.json");
  killed_write(server / "data/server.properties");
  write(server / "data/world.tmp", "the server's own");

  auto state = build_app_state();
  Managed managed(state);
  setup(managed, std::make_shared<RecordingApp>());

  std::set<std::string> left;
  for (const auto& folder : {downloads, root / "versions", root / "skins", game, config, server}) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) left.insert(entry.path().lexically_relative(home).string());
    }
  }
  const std::string data = "data/Zarvo/", in_game = data + "instances/" + inst.id + "/game/";
  EXPECT_EQ(left, (std::set<std::string>{data + "downloads/.held.mrpack.lock", data + "downloads/held.mrpack",
                                         data + "downloads/busy.mrpack.part",
                                         data + "versions/1.20.1/natives/liblwjgl.so", in_game + "notes.tmp",
                                         in_game + "saves/World/level.tmp",
                                         "data/net.pellorin.zarvo/servers/s1/data/world.tmp"}));
}

}  // namespace
}  // namespace zarvo_app

namespace zarvo_app {
namespace {

// The earlier version marked none of its temporaries: those the program names in a game folder go by their
// names alone at the first start, and never again, so a file of the player's of such a name made later stays,
// as does one of another name or in another folder.
TEST_F(StartupTest, TheEarlierVersionsUnmarkedTemporariesGoOnceByTheirNames) {
  const fs::path root = home / "Zarvo";
  const zarvo_core::paths::Dirs dirs{root};
  const auto inst =
      zarvo_core::instance::Instance::create(dirs, "Old", "1.20.1", zarvo_core::instance::Loader::vanilla);
  const auto game = inst.game_dir(dirs);
  const auto write = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "left by a kill";
  };
  const auto menu = game / "resourcepacks/ZarvoMenu";
  const std::vector<fs::path> ours = {game / "options.tmp", menu / "pack.tmp", menu / ".zarvo-theme.tmp",
                                      menu / "assets/minecraft/textures/gui/sprites/widget/button_disabled.png.tmp"};
  const std::vector<fs::path> theirs = {game / "notes.tmp", game / "resourcepacks/Other/pack.tmp",
                                        menu / "assets/minecraft/textures/gui/title/minecraft.tmp"};
  for (const auto& path : ours) write(path);
  for (const auto& path : theirs) write(path);

  clean_after_interrupted_run(root);
  for (const auto& path : ours) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : theirs) EXPECT_TRUE(fs::exists(path)) << path;

  write(game / "options.tmp");  // the player's, made after that start
  clean_after_interrupted_run(root);
  EXPECT_TRUE(fs::exists(game / "options.tmp"));
}

// A first start that finds no instances, or no data folder at all, has swept all there is: an options.tmp the
// player makes in an instance made after it stays at every later start.
TEST_F(StartupTest, AFirstStartThatFindsNothingStillCountsAsTheSweep) {
  for (const bool data_folder : {false, true}) {
    SCOPED_TRACE(data_folder ? "an empty data folder" : "no data folder");
    const fs::path root = home / (data_folder ? "Empty" : "Missing");
    if (data_folder) fs::create_directories(root);
    clean_after_interrupted_run(root);
    const zarvo_core::paths::Dirs dirs{root};
    const auto inst =
        zarvo_core::instance::Instance::create(dirs, "New", "1.20.1", zarvo_core::instance::Loader::vanilla);
    std::ofstream(inst.game_dir(dirs) / "options.tmp") << "the player's";
    clean_after_interrupted_run(root);
    EXPECT_TRUE(fs::exists(inst.game_dir(dirs) / "options.tmp"));
  }
}

}  // namespace
}  // namespace zarvo_app
