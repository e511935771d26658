// Installed content: the store on disk, listing, installation with dependencies, switching and removal, the
// update check, version changes and identification, against the Modrinth fake.

#include "zarvo_core/content/mods.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/content/modrinth.hpp"
#include "zarvo_fakes/modrinth.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
namespace mods = zarvo_core::mods;
using mods::InstalledMod;
using mods::Kind;
using zarvo_core::instance::Instance;
using zarvo_core::instance::Loader;
using zarvo_fakes::error_of;
using zarvo_fakes::Failure;
using zarvo_fakes::ModrinthFake;
using zarvo_fakes::read_text;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

// Builds a record with fixed filler so that tests state just what they compare: record("p",
// "x.jar") gives version id "p-v", version number "1.0", title "p", no icon, no world and
// dependency false. An empty title falls back to the project id.
InstalledMod record(std::string project, std::string file, std::optional<std::string> world = std::nullopt,
                    std::string title = "") {
  return InstalledMod{project, project + "-v", "1.0", title.empty() ? project : title, file, std::nullopt, false, world};
}

// Gives each test its own Modrinth fake, temporary root and Fabric 1.20.1 instance, so no state
// passes from one test to the next. The helpers go through the same path functions as the code
// under test, so a test names a kind and a world rather than a path.
class Content : public ::testing::Test {
 protected:
  // The body runs after every member is built, client_ included, so the fake's environment is in
  // place for Instance::create and the test bodies but not yet while client_ is made. The
  // ScopedEnv objects are kept in env_ because a local one would end with its loop pass.
  Content() {
    for (const auto& [name, value] : fake_.environment()) env_.push_back(std::make_unique<ScopedEnv>(name, value));
    inst_ = Instance::create(dirs_, "Pack", "1.20.1", Loader::fabric);
  }
  fs::path folder(Kind kind, std::optional<std::string> world = std::nullopt) const {
    return mods::content_dir(dirs_, inst_, kind, world);
  }
  fs::path records_file(Kind kind = Kind::mod) const { return mods::records_path(dirs_, inst_, kind); }
  std::set<std::string> files(Kind kind = Kind::mod, std::optional<std::string> world = std::nullopt) const {
    std::set<std::string> out;
    std::error_code ignored;
    // A folder that does not exist sets the error code and yields the end iterator, so the result
    // is an empty set. Tests can therefore compare against {} whether or not the folder was ever
    // made.
    for (const auto& e : fs::directory_iterator(folder(kind, world), ignored)) out.insert(e.path().filename().string());
    return out;
  }
  // A mod project with one version whose file is `<id>.jar`, requiring `needs`.
  void add_mod(const std::string& id, std::vector<std::string> needs = {}) {
    fake_.add_project({id, "Title " + id, "https://icons.example/" + id + ".png"});
    // The version id is the project id plus "v1" and the file's bytes are "bytes of <id>". Tests
    // depend on both: they name "libav1" to break a download, and write "bytes of liba" to have a
    // file that matches the published one.
    ModrinthFake::Version v{id + "v1", id, "1.0", {{id + ".jar", "bytes of " + id}}};
    // The dependency names a project and leaves the version open, so the install has to pick a
    // fitting version of it itself.
    for (auto& need : needs) v.dependencies.push_back({need, std::nullopt, "required"});
    fake_.add_version(std::move(v));
  }
  // Keeps the order of the records, since the install tests compare the order in which projects
  // were reached.
  std::vector<std::string> projects_of(const std::vector<InstalledMod>& records) const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.project_id);
    return out;
  }

  // Members are destroyed in reverse order of declaration, so the environment entries in env_ go
  // while the fake they point to still exists. Keep fake_ ahead of env_.
  ModrinthFake fake_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  TempDir dir_;
  zarvo_core::paths::Dirs dirs_{dir_.path() / "Zarvo"};
  zarvo_core::http::Client client_ = zarvo_core::http_client();
  Instance inst_;
};

}  // namespace

TEST_F(Content, FoldersAndNames) {
  const auto game = inst_.game_dir(dirs_);
  // A world given for a kind that is not kept per world has no effect on the path.
  EXPECT_EQ(folder(Kind::shader, "ignored"), game / "shaderpacks");
  EXPECT_EQ(folder(Kind::datapack, "New World"), game / "saves" / "New World" / "datapacks");
  // Datapacks live inside a world, so a missing world is an error and not some default folder.
  EXPECT_EQ(error_of([&] { folder(Kind::datapack); }), "pick a world for datapacks");
  using namespace std::string_literals;
  // The s suffix matters for "a\0b": as a plain C string it would end at the null byte and become
  // "a", which is a valid name. The other cases are the empty name, a leading dot and both kinds
  // of slash.
  for (const auto& bad : {""s, ".hidden"s, "a/b"s, "a\\b"s, "a\0b"s}) {
    EXPECT_EQ(error_of([&] { mods::safe_name(bad); }), "invalid file name: " + bad);
    // A world name becomes a path component just as a file name does, so it passes the same check
    // and gives the same message.
    EXPECT_EQ(error_of([&] { folder(Kind::datapack, bad); }), "invalid file name: " + bad);
  }
  // Dots inside a name are allowed, even two in a row; it is the leading dot and the separators
  // that are refused. Spaces, brackets and non-ASCII letters pass too.
  for (const auto& good : {"a b (1).jar", "a..b.zip", "ü.jar"}) EXPECT_EQ(error_of([&] { mods::safe_name(good); }), "<no error>");
}

TEST_F(Content, ScanKeepsRegularFilesOfTheKind) {
  const auto mods_dir = folder(Kind::mod);
  // Suffixes are matched by case, so "Sodium.JAR" and "c.jar.DISABLED" drop out. One ".disabled"
  // is taken off at most: "x.jar.disabled.disabled" leaves "x.jar.disabled", which does not end in
  // ".jar". The bare name ".jar" still counts, while ".disabled" leaves nothing.
  for (const auto* name : {"Sodium.JAR", "notes.txt", "fabric-api.jar.disabled", "x.jar.disabled.disabled", ".jar",
                           ".disabled", "a.jar", "b.zip", "c.jar.DISABLED"}) {
    write_text(mods_dir / name, "x");
  }
  // A folder and a link with a fitting name must not be listed. The link leads to a regular file,
  // so a check that follows links would wrongly let it in.
  fs::create_directories(mods_dir / "pack.jar");
  fs::create_symlink(mods_dir / "a.jar", mods_dir / "lib.jar");
  // A set is used because a directory is read in no fixed order.
  std::set<std::tuple<std::string, std::string, bool>> seen;
  for (const auto& e : mods::scan(mods_dir, Kind::mod)) seen.insert({e.name, e.base, e.enabled});
  EXPECT_EQ(seen, (std::set<std::tuple<std::string, std::string, bool>>{
                      {"fabric-api.jar.disabled", "fabric-api.jar", false}, {".jar", ".jar", true}, {"a.jar", "a.jar", true}}));
  // Nothing has been written for this kind yet, and that reads as no content rather than as an
  // error.
  EXPECT_EQ(mods::scan(folder(Kind::resourcepack), Kind::resourcepack).size(), 0u);
  write_text(folder(Kind::resourcepack) / "faithful.zip", "z");
  write_text(folder(Kind::resourcepack) / "faithful.jar", "z");
  // Of the two files just one is left, because a resource pack ends in ".zip" and the suffix is
  // chosen by kind.
  ASSERT_EQ(mods::scan(folder(Kind::resourcepack), Kind::resourcepack).size(), 1u);
  fs::remove_all(mods_dir);
  // A path that exists but cannot be read as a folder must raise an error. Returned as an empty
  // list it would look as if the player had no mods.
  write_text(mods_dir, "a file where the folder belongs");
  EXPECT_NE(error_of([&] { mods::scan(mods_dir, Kind::mod); }), "<no error>");
}

