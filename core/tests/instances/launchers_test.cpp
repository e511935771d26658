/*
 * Builds throwaway launcher folders, instance files and SQLite databases, then checks what
 * detection reads from them and what an import copies. Tests that go through `detect` or `import`
 * take their folders from `Home`, which redirects the environment variables first, so the real
 * home folder is not consulted. Expected records come from `ext` and are compared whole, after
 * sorting where the directory listing decides the order. Input that could hang the reader runs in
 * a forked child with a deadline, and its answer comes back as text through a pipe. The later
 * tests take detected instances through copying, refusal, failure and a kill in mid-copy.
 */
#include "zarvo_core/instances/launchers.hpp"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using namespace zarvo_core::launchers;
using zarvo_core::instance::Instance;
using zarvo_core::paths::Dirs;
using zarvo_fakes::error_of;
using zarvo_fakes::read_text;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

// A home folder of our own, with the system's temporary folder inside it so leftovers can be seen.
struct Home {
  // Members are initialised in this order and the later ones are built from `dir`, so it must stay
  // first. Destruction runs in reverse: the environment is put back before the folder object goes
  // away.
  TempDir dir;
  fs::path home = dir / "home";
  fs::path data = home / ".local" / "share";
  fs::path tmp = dir / "tmp";
  // USERPROFILE is looked at before HOME, so it has to be absent for the HOME value below to
  // count.
  ScopedEnv profile{"USERPROFILE", std::nullopt};
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv tmp_env{"TMPDIR", tmp.string()};
  Dirs dirs{dir / "zarvo-data"};

  // Only the home and temporary folders are made here. `data` stays a mere path, so a test that
  // writes nothing there shows what detection does when the folder is missing, and `tmp` must
  // exist before a test can ask whether it is empty.
  Home() {
    fs::create_directories(home);
    fs::create_directories(tmp);
  }
};

// Arguments follow the field order: name, game version, loader, loader version, game folder. The
// folder is stored as text, so a comparison needs the same spelling of the path and not just the
// same place on disk.
ExternalInstance ext(std::string name, std::string mc, std::string loader, std::optional<std::string> lv,
                     const fs::path& dir) {
  return ExternalInstance{std::move(name), std::move(mc), std::move(loader), std::move(lv), dir.string()};
}

// The result points into `all`, so it is valid only while that vector lives and is not changed.
// Tests that read through it keep the vector in a variable; comparing with nullptr works on a
// temporary too.
const ExternalLauncher* launcher_named(const std::vector<ExternalLauncher>& all, const std::string& name) {
  for (const auto& l : all) {
    if (l.name == name) return &l;
  }
  return nullptr;
}

// Keeps the order of the list, because the order in which launchers are offered is part of what
// the tests compare.
std::vector<std::string> names_of(const std::vector<ExternalLauncher>& all) {
  std::vector<std::string> out;
  for (const auto& l : all) out.push_back(l.name);
  return out;
}

// Lists folders as well as files, relative to `root`. The iterator gives no fixed order, hence the
// sort, which goes by bytes: "Logs" comes before "config". Links to folders are listed but not
// entered, which is the iterator's default.
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// A Prism-style instance folder with a game folder named `game`.
fs::path mmc_instance(const fs::path& root, const std::string& folder, const std::string& components,
                      const std::optional<std::string>& cfg, const std::string& game = "minecraft") {
  // `components` is the inside of the JSON array, without its brackets, so several components are
  // passed as one comma-separated string. Without `cfg` no instance.cfg is written. The returned
  // path is the instance folder; the game folder that detection reports lies one level below it.
  const auto entry = root / "instances" / folder;
  write_text(entry / "mmc-pack.json", R"({"formatVersion":1,"components":[)" + components + "]}");
  if (cfg) write_text(entry / "instance.cfg", *cfg);
  fs::create_directories(entry / game);
  return entry;
}

// A fatal assertion returns only from the function it stands in, so after a failed statement the
// calling test carries on with an incomplete database; the message printed here is then the one to
// look at first.
void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << message;
}

// Writes folder/app.db with the given statements; `keep_open` returns the open connection (for a WAL test).
sqlite3* make_db(const fs::path& folder, const std::string& sql, bool keep_open = false) {
  fs::create_directories(folder);
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open((folder / "app.db").c_str(), &db), SQLITE_OK);
  exec(db, sql);
  // The caller now owns the connection and must close it. Closing the last connection would move
  // the log into app.db and remove the log, which is the state the WAL test has to avoid.
  if (keep_open) return db;
  sqlite3_close(db);
  return nullptr;
}

