/*
 * Checks how loader lists, game versions and launch profiles are read from the Fabric and Quilt
 * meta services. Plain tests cover the addresses, ids, stability rule and parser messages without
 * a server, while the parameterised ones run once per service against a fake that counts its
 * requests. Those counts show whether a stored profile was reused and whether a bad version was
 * refused before anything was sent, so tests reset or note them before the step in question.
 */
#include "zarvo_core/loaders/fabric.hpp"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/net/http_client.hpp"
#include "zarvo_fakes/loaders.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using zarvo_core::fabric::LoaderMeta;
using zarvo_fakes::Behaviour;
using zarvo_fakes::FabricMetaFake;
using zarvo_fakes::Failure;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::TempDir;
using zarvo_fakes::error_of;

namespace {

// The base version that profiles are merged onto. Its asm library is there to be replaced by a
// newer one and its blocklist library to survive, and its two JVM arguments are counted after the
// merge.
zarvo_core::version::VersionJson vanilla_1_20_1() {
  return zarvo_core::version::parse_version_json(R"({
    "id": "1.20.1", "type": "release", "mainClass": "net.minecraft.client.main.Main",
    "assetIndex": {"id": "5", "sha1": "aa", "size": 1, "url": "https://a.example/5.json"}, "assets": "5",
    "downloads": {"client": {"sha1": "bb", "size": 2, "url": "https://a.example/c.jar"}},
    "libraries": [{"name": "org.ow2.asm:asm:9.3"}, {"name": "com.mojang:blocklist:1.0.10"}],
    "arguments": {"game": ["--username", "${auth_player_name}"], "jvm": ["-cp", "${classpath}"]}
  })");
}

class FabricService : public ::testing::TestWithParam<FabricMetaFake::Flavor> {
 protected:
  FabricService() : fake(GetParam()) {
    // The entries are kept in a member so that the variables hold for the whole test. The client
    // is already built when this body runs, but meta() is called later, from the tests, and so
    // sees the fake's addresses.
    for (const auto& [name, value] : fake.environment()) env.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  LoaderMeta meta() const {
    return GetParam() == FabricMetaFake::Flavor::fabric ? zarvo_core::fabric::fabric_meta()
                                                        : zarvo_core::fabric::quilt_meta();
  }

  FabricMetaFake fake;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  zarvo_core::http::Client client = zarvo_core::http_client();
  TempDir temp;
  zarvo_core::paths::Dirs dirs{temp.path() / "Zarvo"};
};

// Runs each TEST_P twice, so expectations that differ between the services have to come from the
// fake or from GetParam().
INSTANTIATE_TEST_SUITE_P(BothServices, FabricService,
                         ::testing::Values(FabricMetaFake::Flavor::fabric, FabricMetaFake::Flavor::quilt));

}  // namespace

TEST(FabricMeta, ServicesAndIds) {
  // Unsets both variables for this test, so the default addresses are checked whatever the
  // surrounding environment holds.
  ScopedEnv fabric("ZARVO_FABRIC_META_URL", std::nullopt);
  ScopedEnv quilt("ZARVO_QUILT_META_URL", std::nullopt);
  const auto f = zarvo_core::fabric::fabric_meta();
  EXPECT_EQ(f.loader_url, "https://meta.fabricmc.net/v2/versions/loader");
  EXPECT_EQ(f.game_url, "https://meta.fabricmc.net/v2/versions/game");
  EXPECT_EQ(f.name, "fabric-loader");
  const auto q = zarvo_core::fabric::quilt_meta();
  EXPECT_EQ(q.loader_url, "https://meta.quiltmc.org/v3/versions/loader");
  EXPECT_EQ(q.game_url, "https://meta.quiltmc.org/v3/versions/game");
  EXPECT_EQ(q.name, "quilt-loader");
  // The id puts the loader version before the game version, while the profile address below has
  // them the other way round: 0.26.4-1.21.1 against 1.21.1/0.26.4. Swapping them would still give
  // a plausible string.
  EXPECT_EQ(zarvo_core::fabric::profile_id(q, "1.21.1", "0.26.4"), "quilt-loader-0.26.4-1.21.1");
  EXPECT_EQ(zarvo_core::fabric::profile_url(q, "1.21.1", "0.26.4"),
            "https://meta.quiltmc.org/v3/versions/loader/1.21.1/0.26.4/profile/json");
  EXPECT_EQ(zarvo_core::fabric::profile_id(f, "1.21.1", "0.16.9"), "fabric-loader-0.16.9-1.21.1");
}

