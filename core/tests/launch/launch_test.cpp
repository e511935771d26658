/*
 * Launches a fake game end to end through fake download services, then checks what the game
 * process received and what the launch requested or wrote. The fixture saves a working Java in the
 * settings and offers one helper that launches, waits and answers the exit code. The game leaves a
 * text record of its folder, arguments and class path, which the tests parse after the helper
 * returns. Several tests launch twice in the same data folder, so the second run shows what is
 * reused from disk. Request counters and the progress list carry over between launches, so a test
 * clears them before the stretch it measures.
 */
#include "zarvo_core/launch/launch.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zarvo_core/game/settings.hpp"
#include "zarvo_fakes/game.hpp"
#include "zarvo_fakes/java.hpp"
#include "zarvo_fakes/loaders.hpp"
#include "zarvo_fakes/test_support.hpp"
#include "zarvo_fakes/vendor.hpp"

namespace fs = std::filesystem;
namespace launch = zarvo_core::launch;
using nlohmann::json;
using zarvo_core::instance::Instance;
using zarvo_core::instance::Loader;
using zarvo_fakes::error_of;
using zarvo_fakes::read_text;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

// What the fake game wrote about its start.
struct Record {
  std::string cwd;
  std::vector<std::string> args;
  std::string classpath;

  // The argument after `flag`, or "" when the flag is absent.
  std::string after(const std::string& flag) const {
    const auto it = std::find(args.begin(), args.end(), flag);
    // The end check has to come first, because stepping past end() is undefined. A flag in last
    // place also answers "", so a test cannot tell it from a missing one here and uses has() for
    // that. If a flag occurs twice, the first one counts.
    return it == args.end() || it + 1 == args.end() ? "" : *(it + 1);
  }
  bool has(const std::string& arg) const { return std::find(args.begin(), args.end(), arg) != args.end(); }
};

// Reads the record line by line and sorts it by prefix. Arguments keep their order, while a
// repeated cwd or classpath line would overwrite the earlier one. Cutting exactly the prefix keeps
// later equals signs: "arg=-Da=b" becomes "-Da=b". An argument that contains a line feed would not
// come back whole.
Record read_record(const fs::path& path) {
  Record record;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("cwd=", 0) == 0) record.cwd = line.substr(4);
    if (line.rfind("arg=", 0) == 0) record.args.push_back(line.substr(4));
    if (line.rfind("classpath=", 0) == 0) record.classpath = line.substr(10);
  }
  return record;
}

// Members are built in the order they are declared, and `dirs` and `record_file` are derived from
// `temp`, so `temp` has to stay above them. It is also destroyed after them and after the fakes.
class Launching : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fakes have to be in the environment before the first launch of a test, or the launch
    // would not be directed at them.
    vendor.apply_environment();
    fabric.apply_environment();
    forge.apply_environment();
    temurin.apply_environment();
    zarvo_fakes::add_fake_game_version(vendor, {});
    zarvo_core::settings::Settings settings;
    // The launch gets its Java through the settings saved below `dirs`, not as an argument. A test
    // therefore switches Java by saving other settings and launching again.
    settings.java_path = zarvo_fakes::system_java();
    settings.save(dirs);
  }

  // Launches and waits for the game; answers its exit code.
  int play(Instance& instance, const std::optional<std::string>& world = std::nullopt, const std::string& exit = "3") {
    // Without this, a launch that fails before the game starts would leave the previous record in
    // place, and the next assertions would pass on old data.
    fs::remove(record_file);
    // The two variables tell the fake game where to write its record and which code to exit with.
    // The default of 3 differs from an ordinary success, so a test that gets 3 back knows that the
    // code came from the game.
    auto game = launch::launch_instance(client, dirs, instance, offline_player, world,
                                        {{"ZARVO_FAKE_GAME_RECORD", record_file.string()},
                                         {"ZARVO_FAKE_GAME_EXIT", exit}},
                                        [this](std::size_t done, std::size_t total) { progress.emplace_back(done, total); });
    // A game that ends without an exit code answers -1, which no normal exit gives on a POSIX
    // system, where codes run from 0 to 255.
    return game.wait().code.value_or(-1);
  }

  // Adds up the three vendor services. Requests to the Fabric service are not in this sum and are
  // checked on their own, although reset_counters() clears them too.
  std::size_t vendor_requests() {
    return vendor.meta().requests() + vendor.libraries().requests() + vendor.assets().requests();
  }
  void reset_counters() {
    vendor.meta().reset_counters();
    vendor.libraries().reset_counters();
    vendor.assets().reset_counters();
    fabric.meta().reset_counters();
  }

  const zarvo_core::accounts::Identity offline_player{zarvo_core::accounts::Identity::Offline{"Player"}};
  TempDir temp;
  zarvo_core::paths::Dirs dirs{temp / "Zarvo"};
  zarvo_fakes::VendorFake vendor;
  zarvo_fakes::FabricMetaFake fabric{zarvo_fakes::FabricMetaFake::Flavor::fabric};
  zarvo_fakes::ForgeFake forge;
  zarvo_fakes::TemurinFake temurin;
  zarvo_core::http::Client client = zarvo_core::http_client();
  fs::path record_file = temp / "record.txt";
  // Progress reports as (done, total) in the order they arrive. play() appends and does not clear,
  // so counts over this list cover the launches since the last clear().
  std::vector<std::pair<std::size_t, std::size_t>> progress;
};

}  // namespace