// Runs `work` in a child process and returns what it answered, or none when it did not end within `limit` (the
// child is then killed): a hostile file may hang the code under test, never the test program.
std::optional<std::string> in_child_within(std::chrono::seconds limit, const std::function<std::string()>& work) {
  // The child writes its answer into this pipe and the parent reads until end of file. That end
  // arrives only when no process holds the write end any more, so the parent has to close its own
  // copy before it starts reading.
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  // The child works on a copy of the parent's memory and leaves through `_exit`, so destructors
  // and exit handlers inherited from the test program do not run a second time. What it writes to
  // disk is real and visible to the parent.
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string answer;
    // An exception must not unwind into the test framework's copy inside the child. Turned into
    // text, it reaches the parent as an ordinary answer and shows up in the failed comparison.
    try {
      answer = work();
    } catch (const std::exception& e) {
      answer = std::string("threw: ") + e.what();
    }
    // A pipe holds a limited amount, so one write may take only part of a long answer; the loop
    // goes on from the first byte not yet taken.
    for (std::size_t at = 0; at < answer.size();) {
      const auto n = ::write(pipe_fds[1], answer.data() + at, answer.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string answer;
  bool ended = false;
  while (!ended) {
    // The remaining time is worked out anew on each round, so an answer arriving in many small
    // pieces cannot stretch the limit. Less than one millisecond rounds down to 0 and counts as
    // expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    // A timeout (0) and an interrupted call (-1) both go back to the top, where the deadline
    // decides whether to wait again.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const auto n = ::read(pipe_fds[0], buffer, sizeof buffer);
    // Zero bytes means that the child has closed its end, which is the normal finish. An empty
    // answer is therefore still an answer and differs from none.
    if (n <= 0) ended = true;
    else answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  // Without the kill, the waitpid below would block on a child that hangs. The wait is needed on
  // both paths, or the ended child would stay behind as a zombie.
  if (!ended) ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Whatever had arrived before the deadline is dropped, so a caller never mistakes half an answer
  // for a whole one.
  if (!ended) return std::nullopt;
  return answer;
}

// A launcher that is not listed and one without instances both give an empty list; use
// `launcher_named` where that difference matters.
std::vector<std::string> instance_names(const std::vector<ExternalLauncher>& all, const std::string& launcher) {
  std::vector<std::string> out;
  if (const auto* found = launcher_named(all, launcher)) {
    for (const auto& i : found->instances) out.push_back(i.name);
  }
  return out;
}

// The column names are in mixed case on purpose of the tests: rows are still read, so the reader
// must find columns regardless of case. Inserts give six values in this order, the last one being
// the icon path.
const std::string profiles_table =
    "CREATE TABLE profiles (Path TEXT, Name TEXT, Game_Version TEXT, Mod_Loader TEXT, mod_loader_version TEXT,"
    " icon_path TEXT);";

}  // namespace

// ---- the official launcher ----------------------------------------------------------------------------------------

TEST(OfficialLauncher, VersionIdsBecomeLoadersAndGameVersions) {
  Home h;
  const auto mc = h.home / ".minecraft";
  const auto other = h.dir / "other-game";
  fs::create_directories(mc);
  fs::create_directories(other);
  // An id such as neoforge-21.1.77 does not contain the game version, so it is taken from
  // `inheritsFrom` in the version's own file. The second file has no such key, which is why
  // profile k08 is missing from the expected list.
  write_text(mc / "versions" / "neoforge-21.1.77" / "neoforge-21.1.77.json", R"({"inheritsFrom":"1.21.1"})");
  write_text(mc / "versions" / "neoforge-20.4.1" / "neoforge-20.4.1.json", R"({"id":"x"})");
  // In k06 the loader version has a dash of its own: quilt-loader-0.26.0-beta.1-1.20.1 must split
  // at the last dash into 0.26.0-beta.1 and 1.20.1. Forge has the order reversed, game version
  // first. Dropped are the moving "latest-release", the id cut short, the snapshot, the old Forge
  // form, the numeric id, the id that climbs out of the versions folder and the profile whose game
  // folder does not exist.
  write_text(mc / "launcher_profiles.json", R"({"profiles":{
    "k01":{"name":"Fabric","lastVersionId":"fabric-loader-0.16.5-1.21.1"},
    "k02":{"name":"Forge","lastVersionId":"1.20.1-forge-47.2.0","gameDir":")" + other.string() + R"("},
    "k03":{"name":"","lastVersionId":"1.20.4"},
    "k04":{"name":"Latest","lastVersionId":"latest-release"},
    "k05":{"name":"Cut","lastVersionId":"fabric-loader-0.16.5"},
    "k06":{"name":"Quilt","lastVersionId":"quilt-loader-0.26.0-beta.1-1.20.1"},
    "k07":{"name":"Neo","lastVersionId":"neoforge-21.1.77"},
    "k08":{"name":"Neo without parent","lastVersionId":"neoforge-20.4.1"},
    "k09":{"name":"Climbs","lastVersionId":"neoforge-x/../../../escape"},
    "k10":{"name":"Gone","lastVersionId":"1.19.2","gameDir":"/nonexistent/zarvo-gone"},
    "k11":{"name":"Snapshot","lastVersionId":"23w45a"},
    "k12":{"name":"Old forge","lastVersionId":"1.7.10-Forge10.13.4.1614-1.7.10"},
    "k13":{"lastVersionId":7},
    "a00":{"lastVersionId":"1.8.9"}
  }})");
  // The order is that of the profile keys, not of the file: a00 is written last and comes first.
  // An empty or absent name becomes "Profile", and the version id is added in brackets to tell
  // profiles apart that share a game folder.
  const std::vector<ExternalInstance> expected{
      ext("Profile (1.8.9)", "1.8.9", "vanilla", std::nullopt, mc),
      ext("Fabric (fabric-loader-0.16.5-1.21.1)", "1.21.1", "fabric", "0.16.5", mc),
      ext("Forge (1.20.1-forge-47.2.0)", "1.20.1", "forge", "47.2.0", other),
      ext("Profile (1.20.4)", "1.20.4", "vanilla", std::nullopt, mc),
      ext("Quilt (quilt-loader-0.26.0-beta.1-1.20.1)", "1.20.1", "quilt", "0.26.0-beta.1", mc),
      ext("Neo (neoforge-21.1.77)", "1.21.1", "neoforge", "21.1.77", mc),
  };
  EXPECT_EQ(detect_official(), expected);
  const auto all = detect({});
  ASSERT_NE(launcher_named(all, "Minecraft Launcher"), nullptr);
  EXPECT_EQ(launcher_named(all, "Minecraft Launcher")->instances, expected);
}

TEST(OfficialLauncher, UnusableFilesGiveNothing) {
  // The last text is valid JSON whose only profile has no version id. In all four cases the
  // launcher is left out of the list entirely, whereas the Modrinth App is listed with a note when
  // nothing is found.
  for (const std::string text : {"", "not json", R"({"profiles":[]})", R"({"profiles":{"a":{"name":"x"}}})"}) {
    Home h;
    write_text(h.home / ".minecraft" / "launcher_profiles.json", text);
    EXPECT_TRUE(detect_official().empty()) << text;
    EXPECT_EQ(launcher_named(detect({}), "Minecraft Launcher"), nullptr);
  }
}

// ---- CurseForge and Prism -----------------------------------------------------------------------------------------