TEST_F(Content, RecordFileForm) {
  mods::save_records(dirs_, inst_, Kind::mod, {});
  EXPECT_EQ(read_text(records_file()), "[]");
  EXPECT_TRUE(mods::load_records(dirs_, inst_, Kind::mod).empty());
  mods::save_records(dirs_, inst_, Kind::mod, {record("p", "x.jar")});
  // The exact text is pinned: key order, two-space indent, absent values written as null and no
  // newline at the end. A change of the writer that alters any of these changes files already on
  // disk.
  EXPECT_EQ(read_text(records_file()),
            "[\n  {\n    \"project_id\": \"p\",\n    \"version_id\": \"p-v\",\n    \"version_number\": \"1.0\",\n"
            "    \"title\": \"p\",\n    \"filename\": \"x.jar\",\n    \"icon_url\": null,\n    \"dependency\": false,\n"
            "    \"world\": null\n  }\n]");
  EXPECT_EQ(mods::load_records(dirs_, inst_, Kind::mod), std::vector<InstalledMod>{record("p", "x.jar")});

  struct Case {
    std::string text;
    std::string error;
  };
  // Each text must be refused with its cause. An empty file is an error and not an empty list,
  // since taking it for one would let the next save wipe the records. A repeated key is refused
  // instead of letting the last value win.
  const std::vector<Case> cases = {
      {"", "EOF while parsing"},
      {R"([{"project_id":"p","version_id":"v","filename":"f"}])", "missing field `title`"},
      {R"([{"project_id":"p","version_id":"v","title":"t","filename":"f","title":"u"}])", "duplicate field `title`"},
      {R"(["x"])", "expected struct InstalledMod"},
  };
  for (const auto& c : cases) {
    write_text(records_file(), c.text);
    const auto text = error_of([&] { mods::load_records(dirs_, inst_, Kind::mod); });
    // The message is searched for the cause rather than compared whole, so the wording around it
    // may vary.
    EXPECT_NE(text.find(c.error), std::string::npos) << c.text << ": " << text;
  }
  // Unknown keys such as "extra" are passed over, and version_number, dependency, icon_url and
  // world may be missing. The first two then read as "" and false.
  write_text(records_file(), R"([{"project_id":"p","version_id":"v","title":"t","filename":"f","extra":[1]}])");
  const auto loaded = mods::load_records(dirs_, inst_, Kind::mod);
  EXPECT_EQ(loaded.at(0).version_number, "");
  EXPECT_FALSE(loaded.at(0).dependency);

  // An instance deleted meanwhile is not brought back by a save.
  Instance::remove(dirs_, inst_.id);
  // The save has to fail rather than create its parent folders, which would leave a folder for an
  // instance that no longer exists.
  EXPECT_NE(error_of([&] { mods::save_records(dirs_, inst_, Kind::mod, {}); }), "<no error>");
  EXPECT_FALSE(fs::exists(dirs_.root / "instances" / inst_.id));
}

TEST_F(Content, ListingJoinsOnBaseNameAndWorld) {
  // Upper and lower case are mixed so that the order shows whether case counts: by plain bytes
  // "Zeta.jar" would come before "alpha.jar".
  for (const auto* name : {"x.jar", "x.jar.disabled", "beta.jar", "alpha.jar", "Zeta.jar", "loose.jar.disabled"}) {
    write_text(folder(Kind::mod) / name, "x");
  }
  // Two records claim x.jar, to show that the first one wins, and "gone" has no file, to show that
  // rows come from the files on disk and not from the records.
  mods::save_records(dirs_, inst_, Kind::mod,
                     {record("px", "x.jar", std::nullopt, "X"), record("second", "x.jar", std::nullopt, "Second"),
                      record("pb", "beta.jar", std::nullopt, "beta"), record("pa", "alpha.jar", std::nullopt, "Alpha"),
                      record("gone", "gone.jar")});
  std::vector<std::tuple<std::string, bool, std::optional<std::string>>> rows;
  for (const auto& e : mods::list(dirs_, inst_, Kind::mod, std::nullopt)) rows.emplace_back(e.filename, e.enabled, e.title);
  // Six files give six rows. The record without a file adds none, and the second record for x.jar
  // does not double its rows.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(std::get<0>(rows[0]), "alpha.jar");
  EXPECT_EQ(std::get<0>(rows[1]), "beta.jar");
  // A file without a record is listed too, under its full name on disk and without a title. It
  // sorts by that name among the titled rows.
  EXPECT_EQ(std::get<0>(rows[2]), "loose.jar.disabled");
  EXPECT_FALSE(std::get<1>(rows[2]));
  EXPECT_EQ(std::get<2>(rows[2]), std::nullopt);
  // Both states of x.jar share the first matching record.
  EXPECT_EQ(std::get<2>(rows[3]), "X");
  EXPECT_EQ(std::get<2>(rows[4]), "X");
  EXPECT_EQ(std::get<0>(rows[5]), "Zeta.jar");

  write_text(folder(Kind::datapack, "A") / "map.zip", "m");
  // The record has the right file name but belongs to world B, while the file lies in world A.
  // Joining on the name alone would give A's file the title "Map".
  mods::save_records(dirs_, inst_, Kind::datapack, {record("pm", "map.zip", "B", "Map")});
  const auto a = mods::list(dirs_, inst_, Kind::datapack, "A");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].title, std::nullopt);
  EXPECT_EQ(a[0].version_number, "");
  // An unmatched row writes null for title, ids and icon but an empty string for version_number,
  // so a reader of this JSON has to handle both forms.
  EXPECT_EQ(mods::to_json(a[0]).dump(),
            R"({"filename":"map.zip","enabled":true,"title":null,"project_id":null,"version_id":null,)"
            R"("version_number":"","icon_url":null,"dependency":false})");
}