// The first launch starts from an empty data folder and has to fetch what it needs; the second one
// has to find it all on disk.
TEST_F(Launching, VanillaStartsTheGameInItsFolderAndAWarmLaunchSendsNothing) {
  auto instance = Instance::create(dirs, "Vanilla", "fakegame-1", Loader::vanilla);
  instance.min_mem_mb = 600;
  instance.extra_jvm_args = {"-Dzarvo.test=${auth_access_token}"};
  // An assertion that stops the test, since the record read next would be missing or meaningless
  // after a failed launch.
  ASSERT_EQ(play(instance, "My World"), 3);
  const auto record = read_record(record_file);
  EXPECT_EQ(fs::path(record.cwd), instance.game_dir(dirs));
  EXPECT_EQ(record.after("--username"), "Player");
  // The third group begins with 3, the mark of a name-based UUID, so the offline name "Player"
  // maps to the same id on each launch and can be compared as a constant.
  EXPECT_EQ(record.after("--uuid"), "a01e3843-e521-3998-958a-f459800e4d11");
  EXPECT_EQ(record.after("--accessToken"), "0");
  EXPECT_EQ(record.after("--version"), "fakegame-1");
  EXPECT_EQ(fs::path(record.after("--gameDir")), instance.game_dir(dirs));
  EXPECT_EQ(record.after("--assetIndex"), "fakegame-1");
  EXPECT_EQ(record.after("--userType"), "legacy");
  EXPECT_FALSE(record.has("--demo"));
  EXPECT_FALSE(record.has("--width"));
  // The JVM options came first and the world last; the extra JVM argument reached the game unexpanded.
  EXPECT_EQ(record.args.size() >= 2 ? std::vector<std::string>(record.args.end() - 2, record.args.end())
                                    : std::vector<std::string>{},
            (std::vector<std::string>{"--quickPlaySingleplayer", "My World"}));
  EXPECT_NE(record.classpath.find(dirs.client_jar("fakegame-1").string()), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(dirs.natives("fakegame-1") / "libfake.so"));
  // The jar's META-INF entries are left out when natives are unpacked.
  EXPECT_FALSE(fs::exists(dirs.natives("fakegame-1") / "META-INF"));
  // back() on an empty vector is undefined, so this has to stop the test first. The last report
  // must then have done equal to total.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, progress.back().second);

  reset_counters();
  // Uses another exit code and no world, which shows that the code is passed through and that the
  // world arguments disappear with the world.
  ASSERT_EQ(play(instance, std::nullopt, "0"), 0);
  EXPECT_EQ(vendor_requests(), 0u);
  EXPECT_FALSE(read_record(record_file).has("--quickPlaySingleplayer"));
}