TEST(CurseForge, LoaderNamesAndNames) {
  Home h;
  const auto root = h.home / "curseforge" / "minecraft" / "Instances";
  // Fabric's loader name carries the game version at the end, so fabric-0.15.7-1.20.1 must give
  // 0.15.7, while forge-47.2.0 has nothing to cut off. Folder C below lacks a name and a loader
  // and becomes "C", vanilla.
  write_text(root / "A" / "minecraftinstance.json",
             R"({"name":"Pack A","gameVersion":"1.20.1","baseModLoader":{"name":"fabric-0.15.7-1.20.1"}})");
  write_text(root / "B" / "minecraftinstance.json",
             R"({"name":"Pack B","gameVersion":"1.20.1","baseModLoader":{"name":"forge-47.2.0"}})");
  write_text(root / "C" / "minecraftinstance.json", R"({"gameVersion":"1.19.2","baseModLoader":null})");
  write_text(root / "D" / "minecraftinstance.json",
             R"({"name":"Neo","gameVersion":"1.21.1","baseModLoader":{"name":"neoforge-21.1.77"}})");
  write_text(root / "E" / "minecraftinstance.json", R"({"name":"No version"})");
  write_text(root / "F" / "minecraftinstance.json", "{broken");
  // Written by a program that puts a byte-order mark in front.
  write_text(root / "G" / "minecraftinstance.json", "\xEF\xBB\xBF" R"({"name":"Marked","gameVersion":"1.20.4"})");
  // A folder where the file should be cannot be read at all, so it gets a different reason from F,
  // whose text can be read but not parsed.
  fs::create_directories(root / "H" / "minecraftinstance.json");
  fs::create_directories(root / "not-an-instance");
  write_text(root / "loose-file.txt", "x");

  std::vector<Skipped> skipped;
  auto found = detect_curseforge(root, &skipped);
  // Directory listings come in no fixed order. Sorting by game folder gives A to G, the order of
  // the expected list.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.game_dir < b.game_dir; });
  const std::vector<ExternalInstance> expected{
      ext("Pack A", "1.20.1", "fabric", "0.15.7", root / "A"),
      ext("Pack B", "1.20.1", "forge", "47.2.0", root / "B"),
      ext("C", "1.19.2", "vanilla", std::nullopt, root / "C"),
      ext("Neo", "1.21.1", "neoforge", "21.1.77", root / "D"),
      ext("Marked", "1.20.4", "vanilla", std::nullopt, root / "G"),
  };
  EXPECT_EQ(found, expected);
  // Every folder with an instance file that is not offered says why; folders without one are no instances.
  std::sort(skipped.begin(), skipped.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const std::vector<Skipped> expected_skipped{
      {"E", no_game_version}, {"F", damaged_instance_file}, {"H", unreadable_instance_file}};
  EXPECT_EQ(skipped, expected_skipped);
  const auto all = detect({});
  const auto* entry = launcher_named(all, "CurseForge");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->instances.size(), 5u);
  EXPECT_EQ(entry->skipped.size(), 3u);
  const auto shown = to_json(*entry);
  EXPECT_EQ(shown["skipped"].size(), 3u);
  for (const auto& left_out : shown["skipped"]) EXPECT_TRUE(left_out["reason"].is_string()) << left_out.dump();
  EXPECT_FALSE(entry->custom);
  EXPECT_FALSE(entry->note);
}

TEST(PrismInstances, ComponentsGameFoldersAndNames) {
  Home h;
  const auto root = h.data / "PrismLauncher";
  const std::string mc = R"({"uid":"net.minecraft","version":"1.20.1"})";
  // Covers three rules at once: spaces around the value are trimmed, the carriage return does not
  // end up in the name, and the first of two `name` lines wins.
  mmc_instance(root, "padded", mc, "[General]\r\nname=  My Pack  \r\nname=Second\r\n");
  // A space before the key means the line is not taken as the name, so the folder's name is used
  // instead.
  mmc_instance(root, "indented", mc, "[General]\n name=Not this\n");
  mmc_instance(root, "bom", mc, "\xEF\xBB\xBFname=Marked Name\r\n[General]\n");
  // With both Fabric and Forge among the components, Forge is the one reported. This instance also
  // has no instance.cfg, so it is named after its folder, and its game folder is the dotted
  // `.minecraft`.
  mmc_instance(root, "both", mc + R"(,{"uid":"net.fabricmc.fabric-loader","version":"0.15.7"},
      {"uid":"net.minecraftforge","version":"47.2.0"})", std::nullopt, ".minecraft");
  // Folders starting with a dot or an underscore are passed over silently: they appear neither
  // among the instances nor among the skipped ones, although both are complete.
  mmc_instance(root, ".hidden", mc, "name=Hidden\n");
  mmc_instance(root, "_trash", mc, "name=Trash\n");
  mmc_instance(root, "no-game", R"({"uid":"net.fabricmc.fabric-loader","version":"0.15.7"})", "name=X\n");
  write_text(root / "instances" / "no-folder" / "mmc-pack.json", R"({"components":[)" + mc + "]}");
  // A `name` key that is present but empty is kept as an empty name. Only a missing key or file
  // leads to the folder's name, as with "indented" and "both".
  mmc_instance(root, "empty-name", mc, "name=\n");
  mmc_instance(root, "marked", mc, "name=Marked\n");
  write_text(root / "instances" / "marked" / "mmc-pack.json", "\xEF\xBB\xBF" R"({"components":[)" + mc + "]}");
  // Having instance.cfg is enough to count as an instance folder, so the missing mmc-pack.json is
  // reported as unreadable and not passed over in silence.
  write_text(root / "instances" / "cfg-only" / "instance.cfg", "name=Lost\n");
  fs::create_directories(root / "instances" / "cfg-only" / "minecraft");

  std::vector<Skipped> skipped;
  auto found = detect_mmc(root, &skipped);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.game_dir < b.game_dir; });
  const auto inst = root / "instances";
  const std::vector<ExternalInstance> expected{
      ext("Marked Name", "1.20.1", "vanilla", std::nullopt, inst / "bom" / "minecraft"),
      ext("both", "1.20.1", "forge", "47.2.0", inst / "both" / ".minecraft"),
      ext("", "1.20.1", "vanilla", std::nullopt, inst / "empty-name" / "minecraft"),
      ext("indented", "1.20.1", "vanilla", std::nullopt, inst / "indented" / "minecraft"),
      ext("Marked", "1.20.1", "vanilla", std::nullopt, inst / "marked" / "minecraft"),
      ext("My Pack", "1.20.1", "vanilla", std::nullopt, inst / "padded" / "minecraft"),
  };
  EXPECT_EQ(found, expected);
  std::sort(skipped.begin(), skipped.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const std::vector<Skipped> expected_skipped{
      {"cfg-only", unreadable_instance_file}, {"no-folder", no_game_folder}, {"no-game", no_game_version}};
  EXPECT_EQ(skipped, expected_skipped);
  const auto all = detect({});
  ASSERT_NE(launcher_named(all, "Prism Launcher"), nullptr);
  EXPECT_EQ(launcher_named(all, "PolyMC"), nullptr);
}

TEST(PickedFolders, EachKindAndTheFolderWithNothing) {
  Home h;
  const auto prism = h.dir / "elsewhere" / "PrismLauncher";
  mmc_instance(prism, "one", R"({"uid":"net.minecraft","version":"1.20.1"})", "name=One\n");
  const auto games = h.dir / "Games";
  fs::create_directories(games);
  const auto modrinth = h.dir / "mr";
  write_text(modrinth / "profiles" / "p1" / "profile.json", R"({"metadata":{"game_version":"1.20.1"}})");

  // The Prism folder is picked twice, once through its `instances` folder with a trailing slash
  // and once as the root. Both must yield the same instances, each labelled with the picked
  // folder's own name. Picked folders follow the detected launchers in the order given.
  const auto all = detect({prism / "instances/", games, modrinth, prism});
  EXPECT_EQ(names_of(all), (std::vector<std::string>{"Modrinth App", "Prism / MultiMC (instances)", "Games",
                                                      "Modrinth App (mr)", "Prism / MultiMC (PrismLauncher)"}));
  EXPECT_EQ(all[1].instances, all[4].instances);
  ASSERT_EQ(all[1].instances.size(), 1u);
  EXPECT_EQ(all[1].instances[0].name, "One");
  EXPECT_TRUE(all[1].custom);
  EXPECT_FALSE(all[1].note);
  // A picked folder without launcher data stays in the list with a note, so the person who picked
  // it gets an answer.
  EXPECT_TRUE(all[2].instances.empty());
  EXPECT_TRUE(all[2].custom);
  EXPECT_EQ(all[2].note, "No supported launcher data found in this folder.");
  ASSERT_EQ(all[3].instances.size(), 1u);
  EXPECT_EQ(all[3].instances[0], ext("p1", "1.20.1", "vanilla", std::nullopt, modrinth / "profiles" / "p1"));
}