TEST_F(Content, WorldsAreFoldersWithLevelDat) {
  // With no world made yet the answer is an empty list and not an error.
  EXPECT_TRUE(mods::list_worlds(dirs_, inst_).empty());
  const auto saves = inst_.game_dir(dirs_) / "saves";
  // A leading dot does not hide a world here, although safe_name refuses such a name, so ".hidden"
  // is listed.
  for (const auto* w : {"b", "A", "c", ".hidden"}) write_text(saves / w / "level.dat", "x");
  fs::create_directories(saves / "no world");
  // A level.dat that is itself a folder does not make a world; it has to be a file.
  fs::create_directories(saves / "dir level" / "level.dat");
  // Worlds are in byte order, with "." before capitals and capitals before small letters, unlike
  // the content listing, which ignores case.
  EXPECT_EQ(mods::list_worlds(dirs_, inst_), (std::vector<std::string>{".hidden", "A", "b", "c"}));
}

TEST_F(Content, InstallFollowsRequiredDependenciesBreadthFirst) {
  // The graph has a diamond (liba and libb both need libc) and a cycle (libc needs mod again). The
  // diamond shows that a shared dependency is taken once, the cycle that the walk ends.
  add_mod("mod", {"liba", "libb"});
  add_mod("liba", {"libc"});
  add_mod("libb", {"libc"});
  add_mod("libc", {"mod"});
  fake_.add_project({"opt", "Optional"});
  const auto added = mods::install(dirs_, client_, inst_, Kind::mod, std::nullopt, "mod");
  // Breadth first puts both direct dependencies before libc. A depth-first walk would give mod,
  // liba, libc, libb.
  EXPECT_EQ(projects_of(added), (std::vector<std::string>{"mod", "liba", "libb", "libc"}));
  // The project asked for is no dependency, even though libc requires it as well; what the walk
  // adds after it is marked as one.
  EXPECT_FALSE(added[0].dependency);
  EXPECT_TRUE(added[3].dependency);
  EXPECT_EQ(added[0].icon_url, "https://icons.example/mod.png");
  // Two projects require libc, yet it is looked up once and its file fetched once, so the walk has
  // to remember what it has seen before it asks.
  EXPECT_EQ(fake_.count("GET", "/v2/project/libc"), 1u);
  EXPECT_EQ(fake_.cdn().requests_for(fake_.file_path("libcv1", "libc.jar")), 1u);
  EXPECT_EQ(files(), (std::set<std::string>{"mod.jar", "liba.jar", "libb.jar", "libc.jar"}));
  EXPECT_EQ(mods::load_records(dirs_, inst_, Kind::mod), added);
  // The second request carries the loader and the game version as JSON arrays, form-encoded. This
  // narrows the answer to versions that fit the instance.
  EXPECT_EQ(fake_.requests()[1].query,
            "loaders=" + zarvo_core::text::form_component(R"(["fabric"])") + "&game_versions=" +
                zarvo_core::text::form_component(R"(["1.20.1"])"));

  // Recorded already (a dependency too): nothing asked, nothing added, the file as it was.
  const auto before = read_text(records_file());
  fake_.clear_requests();
  // The record alone decides here. libc came in as a dependency, and asking for it by name neither
  // contacts the service nor clears its dependency mark.
  EXPECT_TRUE(mods::install(dirs_, client_, inst_, Kind::mod, std::nullopt, "libc").empty());
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(read_text(records_file()), before);
}

// A file the service names without its kind's suffix is stored with it, so the listing shows what was installed
// and it can be removed again; a version change does the same.
TEST_F(Content, FilesNamedWithoutTheirSuffixGetIt) {
  fake_.add_project({"bare", "Bare"});
  // The name has a dot, so a check for just any extension would take ".0" for one. The name has to
  // be compared with the suffix of the kind.
  fake_.add_version({"bare1", "bare", "1.0", {{"bare-1.0", "bytes of bare"}}});
  fake_.add_version({"bare2", "bare", "2.0", {{"bare-2.0", "bytes of bare 2"}}, {"1.20.1"}, {"fabric"}, "beta"});
  fake_.add_project({"look", "Look", std::nullopt, "resourcepack"});
  // This file has a suffix, but that of another kind. The right one is added after it and does not
  // replace it, which gives "look.jar.zip".
  fake_.add_version({"look1", "look", "1.0", {{"look.jar", "bytes of look"}}, {"1.20.1"}, {}});
  const auto added = mods::install(dirs_, client_, inst_, Kind::mod, std::nullopt, "bare");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].filename, "bare-1.0.jar");
  EXPECT_EQ(files(), std::set<std::string>{"bare-1.0.jar"});
  const auto listed = mods::list(dirs_, inst_, Kind::mod, std::nullopt);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].filename, "bare-1.0.jar");
  EXPECT_EQ(listed[0].project_id, "bare");

  // The file is addressed by the name it got on disk, not by the name the service uses, and the
  // new name is completed in the same way: "bare-2.0" becomes "bare-2.0.jar".
  const auto changed = mods::set_version(dirs_, client_, inst_, Kind::mod, std::nullopt, "bare-1.0.jar", "bare2");
  EXPECT_EQ(changed.filename, "bare-2.0.jar");
  EXPECT_EQ(files(), std::set<std::string>{"bare-2.0.jar"});
  mods::remove(dirs_, inst_, Kind::mod, std::nullopt, "bare-2.0.jar");
  EXPECT_EQ(files(), std::set<std::string>{});
  EXPECT_TRUE(mods::load_records(dirs_, inst_, Kind::mod).empty());

  EXPECT_EQ(mods::install(dirs_, client_, inst_, Kind::resourcepack, std::nullopt, "look")[0].filename, "look.jar.zip");
  EXPECT_EQ(mods::list(dirs_, inst_, Kind::resourcepack, std::nullopt).size(), 1u);
}

TEST_F(Content, InstallFailuresSaveNothing) {
  add_mod("mod", {"liba", "libb"});
  add_mod("liba");
  add_mod("libb");
  // An unrelated record makes the file non-empty, so the comparison below would notice a rewrite
  // as well as an added entry.
  mods::save_records(dirs_, inst_, Kind::mod, {record("other", "other.jar")});
  const auto before = read_text(records_file());
  fake_.fail_file("libav1", "liba.jar", {Failure::status, 404});
  // The failing file belongs to a dependency, and that is enough to fail the whole call: neither
  // mod.jar nor its record may stay behind.
  EXPECT_NE(error_of([&] { mods::install(dirs_, client_, inst_, Kind::mod, std::nullopt, "mod"); }).find("404"),
            std::string::npos);
  EXPECT_EQ(files(), (std::set<std::string>{}));
  EXPECT_EQ(read_text(records_file()), before);

  // The body arrives in full but with other bytes, so only the hash comparison can notice. The
  // message names the address to show which file was wrong.
  fake_.fail_file("libav1", "liba.jar", {Failure::wrong_body});
  EXPECT_NE(error_of([&] { mods::install(dirs_, client_, inst_, Kind::mod, std::nullopt, "liba"); })
                .find("SHA1 mismatch for " + fake_.file_url("libav1", "liba.jar")),
            std::string::npos);

  const auto vanilla = Instance::create(dirs_, "Plain", "1.20.1", Loader::vanilla);
  fake_.clear_requests();
  // The loader is checked before the network is used, as the empty request list confirms. Other
  // kinds are open to a vanilla instance, so the resource pack below gets as far as its lookup.
  EXPECT_EQ(error_of([&] { mods::install(dirs_, client_, vanilla, Kind::mod, std::nullopt, "mod"); }),
            "mods need a mod loader (Fabric, Quilt, Forge or NeoForge)");
  EXPECT_TRUE(fake_.requests().empty());
  fake_.add_project({"clockhud", "Clock HUD", std::nullopt, "resourcepack"});
  // The project exists but has no version at all, so the message can use its title, the kind in
  // words and the game version.
  EXPECT_EQ(error_of([&] { mods::install(dirs_, client_, vanilla, Kind::resourcepack, std::nullopt, "clockhud"); }),
            "Clock HUD has no resource pack for Minecraft 1.20.1");
  // The id becomes part of a request address, so one with a space is refused by its form.
  EXPECT_EQ(error_of([&] { mods::install(dirs_, client_, vanilla, Kind::resourcepack, std::nullopt, "a b"); }),
            "invalid Modrinth id: a b");
  EXPECT_TRUE(fs::is_directory(mods::content_dir(dirs_, vanilla, Kind::resourcepack, std::nullopt)));
}

