// Plugins and mods of hosted servers against the Modrinth fake: search facets, installs with what they require,
// the record beside server.json, the list with hand-copied files, removal and updates.

#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "row_runner.hpp"
#include "servers/content.hpp"
#include "servers/servers.hpp"
#include "zarvo_fakes/modrinth.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using namespace zarvo_app;
using zarvo_app::servers::Meta;
using zarvo_app::servers::Servers;
using zarvo_fakes::ModrinthFake;
using zarvo_fakes::read_text;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

// Exercises the plugin and mod commands end to end: each test registers projects with the Modrinth
// fake, runs a command through rows_, and then checks the reply, the jars under data/plugins,
// content.json and the requests the fake recorded. Three servers are saved before each test: p1
// takes plugins, f1 takes mods and v1 is the vanilla one that gets refused. Members initialise in
// declaration order, so the fake must come before the two environment overrides built from its
// addresses, and those before srv_.
class ServerContent : public ::testing::Test {
 protected:
  ServerContent() {
    managed_.manage_servers(srv_);
    register_servers_commands(table_);
    add_server("p1", "paper", "1.21.4");
    add_server("f1", "fabric", "1.21.4");
    add_server("v1", "vanilla", "1.21.4");
  }

  // Saves nothing but the record, with the id doubling as the name. No state is set, so the server
  // does not count as running and its files may be changed.
  void add_server(const std::string& id, const std::string& kind, const std::string& version) {
    Meta meta;
    meta.id = id;
    meta.name = id;
    meta.software = kind;
    meta.mc_version = version;
    srv_->save(meta);
  }
  // A plugin project with one release for Paper 1.21.4, requiring the given projects.
  void plugin(const std::string& id, const std::string& title, std::vector<std::string> requires_ = {},
              const std::string& version = "") {
    // Tests rely on the derived names: plugin("leaf0001", "Leaf") yields version leaf0001v1 with
    // the file leaf0001.jar, whose body is "jar of leaf0001".
    modrinth_.add_project({id, title, std::nullopt, "plugin"});
    ModrinthFake::Version v{version.empty() ? id + "v1" : version, id, "1.0", {{id + ".jar", "jar of " + id}},
                            {"1.21.4"}, {"paper"}};
    for (auto& r : requires_) v.dependencies.push_back({r, std::nullopt, "required"});
    modrinth_.add_version(v);
  }
  fs::path plugins() const { return dir_ / "servers" / "p1" / "data" / "plugins"; }
  // The record sits beside the data folder, not among the jars, so listing the plugins folder
  // never meets it.
  fs::path record() const { return dir_ / "servers" / "p1" / "content.json"; }
  // Returns the facets of the first search recorded, not the latest, so requests must be cleared
  // before the search under test. It also fills last_query_, which the callers read afterwards.
  nlohmann::json facets_sent() {
    for (const auto& r : modrinth_.requests()) {
      if (r.path == "/v2/search") {
        httplib::Params params;
        // Parsing undoes the percent encoding, so the tests can compare plain text and the facets
        // value can be read as JSON.
        httplib::detail::parse_query_text(*r.query, params);
        last_query_ = {params.begin(), params.end()};
        return nlohmann::json::parse(params.find("facets")->second);
      }
    }
    // Null equals none of the expected facet arrays, so a search that was never sent fails the
    // comparison.
    return nullptr;
  }
  // Turns success into a fixed text, so one EXPECT_EQ covers both outcomes and prints the real
  // error when an install fails unexpectedly. It always installs on p1.
  std::string install_error(const std::string& project, bool any = false) {
    const auto outcome = rows_.run("server_content_install", {{"id", "p1"}, {"projectId", project}, {"anyVersion", any}});
    return outcome.ok ? "<no error>" : outcome.error;
  }
  // Keeps the order of the reply, which lets the tests check sorting as well as content.
  std::vector<std::string> titles(const std::string& id = "p1") {
    std::vector<std::string> out;
    for (const auto& e : rows_.ok("server_content_list", {{"id", id}})) out.push_back(e["title"]);
    return out;
  }

  TempDir dir_;
  ModrinthFake modrinth_;
  ScopedEnv api_{"ZARVO_MODRINTH_API_URL", modrinth_.api().base_url()};
  ScopedEnv cdn_{"ZARVO_MODRINTH_CDN_URL", modrinth_.cdn().base_url()};
  std::shared_ptr<Servers> srv_ = Servers::create(dir_.path(), zarvo_core::http_client(), nullptr);
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(dir_.path() / "Zarvo", zarvo_core::http_client());
  Managed managed_{state_};
  CommandTable table_;
  rows::RowRunner rows_{table_, managed_};
  std::multimap<std::string, std::string> last_query_;
};