// ---- the Modrinth App ---------------------------------------------------------------------------------------------

TEST(ModrinthApp, CandidatesInOrderAndNotes) {
  {
    Home h;
    // The first candidate exists but holds no profiles, so the search must go on to the next one.
    // The profile there also checks that "Fabric" is lowercased and that a loader version may be
    // an object with an `id`.
    fs::create_directories(h.data / "ModrinthApp");
    write_text(h.data / "com.modrinth.theseus" / "profiles" / "p" / "profile.json",
               R"({"metadata":{"name":"Mine","game_version":"1.20.1","loader":"Fabric",
                  "loader_version":{"id":"0.15.11"}}})");
    const auto entry = detect({}).front();
    EXPECT_EQ(entry.name, "Modrinth App");
    EXPECT_FALSE(entry.note);
    ASSERT_EQ(entry.instances.size(), 1u);
    EXPECT_EQ(entry.instances[0], ext("Mine", "1.20.1", "fabric", "0.15.11",
                                      h.data / "com.modrinth.theseus" / "profiles" / "p"));
  }
  {
    Home h;
    fs::create_directories(h.data / "Modrinth App");
    const auto entry = detect({}).front();
    EXPECT_EQ(entry.note, "No profiles found in this folder. (" + (h.data / "Modrinth App").string() + ")");
  }
  {
    // Every profile left out: each is listed with its reason, and nothing claims that none was found. A later
    // candidate with importable profiles still wins.
    Home h;
    const auto folder = h.data / "ModrinthApp" / "profiles";
    write_text(folder / "old" / "profile.json", R"({"metadata":{"name":"Old"}})");
    write_text(folder / "lite" / "profile.json", R"({"metadata":{"game_version":"1.12.2","loader":"liteloader"}})");
    write_text(folder / "broken" / "profile.json", "{");
    auto entry = detect({}).front();
    EXPECT_EQ(entry.name, "Modrinth App");
    EXPECT_TRUE(entry.instances.empty());
    EXPECT_EQ(entry.note, std::nullopt);
    std::sort(entry.skipped.begin(), entry.skipped.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    EXPECT_EQ(entry.skipped, (std::vector<Skipped>{
                                 {"broken", damaged_instance_file}, {"lite", unsupported_loader}, {"old", no_game_version}}));
    const auto shown = to_json(entry);
    EXPECT_TRUE(shown["note"].is_null());
    EXPECT_EQ(shown["skipped"].size(), 3u);

    write_text(h.data / "Modrinth App" / "profiles" / "p" / "profile.json", R"({"metadata":{"game_version":"1.20.1"}})");
    // Once a later candidate has an importable profile, the skipped entries of the earlier one go
    // with it: the entry describes a single folder, not a mixture of them.
    entry = detect({}).front();
    ASSERT_EQ(entry.instances.size(), 1u);
    EXPECT_TRUE(entry.skipped.empty());
  }
  {
    Home h;
    const auto entry = detect({}).front();
    EXPECT_EQ(entry.note, "Not found. Looked in: " + (h.data / "ModrinthApp").string() + ", " +
                              (h.data / "com.modrinth.theseus").string() + ", " + (h.data / "Modrinth App").string());
  }
  {
    Home h;
    // Replaces the HOME set by `h` and is undone before it, being declared later. With neither
    // variable set there are no folders to try, so the list after "Looked in:" is empty.
    ScopedEnv no_home("HOME", std::nullopt);
    const auto all = detect({});
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].note, "Not found. Looked in: ");
  }
  {
    // USERPROFILE wins over HOME even when it is empty; an empty home folder is none.
    Home h;
    // This instance lies under HOME and would be found if the empty USERPROFILE fell through to
    // it; the launcher's absence is the proof that it does not.
    mmc_instance(h.data / "PrismLauncher", "one", R"({"uid":"net.minecraft","version":"1.20.1"})", std::nullopt);
    ScopedEnv profile("USERPROFILE", "");
    EXPECT_EQ(names_of(detect({})), std::vector<std::string>{"Modrinth App"});
  }
}

TEST(ModrinthProfileFiles, MetadataFields) {
  TempDir dir;
  const auto p = dir / "profiles";
  // An empty loader version in a profile file is kept as an empty string, while the number in "c"
  // counts as none. The unsupported loader, the missing game version and the file that is no
  // object drop out.
  write_text(p / "a" / "profile.json", R"({"metadata":{"name":"A","game_version":"1.20.1","loader":"quilt",
      "loader_version":""}})");
  write_text(p / "b" / "profile.json", R"({"metadata":{"game_version":"1.20.1","loader":"liteloader"}})");
  write_text(p / "c" / "profile.json", R"({"metadata":{"name":"C","game_version":"1.19","loader_version":5}})");
  write_text(p / "d" / "profile.json", R"({"metadata":{"name":"D"}})");
  write_text(p / "e" / "profile.json", "[1]");
  auto read = read_modrinth_root(dir.path());
  std::sort(read.instances.begin(), read.instances.end(),
            [](const auto& a, const auto& b) { return a.game_dir < b.game_dir; });
  EXPECT_EQ(read.instances, (std::vector<ExternalInstance>{ext("A", "1.20.1", "quilt", "", p / "a"),
                                                           ext("C", "1.19", "vanilla", std::nullopt, p / "c")}));
  EXPECT_FALSE(read.note);
}