// A failed call takes away what it fetched, wherever it broke off, and keeps what was in the folder before it.
TEST_F(Content, FailedInstallLeavesNoFileOfItsOwn) {
  add_mod("mod", {"liba", "libb"});
  add_mod("liba");
  add_mod("libb");
  write_text(folder(Kind::mod) / "liba.jar", "bytes of liba");  // already there: not fetched, never removed
  mods::save_records(dirs_, inst_, Kind::mod, {record("other", "other.jar")});
  const auto before = read_text(records_file());
  // break_it sets up one failure in the fake just before the install. The cases differ in how much
  // has been done by then, from the requested project's own file to the last dependency in the
  // walk.
  struct Case {
    std::string name;
    std::function<void()> break_it;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the last dependency's file is missing",
       [&] { fake_.fail_file("libbv1", "libb.jar", {Failure::status, 404}); }, "404 Not Found"},
      {"the last dependency's file is cut short", [&] { fake_.fail_file("libbv1", "libb.jar", {Failure::truncate}); },
       "request or response body error"},
      {"the connection drops before the dependency's file",
       [&] { fake_.fail_file("libbv1", "libb.jar", {Failure::drop}); }, "request or response body error"},
      {"the last dependency is not answered", [&] { fake_.fail_api("/v2/project/libb", {Failure::status, 500}); },
       "500 Internal Server Error"},
      {"the requested project's own file is cut short",
       [&] { fake_.fail_file("modv1", "mod.jar", {Failure::truncate}); }, "request or response body error"},
  };
  for (const auto& c : cases) {
    c.break_it();
    // The same install runs in every case, and each failure must leave the same state: liba.jar
    // with its old bytes, nothing else in the folder and an unchanged record file.
    const auto text = error_of([&] { mods::install(dirs_, client_, inst_, Kind::mod, std::nullopt, "mod"); });
    EXPECT_NE(text.find(c.error), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(files(), (std::set<std::string>{"liba.jar"})) << c.name;
    EXPECT_EQ(read_text(folder(Kind::mod) / "liba.jar"), "bytes of liba") << c.name;
    EXPECT_EQ(read_text(records_file()), before) << c.name;
    // All three failures are lifted after every case, whichever one was set. One left in place
    // would break the next install too early, and would also fail the install after the loop.
    fake_.cdn().clear_behaviour(fake_.file_path("libbv1", "libb.jar"));
    fake_.cdn().clear_behaviour(fake_.file_path("modv1", "mod.jar"));
    fake_.fail_api("/v2/project/libb", {});
  }
  // Nothing broken: all of it arrives and is recorded.
  EXPECT_EQ(projects_of(mods::install(dirs_, client_, inst_, Kind::mod, std::nullopt, "mod")),
            (std::vector<std::string>{"mod", "liba", "libb"}));
  EXPECT_EQ(files(), (std::set<std::string>{"mod.jar", "liba.jar", "libb.jar"}));
}

// A download in progress holds its part file: the sweep of another program passes it over, and the download
// that stalls takes it away itself when it gives up.
TEST_F(Content, PartFilesGoWhenTheirDownloadEndsOrNoneHoldsThem) {
  zarvo_core::http::Limits limits;
  // The stalled transfer is given up after two seconds, which bounds the time this test takes.
  limits.stall = std::chrono::seconds(2);
  client_.set_limits(limits);
  fake_.add_project({"slow", "Slow"});
  fake_.add_version({"slowv1", "slow", "1.0", {{"slow.jar", std::string(100000, 's')}}});
  fake_.fail_file("slowv1", "slow.jar", {Failure::stall});
  // The download streams into the stage of the install's change, below the instance's folder.
  const auto instance_dir = dirs_.instance_dir(inst_.id);
  // Walks with error codes because the install adds and removes entries meanwhile. An error ends
  // the search with no result, and the waiting loop below simply tries again.
  const auto part_below = [&]() -> std::optional<fs::path> {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(instance_dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".part") return it->path();
    }
    return std::nullopt;
  };
  // launch::async forces a thread of its own; a deferred call would not start before get(). The
  // lambda refers to locals of the test, which holds even if an assertion returns early, because
  // the destructor of such a future waits for the call to end.
  auto stalled = std::async(std::launch::async, [&] {
    return error_of([&] { mods::install(dirs_, client_, inst_, Kind::mod, std::nullopt, "slow"); });
  });
  std::optional<fs::path> part;
  // Looks again about every 10 ms. The second condition ends the loop when the install finishes
  // without a part file being seen, so a broken install fails the assertion below instead of
  // hanging the test.
  while (!(part = part_below()) && stalled.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
  }
  ASSERT_TRUE(part);
  // The sweep runs while the transfer still hangs, so it meets a part file in use and must count
  // and remove nothing.
  EXPECT_EQ(mods::remove_stale_downloads(dirs_), 0u);
  EXPECT_TRUE(fs::exists(*part));
  // get() waits for the install to give up. The checks for leftovers have to come after it, since
  // before that the part file is rightly there.
  EXPECT_NE(stalled.get().find("the transfer stalled"), std::string::npos);
  EXPECT_EQ(files(), (std::set<std::string>{}));
  EXPECT_FALSE(part_below());
  EXPECT_FALSE(zarvo_core::staged_change::has_stage(instance_dir));
}

