/*
 * Tests how Forge and NeoForge versions are listed, chosen and installed, against fake hosts and
 * installer jars built for each test. The version and document tests pass literal text to parsing
 * functions. ForgeHosts points the code at the fakes through environment variables, so a test
 * fills the fake first and then asks for lists. ForgeInstall adds a temporary data root and runs
 * installers with the machine's Java. Its tests follow one chain, from version check through
 * fetch, checksum and profile id to the installer run and the merged document, and use progress
 * reports, request counts and run counts to tell which steps took place.
 */
#include "zarvo_core/loaders/forge.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/net/http_client.hpp"
#include "zarvo_fakes/loaders.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using zarvo_core::forge::ForgeFlavor;
using zarvo_fakes::Behaviour;
using zarvo_fakes::Failure;
using zarvo_fakes::ForgeFake;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::TempDir;
using zarvo_fakes::error_of;

namespace {

// Builds a small game document and sends it through the real parser, so the tests merge onto the
// same type a launch would use. The two libraries matter to the merge: asm 9.3 is there to be
// replaced by a loader's newer asm, and logging is there to survive.
zarvo_core::version::VersionJson vanilla(const std::string& id) {
  return zarvo_core::version::parse_version_json(json{
      {"id", id},
      {"type", "release"},
      {"mainClass", "net.minecraft.client.main.Main"},
      {"assetIndex", {{"id", "5"}, {"sha1", "aa"}, {"size", 1}, {"url", "https://a.example/5.json"}}},
      {"assets", "5"},
      {"downloads", {{"client", {{"sha1", "bb"}, {"size", 2}, {"url", "https://a.example/c.jar"}}}}},
      {"libraries", {{{"name", "org.ow2.asm:asm:9.3"}}, {{"name", "com.mojang:logging:1.1.1"}}}},
      {"arguments", {{"game", {"--username", "${auth_player_name}"}}, {"jvm", {"-cp", "${classpath}"}}}}}
                                                     .dump());
}

class ForgeHosts : public ::testing::Test {
 protected:
  // This body runs after all members are initialised, so the client already exists when the
  // variables are set. The host addresses therefore have to be looked up later than the client's
  // construction.
  ForgeHosts() {
    for (const auto& [name, value] : fake.environment()) env.push_back(std::make_unique<ScopedEnv>(name, value));
  }

  // Declared first and so destroyed last: the client and the environment entries are gone before
  // the fake hosts stop.
  ForgeFake fake;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  zarvo_core::http::Client client = zarvo_core::http_client();
};

// An installer jar written to a file, for read_profile_id.
class InstallerJars : public ::testing::Test {
 protected:
  // The counter goes up before it is used, so the first file is installer1.jar and a later jar in
  // the same test does not overwrite an earlier one.
  fs::path jar(const ForgeFake::Installer& installer) {
    const fs::path path = temp / ("installer" + std::to_string(++count) + ".jar");
    zarvo_fakes::write_text(path, ForgeFake::build_installer_jar(installer));
    return path;
  }
  // Gives a well-formed installer whose profile carries the same id. Tests then override the
  // embedded JSON texts or leave one out to force a particular way of reading the id.
  ForgeFake::Installer installer(const std::string& id) {
    ForgeFake::Installer out;
    out.flag = "--installClient";
    out.id = id;
    out.profile = {{"id", id}, {"mainClass", "M"}};
    return out;
  }

  TempDir temp;
  int count = 0;
};

}  // namespace

// The first two numbers decide the game version. Up to 21 they gain a leading "1." and a zero
// second number is dropped, so 21.1.77 gives 1.21.1 and 21.0.0-beta gives 1.21. From 26 on they
// are the game version itself and the zero stays, as in 27.0. A leading zero or plus sign is
// accepted, while a lone number, an empty or non-numeric first part, or one too large gives no
// value.
TEST(NeoForgeVersions, GameVersionOfALoaderVersion) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"21.1.77", "1.21.1"}, {"21.0.0-beta", "1.21"}, {"20.2.3-beta", "1.20.2"}, {"26.1.3", "26.1"},
      {"021.4.2", "1.21.4"}, {"+21.4.2", "1.21.4"},   {"27.0", "27.0"},          {"21", std::nullopt},
      {"x.1.2", std::nullopt}, {".1.2", std::nullopt}, {"99999999999.1", std::nullopt},
  };
  for (const auto& [version, game] : cases) EXPECT_EQ(zarvo_core::forge::neoforge_mc(version), game) << version;
}