// The instance is created without a loader version. The first launch has to choose one and save
// it, and later launches have to keep it.
TEST_F(Launching, FabricPinsItsLoaderOnceAndLaunchesTheProfile) {
  const std::string profile_id = "fabric-loader-0.16.9-fakegame-1";
  fabric.set_loaders("fakegame-1", {{"0.16.9", true}});
  fabric.add_profile("fakegame-1", "0.16.9",
                     {{"id", profile_id},
                      {"inheritsFrom", "fakegame-1"},
                      {"type", "release"},
                      {"mainClass", "FakeGame"},
                      {"arguments", {{"game", json::array({"--fabric"})}, {"jvm", json::array({"-DFabricMcEmu=x"})}}},
                      {"libraries", json::array({fabric.library("net.fabricmc:fabric-loader:0.16.9", "jar bytes")})}});
  auto instance = Instance::create(dirs, "Fabric", "fakegame-1", Loader::fabric);
  ASSERT_EQ(play(instance), 3);
  auto record = read_record(record_file);
  EXPECT_EQ(record.after("--version"), profile_id);
  EXPECT_TRUE(record.has("--fabric"));
  // Natives are unpacked below the id of the launched profile, not below the Minecraft version it
  // inherits from.
  EXPECT_TRUE(fs::is_regular_file(dirs.natives(profile_id) / "libfake.so"));
  // Loads the instance again from disk, since the pin has to be saved and not just set on the
  // object in memory.
  EXPECT_EQ(Instance::load(dirs, instance.id).loader_version, "0.16.9");

  // A newer loader appears; the pinned one stays and its stored profile is not fetched again.
  fabric.set_loaders("fakegame-1", {{"0.17.0", true}, {"0.16.9", true}});
  reset_counters();
  // Starts from the stored instance, as a new session would, so the pinned version is what keeps
  // 0.17.0 from being chosen.
  auto reloaded = Instance::load(dirs, instance.id);
  ASSERT_EQ(play(reloaded), 3);
  EXPECT_EQ(read_record(record_file).after("--version"), profile_id);
  // Zero requests means that neither the loader list nor the profile was asked for again.
  EXPECT_EQ(fabric.meta().requests(), 0u);
  EXPECT_EQ(Instance::load(dirs, instance.id).loader_version, "0.16.9");
}

TEST_F(Launching, ForgeRunsItsInstallerOnceOverTwoLaunches) {
  auto installer = forge.forge_installer("fakegame-1", "47.1.0");
  // The installed profile has to name the fake game's main class, or Java would have nothing to
  // start.
  installer.profile["mainClass"] = "FakeGame";
  forge.add_forge_installer("fakegame-1", "47.1.0", installer);
  auto instance = Instance::create(dirs, "Forge", "fakegame-1", Loader::forge);
  // The loader version is set by hand and saved, so this test does not depend on how a Forge
  // version is picked.
  instance.loader_version = "47.1.0";
  instance.save(dirs);

  ASSERT_EQ(play(instance), 3);
  // The pair (0, 0) is reported once in the launch that runs the installer and not at all in the
  // next one, so counting it shows in which launch the installer ran.
  EXPECT_EQ(std::count(progress.begin(), progress.end(), std::pair<std::size_t, std::size_t>{0, 0}), 1);
  EXPECT_EQ(read_record(record_file).after("--launchTarget"), "forgeclient");
  const fs::path own_jar = dirs.client_jar(installer.id);
  // The Forge version gets a client jar under its own id with the same bytes as the Minecraft jar,
  // and the class path has to name that one.
  EXPECT_EQ(read_text(own_jar), read_text(dirs.client_jar("fakegame-1")));
  EXPECT_NE(read_record(record_file).classpath.find(own_jar.string()), std::string::npos);

  progress.clear();
  ASSERT_EQ(play(instance), 3);
  EXPECT_EQ(std::count(progress.begin(), progress.end(), std::pair<std::size_t, std::size_t>{0, 0}), 0);
  // The run file gains a line for each run of the installer, so one line after two launches means
  // that the second launch did not run it.
  std::istringstream runs(read_text(dirs.root / "fake-installer-runs.txt"));
  std::size_t lines = 0;
  for (std::string line; std::getline(runs, line);) ++lines;
  EXPECT_EQ(lines, 1u);
}