// What killed downloads left in any content folder goes at the next start; a part file someone holds, a user's
// own file and whatever a link leads to stay.
TEST_F(Content, SweepRemovesOnlyLeftoverPartFiles) {
  const auto game = inst_.game_dir(dirs_);
  // One leftover in each kind of place: a plain content folder, another kind's folder, and a
  // datapack folder inside a world, which the sweep reaches by going through the saves.
  const std::vector<fs::path> stale = {game / "mods" / "a.jar.part", game / "shaderpacks" / "s.zip.part",
                                       game / "saves" / "World" / "datapacks" / "d.zip.part"};
  for (const auto& path : stale) write_text(path, "half");
  const auto outside = dir_.path() / "outside";
  write_text(outside / "packs" / "r.zip.part", "not ours");
  write_text(outside / "world" / "datapacks" / "w.zip.part", "not ours");
  write_text(outside / "target.jar.part", "not ours");
  // Links at three depths: a content folder, a world and a single part file. Creating a link
  // throws if the name is taken, so nothing may have made the resourcepacks folder before this
  // line.
  fs::create_directory_symlink(outside / "packs", game / "resourcepacks");
  fs::create_directory_symlink(outside / "world", game / "saves" / "Linked");
  fs::create_symlink(outside / "target.jar.part", game / "mods" / "link.jar.part");
  // A finished file, a name that is nothing but the suffix, and a part file that is locked below.
  // The bare ".part" has no file name in front, so it does not count as a leftover download.
  const std::vector<fs::path> kept = {game / "mods" / "a.jar", game / "mods" / ".part", game / "mods" / "held.jar.part"};
  for (const auto& path : kept) write_text(path, "keep");
  // The lock lives until the end of the test and so covers the sweep and the checks after it. The
  // file has to be written before it is locked.
  const zarvo_core::fsio::FileLock held(game / "mods" / "held.jar.part");

  EXPECT_EQ(mods::remove_stale_downloads(dirs_), stale.size());
  for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  // is_symlink looks at the link itself, whereas exists() would follow it and say nothing about
  // whether the link was left alone.
  EXPECT_TRUE(fs::is_symlink(game / "mods" / "link.jar.part"));
  for (const auto& path : {outside / "packs" / "r.zip.part", outside / "world" / "datapacks" / "w.zip.part",
                           outside / "target.jar.part"}) {
    EXPECT_EQ(read_text(path), "not ours") << path;
  }
}

TEST_F(Content, DownloadsRefusePlainAddresses) {
  fake_.add_project({"plain", "Plain"});
  fake_.add_version({"plainv1", "plain", "1.0", {{"plain.jar", "p"}}});
  // The version list names a file on a plain-http host that is not this machine.
  fake_.api().compute("/v2/project/plain/version", [](const httplib::Request&, httplib::Response& res) {
    // This answer takes the place of the fake's own list for the project. Its hashes are empty, so
    // the refusal cannot come from a hash comparison, only from the address.
    res.set_content(R"([{"id":"plainv1","project_id":"plain","version_number":"1","version_type":"release",)"
                    R"("files":[{"url":"http://files.example/plain.jar","filename":"plain.jar","primary":true,)"
                    R"("hashes":{}}]}])",
                    "application/json");
  });
  EXPECT_NE(error_of([&] { mods::install(dirs_, client_, inst_, Kind::mod, std::nullopt, "plain"); })
                .find("only https addresses are fetched"),
            std::string::npos);
  EXPECT_TRUE(files().empty());
  // No record file was there before, so the failed install must not create one, not even an empty
  // one.
  EXPECT_FALSE(fs::exists(records_file()));

  // Nor does a redirect of the file host lead there.
  fake_.add_project({"moved", "Moved"});
  fake_.add_version({"movedv1", "moved", "1.0", {{"moved.jar", "m"}}});
  // Here the listed address is acceptable and just the redirect leads to plain http, so checking
  // the first address alone would not be enough.
  fake_.cdn().redirect(fake_.file_path("movedv1", "moved.jar"), "http://files.example/moved.jar");
  EXPECT_NE(error_of([&] { mods::install(dirs_, client_, inst_, Kind::mod, std::nullopt, "moved"); }), "<no error>");
  EXPECT_TRUE(files().empty());
  EXPECT_FALSE(fs::exists(records_file()));
}

TEST_F(Content, ToggleRenamesWithoutClobbering) {
  const auto dir = folder(Kind::mod);
  // before and after are the whole content of the folder, so a stray extra file fails a case as
  // surely as a missing one.
  struct Case {
    std::vector<std::string> before;
    std::string filename;
    bool enabled;
    std::string error;  // empty: succeeds
    std::set<std::string> after;
  };
  using namespace std::string_literals;
  // A name already in the wanted state succeeds without a look at the disk, so disabling
  // "x.jar.disabled" works even in an empty folder, while disabling a missing "x.jar" fails. With
  // both forms present the rename is refused, since it would overwrite the other file. ".disabled"
  // fails because nothing is left once its suffix is off.
  const std::vector<Case> cases = {
      {{"x.jar"}, "x.jar", false, "", {"x.jar.disabled"}},
      {{"x.jar.disabled"}, "x.jar.disabled", true, "", {"x.jar"}},
      {{"x.jar"}, "x.jar", true, "", {"x.jar"}},
      {{}, "x.jar.disabled", false, "", {}},
      {{}, "x.jar", false, "No such file or directory (os error 2)", {}},
      {{"x.jar", "x.jar.disabled"}, "x.jar", false, "x.jar.disabled already exists", {"x.jar", "x.jar.disabled"}},
      {{"x.jar"}, "a/b", false, "invalid file name: a/b", {"x.jar"}},
      {{"x.jar"}, "x.jar\0.disabled"s, true, "invalid file name: x.jar\0.disabled"s, {"x.jar"}},
      {{"x.jar"}, ".disabled", true, "invalid file name: .disabled", {"x.jar"}},
  };
  for (const auto& c : cases) {
    // Each case starts from no folder at all, so the cases without files also cover a missing
    // folder.
    fs::remove_all(dir);
    // Each file holds its own name as its bytes, so a file replaced by its twin shows when it is
    // read back.
    for (const auto& name : c.before) write_text(dir / name, name);
    const auto text = error_of([&] { mods::set_enabled(dirs_, inst_, Kind::mod, std::nullopt, c.filename, c.enabled); });
    EXPECT_EQ(text, c.error.empty() ? "<no error>" : c.error) << c.filename;
    EXPECT_EQ(files(), c.after) << c.filename;
    for (const auto& name : c.after) {
      // Bytes are compared for names present both before and after. A renamed file is skipped:
      // after "x.jar" becomes "x.jar.disabled", the new name was not there before.
      if (c.before.size() == c.after.size() && std::count(c.before.begin(), c.before.end(), name)) {
        EXPECT_EQ(read_text(dir / name), name) << "a file kept its bytes";
      }
    }
  }
  // Records hold the base name, which switching does not change, so the record file is not written
  // and does not come into being.
  EXPECT_FALSE(fs::exists(records_file()));
}