// In a facet list, the entries of one group are alternatives and the groups must all match. A
// paper search therefore asks for a plugin or mod, for one of three loaders, and for the game
// version.
TEST_F(ServerContent, SearchFacetsFollowTheKindAndTheVersionFlag) {
  struct Case {
    std::string id;
    nlohmann::json any;
    nlohmann::json facets;
  };
  // The null flag leaves anyVersion out of the arguments and expects the same version group as an
  // explicit false would give. Setting it to true drops only that group. Fabric adds a server_side
  // group, which p1 does not get.
  const std::vector<Case> cases = {
      {"p1", nullptr,
       {{"project_type:plugin", "project_type:mod"},
        {"categories:paper", "categories:spigot", "categories:bukkit"},
        {"versions:1.21.4"}}},
      {"p1", true, {{"project_type:plugin", "project_type:mod"}, {"categories:paper", "categories:spigot", "categories:bukkit"}}},
      {"f1", false,
       {{"project_type:mod"},
        {"categories:fabric"},
        {"versions:1.21.4"},
        {"server_side:required", "server_side:optional", "server_side:unknown"}}},
      {"f1", true,
       {{"project_type:mod"}, {"categories:fabric"}, {"server_side:required", "server_side:optional", "server_side:unknown"}}},
  };
  for (const auto& c : cases) {
    // Without this, facets_sent would keep returning the search of the first case.
    modrinth_.clear_requests();
    // The outer blanks are trimmed before sending while the inner one stays, as the "world edit"
    // check below shows.
    nlohmann::json args = {{"id", c.id}, {"query", " world edit "}, {"offset", 0}};
    if (!c.any.is_null()) args["anyVersion"] = c.any;
    rows_.ok("server_content_search", args);
    EXPECT_EQ(facets_sent(), c.facets) << c.id << " " << c.any;
    EXPECT_EQ(last_query_.find("query")->second, "world edit");
    EXPECT_EQ(last_query_.find("index")->second, "relevance");
    EXPECT_EQ(last_query_.find("limit")->second, "20");
  }
}

// Three blanks trim to an empty query, which switches the order from relevance to downloads. The
// offset of 50000 is cut to 9900 rather than refused.
TEST_F(ServerContent, SearchSortsAnEmptyQueryByDownloadsCapsTheOffsetAndShapesHits) {
  modrinth_.add_project({"wedit001", "WorldEdit", std::nullopt, "plugin", "worldedit", "", 77});
  modrinth_.clear_requests();
  const auto reply = rows_.ok("server_content_search", {{"id", "p1"}, {"query", "   "}, {"offset", 50000}});
  // Called only to fill last_query_; the facets themselves do not matter here.
  facets_sent();
  EXPECT_EQ(last_query_.find("index")->second, "downloads");
  EXPECT_EQ(last_query_.find("offset")->second, "9900");
  EXPECT_EQ(last_query_.find("query")->second, "");
  EXPECT_TRUE(reply["hits"].empty());

  const auto first = rows_.ok("server_content_search", {{"id", "p1"}, {"query", ""}, {"offset", 0}});
  ASSERT_EQ(first["hits"].size(), 1u);
  EXPECT_EQ(first["total_hits"], 1);
  // Comparing the whole object also fails on an extra field, so this pins the exact set of keys
  // passed on to the caller. A project without an icon gets an empty text, not null.
  EXPECT_EQ(first["hits"][0],
            (nlohmann::json{{"author", "tester"}, {"description", "WorldEdit for tests"}, {"downloads", 77},
                            {"icon_url", ""}, {"project_id", "wedit001"}, {"slug", "worldedit"}, {"title", "WorldEdit"}}));

  // Searching gives a longer refusal with advice, while install and remove use the short sentence
  // checked in the other tests.
  EXPECT_EQ(rows_.run("server_content_search", {{"id", "v1"}, {"query", ""}, {"offset", 0}}).error,
            "Vanilla servers cannot use plugins or mods. Create a Paper or Fabric server instead.");
}