TEST_F(Launching, VersionDocumentsFromDiskAndTheManifest) {
  // A local document the manifest does not list launches without the manifest.
  auto local = json::parse(vendor.version("fakegame-1").document);
  // Changes nothing but the id, so the document stays launchable while the manifest has no entry
  // for it.
  local["id"] = "local-1";
  write_text(dirs.version_json("local-1"), local.dump());
  auto instance = Instance::create(dirs, "Local", "local-1", Loader::vanilla);
  ASSERT_EQ(play(instance), 3);
  EXPECT_EQ(vendor.meta().requests_for(zarvo_fakes::VendorFake::manifest_path), 0u);
  EXPECT_EQ(read_record(record_file).after("--version"), "local-1");

  // A corrupt stored document is replaced by the manifest's.
  write_text(dirs.version_json("fakegame-1"), "{ not json");
  auto vanilla = Instance::create(dirs, "Vanilla", "fakegame-1", Loader::vanilla);
  ASSERT_EQ(play(vanilla), 3);
  // Compares the whole text, so the stored document must be the served one unchanged, not a
  // rewritten form of the parsed data.
  EXPECT_EQ(read_text(dirs.version_json("fakegame-1")), vendor.version("fakegame-1").document);

  auto unknown = Instance::create(dirs, "Unknown", "nope-1", Loader::vanilla);
  EXPECT_EQ(error_of([&] { play(unknown); }), "unknown Minecraft version nope-1");
  // The id is set on the object after creation, so it is the launch itself that must refuse an id
  // that would climb out of the versions folder.
  unknown.mc_version = "../../escape";
  EXPECT_EQ(error_of([&] { play(unknown); }), "invalid version id `../../escape`");
}

TEST_F(Launching, ATooOldSettingsJavaStopsBeforeAnyLoaderWork) {
  const fs::path old_java = temp / "java8";
  // Java prints its version to the error stream, and the old scheme puts the major number second:
  // "1.8.0_392" counts as version 8, below the required 17.
  write_text(old_java, "#!/bin/sh\necho 'java version \"1.8.0_392\"' >&2\n");
  ::chmod(old_java.c_str(), 0755);
  zarvo_core::settings::Settings settings;
  settings.java_path = old_java.string();
  settings.save(dirs);
  fabric.set_loaders("fakegame-1", {{"0.16.9", true}});
  auto instance = Instance::create(dirs, "Fabric", "fakegame-1", Loader::fabric);
  EXPECT_EQ(error_of([&] { play(instance); }),
            "The Java from your settings is version 8, but Minecraft fakegame-1 needs Java 17 or newer");
  // The error alone would not show when the launch stopped. No loader request, no libraries folder
  // and no pinned loader version together show that it ended before the loader work.
  EXPECT_EQ(fabric.meta().requests(), 0u);
  EXPECT_FALSE(fs::exists(dirs.libraries_root()));
  EXPECT_EQ(Instance::load(dirs, instance.id).loader_version, std::nullopt);
}

namespace {

// A settings Java that probes as Java 8, too old for the fake versions.
void set_too_old_java(const zarvo_core::paths::Dirs& dirs, const fs::path& script) {
  write_text(script, "#!/bin/sh\necho 'java version \"1.8.0_392\"' >&2\n");
  ::chmod(script.c_str(), 0755);
  zarvo_core::settings::Settings settings;
  settings.java_path = script.string();
  settings.save(dirs);
}

void set_working_java(const zarvo_core::paths::Dirs& dirs) {
  zarvo_core::settings::Settings settings;
  settings.java_path = zarvo_fakes::system_java();
  settings.save(dirs);
}

// Directory order is not specified, so callers must not rely on which match they get. An empty
// extension accepts any regular file, no match answers an empty path, and a folder that does not
// exist throws.
fs::path first_file_below(const fs::path& folder, const std::string& extension = "") {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file() && (extension.empty() || entry.path().extension() == extension)) return entry.path();
  }
  return {};
}