TEST(FabricMeta, IsStable) {
  using zarvo_core::fabric::LoaderInfo;
  // Without a flag the look of the version decides, so 0.26.4 is stable and 0.27.0-beta.1 is not.
  // A flag that is present wins in both directions, as the last two checks show.
  EXPECT_TRUE((LoaderInfo{"0.26.4", std::nullopt}.is_stable()));
  EXPECT_FALSE((LoaderInfo{"0.27.0-beta.1", std::nullopt}.is_stable()));
  EXPECT_TRUE((LoaderInfo{"0.27.0-beta.1", true}.is_stable()));
  EXPECT_FALSE((LoaderInfo{"0.16.9", false}.is_stable()));
}

TEST(FabricMeta, ListReaderErrors) {
  // The columns follow from where the reader can know of the fault. A missing field shows at the
  // closing brace of its object, so the first text fails at column 20, its second-last character.
  // A wrong type shows at the end of the value, so "0.1" in the third text fails at column 16.
  const std::pair<std::string, std::string> cases[] = {
      {R"([{"intermediary":{}}])", "missing field `loader` at line 1 column 20"},
      {R"([{"loader":{"stable":true}}])", "missing field `version` at line 1 column 26"},
      {R"([{"loader":"0.1"}])", "invalid type: string \"0.1\", expected struct LoaderInfo at line 1 column 16"},
      {R"([{"loader":{"version":"0.1","stable":"yes"}}])",
       "invalid type: string \"yes\", expected a boolean at line 1 column 42"},
      {R"({"loader":{}})", "invalid type: map, expected a sequence at line 1 column 13"},
  };
  for (const auto& [text, message] : cases) {
    // Streams the input into the message, since a failure in the loop would otherwise not say
    // which case it was.
    EXPECT_EQ(error_of([&] { zarvo_core::fabric::parse_loader_list(text); }), message) << text;
  }
  EXPECT_EQ(error_of([] { zarvo_core::fabric::parse_game_list(R"([7])"); }),
            "invalid type: integer `7`, expected struct GameEntry at line 1 column 2");
}

TEST_P(FabricService, StableVersionsFirstAndTheDefault) {
  using V = FabricMetaFake::LoaderVersion;
  // `served` is the order in which the service lists the loaders, `listed` the order expected
  // back.
  struct Case {
    std::string game;
    std::vector<V> served;
    std::vector<std::string> listed;
  };
  // Stable versions move to the front and both groups keep the served order. For 1.0, 0.17.0 is
  // served first but flagged unstable, so it drops behind 0.16.9 and 0.16.5. For 1.2 nothing is
  // stable, so the order stays and 0.3-rc becomes the default. Repeats are kept, as 1.4 shows.
  const Case cases[] = {
      {"1.0", {{"0.17.0", false}, {"0.16.9", true}, {"0.16.5", true}}, {"0.16.9", "0.16.5", "0.17.0"}},
      {"1.1", {{"0.27.0-beta.2", {}}, {"0.27.0-beta.1", {}}, {"0.26.4", {}}, {"0.26.3", {}}},
       {"0.26.4", "0.26.3", "0.27.0-beta.2", "0.27.0-beta.1"}},
      {"1.2", {{"0.3-rc", {}}, {"0.2", false}, {"0.1-pre", {}}}, {"0.3-rc", "0.2", "0.1-pre"}},
      // A "stable" key wins over the look of the version.
      {"1.3", {{"0.5-beta", true}, {"0.4", false}, {"0.3", {}}}, {"0.5-beta", "0.3", "0.4"}},
      {"1.4", {{"0.2", true}, {"0.2", true}}, {"0.2", "0.2"}},
  };
  for (const auto& c : cases) {
    fake.set_loaders(c.game, c.served);
    EXPECT_EQ(zarvo_core::fabric::loader_versions(client, meta(), c.game), c.listed) << c.game;
    // The default loader must agree with the head of the list, so a user sees first what a launch
    // would pick.
    EXPECT_EQ(zarvo_core::fabric::latest_loader(client, meta(), c.game), c.listed.front()) << c.game;
  }

  // An empty list is a valid answer to the listing but an error for the default, which has nothing
  // to choose.
  fake.set_loaders("1.20.1", {});
  EXPECT_TRUE(zarvo_core::fabric::loader_versions(client, meta(), "1.20.1").empty());
  EXPECT_EQ(error_of([&] { zarvo_core::fabric::latest_loader(client, meta(), "1.20.1"); }),
            "no loader found for Minecraft 1.20.1");
}