TEST(ModrinthDatabase, RowsColumnsAndLoaders) {
  Home h;
  const auto root = h.dir / "mr";
  // A row counts only if its profile folder exists, so the folders come first. For "lite" this
  // leaves the unsupported loader as the sole reason for its absence.
  for (const char* name : {"fab", "lite", "plain", "forge"}) fs::create_directories(root / "profiles" / name);
  make_db(root, profiles_table + R"(
      INSERT INTO profiles VALUES ('fab', 'Fabric Pack', '1.20.1', 'Fabric', '0.15.7', NULL);
      INSERT INTO profiles VALUES ('lite', 'Lite', '1.12.2', 'liteloader', '1', NULL);
      INSERT INTO profiles VALUES ('plain', 'Plain', '1.20.4', NULL, '', NULL);
      INSERT INTO profiles VALUES ('forge', 'Forge', '1.20.1', '', '47.2.0', NULL);
      INSERT INTO profiles VALUES ('../x', 'Climbs', '1.20.1', NULL, NULL, NULL);)");
  const auto read = read_modrinth_root(root);
  const auto p = root / "profiles";
  // No sort is needed here, as rows come back in the order they were inserted. An empty version
  // becomes none for "plain", unlike in a profile file. "forge" has an empty loader and is read as
  // vanilla but keeps its 47.2.0. The path ../x would lead out of the profiles folder and is
  // dropped.
  EXPECT_EQ(read.instances, (std::vector<ExternalInstance>{
                                ext("Fabric Pack", "1.20.1", "fabric", "0.15.7", p / "fab"),
                                ext("Plain", "1.20.4", "vanilla", std::nullopt, p / "plain"),
                                ext("Forge", "1.20.1", "vanilla", "47.2.0", p / "forge"),
                            }));
  EXPECT_FALSE(read.note);
  // The database is read from a copy placed under TMPDIR, which `Home` points here; an empty
  // folder shows that the copy was removed again.
  EXPECT_TRUE(fs::is_empty(h.tmp)) << "temporary copies left behind";
}

TEST(ModrinthDatabase, FailuresBecomeNotes) {
  struct Case {
    std::string sql;
    std::vector<std::string> folders;
    std::string note;  // "{root}" stands for the data folder
  };
  const std::string context = "could not read the Modrinth App database: ";
  // Each case stops the read at a later point: no table, wrong columns, no rows, no folders, no
  // supported loader, a null name. The last two create folder x so that a missing folder cannot be
  // the cause. With three folders missing, the note counts them all but names only the first.
  const std::vector<Case> cases{
      {"CREATE TABLE settings (k TEXT); CREATE TABLE other (v TEXT);", {},
       context + "no such table: profiles (tables: settings, other)"},
      {"CREATE TABLE profiles (path TEXT, title TEXT);", {},
       context + "unexpected layout of the profiles table (columns: path, title)"},
      {profiles_table, {}, context + "the database contains no profiles"},
      {profiles_table + "INSERT INTO profiles VALUES ('gone1','a','1.20.1',NULL,NULL,NULL);"
                        "INSERT INTO profiles VALUES ('gone2','b','1.20.1',NULL,NULL,NULL);"
                        "INSERT INTO profiles VALUES ('gone3','c','1.20.1',NULL,NULL,NULL);",
       {},
       context + "3 profile(s) in the database, but their folders are missing (looked for {root}/profiles/gone1)"},
      {profiles_table + "INSERT INTO profiles VALUES ('x','a','1.20.1','liteloader',NULL,NULL);", {"x"},
       context + "1 profile(s) in the database, but none uses a supported mod loader"},
      {profiles_table + "INSERT INTO profiles VALUES ('x',NULL,'1.20.1',NULL,NULL,NULL);", {"x"},
       context + "Invalid column type Null at index: 1, name: name"},
  };
  for (const auto& c : cases) {
    Home h;
    const auto root = h.dir / "mr";
    for (const auto& f : c.folders) fs::create_directories(root / "profiles" / f);
    make_db(root, c.sql);
    const auto read = read_modrinth_root(root);
    EXPECT_TRUE(read.instances.empty());
    auto note = c.note;
    // The data folder is new for each case, so its path can be filled in only here; 6 is the
    // length of "{root}".
    if (const auto at = note.find("{root}"); at != std::string::npos) note.replace(at, 6, root.string());
    EXPECT_EQ(read.note, note) << c.sql;
    EXPECT_TRUE(fs::is_empty(h.tmp)) << "temporary copies left behind";
  }
}

TEST(ModrinthDatabase, ANullNameFallsBackToProfileFiles) {
  Home h;
  const auto root = h.dir / "mr";
  write_text(root / "profiles" / "x" / "profile.json", R"({"metadata":{"name":"From file","game_version":"1.20.1"}})");
  // The null name makes the database read fail, as the last case of the previous test shows. The
  // profile file then supplies the instance, and the database error must not remain as a note.
  make_db(root, profiles_table + "INSERT INTO profiles VALUES ('x',NULL,'1.20.1',NULL,NULL,NULL);");
  const auto read = read_modrinth_root(root);
  EXPECT_EQ(read.instances,
            (std::vector<ExternalInstance>{ext("From file", "1.20.1", "vanilla", std::nullopt, root / "profiles/x")}));
  EXPECT_FALSE(read.note);
}

TEST(ModrinthDatabase, ReadsRowsStillInTheWriteAheadLog) {
  Home h;
  const auto root = h.dir / "mr";
  fs::create_directories(root / "profiles" / "w");
  // Turning automatic checkpoints off keeps the inserted row in app.db-wal. A reader that copied
  // app.db alone would miss it.
  sqlite3* db = make_db(root, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;" + profiles_table +
                                  "INSERT INTO profiles VALUES ('w','In the log','1.20.1',NULL,NULL,NULL);",
                        true);
  ASSERT_TRUE(fs::exists(root / "app.db-wal"));
  // Taken before the read: opening the source in place could fold the log into it, and reading
  // must leave the launcher's own file as it was.
  const auto source_before = read_text(root / "app.db");
  const auto read = read_modrinth_root(root);
  // Compared while the writer is still open: closing it folds the log into the file.
  const bool source_unchanged = read_text(root / "app.db") == source_before;
  // Closed before the assertions below, since a failing ASSERT returns at once and would leave the
  // connection open.
  sqlite3_close(db);
  EXPECT_TRUE(source_unchanged);
  ASSERT_EQ(read.instances.size(), 1u) << read.note.value_or("");
  EXPECT_EQ(read.instances[0].name, "In the log");
  EXPECT_TRUE(fs::is_empty(h.tmp));
}

TEST(ModrinthDatabase, AFailedCopyIsTheFileSystemErrorAlone) {
  Home h;
  const auto root = h.dir / "mr";
  make_db(root, profiles_table);
  // No file may grow while the limit holds, so the copy of app.db fails the same way for every user.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
  // ignored, the write fails with an error code that the copy can report.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit none = old;
  // Only the soft limit drops to 0. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
  // The note is only stored here and checked after the limit and the handler are restored, as the
  // limit applies to everything this process writes. The expected text has no "could not read"
  // prefix, because the copy fails before any database is opened.
  const auto note = read_modrinth_root(root).note;
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(note, "File too large (os error 27)");
  EXPECT_TRUE(fs::is_empty(h.tmp));
}