TEST_F(Content, RemoveDropsTheRecordsOfThatWorld) {
  write_text(folder(Kind::datapack, "A") / "x.zip", "a");
  write_text(folder(Kind::datapack, "A") / "x.zip.disabled", "b");
  // Two records for x.zip in world A, one for the same name in world B and one for another file in
  // A, so that both the name and the world have to match for a record to go.
  mods::save_records(dirs_, inst_, Kind::datapack,
                     {record("p1", "x.zip", "A"), record("p2", "x.zip", "B"), record("p3", "x.zip", "A"),
                      record("p4", "y.zip", "A")});
  // The one file named is deleted and its enabled twin stays. Records go by base name, though, so
  // p1 and p3 are both dropped and x.zip remains without a record.
  mods::remove(dirs_, inst_, Kind::datapack, "A", "x.zip.disabled");
  EXPECT_EQ(files(Kind::datapack, "A"), std::set<std::string>{"x.zip"});
  EXPECT_EQ(projects_of(mods::load_records(dirs_, inst_, Kind::datapack)), (std::vector<std::string>{"p2", "p4"}));

  const auto before = read_text(records_file(Kind::datapack));
  // y.zip has a record but no file. The failure keeps the record p4, and the message gives the
  // path from the game folder down.
  EXPECT_EQ(error_of([&] { mods::remove(dirs_, inst_, Kind::datapack, "A", "y.zip"); }),
            "removing saves/A/datapacks/y.zip: No such file or directory (os error 2)");
  EXPECT_EQ(read_text(records_file(Kind::datapack)), before);
  for (const auto* bad : {"a/b", ".x"}) {
    EXPECT_EQ(error_of([&] { mods::remove(dirs_, inst_, Kind::datapack, "A", bad); }),
              std::string("invalid file name: ") + bad);
  }
  EXPECT_EQ(files(Kind::datapack, "A"), std::set<std::string>{"x.zip"});
}

// A change of content that cannot be made whole is not begun: with a record file that cannot be read, the file
// to remove stays, and the old version stays without the new one beside it; nothing of the change is left.
TEST_F(Content, AChangeThatCannotRecordItselfChangesNoFile) {
  fake_.add_project({"clockhud", "Clock HUD"});
  // The new version can be downloaded without trouble, so the unreadable record file is the one
  // thing that can stop the version change.
  fake_.add_version({"clock11", "clockhud", "1.1", {{"clockhud-1.1.jar", "clock 1.1"}}});
  const auto dir = folder(Kind::mod);
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"remove", [&] { mods::remove(dirs_, inst_, Kind::mod, std::nullopt, "clockhud-1.0.jar"); }},
      {"version change",
       [&] { mods::set_version(dirs_, client_, inst_, Kind::mod, std::nullopt, "clockhud-1.0.jar", "clock11"); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    write_text(dir / "clockhud-1.0.jar", "clock 1.0");
    // The text breaks off inside an object, so it cannot be parsed. It must come through
    // unchanged, not replaced by a fresh list.
    write_text(records_file(), "[{\"project_id\": ");
    EXPECT_NE(error_of(c.change), "<no error>") << c.name;
    EXPECT_EQ(files(), (std::set<std::string>{"clockhud-1.0.jar"})) << c.name;
    EXPECT_EQ(read_text(dir / "clockhud-1.0.jar"), "clock 1.0") << c.name;
    EXPECT_EQ(read_text(records_file()), "[{\"project_id\": ") << c.name;
    // The folder checks would not notice a stage left elsewhere below the instance, hence this
    // separate look.
    EXPECT_FALSE(zarvo_core::staged_change::has_stage(dirs_.instance_dir(inst_.id))) << c.name;
  }
}

// What a change keeps beside the files of a content folder while it runs (the copy it set aside, here under a
// name with the kind's suffix) is none of the player's content: neither listed nor looked up.
TEST_F(Content, TheListingAndIdentificationPassOverAChangesOwnFiles) {
  fake_.add_project({"p", "P"});
  fake_.add_version({"pv", "p", "1.0", {{"p.jar", "pp"}}});
  write_text(folder(Kind::mod) / "p.jar", "pp");
  // Both extra files have the bytes of the published p.jar. If they were hashed and looked up they
  // would match it, and records under these names could appear.
  write_text(folder(Kind::mod) / ".zarvo-aside-0a1b-0.jar", "pp");
  write_text(folder(Kind::mod) / ".zarvo-copy-0a1b-1.jar", "pp");
  const auto listed = mods::list(dirs_, inst_, Kind::mod, std::nullopt);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].filename, "p.jar");
  mods::identify_installed(client_, dirs_, inst_, Kind::mod, std::nullopt);
  const auto records = mods::load_records(dirs_, inst_, Kind::mod);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].filename, "p.jar");
}

// Adds one project with a release 1.0 and a newer beta 1.1. Tests write the text "clock 1.0" or
// "clock 1.1" into files of other names, and the hash of that text is what ties a file to its
// version.
class Versions : public Content {
 protected:
  Versions() {
    fake_.add_project({"clockhud", "Clock HUD", "https://icons.example/c.png"});
    fake_.add_version({"clock10", "clockhud", "1.0", {{"clockhud-1.0.jar", "clock 1.0"}}});
    fake_.add_version({"clock11", "clockhud", "1.1", {{"clockhud-1.1.jar", "clock 1.1"}}, {"1.20.1"}, {"fabric"}, "beta"});
  }
};

TEST_F(Versions, CheckUpdatesByContent) {
  // An empty folder is answered without a request.
  EXPECT_TRUE(mods::check_updates(dirs_, client_, inst_, Kind::mod, std::nullopt).empty());
  EXPECT_TRUE(fake_.requests().empty());
  // The names say nothing about the project and no records are saved, so the match has to come
  // from the content. The disabled file takes part like an enabled one.
  write_text(folder(Kind::mod) / "old.jar.disabled", "clock 1.0");
  write_text(folder(Kind::mod) / "new.jar", "clock 1.1");
  write_text(folder(Kind::mod) / "unknown.jar", "nobody knows");
  std::map<std::string, std::pair<std::string, bool>> rows;
  for (const auto& r : mods::check_updates(dirs_, client_, inst_, Kind::mod, std::nullopt)) {
    rows[r.filename] = {r.version_id, r.up_to_date};
  }
  // old.jar holds 1.0 and is offered clock11. new.jar already is clock11, so its row names that
  // version and is marked up to date. The unknown file has no row at all.
  EXPECT_EQ(rows, (std::map<std::string, std::pair<std::string, bool>>{{"old.jar.disabled", {"clock11", false}},
                                                                        {"new.jar", {"clock11", true}}}));
  // One request covers the whole folder, however many files it has.
  EXPECT_EQ(fake_.count("POST", "/v2/version_files/update"), 1u);
  EXPECT_NE(fake_.requests().back().body.find(R"("loaders":["fabric"])"), std::string::npos);
}

TEST_F(Versions, ListVersionsInModrinthOrder) {
  std::vector<std::string> ids;
  for (const auto& v : mods::list_versions(client_, inst_, Kind::mod, "clockhud")) ids.push_back(v.id);
  // The newest version comes first, and the beta is not left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"clock11", "clock10"}));
  const auto row = mods::list_versions(client_, inst_, Kind::resourcepack, "clockhud").at(0);
  EXPECT_EQ(mods::to_json(row).dump(),
            R"({"id":"clock11","version_number":"1.1","version_type":"beta","date_published":")" +
                row.date_published + R"("})");
  // For a resource pack the query has no loaders part, since the loader says nothing about whether
  // such a pack fits; the game version alone narrows it.
  EXPECT_EQ(fake_.requests().back().query, "game_versions=" + zarvo_core::text::form_component(R"(["1.20.1"])"));
}