TEST_P(FabricService, ErrorsOfTheService) {
  const std::string base = fake.meta().base_url() + fake.loader_path();
  // Nothing served for the version: the status error, not a decoding error.
  EXPECT_EQ(error_of([&] { zarvo_core::fabric::loader_versions(client, meta(), "9.9"); }),
            "HTTP status client error (404 Not Found) for url (" + base + "/9.9)");
  // The default lookup passes the status error on and does not turn it into "no loader found".
  EXPECT_EQ(error_of([&] { zarvo_core::fabric::latest_loader(client, meta(), "9.9"); }),
            "HTTP status client error (404 Not Found) for url (" + base + "/9.9)");

  // A page that is not JSON has to surface as a decoding error, apart from the status errors
  // around it.
  fake.meta().serve(fake.loader_path() + "/1.20.1", "<html>maintenance</html>", "text/html");
  EXPECT_EQ(error_of([&] { zarvo_core::fabric::loader_versions(client, meta(), "1.20.1"); }),
            "error decoding response body: expected value at line 1 column 1");

  fake.meta().set_behaviour(fake.game_path(), Behaviour{Failure::status, 503});
  EXPECT_EQ(error_of([&] { zarvo_core::fabric::supported_game_versions(client, meta()); }),
            "HTTP status server error (503 Service Unavailable) for url (" + fake.meta().base_url() +
                fake.game_path() + ")");

  // A version that is unsafe as a path component never reaches the service.
  const auto before = fake.meta().requests();
  EXPECT_EQ(error_of([&] { zarvo_core::fabric::loader_versions(client, meta(), "../x"); }), "invalid version `../x`");
  EXPECT_EQ(error_of([&] { zarvo_core::fabric::loader_versions(client, meta(), "a/b"); }), "invalid version `a/b`");
  // Compares with the count taken before the two calls, because earlier steps of this test have
  // already sent requests.
  EXPECT_EQ(fake.meta().requests(), before);
  // Other punctuation is a version the service simply does not know: it travels as one encoded path segment,
  // never as a query.
  EXPECT_EQ(error_of([&] { zarvo_core::fabric::loader_versions(client, meta(), "1.14 Pre-Release 1?x=1"); }),
            "HTTP status client error (404 Not Found) for url (" + fake.meta().base_url() + fake.loader_path() +
                "/1.14%20Pre-Release%201%3Fx%3D1)");
}

TEST_P(FabricService, SupportedGameVersionsCollapseRepeats) {
  // 1.20.1 is served twice and comes back once, as the answer is a set. Its order is that of the
  // text, not of the releases.
  fake.set_game_versions({"1.21.1", "1.20.1", "23w31a", "1.20.1"});
  EXPECT_EQ(zarvo_core::fabric::supported_game_versions(client, meta()),
            (std::set<std::string>{"1.20.1", "1.21.1", "23w31a"}));
}

TEST_P(FabricService, ProfileIsStoredOnceAndMerged) {
  const std::string loader = GetParam() == FabricMetaFake::Flavor::fabric ? "0.16.9" : "0.26.4";
  const std::string served = fake.add_profile("1.20.1", loader, fake.default_profile("1.20.1", loader));
  const std::string id = fake.loader_name() + "-" + loader + "-1.20.1";

  const auto merged = zarvo_core::fabric::load_version(client, dirs, meta(), "1.20.1", loader, vanilla_1_20_1());
  // Spells out the path by hand, so a change to the folder layout would be noticed here.
  const fs::path stored = temp.path() / "Zarvo" / "versions" / id / (id + ".json");
  // The stored file must hold the served text byte for byte, not a rewritten form of the parsed
  // profile.
  EXPECT_EQ(zarvo_fakes::read_text(stored), served);
  EXPECT_EQ(merged.id, id);
  EXPECT_EQ(merged.inherits_from, "1.20.1");
  // The profile's three libraries come first, then what is left of the vanilla list. Vanilla has
  // two, but its asm gives way to the profile's, which leaves the blocklist at index 3.
  ASSERT_EQ(merged.libraries.size(), 4u);
  EXPECT_EQ(merged.libraries[0].name, "org.ow2.asm:asm:9.7.1");  // replaces vanilla asm 9.3
  EXPECT_EQ(merged.libraries[3].name, "com.mojang:blocklist:1.0.10");
  // Two arguments from vanilla and one from the profile: argument lists are joined, not replaced.
  EXPECT_EQ(merged.arguments->jvm.size(), 3u);
  EXPECT_EQ(fake.meta().requests_for(fake.profile_path("1.20.1", loader)), 1u);

  // A later launch reads the stored profile without asking the service.
  fake.meta().reset_counters();
  const auto again = zarvo_core::fabric::load_version(client, dirs, meta(), "1.20.1", loader, vanilla_1_20_1());
  EXPECT_EQ(again.id, id);
  EXPECT_EQ(fake.meta().requests(), 0u);
}