TEST(ModrinthDatabase, HostileDatabasesEndWithinTheirLimits) {
  const std::string context = "could not read the Modrinth App database: ";
  Home h;
  const auto endless = h.dir / "endless";
  // The view has the right name and columns but yields rows without end. It must be refused
  // because it is no table, which is why the list of tables in the message is empty. The child
  // keeps a regression from hanging the whole run.
  make_db(endless,
          "CREATE VIEW profiles AS WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r)"
          " SELECT n AS path, n AS name, n AS game_version FROM r;");
  const auto note = in_child_within(std::chrono::seconds(20), [&] { return read_modrinth_root(endless).note.value_or(""); });
  ASSERT_TRUE(note.has_value()) << "a recursive view kept the read going";
  EXPECT_EQ(*note, context + "no such table: profiles (tables: )");

  const auto many = h.dir / "many";
  std::string sql = profiles_table;
  for (int i = 0; i < 2000; ++i) {
    sql += fmt::format("INSERT INTO profiles VALUES ('p{}','P{}','1.20.1',NULL,NULL,NULL);", i, i);
    if (i < 5) fs::create_directories(many / "profiles" / fmt::format("p{}", i));
  }
  // One transaction around 2000 inserts avoids a separate commit for each row, which would make
  // the setup slow.
  make_db(many, "BEGIN;" + sql + "COMMIT;");
  // Of 2000 rows only p0 to p4 have a folder, giving 5. With a limit of three rows, only p0 to p2
  // are read and all of them have folders, giving 3. A limit of 0 ms is used up at once and must
  // throw, not return a partial list.
  EXPECT_EQ(read_modrinth_db(many).size(), 5u);
  EXPECT_EQ(read_modrinth_db(many, DbLimits{std::chrono::milliseconds(5000), 3}).size(), 3u);
  EXPECT_EQ(error_of([&] { read_modrinth_db(many, DbLimits{std::chrono::milliseconds(0), 10000}); }),
            context + "reading the database took longer than 0 ms");
  EXPECT_TRUE(fs::is_empty(h.tmp)) << "temporary copies left behind";
}

// ---- hostile folders ----------------------------------------------------------------------------------------------