TEST_F(ServerContent, ChecksBeforeTheLockRefuseVanillaAndBadProjectIds) {
  EXPECT_EQ(rows_.run("server_content_install", {{"id", "v1"}, {"projectId", "abc"}}).error,
            "Vanilla servers cannot use plugins or mods");
  // Listing is not refused for vanilla: it answers with an empty array, so a caller needs no
  // special case.
  EXPECT_EQ(rows_.ok("server_content_list", {{"id", "v1"}}), nlohmann::json::array());
  // A held lock shows the refusals never wait for it.
  std::lock_guard hold(srv_->content_lock());
  // The ids are empty, hold a slash that would change the request path, hold a letter outside
  // ASCII, or are 65 characters long. Each is refused before the lock is taken; an install that
  // tried to take it here would not return.
  for (const std::string& id : std::vector<std::string>{"", "a/b", "caf\xc3\xa9", std::string(65, 'a')}) {
    EXPECT_EQ(install_error(id), "Unknown project") << id;
  }
}

// Main needs Lib X, Lib Y and Tracked, and both libraries need Leaf. Breadth first gives main,
// libx, liby, leaf, whereas depth first would put leaf before liby.
TEST_F(ServerContent, InstallTakesRequiredProjectsBreadthFirstOnceAndSkipsTrackedOnes) {
  plugin("leaf0001", "Leaf");
  plugin("libx0001", "Lib X", {"leaf0001"});
  plugin("liby0001", "Lib Y", {"leaf0001"});
  plugin("tracked1", "Tracked");
  plugin("main0001", "Main", {"libx0001", "liby0001", "tracked1"});
  // Installed first so that its entry already exists when Main asks for it. The requests are
  // cleared afterwards so that the counts below cover the second install alone.
  ASSERT_EQ(install_error("tracked1"), "<no error>");
  modrinth_.clear_requests();

  const auto result = rows_.ok("server_content_install", {{"id", "p1"}, {"projectId", "main0001"}});
  std::vector<std::string> order;
  for (const auto& e : result) order.push_back(e["project_id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"main0001", "libx0001", "liby0001", "leaf0001"}));
  // "exact" tells that the version was made for the server's own game version, and "dependency" is
  // false only for the project the caller asked for.
  EXPECT_EQ(result[0], (nlohmann::json{{"dependency", false}, {"exact", true}, {"file", "main0001.jar"},
                                        {"icon_url", ""}, {"project_id", "main0001"}, {"slug", "main0001"},
                                        {"title", "Main"}, {"version_id", "main0001v1"}, {"version_number", "1.0"}}));
  EXPECT_TRUE(result[1]["dependency"]);
  // A tracked project is skipped before its versions are looked up, so it costs no request and
  // keeps its installed version.
  EXPECT_EQ(modrinth_.count("GET", "/v2/project/tracked1/version"), 0u);
  // Two libraries require Leaf, yet it is looked up once.
  EXPECT_EQ(modrinth_.count("GET", "/v2/project/leaf0001/version"), 1u);
  EXPECT_EQ(read_text(plugins() / "leaf0001.jar"), "jar of leaf0001");
  // The loader list and game version as the version lookup sends them.
  const auto reqs = modrinth_.requests();
  const auto first = std::find_if(reqs.begin(), reqs.end(), [](const auto& r) { return r.path == "/v2/project/main0001/version"; });
  // Must stop the test here, because the next check dereferences the iterator.
  ASSERT_NE(first, reqs.end());
  // Both parameters are JSON arrays in percent encoding: ["paper","spigot","bukkit"] and
  // ["1.21.4"].
  EXPECT_EQ(*first->query, "loaders=%5B%22paper%22%2C%22spigot%22%2C%22bukkit%22%5D&game_versions=%5B%221.21.4%22%5D");

  const auto record_json = nlohmann::json::parse(read_text(record()));
  // One entry from the earlier install plus the four just added. New entries go to the end, so
  // tracked1 stays first.
  ASSERT_EQ(record_json.size(), 5u);
  EXPECT_EQ(record_json[0]["project_id"], "tracked1");
}

// The limit of 25 counts the requested project itself. Big and lib100 to lib123 make 25, so lib124
// is the 26th and ends the install with an error.
TEST_F(ServerContent, TheTwentySixthDistinctProjectFailsAndEarlierInstallsStay) {
  std::vector<std::string> libs;
  for (int i = 0; i < 25; ++i) {
    libs.push_back("lib" + std::to_string(100 + i));
    plugin(libs.back(), "Lib " + std::to_string(i));
  }
  plugin("big00001", "Big", libs);  // 26 distinct ids
  // 24 libraries and the project itself make exactly 25, the largest set that still passes.
  plugin("fits0001", "Fits", std::vector<std::string>(libs.begin(), libs.begin() + 24));
  // A repeat counts once: 24 required ids listed twice still install.
  auto twice = std::vector<std::string>(libs.begin(), libs.begin() + 24);
  twice.insert(twice.end(), libs.begin(), libs.begin() + 24);
  plugin("twic0001", "Twice", twice);

  EXPECT_EQ(install_error("big00001"), "This project needs too many other projects");
  // There is no rollback: the 25 projects installed before the error keep their jars and their
  // entries, which is why lib123.jar exists and lib124.jar does not.
  EXPECT_EQ(nlohmann::json::parse(read_text(record())).size(), 25u);
  EXPECT_TRUE(fs::exists(plugins() / "lib123.jar"));
  EXPECT_FALSE(fs::exists(plugins() / "lib124.jar"));
  EXPECT_EQ(install_error("fits0001"), "<no error>");
  EXPECT_EQ(install_error("twic0001"), "<no error>");
}

TEST_F(ServerContent, InstallRefusesBadFilesAndForeignAddressesWithoutDownloading) {
  struct Case {
    std::string id;
    std::vector<ModrinthFake::File> files;
    std::string error;
  };
  const std::string foreign = "http://127.0.0.1:1/data/x/evil.jar";
  // The cases cover a version without files, a file that is not a jar, an address on another host,
  // and the public host over plain http while the override names the fake.
  const std::vector<Case> cases = {
      {"nofile01", {}, "The version has no file"},
      {"zipfile1", {{"pack.zip", "zip"}}, "\"pack.zip\" is not a plugin or mod file (.jar)"},
      {"foreign1", {{"evil.jar", "evil", true, true, foreign}}, "The download address is not from Modrinth"},
      {"plainh01", {{"evil.jar", "evil", true, true, "http://cdn.modrinth.com/data/x/evil.jar"}},
       "The download address is not from Modrinth"},
  };
  for (const auto& c : cases) {
    modrinth_.add_project({c.id, c.id, std::nullopt, "plugin"});
    modrinth_.add_version({c.id + "v", c.id, "1", c.files, {"1.21.4"}, {"paper"}});
  }
  for (const auto& c : cases) EXPECT_EQ(install_error(c.id), c.error) << c.id;
  // The name and the address are both checked before any transfer, so the file host sees no
  // request at all.
  EXPECT_EQ(modrinth_.cdn().requests(), 0u);
  EXPECT_FALSE(fs::exists(plugins() / "evil.jar"));

  // With the public file host in force, only its https form passes.
  ScopedEnv real_cdn("ZARVO_MODRINTH_CDN_URL", std::nullopt);
  // The same project is refused for another reason now: the host matches, but the scheme is http.
  EXPECT_EQ(install_error("plainh01"), "The download address is not from Modrinth");
}

TEST_F(ServerContent, FileChoiceChecksumAndProjectLookupFallback) {
  modrinth_.add_project({"pick0001", "", std::nullopt, "plugin"});
  // The third field marks the primary file and the fourth tells whether a checksum is published.
  // Neither file is primary, and the first one has no checksum, so it installs without a
  // comparison.
  modrinth_.add_version({"pickv1", "pick0001", "2.0",
                         {{"first.jar", "first", false, false}, {"second.jar", "second", false}},
                         {"1.21.4"}, {"paper"}});
  const auto result = rows_.ok("server_content_install", {{"id", "p1"}, {"projectId", "pick0001"}});
  EXPECT_EQ(result[0]["file"], "first.jar");  // no primary: the first file, without a sha1
  EXPECT_EQ(result[0]["title"], "first.jar");  // an empty project title

  plugin("lost0001", "Lost");
  // Only the project lookup fails; the version list lives under another path and still answers.
  // The install goes through, with the file name standing in for the title and an empty slug.
  modrinth_.fail_api("/v2/project/lost0001", {zarvo_fakes::Failure::status, 500});
  const auto lost = rows_.ok("server_content_install", {{"id", "p1"}, {"projectId", "lost0001"}});
  EXPECT_EQ(lost[0]["title"], "lost0001.jar");
  EXPECT_EQ(lost[0]["slug"], "");

  plugin("damaged1", "Damaged");
  // The fake serves other bytes than those the checksum was made from, so the mismatch shows only
  // after the download.
  modrinth_.fail_file("damaged1v1", "damaged1.jar", {zarvo_fakes::Failure::wrong_body});
  EXPECT_EQ(install_error("damaged1"), "The downloaded file is damaged (checksum does not match). Try again.");
}

// Old has a release for 1.20.1 only. By default that is an error naming the software and the game
// version; with anyVersion the release is taken and marked as not exact.
TEST_F(ServerContent, AnyVersionFallsBackWithExactFalse) {
  modrinth_.add_project({"old00001", "Old", std::nullopt, "plugin"});
  modrinth_.add_version({"oldv1", "old00001", "0.9", {{"old.jar", "old"}}, {"1.20.1"}, {"paper"}});
  EXPECT_EQ(install_error("old00001"), "This project has no version for Paper 1.21.4");
  const auto result = rows_.ok("server_content_install", {{"id", "p1"}, {"projectId", "old00001"}, {"anyVersion", true}});
  EXPECT_FALSE(result[0]["exact"]);

  plugin("needold1", "Needs old", {"oldlib01"});
  modrinth_.add_project({"oldlib01", "Old lib", std::nullopt, "plugin"});
  modrinth_.add_version({"oldlibv1", "oldlib01", "0.1", {{"oldlib.jar", "l"}}, {"1.20.1"}, {"paper"}});
  // When a required project is the one lacking a version, the message names that project's id, so
  // the user can tell it from the one they asked for.
  EXPECT_EQ(install_error("needold1"), "A required project (oldlib01) has no version for Paper 1.21.4");
}

TEST_F(ServerContent, ReinstallReplacesTheEntryAndDeletesTheOldJarOnlyOnANewName) {
  plugin("same0001", "Same");
  plugin("other001", "Other");
  ASSERT_EQ(install_error("same0001"), "<no error>");
  // The second project makes the order visible: after the reinstall, same0001 has moved behind
  // other001.
  ASSERT_EQ(install_error("other001"), "<no error>");
  // The new version keeps the file name, so the jar is overwritten in place. Deleting the old name
  // afterwards would remove the file just written.
  modrinth_.add_version({"same0001v2", "same0001", "2.0", {{"same0001.jar", "same v2"}}, {"1.21.4"}, {"paper"}});
  ASSERT_EQ(install_error("same0001"), "<no error>");
  EXPECT_EQ(read_text(plugins() / "same0001.jar"), "same v2");
  auto rec = nlohmann::json::parse(read_text(record()));
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[1]["version_id"], "same0001v2");  // appended at the end

  // This version has a new file name, so here the old jar has to go; otherwise the server would
  // load both versions.
  modrinth_.add_version({"same0001v3", "same0001", "3.0", {{"same-3.jar", "same v3"}}, {"1.21.4"}, {"paper"}});
  // Only projects with a newer version are reported, so other001 is absent.
  EXPECT_EQ(rows_.ok("server_content_updates", {{"id", "p1"}}),
            (nlohmann::json{{{"project_id", "same0001"}, {"title", "Same"}, {"version_number", "3.0"}}}));
  ASSERT_EQ(install_error("same0001", true), "<no error>");
  EXPECT_FALSE(fs::exists(plugins() / "same0001.jar"));
  EXPECT_EQ(read_text(plugins() / "same-3.jar"), "same v3");
  // Installing the new version stores its id in the record, and the same question now has an empty
  // answer.
  EXPECT_EQ(rows_.ok("server_content_updates", {{"id", "p1"}}), nlohmann::json::array());
}

TEST_F(ServerContent, ListSortsByTitleShowsHandCopiedJarsAndSurvivesADamagedRecord) {
  plugin("gamma001", "gamma");
  plugin("alpha001", "alpha");
  ASSERT_EQ(install_error("gamma001"), "<no error>");
  ASSERT_EQ(install_error("alpha001"), "<no error>");
  // Title and order are both tested by this name: every trailing ".jar" is stripped, giving
  // "Beta", and it sorts between "alpha" and "gamma" only if case is ignored. The .txt and .bak
  // files below must not be listed.
  write_text(plugins() / "Beta.jar.jar", "hand");
  write_text(plugins() / "notes.txt", "x");
  write_text(plugins() / "alpha001.jar.bak", "x");
  EXPECT_EQ(titles(), (std::vector<std::string>{"alpha", "Beta", "gamma"}));
  const auto list = rows_.ok("server_content_list", {{"id", "p1"}});
  // A jar without an entry in the record is marked manual, with empty texts for what only Modrinth
  // could tell.
  EXPECT_EQ(list[1], (nlohmann::json{{"dependency", false}, {"file", "Beta.jar.jar"}, {"icon_url", ""}, {"manual", true},
                                      {"project_id", ""}, {"title", "Beta"}, {"version_number", ""}}));
  // A tracked jar removed by hand is no longer listed.
  fs::remove(plugins() / "gamma001.jar");
  EXPECT_EQ(titles(), (std::vector<std::string>{"alpha", "Beta"}));

  // The first entry is well formed and the second has a number for its title. One bad entry
  // discredits the whole record, so alpha001 too is listed as a manual jar, titled by its file
  // name.
  const std::string damaged = R"([{"project_id":"alpha001","title":"alpha","version_id":"v","file":"alpha001.jar"},{"title":1}])";
  write_text(record(), damaged);
  EXPECT_EQ(titles(), (std::vector<std::string>{"alpha001", "Beta"}));
  for (const auto& e : rows_.ok("server_content_list", {{"id", "p1"}})) EXPECT_TRUE(e["manual"]);

  plugin("new00001", "New");
  ASSERT_EQ(install_error("new00001"), "<no error>");
  // The next install keeps the unreadable record under another name, byte for byte, and starts a
  // new one holding only the new project.
  EXPECT_EQ(read_text(record().parent_path() / "content.json.damaged"), damaged);
  EXPECT_EQ(nlohmann::json::parse(read_text(record())).size(), 1u);
}

TEST_F(ServerContent, RemoveChecksNameAndStateAndDropsTheEntry) {
  plugin("keep0001", "Keep");
  ASSERT_EQ(install_error("keep0001"), "<no error>");
  const std::string before = read_text(record());
  const auto remove = [&](const std::string& file) {
    const auto outcome = rows_.run("server_content_remove", {{"id", "p1"}, {"file", file}});
    return outcome.ok ? "<no error>" : outcome.error;
  };
  // Both names fail the jar name rules, so the path that climbs out of the folder never reaches
  // the file system.
  EXPECT_EQ(remove("../server.jar"), "Unknown file");
  EXPECT_EQ(remove("a.zip"), "Unknown file");
  // Every state in which the server may be using or changing its files blocks removal, including
  // those before and after it runs.
  for (const std::string state : std::vector<std::string>{"starting", "running", "stopping", "installing", "preparing"}) {
    srv_->set_state("p1", state);
    EXPECT_EQ(remove("keep0001.jar"), "Stop the server first: its files are in use") << state;
  }
  srv_->clear("p1");
  // A failed deletion must leave the record as it was, so an entry is dropped only along with its
  // jar.
  EXPECT_NE(remove("missing.jar"), "<no error>");
  EXPECT_EQ(read_text(record()), before);

  write_text(plugins() / "hand.jar", "x");
  // A hand-copied jar has no entry, and removing it succeeds all the same.
  EXPECT_EQ(remove("hand.jar"), "<no error>");
  EXPECT_EQ(remove("keep0001.jar"), "<no error>");
  EXPECT_FALSE(fs::exists(plugins() / "keep0001.jar"));
  // Removing the last entry leaves an empty array rather than deleting the record.
  EXPECT_EQ(nlohmann::json::parse(read_text(record())), nlohmann::json::array());
  EXPECT_EQ(rows_.run("server_content_remove", {{"id", "v1"}, {"file", "x.jar"}}).error,
            "Vanilla servers cannot use plugins or mods");
}

// The longest accepted name is 150 characters: 146 plus ".jar" passes and 147 plus ".jar" does
// not. The ending ignores case and may be the whole name. Separators, a colon, control characters
// (tab, and U+0085 written as two bytes) and bytes that are not valid UTF-8 are refused, while an
// accented letter is fine.
TEST(JarNames, TheFourRules) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Plugin.JAR", true}, {"x.jar", true},         {"x.zip", false},           {"a/b.jar", false},
      {"a:b.jar", false},   {"", false},             {".jar", true},             {std::string(146, 'a') + ".jar", true},
      {std::string(147, 'a') + ".jar", false},       {"tab\t.jar", false},      {"c1\xc2\x85.jar", false},
      {"caf\xc3\xa9.jar", true},                     {"bad\xff.jar", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(servers::valid_jar_name(name), ok) << name;
}

}  // namespace