std::size_t part_files_below(const fs::path& folder) {
  std::size_t count = 0;
  // The comparison adds 1 for an entry whose name ends in ".part" and 0 otherwise.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) count += entry.path().extension() == ".part";
  return count;
}

}  // namespace

TEST_F(Launching, InstalledFilesAreCheckedBesideJavaAndRepairedOnlyAfterIt) {
  auto instance = Instance::create(dirs, "Vanilla", "fakegame-1", Loader::vanilla);
  ASSERT_EQ(play(instance), 3);
  const fs::path asset = first_file_below(dirs.assets_root() / "objects");
  const fs::path library = first_file_below(dirs.libraries_root(), ".jar");
  ASSERT_FALSE(asset.empty());
  ASSERT_FALSE(library.empty());
  // The good bytes have to be read before the file is damaged below, since the repaired library is
  // compared with them.
  const std::string library_bytes = read_text(library);
  // Sets up both kinds of repair at once: an asset that is gone and a library that is present with
  // the wrong content.
  fs::remove(asset);
  write_text(library, "damaged");

  // The Java choice fails: the files were looked at, and nothing was fetched or written.
  set_too_old_java(dirs, temp / "java8");
  reset_counters();
  EXPECT_EQ(error_of([&] { play(instance); }),
            "The Java from your settings is version 8, but Minecraft fakegame-1 needs Java 17 or newer");
  EXPECT_EQ(vendor_requests(), 0u);
  EXPECT_FALSE(fs::exists(asset));
  EXPECT_EQ(read_text(library), "damaged");
  EXPECT_EQ(part_files_below(dirs.root), 0u);

  // With a Java that does, the launch fetches exactly the missing and the damaged file.
  set_working_java(dirs);
  progress.clear();
  ASSERT_EQ(play(instance), 3);
  // One request for the asset and one for the library. More would mean that intact files were
  // fetched again, fewer that a broken one was missed.
  EXPECT_EQ(vendor_requests(), 2u);
  EXPECT_TRUE(fs::is_regular_file(asset));
  EXPECT_EQ(read_text(library), library_bytes);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, progress.back().second);
}

// The same instance is launched with two faults and then with one. With the old Java its error
// must win over the bad library path; with a working Java the path error must appear.
TEST_F(Launching, ErrorsComeInTheirOrderWhateverTheEarlyCheckMet) {
  // A library whose path climbs out: the check beside the Java choice meets it first, the install reports it.
  auto document = json::parse(vendor.version("fakegame-1").document);
  document["id"] = "climbing-1";
  // One step up from the libraries folder, so an unchecked join would write the jar beside that
  // folder.
  document["libraries"][0]["downloads"]["artifact"]["path"] = "../escape.jar";
  write_text(dirs.version_json("climbing-1"), document.dump());
  auto instance = Instance::create(dirs, "Climbing", "climbing-1", Loader::vanilla);

  set_too_old_java(dirs, temp / "java8");
  EXPECT_EQ(error_of([&] { play(instance); }),
            "The Java from your settings is version 8, but Minecraft climbing-1 needs Java 17 or newer");
  set_working_java(dirs);
  EXPECT_EQ(error_of([&] { play(instance); }), "invalid library path `../escape.jar`");
  // The error message does not prove that nothing was written, so the places the path could lead
  // to are looked at too.
  EXPECT_FALSE(fs::exists(dirs.root / "escape.jar"));
  EXPECT_FALSE(fs::exists(dirs.libraries_root() / ".." / "escape.jar"));
}