TEST(HostileFolders, DetectionPassesOverPipesDevicesAndHugeFiles) {
  Home h;
  const auto prism = h.data / "PrismLauncher";
  const std::string vanilla = R"({"uid":"net.minecraft","version":"1.20.1"})";
  mmc_instance(prism, "good", vanilla, "name=Good\n");
  const auto fifo = mmc_instance(prism, "fifo", vanilla, "name=Fifo\n");
  // The good file makes way for a named pipe. Opening a pipe for reading normally blocks until
  // somebody opens it for writing, which never happens here, so the file type must be checked
  // before reading.
  fs::remove(fifo / "mmc-pack.json");
  ASSERT_EQ(::mkfifo((fifo / "mmc-pack.json").c_str(), 0600), 0);
  // A name file that never ends: the folder's name is used.
  const auto zero = mmc_instance(prism, "zero", vanilla, std::nullopt);
  fs::create_symlink("/dev/zero", zero / "instance.cfg");
  // Valid, but larger than any instance file has reason to be.
  const auto huge = mmc_instance(prism, "huge", vanilla, "name=Huge\n");
  std::string padded = R"({"components":[)" + vanilla + "]}";
  // Trailing spaces keep the JSON valid, so the size, one byte over the limit, is the only thing
  // wrong with this file.
  padded.resize(max_detected_file_bytes + 1, ' ');
  write_text(huge / "mmc-pack.json", padded);
  const auto curse = h.home / "curseforge" / "minecraft" / "Instances" / "Zero";
  fs::create_directories(curse);
  fs::create_symlink("/dev/zero", curse / "minecraftinstance.json");
  fs::create_directories(h.home / ".minecraft");
  ASSERT_EQ(::mkfifo((h.home / ".minecraft" / "launcher_profiles.json").c_str(), 0600), 0);

  const auto answer = in_child_within(std::chrono::seconds(20), [] { return to_json(detect({})).dump(); });
  ASSERT_TRUE(answer.has_value()) << "detection did not end";
  std::vector<ExternalLauncher> found;
  for (const auto& entry : nlohmann::json::parse(*answer)) {
    // Only names and skip reasons are compared, so the records rebuilt from the child's JSON leave
    // the other fields empty.
    ExternalLauncher launcher{entry["name"].get<std::string>(), {}, std::nullopt, false};
    for (const auto& i : entry["instances"]) {
      launcher.instances.push_back(ext(i["name"].get<std::string>(), "", "", std::nullopt, ""));
    }
    for (const auto& s : entry["skipped"]) {
      launcher.skipped.push_back({s["name"].get<std::string>(), s["reason"].get<std::string>()});
    }
    std::sort(launcher.skipped.begin(), launcher.skipped.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    found.push_back(std::move(launcher));
  }
  auto names = instance_names(found, "Prism Launcher");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Good", "zero"}));
  // What is passed over is still listed, with why; CurseForge is listed for its one unreadable folder.
  EXPECT_EQ(names_of(found), (std::vector<std::string>{"Modrinth App", "Prism Launcher", "CurseForge"}));
  EXPECT_EQ(found[1].skipped,
            (std::vector<Skipped>{{"fifo", unreadable_instance_file}, {"huge", unreadable_instance_file}}));
  EXPECT_EQ(found[2].skipped, (std::vector<Skipped>{{"Zero", unreadable_instance_file}}));
}

// A game folder with links back up to itself, its parent and the home folder that holds our data root, and two
// links to one folder elsewhere: every folder is copied once, nothing of ours and nothing from above the source.
TEST(HostileFolders, TheCopyNeverEntersTheSourceWhatLiesAboveItOrOurData) {
  Home h;
  // The data root sits inside the user's data folder, so the link `data` made below leads straight
  // to it. The copy must take other.txt from there and leave out Zarvo beside it.
  const Dirs dirs{h.data / "Zarvo"};
  const auto ours = Instance::create(dirs, "Mine", "1.20.1", zarvo_core::instance::Loader::vanilla);
  write_text(ours.game_dir(dirs) / "saves" / "w" / "level.dat", "ours");
  write_text(h.data / "other.txt", "beside our data");
  const auto instances = h.home / "curseforge" / "minecraft" / "Instances";
  write_text(instances / "B" / "minecraftinstance.json", R"({"name":"B","gameVersion":"1.20.1"})");
  const auto a = instances / "A";
  write_text(a / "minecraftinstance.json", R"({"name":"A","gameVersion":"1.20.1"})");
  write_text(a / "mods" / "a.jar", "a");
  write_text(h.dir / "shared" / "s.txt", "shared");
  fs::create_directory_symlink(".", a / "self");
  fs::create_directory_symlink("..", a / "up");
  fs::create_directory_symlink(h.home, a / "home");
  fs::create_directory_symlink(h.data, a / "data");
  fs::create_directory_symlink(h.dir / "shared", a / "shared");
  fs::create_directory_symlink(h.dir / "shared", a / "mods" / "shared-again");

  // The import runs in the child, but its files land on the shared disk, so the parent can still
  // check at the end that the existing instance was not touched.
  const auto answer = in_child_within(std::chrono::seconds(60), [&] {
    const auto made = import(dirs, "CurseForge", a.string(), {});
    std::string listed;
    for (const auto& entry : tree_of(made.game_dir(dirs))) listed += entry + "\n";
    return listed;
  });
  ASSERT_TRUE(answer.has_value()) << "the copy did not end";
  // The folder linked twice lands under whichever link the listing yields first.
  std::vector<std::string> shared;
  std::string rest;
  for (std::size_t at = 0; at < answer->size();) {
    const auto end = answer->find('\n', at);
    const auto entry = answer->substr(at, end - at);
    at = end + 1;
    if (entry.starts_with("shared") || entry.starts_with("mods/shared-again")) shared.push_back(entry);
    else rest += entry + "\n";
  }
  // `self`, `up` and `home` lead to the source or to something above it and leave no trace, not
  // even an empty folder. Had `up` been followed, instance B would appear in this list.
  EXPECT_EQ(rest, "data\ndata/other.txt\nminecraftinstance.json\nmods\nmods/a.jar\n");
  EXPECT_TRUE(shared == (std::vector<std::string>{"shared", "shared/s.txt"}) ||
              shared == (std::vector<std::string>{"mods/shared-again", "mods/shared-again/s.txt"}))
      << *answer;
  EXPECT_EQ(read_text(ours.game_dir(dirs) / "saves" / "w" / "level.dat"), "ours");
}

// ---- the copy -----------------------------------------------------------------------------------------------------

TEST(GameFolderCopy, LeavesOutTopLevelNamesOnly) {
  TempDir dir;
  const auto src = dir / "src";
  // `logs`, `versions`, `.fabric` and the two JSON files are left out at the top level.
  // `mods/logs` lies deeper and `Logs` differs in case, so both must survive.
  for (const char* f : {"saves/World/level.dat", "mods/a.jar", "mods/logs/keep.txt", "config/x.toml", "options.txt",
                        "logs/latest.log", "Logs/kept.log", "versions/1.20.1/1.20.1.json", "launcher_profiles.json",
                        "usercache.json", ".fabric/remapped"}) {
    // Each file contains its own relative path, so a copy's content tells which file it came from;
    // the check on linked.jar relies on this.
    write_text(src / f, f);
  }
  fs::permissions(src / "options.txt", fs::perms::owner_read | fs::perms::owner_exec);
  ASSERT_EQ(::mkfifo((src / "mods" / "pipe").c_str(), 0600), 0);
  // From inside `config`, ".." is the source folder itself, so following this link would never
  // end. The pipe above is left out as well, while the link to a plain file is copied as the
  // file's content.
  fs::create_directory_symlink("..", src / "config" / "loop");
  fs::create_symlink(src / "mods" / "a.jar", src / "linked.jar");

  copy_game_dir(src, dir / "dst");
  EXPECT_EQ(tree_of(dir / "dst"),
            (std::vector<std::string>{"Logs", "Logs/kept.log", "config", "config/x.toml", "linked.jar", "mods",
                                      "mods/a.jar", "mods/logs", "mods/logs/keep.txt", "options.txt", "saves",
                                      "saves/World", "saves/World/level.dat"}));
  EXPECT_FALSE(fs::is_symlink(dir / "dst" / "linked.jar"));
  EXPECT_EQ(read_text(dir / "dst" / "linked.jar"), "mods/a.jar");
  EXPECT_EQ(fs::status(dir / "dst" / "options.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_exec);
}

TEST(GameFolderCopy, Failures) {
  TempDir dir;
  EXPECT_EQ(error_of([&] { copy_game_dir(dir / "missing", dir / "dst1"); }), "No such file or directory (os error 2)");
  write_text(dir / "src" / "mods" / "a.jar", "a");
  // A link to nothing makes the copy fail; it is not skipped like a pipe, so a mod cannot go
  // missing unnoticed.
  fs::create_symlink(dir / "nowhere", dir / "src" / "mods" / "dangling.jar");
  EXPECT_EQ(error_of([&] { copy_game_dir(dir / "src", dir / "dst2"); }), "No such file or directory (os error 2)");
  // The destination lies inside the source, so the copy would run into its own output. It is
  // refused with a message naming both folders.
  EXPECT_EQ(error_of([&] { copy_game_dir(dir.path(), dir / "inside"); }),
            dir.path().string() + " cannot be imported: it contains " + (dir / "inside").string());
}

// ---- the import ---------------------------------------------------------------------------------------------------

TEST(Import, MakesAnInstanceWithTheCopiedFolder) {
  Home h;
  const auto root = h.home / "curseforge" / "minecraft" / "Instances";
  const std::string long_name = "Ünïcödé " + std::string(30, 'x') + "ääääääääääää";  // 50 characters
  write_text(root / "A" / "minecraftinstance.json",
             R"({"name":")" + long_name + R"(","gameVersion":"1.20.1","baseModLoader":{"name":"fabric-0.15.7-1.20.1"}})");
  write_text(root / "A" / "saves" / "w" / "level.dat", "lvl");
  write_text(root / "A" / "logs" / "latest.log", "log");
  const auto game_dir = (root / "A").string();

  const auto first = import(h.dirs, "CurseForge", game_dir, {});
  // The limit of 40 counts characters, not bytes: 8 for the first word and its space, 30 x and 2
  // of the 12 ä. Cutting by bytes would end earlier and could split a letter, as the accented ones
  // take two bytes each in UTF-8.
  EXPECT_EQ(first.name, "Ünïcödé " + std::string(30, 'x') + "ää");
  EXPECT_EQ(zarvo_core::text::char_count(first.name), 40u);
  EXPECT_EQ(first.mc_version, "1.20.1");
  EXPECT_EQ(first.loader, zarvo_core::instance::Loader::fabric);
  EXPECT_EQ(first.loader_version, "0.15.7");
  EXPECT_EQ(Instance::load(h.dirs, first.id), first);
  EXPECT_EQ(tree_of(first.game_dir(h.dirs)),
            (std::vector<std::string>{"minecraftinstance.json", "saves", "saves/w", "saves/w/level.dat"}));

  const auto second = import(h.dirs, "CurseForge", game_dir, {});
  // The same source may be imported again: the name is not refused, and the new id gets a number
  // at the end.
  EXPECT_EQ(second.id, first.id + "-2");
  EXPECT_TRUE(fs::exists(root / "A" / "logs" / "latest.log"));
}

TEST(Import, RefusalsCreateNothing) {
  Home h;
  const auto root = h.home / "curseforge" / "minecraft" / "Instances";
  // "forge-" has nothing after the dash, so the version is present but empty and fails as invalid.
  // The Forge component below has no version at all and is refused as unknown, an error of its
  // own.
  write_text(root / "F" / "minecraftinstance.json", R"({"name":"F","gameVersion":"1.20.1",
      "baseModLoader":{"name":"forge-"}})");
  mmc_instance(h.data / "PrismLauncher", "noversion",
               R"({"uid":"net.minecraft","version":"1.20.1"},{"uid":"net.minecraftforge"})", "name=Forge\n");
  write_text(h.home / ".minecraft" / "launcher_profiles.json",
             R"({"profiles":{"p":{"name":"Home","lastVersionId":"1.20.1","gameDir":")" + h.home.string() + R"("}}})");
  struct Case {
    std::string launcher;
    fs::path game_dir;
    std::string error;
  };
  const std::vector<Case> cases{
      {"CurseForge", root / "missing", "this instance was not found any more"},
      {"Prism Launcher", root / "F", "this instance was not found any more"},
      {"Prism Launcher", h.data / "PrismLauncher" / "instances" / "noversion" / "minecraft",
       "the mod loader version of this instance is unknown"},
      {"CurseForge", root / "F", "invalid version ``"},
      {"Minecraft Launcher", h.home,
       h.home.string() + " cannot be imported: it contains " + h.home.string()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { import(h.dirs, c.launcher, c.game_dir.string(), {}); }), c.error) << c.game_dir;
    // Checked after every case, since all of them share one data folder and a leftover would
    // otherwise be blamed on a later case.
    EXPECT_TRUE(Instance::list(h.dirs).empty());
  }
}

TEST(Import, AFailedCopyRemovesTheNewInstance) {
  Home h;
  const auto root = h.home / "curseforge" / "minecraft" / "Instances";
  write_text(root / "A" / "minecraftinstance.json", R"({"name":"A","gameVersion":"1.20.1"})");
  write_text(root / "A" / "mods" / "a.jar", "a");
  fs::create_symlink(h.dir / "nowhere", root / "A" / "mods" / "b.jar");
  EXPECT_EQ(error_of([&] { import(h.dirs, "CurseForge", (root / "A").string(), {}); }),
            "No such file or directory (os error 2)");
  EXPECT_TRUE(Instance::list(h.dirs).empty());
  // `list` might pass over a half-made folder, so the instances folder itself is looked at too. It
  // may also not exist at all.
  EXPECT_TRUE(!fs::exists(h.dirs.instances_dir()) || fs::is_empty(h.dirs.instances_dir()));
}

// The import is killed at random moments: after the next start's clearing, every listed instance is whole.
TEST(Import, AKillDuringTheCopyLeavesNothingListedAfterTheNextStart) {
  Home h;
  const auto a = h.home / "curseforge" / "minecraft" / "Instances" / "A";
  write_text(a / "minecraftinstance.json", R"({"name":"A","gameVersion":"1.20.1"})");
  // 200 files of 65536 bytes make about 13 MB, enough work for some of the kills to land in the
  // middle of a copy.
  constexpr int files = 200;
  for (int i = 0; i < files; ++i) write_text(a / "mods" / fmt::format("m{}.jar", i), std::string(65536, 'x'));
  std::mt19937 random(2024);
  int interrupted = 0;
  for (int kill = 0; kill < 20; ++kill) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child imports over and over until it is killed, so a round can leave several whole
      // instances and one unfinished. It exits with 3 only if an import throws, which the
      // WIFSIGNALED check below turns into a failure.
      try {
        while (true) import(h.dirs, "CurseForge", a.string(), {});
      } catch (...) {
      }
      ::_exit(3);
    }
    // A sanitizer build's child takes longer to reach its copies: the moment is drawn from a range as much longer.
    std::this_thread::sleep_for(
        zarvo_fakes::scaled(std::chrono::microseconds(std::uniform_int_distribution<int>(1000, 40000)(random))));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped on its own: " << WEXITSTATUS(status);

    // Stands for the clearing at the next start and must come before `list`. Its count tells
    // whether the kill hit an import in progress.
    interrupted += static_cast<int>(Instance::remove_unfinished(h.dirs));
    for (const auto& made : Instance::list(h.dirs)) {
      // A whole copy has 202 entries: 200 mods, the `mods` folder and minecraftinstance.json.
      // Removing each checked instance lets the next round start empty.
      ASSERT_EQ(tree_of(made.game_dir(h.dirs)).size(), files + 2u) << "after kill " << kill << ": " << made.id;
      Instance::remove(h.dirs, made.id);
    }
    // An early kill may come before the instances folder exists. With the error code the loop then
    // runs zero times and does not throw.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(h.dirs.instances_dir(), ec)) {
      // The listed instances are gone by now, so this catches a folder that neither the clearing
      // nor the listing accounted for.
      ASSERT_NO_THROW(Instance::load(h.dirs, entry.path().filename().string())) << entry.path();
    }
  }
  // Guards the test itself: if every kill missed the copies, the checks above would pass without
  // having tested an interruption.
  EXPECT_GT(interrupted, 0) << "no kill landed during a copy";
}