TEST(NeoForgeVersions, PrefixOfAGameVersion) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.20.1", "20.1."}, {"1.21", "21.0."}, {"1.21.4", "21.4."}, {"26.1", "26.1."}, {"1.21.4.1", "21.4."},
  };
  for (const auto& [game, prefix] : cases) EXPECT_EQ(zarvo_core::forge::neoforge_prefix(game), prefix) << game;
}

TEST(ForgeDocuments, ReaderErrors) {
  using zarvo_core::forge::parse_forge_metadata;
  using zarvo_core::forge::parse_neo_list;
  using zarvo_core::forge::parse_promos;
  // The column counts characters up to the point where the reader notices the problem. A missing
  // field shows only at the closing brace, here the 16th character.
  EXPECT_EQ(error_of([] { parse_promos(R"({"homepage":"h"})"); }), "missing field `promos` at line 1 column 16");
  EXPECT_EQ(error_of([] { parse_promos(R"([])"); }), "invalid type: sequence, expected struct Promos at line 1 column 2");
  // A wrong value type is reported at the value's last character: the 7 of 47 is character 29.
  EXPECT_EQ(error_of([] { parse_promos(R"({"promos":{"1.20.1-latest":47}})"); }),
            "invalid type: integer `47`, expected a string at line 1 column 29");
  EXPECT_EQ(error_of([] { parse_neo_list(R"({"isSnapshot":false})"); }),
            "missing field `versions` at line 1 column 20");
  // A repeated field is refused as soon as its second name has been read, at column 25, before its
  // value.
  EXPECT_EQ(error_of([] { parse_neo_list(R"({"versions":[],"versions":[]})"); }),
            "duplicate field `versions` at line 1 column 25");
  EXPECT_EQ(error_of([] { parse_forge_metadata(R"({"1.20.1":"1.20.1-47.3.0"})"); }),
            "invalid type: string \"1.20.1-47.3.0\", expected a sequence at line 1 column 25");
  // Keys that are game versions are plain map entries, so here a repeat is no error and the last
  // one wins, unlike the repeated field above.
  EXPECT_EQ(parse_forge_metadata(R"({"1.20.1":["a"],"1.20.1":["b"]})").at("1.20.1"), std::vector<std::string>{"b"});
}