TEST_P(FabricService, DamagedStoredProfileIsFetchedOnceMore) {
  const std::string served = fake.add_profile("1.20.1", "0.1", fake.default_profile("1.20.1", "0.1"));
  const std::string id = fake.loader_name() + "-0.1-1.20.1";
  const fs::path stored = dirs.version_json(id);
  // Plants a file that ends in the middle of a string, so the stored profile exists but cannot be
  // parsed.
  zarvo_fakes::write_text(stored, R"({"id": "cut off in the mid)");

  const auto merged = zarvo_core::fabric::load_version(client, dirs, meta(), "1.20.1", "0.1", vanilla_1_20_1());
  EXPECT_EQ(merged.id, id);
  EXPECT_EQ(zarvo_fakes::read_text(stored), served);
  // One request means that the damaged file led to a single fetch, whose result replaced it on
  // disk.
  EXPECT_EQ(fake.meta().requests_for(fake.profile_path("1.20.1", "0.1")), 1u);

  // A freshly fetched profile that does not read is the reader's error; it is not fetched again.
  fake.add_profile("1.20.1", "0.2", {{"id", "x"}});
  // The served text {"id":"x"} has ten characters, and the missing field is noticed at the closing
  // brace, hence column 10.
  EXPECT_EQ(error_of([&] {
              zarvo_core::fabric::load_version(client, dirs, meta(), "1.20.1", "0.2", vanilla_1_20_1());
            }),
            "missing field `mainClass` at line 1 column 10");
  // A retry is meant for a bad file on disk. Asking again for a profile that has just arrived
  // unreadable would bring the same text, so the count must stay at one.
  EXPECT_EQ(fake.meta().requests_for(fake.profile_path("1.20.1", "0.2")), 1u);
}

TEST_P(FabricService, ProfileErrorsAndUnsafeVersions) {
  EXPECT_EQ(error_of([&] {
              zarvo_core::fabric::load_version(client, dirs, meta(), "1.20.1", "0.9", vanilla_1_20_1());
            }),
            "HTTP status client error (404 Not Found) for url (" + fake.meta().base_url() + fake.loader_path() +
                "/1.20.1/0.9/profile/json)");
  // The failed fetch must leave no file behind, or a later launch would take the error page for a
  // stored profile.
  EXPECT_FALSE(fs::exists(dirs.version_json(fake.loader_name() + "-0.9-1.20.1")));

  fake.meta().reset_counters();
  // Covers climbing, both kinds of slash, the empty name and a leading dot. The loader version
  // becomes part of a folder name and of an address, so these have to be refused before either is
  // built.
  for (const std::string loader : {"../../../x", "0.1/..", "0.1\\x", "", ".hidden"}) {
    EXPECT_EQ(error_of([&] {
                zarvo_core::fabric::load_version(client, dirs, meta(), "1.20.1", loader, vanilla_1_20_1());
              }),
              "invalid version `" + loader + "`");
  }
  // The game version goes into the same id and address and gets the same check, here with a valid
  // loader version beside it.
  EXPECT_EQ(error_of([&] { zarvo_core::fabric::load_version(client, dirs, meta(), "1.20/1", "0.1", vanilla_1_20_1()); }),
            "invalid version `1.20/1`");
  // Covers the loop and the call after it, since the counter was reset before both.
  EXPECT_EQ(fake.meta().requests(), 0u);
}