TEST(Import, PickedFoldersAreDetectedAgain) {
  Home h;
  const auto prism = h.dir / "custom" / "Prism";
  const auto entry = mmc_instance(prism, "one", R"({"uid":"net.minecraft","version":"1.20.1"},
      {"uid":"org.quiltmc.quilt-loader","version":"0.26.0"})", "name=One\n");
  write_text(entry / "minecraft" / "options.txt", "fov:90");
  const auto game_dir = (entry / "minecraft").string();
  // A picked folder is not remembered between calls. The import runs detection again, so the same
  // folders must be passed along or the instance is not found.
  EXPECT_EQ(error_of([&] { import(h.dirs, "Prism / MultiMC (Prism)", game_dir, {}); }),
            "this instance was not found any more");
  const auto made = import(h.dirs, "Prism / MultiMC (Prism)", game_dir, {prism});
  EXPECT_EQ(made.loader, zarvo_core::instance::Loader::quilt);
  EXPECT_EQ(read_text(made.game_dir(h.dirs) / "options.txt"), "fov:90");
}

TEST(LauncherJson, KeysInRecordOrder) {
  const ExternalLauncher launcher{"Games", {ext("A", "1.20.1", "vanilla", std::nullopt, "/g")}, std::nullopt, true};
  // The text is compared, not the parsed value, since parsing would hide a change in key order. A
  // missing version and note must appear as null, and `skipped` must be there even when it is
  // empty.
  EXPECT_EQ(to_json(std::vector<ExternalLauncher>{launcher}).dump(),
            R"([{"name":"Games","instances":[{"name":"A","mc_version":"1.20.1","loader":"vanilla",)"
            R"("loader_version":null,"game_dir":"/g"}],"note":null,"custom":true,"skipped":[]}])");
}