TEST_F(ForgeHosts, ForgeVersionsNewestFirstAndThePromotedDefault) {
  // Each list runs from old to new and its entries carry the game version in front. The 1.19.4
  // entry under 1.20.1 is a stray that must not show up in the result, and 1.5 is a known game
  // with no builds.
  fake.set_forge_metadata({{"1.20.1", {"1.20.1-46.0.1", "1.20.1-47.0.0", "1.20.1-47.1.0", "1.19.4-45.0.0"}},
                           {"1.7.10", {"1.7.10-10.13.4.1558-1.7.10", "1.7.10-10.13.4.1614-1.7.10"}},
                           {"1.19.2", {"1.19.2-43.2.0", "1.19.2-43.3.0"}},
                           {"1.5", json::array()}});
  // The default is looked up as recommended, then latest, then the newest listed build, and a
  // promoted build counts only if it is listed. For 1.20.1 that gives 47.0.0 although 47.1.0 is
  // newer; for 1.19.2 the promoted 43.9.9 is unlisted, so 43.3.0 is taken. The 1.7.10 promotion
  // lacks the "-1.7.10" ending of the listed build and must still find it.
  fake.set_promotions({{"homepage", "https://files.minecraftforge.net/"},
                       {"promos",
                        {{"1.7.10-recommended", "10.13.4.1614"},
                         {"1.20.1-recommended", "47.9.9"},  // not listed: the next key is tried
                         {"1.20.1-latest", "47.0.0"},
                         {"1.19.2-latest", "43.9.9"}}}});
  struct Case {
    std::string game;
    std::vector<std::string> versions;
    std::string latest;
  };
  const Case cases[] = {
      {"1.20.1", {"47.1.0", "47.0.0", "46.0.1"}, "47.0.0"},
      {"1.7.10", {"10.13.4.1614-1.7.10", "10.13.4.1558-1.7.10"}, "10.13.4.1614-1.7.10"},
      {"1.19.2", {"43.3.0", "43.2.0"}, "43.3.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zarvo_core::forge::versions_for(client, ForgeFlavor::forge, c.game), c.versions) << c.game;
    EXPECT_EQ(zarvo_core::forge::latest(client, ForgeFlavor::forge, c.game), c.latest) << c.game;
  }
  // Only the leading game version is stripped from a listed build, so the old ending stays and
  // 1.7.10 appears on both sides of the build number in the address.
  EXPECT_EQ(zarvo_core::forge::installer_url(ForgeFlavor::forge, "1.7.10", "10.13.4.1614-1.7.10"),
            fake.forge().base_url() +
                "/net/minecraftforge/forge/1.7.10-10.13.4.1614-1.7.10/forge-1.7.10-10.13.4.1614-1.7.10-installer.jar");
  // Game versions come from the keys of the metadata, so 1.5 is included even though its list is
  // empty.
  EXPECT_EQ(zarvo_core::forge::game_versions(client, ForgeFlavor::forge),
            (std::set<std::string>{"1.20.1", "1.7.10", "1.19.2", "1.5"}));

  // Listing an unknown game gives an empty result, while asking for its default is an error. A
  // known game without builds gets the same error text as an unknown one.
  EXPECT_TRUE(zarvo_core::forge::versions_for(client, ForgeFlavor::forge, "1.99").empty());
  EXPECT_EQ(error_of([&] { zarvo_core::forge::latest(client, ForgeFlavor::forge, "1.99"); }),
            "Forge does not support Minecraft 1.99");
  EXPECT_EQ(error_of([&] { zarvo_core::forge::latest(client, ForgeFlavor::forge, "1.5"); }),
            "Forge does not support Minecraft 1.5");

  // Promotions are a recommendation only.
  const std::string promotions = "/net/minecraftforge/forge/promotions_slim.json";
  // With working promotions the answer was 47.0.0, so 47.1.0 shows that the newest listed build
  // took over. An error status, a dropped connection and an unreadable body must all end the same
  // way.
  for (const auto failure : {Failure::status, Failure::drop, Failure::wrong_body}) {
    fake.forge().set_behaviour(promotions, Behaviour{failure, 500});
    EXPECT_EQ(zarvo_core::forge::latest(client, ForgeFlavor::forge, "1.20.1"), "47.1.0");
  }
}

TEST_F(ForgeHosts, NeoForgeVersionsStableFirst) {
  // Served from old to new. The 21.0 group mixes betas with one stable build, the 20.2 group holds
  // just a beta, and nothing starts with 20.1.
  fake.set_neoforge_versions({"20.2.3-beta", "21.0.0-beta", "21.0.1-beta", "21.0.2", "21.1.1", "21.1.77", "26.1.0"});
  EXPECT_EQ(zarvo_core::forge::versions_for(client, ForgeFlavor::neoforge, "1.21"),
            (std::vector<std::string>{"21.0.2", "21.0.1-beta", "21.0.0-beta"}));
  EXPECT_EQ(zarvo_core::forge::versions_for(client, ForgeFlavor::neoforge, "1.21.1"),
            (std::vector<std::string>{"21.1.77", "21.1.1"}));
  // The default is the first entry of the ordered list: a stable build when there is one,
  // otherwise the newest beta, as for 1.20.2 below.
  EXPECT_EQ(zarvo_core::forge::latest(client, ForgeFlavor::neoforge, "1.21"), "21.0.2");
  EXPECT_EQ(zarvo_core::forge::latest(client, ForgeFlavor::neoforge, "1.20.2"), "20.2.3-beta");
  EXPECT_EQ(error_of([&] { zarvo_core::forge::latest(client, ForgeFlavor::neoforge, "1.20.1"); }),
            "NeoForge does not support Minecraft 1.20.1");
  // Several builds fold into one game version, and 26.1.0 maps to 26.1 without a leading "1.".
  EXPECT_EQ(zarvo_core::forge::game_versions(client, ForgeFlavor::neoforge),
            (std::set<std::string>{"1.20.2", "1.21", "1.21.1", "26.1"}));
  // NeoForge has no promotions to ask for.
  EXPECT_EQ(fake.forge().requests(), 0u);
}

TEST_F(ForgeHosts, ListErrors) {
  const std::string metadata = "/net/minecraftforge/forge/maven-metadata.json";
  // Unlike the promotions, the version list is required, so its failure reaches the caller with
  // status and address.
  fake.forge().set_behaviour(metadata, Behaviour{Failure::status, 404});
  EXPECT_EQ(error_of([&] { zarvo_core::forge::versions_for(client, ForgeFlavor::forge, "1.20.1"); }),
            "HTTP status client error (404 Not Found) for url (" + fake.forge().base_url() + metadata + ")");
  // The 404 is lifted so that the next error comes from the body and not from the status.
  fake.forge().clear_behaviour(metadata);
  fake.forge().serve(metadata, "<html>moved</html>", "text/html");
  EXPECT_EQ(error_of([&] { zarvo_core::forge::game_versions(client, ForgeFlavor::forge); }),
            "error decoding response body: expected value at line 1 column 1");
  // The reader's own message and column stay intact behind the decoding prefix, as for Forge.
  fake.neoforge().serve("/api/maven/versions/releases/net/neoforged/neoforge", R"({"isSnapshot":false})");
  EXPECT_EQ(error_of([&] { zarvo_core::forge::versions_for(client, ForgeFlavor::neoforge, "1.21"); }),
            "error decoding response body: missing field `versions` at line 1 column 20");
}

TEST_F(InstallerJars, ReadProfileIdFallsThrough) {
  using zarvo_core::forge::read_profile_id;
  // The normal case: the id is a string in the jar's version document.
  EXPECT_EQ(read_profile_id(jar(installer("1.20.1-forge-47.3.0"))), "1.20.1-forge-47.3.0");

  // A numeric id does not count as an id and is not turned into text, so the reader goes on to
  // versionInfo in the install profile.
  auto numeric = installer("ignored");
  numeric.version_json = R"({"id": 47})";
  numeric.install_profile_json = R"({"install": {}, "versionInfo": {"id": "1.12.2-forge-14.23.5.2859"}})";
  EXPECT_EQ(read_profile_id(jar(numeric)), "1.12.2-forge-14.23.5.2859");

  // Old installers hold their version document inside the install profile, so a missing
  // version.json is not an error by itself.
  auto old_style = installer("ignored");
  old_style.include_version_json = false;
  old_style.install_profile_json = R"({"versionInfo": {"id": "1.7.10-Forge10.13.4.1614-1.7.10"}})";
  EXPECT_EQ(read_profile_id(jar(old_style)), "1.7.10-Forge10.13.4.1614-1.7.10");

  auto neither = installer("x");
  neither.include_version_json = false;
  EXPECT_EQ(error_of([&] { read_profile_id(jar(neither)); }),
            "this installer has no version information: specified file not found in archive");

  // Both documents are present and readable here, but neither holds a string id. That gives a
  // different message from the case where the archive entry is absent.
  auto no_info = installer("x");
  no_info.version_json = R"({"name": "forge"})";
  no_info.install_profile_json = R"({"versionInfo": {"id": null}})";
  EXPECT_EQ(error_of([&] { read_profile_id(jar(no_info)); }), "could not read the version id from the installer");

  // Falling through is for an absent or unusable id. Broken JSON stops the search at once with the
  // parser's error, at column 7 because the text ends after seven characters.
  auto broken = installer("x");
  broken.version_json = "{\"id\": ";
  EXPECT_EQ(error_of([&] { read_profile_id(jar(broken)); }), "EOF while parsing a value at line 1 column 7");

  // The byte 0xFF cannot occur in UTF-8, so this fails while the entry is read as text, before any
  // JSON parsing.
  auto not_utf8 = installer("x");
  not_utf8.version_json = "{\"id\": \"\xff\"}";
  EXPECT_EQ(error_of([&] { read_profile_id(jar(not_utf8)); }), "stream did not contain valid UTF-8");

  // An existing file of the wrong kind and a file that is not there must stay distinguishable.
  zarvo_fakes::write_text(temp / "plain.jar", "this is no zip archive at all");
  EXPECT_EQ(error_of([&] { read_profile_id(temp / "plain.jar"); }), "Not a zip archive");
  EXPECT_EQ(error_of([&] { read_profile_id(temp / "missing.jar"); }), "No such file or directory (os error 2)");
}

TEST(InstallerOutput, LastTwelveLinesThatHoldText) {
  std::string out;
  // Every fifth line ends in CR LF and is followed by a line of blanks, so the expected text shows
  // that the carriage return is cut and that blank lines do not use up any of the twelve places.
  for (int i = 1; i <= 30; ++i) out += "out " + std::to_string(i) + (i % 5 == 0 ? "\r\n \t\n" : "\n");
  const std::string err = "err 1\n\nerr 2\r\nerr 3";
  // Standard output comes first and standard error after it. The 30 and 3 lines with text make 33,
  // so the last twelve are out 22 to out 30 and the three error lines.
  EXPECT_EQ(zarvo_core::forge::output_tail(out, err),
            "out 22\nout 23\nout 24\nout 25\nout 26\nout 27\nout 28\nout 29\nout 30\nerr 1\nerr 2\nerr 3");
  EXPECT_EQ(zarvo_core::forge::output_tail("", ""), "");
  // The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8, so the message is valid text
  // whatever an installer prints.
  EXPECT_EQ(zarvo_core::forge::output_tail("bad \xff byte", ""), "bad \xEF\xBF\xBD byte");
  // The limit can be passed in. The "b" has no line end, yet it must not run together with the
  // first line of the error stream.
  EXPECT_EQ(zarvo_core::forge::output_tail("a\nb", "c\n", 2), "b\nc");
}

namespace {

// The installer path for real: jars from the fake, run with the machine's Java.
class ForgeInstall : public ForgeHosts {
 protected:
  // Runs the loader on a fresh vanilla document for the given game and appends each progress call
  // to the shared list. The defaults are an empty control and the java found on the path.
  zarvo_core::version::VersionJson load(ForgeFlavor flavor, const std::string& game, const std::string& version,
                                        const zarvo_core::forge::InstallerControl& control = {},
                                        const fs::path& java = "java") {
    return zarvo_core::forge::load(client, dirs, flavor, game, version, java, vanilla(game),
                                   [this](std::size_t done, std::size_t total) { progress.emplace_back(done, total); },
                                   control);
  }
  // The fake installer logs one line per run in the data root, so counting line ends counts runs.
  std::size_t installer_runs() const {
    const auto log = zarvo_fakes::read_text(dirs.root / "fake-installer-runs.txt");
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  TempDir temp;
  // Uses temp in its initialiser, so it has to stay declared after it.
  zarvo_core::paths::Dirs dirs{temp.path() / "Zarvo"};
  // Collects over all loads of a test, so a test that checks a later load on its own has to clear
  // it first.
  std::vector<std::pair<std::size_t, std::size_t>> progress;
};

}  // namespace

TEST_F(ForgeInstall, InstallsOnceThenReadsTheStoredDocument) {
  const auto installer = fake.forge_installer("1.20.1", "47.3.0");
  fake.add_forge_installer("1.20.1", "47.3.0", installer);

  // The first load finds nothing on disk and goes the whole way: fetch the jar, run it, read the
  // document it wrote and merge that onto the vanilla one.
  const auto merged = load(ForgeFlavor::forge, "1.20.1", "47.3.0");
  EXPECT_EQ(merged.id, "1.20.1-forge-47.3.0");
  EXPECT_EQ(merged.inherits_from, "1.20.1");
  EXPECT_EQ(merged.main_class, "cpw.mods.bootstraplauncher.BootstrapLauncher");
  ASSERT_EQ(merged.libraries.size(), 4u);  // three of the loader's, asm 9.5 replacing 9.3, then logging
  EXPECT_EQ(merged.libraries[2].name, "org.ow2.asm:asm:9.5");
  EXPECT_EQ(merged.libraries[3].name, "com.mojang:logging:1.1.1");
  // An installer run has no measurable size, so it is announced by a single report of 0 of 0.
  EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}}));

  const fs::path version_dir = dirs.root / "versions" / "1.20.1-forge-47.3.0";
  // The marker sits beside the version document and tells a finished install from one that broke
  // off.
  EXPECT_EQ(zarvo_fakes::read_text(version_dir / ".zarvo-installed"), "ok");
  // Written because the data root had no such file; Forge's client installer expects a launcher
  // profile file in its target folder.
  EXPECT_EQ(zarvo_fakes::read_text(dirs.root / "launcher_profiles.json"), R"({"profiles":{},"version":3})");
  EXPECT_TRUE(fs::exists(dirs.root / "installers" / "forge-1.20.1-47.3.0-installer.jar"));
  EXPECT_TRUE(fs::exists(dirs.root / "libraries/net/minecraftforge/forge/1.20.1-47.3.0/forge-1.20.1-47.3.0-universal.jar"));
  // The installer got the Forge switch, the data root as target and as working folder.
  EXPECT_EQ(zarvo_fakes::read_text(dirs.root / "fake-installer-runs.txt"),
            "--installClient " + dirs.root.string() + " cwd=" + dirs.root.string() + "\n");

  // Installed: no request, no installer run; the document is read and merged.
  fake.forge().reset_counters();
  // Without this the report of the first install would still be in the list and the emptiness
  // check below would fail.
  progress.clear();
  EXPECT_EQ(load(ForgeFlavor::forge, "1.20.1", "47.3.0").id, "1.20.1-forge-47.3.0");
  EXPECT_EQ(fake.forge().requests(), 0u);
  EXPECT_EQ(installer_runs(), 1u);
  EXPECT_TRUE(progress.empty());

  // The document without its marker: the installer runs again.
  fs::remove(version_dir / ".zarvo-installed");
  EXPECT_EQ(load(ForgeFlavor::forge, "1.20.1", "47.3.0").id, "1.20.1-forge-47.3.0");
  EXPECT_EQ(installer_runs(), 2u);
  EXPECT_EQ(fake.forge().requests(), 0u);  // the kept jar is used

  // A document damaged after its install is installed once more.
  zarvo_fakes::write_text(version_dir / "1.20.1-forge-47.3.0.json", "{\"id\": \"1.20.1-forge-47.3.0\"");
  // The text written above lacks its closing brace, so parsing fails. That must lead to a new
  // install rather than an error, and the run count goes from 2 to 3.
  EXPECT_EQ(load(ForgeFlavor::forge, "1.20.1", "47.3.0").id, "1.20.1-forge-47.3.0");
  EXPECT_EQ(installer_runs(), 3u);
}