TEST_F(Versions, SetVersionKeepsStateAndRecord) {
  const auto dir = folder(Kind::mod);
  struct Case {
    std::string filename;
    std::string expected;
  };
  for (const auto& c : std::vector<Case>{{"clockhud-1.0.jar", "clockhud-1.1.jar"},
                                         {"clockhud-1.0.jar.disabled", "clockhud-1.1.jar.disabled"}}) {
    fs::remove_all(dir);
    write_text(dir / c.filename, "clock 1.0");
    // An unrelated file holding the new enabled name must survive the update of a disabled file.
    const bool disabled = c.filename.ends_with(".disabled");
    if (disabled) write_text(dir / "clockhud-1.1.jar", "someone else's jar");
    // The dependency mark is set by hand because a version change must carry it over: an update
    // does not turn a dependency into something the player asked for.
    auto dep = record("clockhud", "clockhud-1.0.jar", std::nullopt, "Clock HUD");
    dep.dependency = true;
    mods::save_records(dirs_, inst_, Kind::mod, {record("other", "o.jar"), dep});
    const auto saved = mods::set_version(dirs_, client_, inst_, Kind::mod, std::nullopt, c.filename, "clock11");
    // The record holds the base name in both cases; whether the file is enabled shows only in its
    // name on disk.
    EXPECT_EQ(saved.filename, "clockhud-1.1.jar");
    EXPECT_EQ(saved.version_id, "clock11");
    EXPECT_EQ(saved.version_number, "1.1");
    EXPECT_TRUE(saved.dependency);
    EXPECT_EQ(read_text(dir / c.expected), "clock 1.1") << c.filename;
    EXPECT_FALSE(fs::exists(dir / c.filename));
    if (disabled) EXPECT_EQ(read_text(dir / "clockhud-1.1.jar"), "someone else's jar");
    // The new record takes the place of the old one, so the order of the list stays as it was and
    // the unrelated record is untouched.
    EXPECT_EQ(mods::load_records(dirs_, inst_, Kind::mod), (std::vector<InstalledMod>{record("other", "o.jar"), saved}));
  }

  // A file without a record gets one; the old file may be gone already.
  mods::save_records(dirs_, inst_, Kind::mod, {});
  // hand.jar is neither on disk nor recorded. The record is built from the service's answers, with
  // title and icon from the project and the dependency mark off.
  const auto made = mods::set_version(dirs_, client_, inst_, Kind::mod, std::nullopt, "hand.jar", "clock10");
  EXPECT_EQ(made, (InstalledMod{"clockhud", "clock10", "1.0", "Clock HUD", "clockhud-1.0.jar",
                                "https://icons.example/c.png", false, std::nullopt}));

  // A version without files can be looked up but not installed.
  fake_.add_version({"empty", "clockhud", "2.0", {}});
  const auto before = files();
  fake_.clear_requests();
  EXPECT_EQ(error_of([&] { mods::set_version(dirs_, client_, inst_, Kind::mod, std::nullopt, "clockhud-1.0.jar", "empty"); }),
            "this version has no downloadable file");
  EXPECT_EQ(error_of([&] { mods::set_version(dirs_, client_, inst_, Kind::mod, std::nullopt, ".disabled", "clock10"); }),
            "invalid file name: .disabled");
  // Of the two failing calls the first needs one request to learn that the version has no file.
  // The bad name is refused before anything is asked, so the total is one.
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(files(), before);
}

TEST_F(Versions, SetVersionSameNameAndFailedDownload) {
  const auto dir = folder(Kind::mod);
  // Both states of the same base name exist with different bytes. The change is addressed to the
  // disabled one and must overwrite that one in place, leaving its twin as it is.
  write_text(dir / "clockhud-1.0.jar.disabled", "stale");
  write_text(dir / "clockhud-1.0.jar", "an enabled twin");
  mods::set_version(dirs_, client_, inst_, Kind::mod, std::nullopt, "clockhud-1.0.jar.disabled", "clock10");
  EXPECT_EQ(read_text(dir / "clockhud-1.0.jar.disabled"), "clock 1.0");
  EXPECT_EQ(read_text(dir / "clockhud-1.0.jar"), "an enabled twin");

  const auto records = read_text(records_file());
  fake_.fail_file("clock11", "clockhud-1.1.jar", {Failure::wrong_body});
  EXPECT_NE(error_of([&] { mods::set_version(dirs_, client_, inst_, Kind::mod, std::nullopt, "clockhud-1.0.jar", "clock11"); })
                .find("SHA1 mismatch"),
            std::string::npos);
  // The old file may go only once the new one has arrived and its hash fits, so after a bad
  // download both files and the records are as before.
  EXPECT_EQ(read_text(dir / "clockhud-1.0.jar"), "an enabled twin");
  EXPECT_EQ(files(), (std::set<std::string>{"clockhud-1.0.jar", "clockhud-1.0.jar.disabled"}));
  EXPECT_EQ(read_text(records_file()), records);
}

// A new version under the old file's own name replaces the file, enabled or disabled, also when Modrinth gives no
// hash to tell the two apart; only a file that already has the new version's hash is left as it is.
TEST_F(Versions, SetVersionUnderTheSameNameLeavesTheNewFile) {
  fake_.add_project({"worldmap", "World Map"});
  fake_.add_version({"wm-hash", "worldmap", "2.0", {{"worldmap.jar", "worldmap 2"}}});
  // Without a hash there is no way to tell whether the file on disk is already this version, so it
  // has to be fetched.
  ModrinthFake::File unhashed{"worldmap.jar", "worldmap 3"};
  unhashed.with_sha1 = false;
  fake_.add_version({"wm-nohash", "worldmap", "3.0", {unhashed}});
  const auto dir = folder(Kind::mod);
  struct Case {
    std::string filename;
    std::string version;
    std::string before;
    std::string after;
    std::size_t fetched;
  };
  // The last column counts downloads. Old bytes lead to one fetch with or without a hash; in the
  // last two rows the file already has the hash of "worldmap 2", so nothing is fetched and the
  // file is kept.
  const std::vector<Case> cases = {
      {"worldmap.jar", "wm-hash", "old bytes", "worldmap 2", 1},
      {"worldmap.jar", "wm-nohash", "old bytes", "worldmap 3", 1},
      {"worldmap.jar.disabled", "wm-hash", "old bytes", "worldmap 2", 1},
      {"worldmap.jar.disabled", "wm-nohash", "old bytes", "worldmap 3", 1},
      {"worldmap.jar", "wm-hash", "worldmap 2", "worldmap 2", 0},
      {"worldmap.jar.disabled", "wm-hash", "worldmap 2", "worldmap 2", 0},
  };
  for (const auto& c : cases) {
    const std::string label = c.filename + " to " + c.version + " from " + c.before;
    fs::remove_all(dir);
    write_text(dir / c.filename, c.before);
    mods::save_records(dirs_, inst_, Kind::mod, {record("worldmap", "worldmap.jar")});
    // The counter would otherwise add up over the cases, and the expected numbers are per case.
    fake_.cdn().reset_counters();
    const auto saved = mods::set_version(dirs_, client_, inst_, Kind::mod, std::nullopt, c.filename, c.version);
    EXPECT_EQ(saved.version_id, c.version) << label;
    EXPECT_EQ(saved.filename, "worldmap.jar") << label;
    // Old and new share one name, so deleting the old file after putting the new one in place
    // would delete the new one. Exactly one file, in its former state, must be left.
    EXPECT_EQ(files(), (std::set<std::string>{c.filename})) << label;
    EXPECT_EQ(read_text(dir / c.filename), c.after) << label;
    EXPECT_EQ(fake_.cdn().requests(), c.fetched) << label;
  }
}