TEST_F(ForgeInstall, NeoForgeGetsItsOwnSwitchAndAnExistingProfileFileStays) {
  fake.add_neoforge_installer("21.1.77", fake.neoforge_installer("1.21.1", "21.1.77"));
  // Put in place before the load. The same text must be there afterwards, since a player's
  // profiles may be stored in this file.
  zarvo_fakes::write_text(dirs.root / "launcher_profiles.json", R"({"profiles":{"mine":{}}})");
  const auto merged = load(ForgeFlavor::neoforge, "1.21.1", "21.1.77");
  EXPECT_EQ(merged.id, "neoforge-21.1.77");
  EXPECT_EQ(merged.inherits_from, "1.21.1");
  EXPECT_EQ(zarvo_fakes::read_text(dirs.root / "launcher_profiles.json"), R"({"profiles":{"mine":{}}})");
  EXPECT_TRUE(fs::exists(dirs.root / "installers" / "neoforge-21.1.77-installer.jar"));
  // A search with rfind from position 0 can match only at the very start, so a result of 0 means
  // the log begins with the NeoForge switch.
  EXPECT_EQ(zarvo_fakes::read_text(dirs.root / "fake-installer-runs.txt").rfind("--install-client ", 0), 0u);
}

TEST_F(ForgeInstall, FailingInstallerReportsItsLastLines) {
  auto installer = fake.forge_installer("1.20.1", "47.1.0");
  installer.mode = "fail";
  fake.add_forge_installer("1.20.1", "47.1.0", installer);
  std::string expected = "The Forge installer failed:\n";
  // The fake prints 30 steps and three closing lines. The message keeps twelve lines with text, so
  // steps 22 to 30 fill the nine places left, and the indent of the "caused by" line survives.
  for (int i = 22; i <= 30; ++i) expected += "Processor step " + std::to_string(i) + " of 30\n";
  expected += "Error: the processor failed\n  caused by: missing data\nThere were errors during installation";
  EXPECT_EQ(error_of([&] { load(ForgeFlavor::forge, "1.20.1", "47.1.0"); }), expected);
  // The report comes before the run, so it is there even though the installer fails.
  EXPECT_EQ(progress, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}}));
  EXPECT_FALSE(fs::exists(dirs.root / "versions" / "1.20.1-forge-47.1.0" / ".zarvo-installed"));

  // The marker was not written, so the next launch runs the installer again (this time it works).
  ScopedEnv works("ZARVO_FAKE_INSTALLER", "normal");
  // The jar still carries the failing mode; the environment variable set above overrides it for
  // this run.
  EXPECT_EQ(load(ForgeFlavor::forge, "1.20.1", "47.1.0").id, "1.20.1-forge-47.1.0");
}

TEST_F(ForgeInstall, InstallerThatDoesNotFinishIsKilled) {
  auto installer = fake.forge_installer("1.20.1", "47.1.0");
  installer.mode = "hang";
  fake.add_forge_installer("1.20.1", "47.1.0", installer);

  const auto start = std::chrono::steady_clock::now();
  // The first control field, the stop callback, stays empty here; the second is the time limit
  // that appears in the message.
  EXPECT_EQ(error_of([&] { load(ForgeFlavor::forge, "1.20.1", "47.1.0", {{}, std::chrono::seconds(2)}); }),
            "The Forge installer did not finish within 2 seconds");
  // Far above the two-second limit to allow for a slow machine, yet it still catches a load that
  // waits for the hanging installer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // Atomic because the stopper thread writes it while the callback given to load reads it.
  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    stop = true;
  });
  EXPECT_EQ(error_of([&] { load(ForgeFlavor::forge, "1.20.1", "47.1.0", {[&] { return stop.load(); }}); }),
            "The Forge installer was stopped");
  // The thread has to be joined before it is destroyed, or the program terminates. The check above
  // is an EXPECT and not an ASSERT, so a wrong message cannot skip this line.
  stopper.join();
  EXPECT_FALSE(fs::exists(dirs.root / "versions" / "1.20.1-forge-47.1.0" / ".zarvo-installed"));
}