TEST_F(Content, IdentifyBatchesItsRequests) {
  for (int i = 0; i < 120; ++i) {
    const auto id = "proj" + std::to_string(i);
    fake_.add_project({id, "Project " + std::to_string(i)});
    fake_.add_version({id + "v", id, "1.0", {{id + ".jar", "bytes " + id}}});
    // Project 7 is disabled, to show that such files are identified too and recorded under their
    // base name.
    write_text(folder(Kind::mod) / (id + (i == 7 ? ".jar.disabled" : ".jar")), "bytes " + id);
  }
  write_text(folder(Kind::mod) / "unknown.jar", "nobody knows this");
  // Neither record has a file in this folder. "gone" belongs to the folder being scanned and is
  // dropped, while "w" belongs to a world and has to survive.
  mods::save_records(dirs_, inst_, Kind::mod, {record("gone", "gone.jar"), record("w", "w.zip", "World")});
  fake_.clear_requests();
  mods::identify_installed(client_, dirs_, inst_, Kind::mod, std::nullopt);
  EXPECT_EQ(fake_.count("POST", "/v2/version_files"), 1u);
  ASSERT_EQ(fake_.count("GET", "/v2/projects"), 3u);
  std::vector<std::size_t> chunk_sizes;
  for (const auto& r : fake_.requests()) {
    if (r.path != "/v2/projects") continue;
    // The ids travel as one encoded JSON array, in which a comma reads "%2C", so the number of ids
    // is the number of commas plus one.
    std::size_t ids = 1;
    for (auto at = r.query->find("%2C"); at != std::string::npos; at = r.query->find("%2C", at + 1)) ++ids;
    chunk_sizes.push_back(ids);
  }
  // The hashes go out in one request, but the projects are asked for in groups of at most 50: 120
  // = 50 + 50 + 20.
  EXPECT_EQ(chunk_sizes, (std::vector<std::size_t>{50, 50, 20}));
  const auto records = mods::load_records(dirs_, inst_, Kind::mod);
  // 120 identified files plus the kept record "w" make 121. Neither "gone" nor unknown.jar has a
  // record.
  ASSERT_EQ(records.size(), 121u);
  EXPECT_EQ(records[0].world, "World");
  const auto seven = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.project_id == "proj7"; });
  ASSERT_NE(seven, records.end());
  EXPECT_EQ(seven->filename, "proj7.jar");
  EXPECT_EQ(seven->title, "Project 7");

  fake_.clear_requests();
  const auto before = read_text(records_file());
  mods::identify_installed(client_, dirs_, inst_, Kind::mod, std::nullopt);
  EXPECT_EQ(fake_.count("GET", "/v2/projects"), 0u);
  // The 120 recorded files are not looked up again. unknown.jar got no record the first time, so
  // it is asked about on every run until it goes.
  EXPECT_EQ(fake_.count("POST", "/v2/version_files"), 1u) << "only the file nobody knows is asked for again";
  EXPECT_EQ(read_text(records_file()), before);

  fake_.clear_requests();
  mods::check_updates(dirs_, client_, inst_, Kind::mod, std::nullopt);
  // The update check sends the whole folder in one request and needs no project lookups.
  EXPECT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.count("POST", "/v2/version_files/update"), 1u);

  fs::remove(folder(Kind::mod) / "unknown.jar");
  fake_.clear_requests();
  mods::identify_installed(client_, dirs_, inst_, Kind::mod, std::nullopt);
  EXPECT_TRUE(fake_.requests().empty()) << "an all-recorded folder asks nothing";
}

// Files that come and go while a scan runs, as an install's part file does on its way into place and as files
// removed meanwhile do: the scans pass over them and look at what stays.
TEST_F(Content, ScansPassOverFilesThatVanishWhileTheyRun) {
  add_mod("kept");
  const auto mods_dir = folder(Kind::mod);
  write_text(mods_dir / "kept.jar", "bytes of kept");
  std::atomic<bool> done{false};
  // Creates, renames and deletes files under four rotating names while the scans run. The loop has
  // an upper bound as well as the flag, so the thread ends even if the flag were never set.
  std::thread churn([&] {
    for (int i = 0; i < 100000 && !done; ++i) {
      const auto part = mods_dir / ("churn.jar" + std::to_string(i % 4) + ".part");
      const auto jar = mods_dir / ("churn" + std::to_string(i % 4) + ".jar");
      write_text(part, "bytes");
      fs::rename(part, jar);
      fs::remove(jar);
    }
  });
  std::string failure = "<no error>";
  for (int i = 0; i < 300 && failure == "<no error>"; ++i) {
    // A failure is caught as text and judged after the join. Leaving the test with the thread
    // still joinable would end the whole program through std::terminate.
    failure = error_of([&] {
      mods::identify_installed(client_, dirs_, inst_, Kind::mod, std::nullopt);
      mods::check_updates(dirs_, client_, inst_, Kind::mod, std::nullopt);
      mods::list(dirs_, inst_, Kind::mod, std::nullopt);
    });
  }
  done = true;
  churn.join();
  EXPECT_EQ(failure, "<no error>");
  const auto records = mods::load_records(dirs_, inst_, Kind::mod);
  // The churned files hold "bytes", which matches no published version, so even one that was
  // hashed in time gets no record and kept.jar is the single entry.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].project_id, "kept");
}

TEST_F(Content, IdentifyFailureLeavesTheRecordFile) {
  fake_.add_project({"p", "P"});
  fake_.add_version({"pv", "p", "1.0", {{"p.jar", "pp"}}});
  write_text(folder(Kind::mod) / "p.jar", "pp");
  // A run that succeeds would drop this record, as its file does not exist. Finding it unchanged
  // afterwards shows that the clean-up is not saved ahead of the lookup either.
  mods::save_records(dirs_, inst_, Kind::mod, {record("gone", "gone.jar")});
  const auto before = read_text(records_file());
  fake_.fail_api("/v2/version_files", {Failure::status, 500});
  EXPECT_NE(error_of([&] { mods::identify_installed(client_, dirs_, inst_, Kind::mod, std::nullopt); }), "<no error>");
  EXPECT_EQ(read_text(records_file()), before);
}