TEST_F(ForgeInstall, InstallerProblems) {
  // An installer that declares an id outside the versions folder is refused before it runs.
  auto escaping = fake.forge_installer("1.20.1", "47.0.0");
  // The id becomes a folder name below versions, so "../x" would lead out of it. It is set in both
  // places so that the jar is consistent.
  escaping.id = "../x";
  escaping.profile["id"] = "../x";
  fake.add_forge_installer("1.20.1", "47.0.0", escaping);
  EXPECT_EQ(error_of([&] { load(ForgeFlavor::forge, "1.20.1", "47.0.0"); }),
            "unexpected version id from the installer: ../x");
  // Neither the profile file nor a progress report exists, which shows that the refusal came
  // before the data root was prepared for a run.
  EXPECT_FALSE(fs::exists(dirs.root / "launcher_profiles.json"));
  EXPECT_TRUE(progress.empty());

  // Exit status 0 without a document.
  auto silent = fake.forge_installer("1.20.1", "47.1.0");
  // Success is judged by the document and not by the exit status alone, and the message names the
  // path where it was expected.
  silent.mode = "silent";
  fake.add_forge_installer("1.20.1", "47.1.0", silent);
  const fs::path document = dirs.version_json("1.20.1-forge-47.1.0");
  EXPECT_EQ(error_of([&] { load(ForgeFlavor::forge, "1.20.1", "47.1.0"); }),
            "the installer did not create " + document.string() + ": No such file or directory (os error 2)");

  fake.add_forge_installer("1.20.1", "47.3.0", fake.forge_installer("1.20.1", "47.3.0"));
  // The jar itself is good, so the error comes from starting the process. The empty control is
  // passed just to reach the java parameter.
  EXPECT_EQ(error_of([&] { load(ForgeFlavor::forge, "1.20.1", "47.3.0", {}, temp / "no-such-java"); }),
            "could not start the installer: No such file or directory (os error 2)");

  // Versions that are no plain version text never reach a host or a path.
  fake.forge().reset_counters();
  EXPECT_EQ(error_of([&] { load(ForgeFlavor::forge, "1.20.1", "../../evil"); }), "invalid version `../../evil`");
  EXPECT_EQ(error_of([&] { load(ForgeFlavor::neoforge, "1.21", "21.0.1/x"); }), "invalid version `21.0.1/x`");
  // One bad version was given for each flavour, so both hosts are counted. The NeoForge host needs
  // no reset because the earlier loads in this test were for Forge.
  EXPECT_EQ(fake.forge().requests() + fake.neoforge().requests(), 0u);
}

TEST_F(ForgeInstall, InstallerIsCheckedAgainstThePublishedChecksum) {
  auto installer = fake.forge_installer("1.20.1", "47.1.0");
  // A well-formed hash that does not match the jar, so the failure is the comparison and not the
  // format.
  installer.published_sha1 = std::string(40, 'a');
  const std::string jar = fake.add_forge_installer("1.20.1", "47.1.0", installer);
  const std::string url = fake.forge().base_url() + ForgeFake::forge_installer_path("1.20.1", "47.1.0");
  EXPECT_EQ(error_of([&] { load(ForgeFlavor::forge, "1.20.1", "47.1.0"); }),
            "SHA1 mismatch for " + url + ": expected " + std::string(40, 'a') + ", got " + zarvo_fakes::sha1_hex(jar));
  // The rejected jar must not stay in the installers folder, where a later load would take it for
  // a fetched one.
  EXPECT_FALSE(fs::exists(dirs.root / "installers" / "forge-1.20.1-47.1.0-installer.jar"));
  EXPECT_TRUE(progress.empty());

  // A host that publishes no checksum: the jar is used as fetched.
  auto unpublished = fake.forge_installer("1.20.1", "47.3.0");
  unpublished.publish_sha1 = false;
  fake.add_forge_installer("1.20.1", "47.3.0", unpublished);
  EXPECT_EQ(load(ForgeFlavor::forge, "1.20.1", "47.3.0").id, "1.20.1-forge-47.3.0");

  // A checksum that is published but malformed is an error. It is not treated like the missing one
  // above, which lets the jar through.
  fake.forge().serve(ForgeFake::forge_installer_path("1.20.1", "47.1.0") + ".sha1", "not a hash");
  EXPECT_EQ(error_of([&] { load(ForgeFlavor::forge, "1.20.1", "47.1.0"); }),
            "the checksum published at " + url + ".sha1 is not a SHA-1");
}

TEST_F(ForgeInstall, DamagedStoredInstallerIsFetchedOnceMore) {
  fake.add_forge_installer("1.20.1", "47.3.0", fake.forge_installer("1.20.1", "47.3.0"));
  const fs::path stored = dirs.root / "installers" / "forge-1.20.1-47.3.0-installer.jar";
  // The stored name is the one the loader looks for, but the content is no archive, so the kept
  // copy is tried and found unusable.
  zarvo_fakes::write_text(stored, "half a jar");
  EXPECT_EQ(load(ForgeFlavor::forge, "1.20.1", "47.3.0").id, "1.20.1-forge-47.3.0");
  // Exactly one request: the damaged copy was replaced by a fresh jar, and that one was used
  // without another fetch.
  EXPECT_EQ(fake.forge().requests_for(ForgeFake::forge_installer_path("1.20.1", "47.3.0")), 1u);
}
