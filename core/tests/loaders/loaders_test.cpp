/*
 * Tests the layer that picks the right loader service for a loader kind, then the whole
 * preparation of a launch across services. AllServices starts fakes for the game vendor and the
 * loader hosts, fills them with default contents and directs the code to them through environment
 * variables. The dispatch tests compare lists, defaults and errors for each kind. The last test
 * loads one vanilla document, merges Fabric and then Forge onto it and installs both into the same
 * data root, so its steps depend on their order. Version texts are checked separately, without any
 * host.
 */
#include "zarvo_core/loaders/loaders.hpp"

#include <algorithm>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/loaders/fabric.hpp"
#include "zarvo_core/loaders/forge.hpp"
#include "zarvo_core/net/http_client.hpp"
#include "zarvo_core/game/install.hpp"
#include "zarvo_core/game/version.hpp"
#include "zarvo_fakes/loaders.hpp"
#include "zarvo_fakes/test_support.hpp"
#include "zarvo_fakes/vendor.hpp"

namespace fs = std::filesystem;
using zarvo_core::instance::Loader;
using zarvo_fakes::Behaviour;
using zarvo_fakes::FabricMetaFake;
using zarvo_fakes::Failure;
using zarvo_fakes::ForgeFake;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::TempDir;
using zarvo_fakes::error_of;

namespace {

// Every loader service and the game vendor, with their default contents.
class AllServices : public ::testing::Test {
 protected:
  // Contents are added before the addresses are published. The client is a member and already
  // exists at this point, so the variables have to be read when a request is made.
  AllServices() {
    fabric.add_defaults();
    quilt.add_defaults();
    forge.add_defaults();
    for (const auto& list : {vendor->environment(), fabric.environment(), quilt.environment(), forge.environment()}) {
      for (const auto& [name, value] : list) env.push_back(std::make_unique<ScopedEnv>(name, value));
    }
  }
  // Leaves the vendor out, so a test can require that no loader host was asked whatever was
  // fetched for the game itself.
  std::size_t loader_requests() {
    return fabric.meta().requests() + quilt.meta().requests() + forge.forge().requests() +
           forge.neoforge().requests();
  }

  std::unique_ptr<zarvo_fakes::VendorFake> vendor = zarvo_fakes::make_default_vendor();
  FabricMetaFake fabric{FabricMetaFake::Flavor::fabric};
  FabricMetaFake quilt{FabricMetaFake::Flavor::quilt};
  ForgeFake forge;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  zarvo_core::http::Client client = zarvo_core::http_client();
  TempDir temp;
  // Built from temp, which therefore has to be declared before it.
  zarvo_core::paths::Dirs dirs{temp.path() / "Zarvo"};
};

bool contains(const std::vector<fs::path>& paths, const fs::path& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

}  // namespace

TEST(VersionText, EveryManifestIdPassesWhileUnsafeComponentsFail) {
  // Old ids of the vendor's manifest hold spaces and punctuation; loader versions hold '+' and '_'.
  for (const std::string safe : {"1.20.1", "0.16.9", "1.7.10-10.13.4.1614-1.7.10", "21.0.0-beta", "23w31a",
                                 "1.20.1_pre", "0.27.0+build.3", "b1.7.3", "a", "1.20.1.", "1.14 Pre-Release 1",
                                 "1.14.3 - Combat Test", "3D Shareware v1.34", "Combat Test 8b", "1.RV-Pre1",
                                 "1.20.1?x#y%2e", "ü1"}) {
    // Both forms of the check must agree: one returns a bool, the other throws. Spaces and a dot
    // at the end pass, while a leading dot or two dots in a row fail below.
    EXPECT_TRUE(zarvo_core::text::is_version_text(safe)) << safe;
    EXPECT_NO_THROW(zarvo_core::text::check_version_text(safe));
  }
  // Held as std::string because one text contains a zero byte, which a plain literal would cut
  // off; the length 4 keeps it. The last entry is U+0085, a control character of two bytes in
  // UTF-8. Since "ü1" is also multi-byte and passes, the check cannot simply refuse bytes above
  // 127.
  for (const std::string& unsafe :
       std::vector<std::string>{"", ".", "..", "../x", ".hidden", "1..2", "a/b", "1.20/1", "1.20\\1", "1.20.1\n",
                                "tab\tx", std::string("1.2\0", 4), "del\x7f", "c1\xc2\x85"}) {
    EXPECT_FALSE(zarvo_core::text::is_version_text(unsafe)) << unsafe;
    EXPECT_EQ(error_of([&] { zarvo_core::text::check_version_text(unsafe); }), "invalid version `" + unsafe + "`");
  }
  // A long refused text is echoed cut, not whole.
  const std::string huge = "/" + std::string(10000, 'x');
  // The echo keeps 64 characters, here the slash and 63 times x, and marks the cut with an
  // ellipsis.
  EXPECT_EQ(error_of([&] { zarvo_core::text::check_version_text(huge); }),
            "invalid version `/" + std::string(63, 'x') + "…`");
}

TEST_F(AllServices, DispatchByLoaderKind) {
  using namespace zarvo_core::loaders;
  EXPECT_EQ(error_of([&] { latest_loader(client, Loader::vanilla, "1.20.1"); }), "Vanilla has no loader");
  // No value means that the loader sets no limit, which differs from an empty set, where no game
  // version would be supported.
  EXPECT_EQ(supported_game_versions(client, Loader::vanilla), std::nullopt);
  EXPECT_TRUE(loader_versions(client, Loader::vanilla, "1.20.1").empty());
  EXPECT_EQ(loader_requests(), 0u);

  // The beta 0.17.0 has the higher number but is listed after the stable builds, so it does not
  // become the default.
  EXPECT_EQ(latest_loader(client, Loader::fabric, "1.20.1"), "0.16.9");
  EXPECT_EQ(loader_versions(client, Loader::fabric, "1.20.1"),
            (std::vector<std::string>{"0.16.9", "0.16.5", "0.17.0-beta.1"}));
  EXPECT_EQ(latest_loader(client, Loader::quilt, "1.20.1"), "0.26.4");
  // The default is 47.1.0 although the list below starts with 47.3.0, so for Forge the first entry
  // is not simply taken.
  EXPECT_EQ(latest_loader(client, Loader::forge, "1.20.1"), "47.1.0");
  EXPECT_EQ(loader_versions(client, Loader::forge, "1.20.1"), (std::vector<std::string>{"47.3.0", "47.1.0", "47.0.0"}));
  EXPECT_EQ(latest_loader(client, Loader::neoforge, "1.21.1"), "21.1.77");
  EXPECT_EQ(supported_game_versions(client, Loader::neoforge), (std::set<std::string>{"1.20.2", "1.21.1"}));
  EXPECT_EQ(supported_game_versions(client, Loader::forge), (std::set<std::string>{"1.12.2", "1.20.1"}));
  // For Quilt an unknown game surfaces as the host's 404, not as a "does not support" message like
  // the one Forge gives.
  EXPECT_EQ(error_of([&] { latest_loader(client, Loader::quilt, "1.16.5"); }),
            "HTTP status client error (404 Not Found) for url (" + quilt.meta().base_url() +
                "/v3/versions/loader/1.16.5)");
}

TEST_F(AllServices, ReleaseVersionsLimitedToTheLoader) {
  using zarvo_core::loaders::release_versions;
  // Without a loader this is the vendor's plain release list, which bounds every result below.
  EXPECT_EQ(release_versions(client, dirs, Loader::vanilla), (std::vector<std::string>{"1.20.1", "1.12.2"}));
  // The beta and the snapshot are supported by the loader but are not among the vendor's releases,
  // so 1.20.1 alone is left.
  quilt.set_game_versions({"1.20.1", "b1.7.3", "23w31a"});
  EXPECT_EQ(release_versions(client, dirs, Loader::quilt), (std::vector<std::string>{"1.20.1"}));
  EXPECT_EQ(release_versions(client, dirs, Loader::fabric), (std::vector<std::string>{"1.20.1", "1.12.2"}));
  EXPECT_EQ(release_versions(client, dirs, Loader::forge), (std::vector<std::string>{"1.20.1", "1.12.2"}));
  // The default NeoForge contents cover 1.20.2 and 1.21.1, neither of which the vendor lists. No
  // overlap gives an empty list and no error.
  EXPECT_TRUE(release_versions(client, dirs, Loader::neoforge).empty());

  // If the loader's list cannot be read, the error is passed on; falling back to all releases
  // would offer versions the loader may not support.
  fabric.meta().set_behaviour(fabric.game_path(), Behaviour{Failure::status, 500});
  EXPECT_EQ(error_of([&] { release_versions(client, dirs, Loader::fabric); }),
            "HTTP status server error (500 Internal Server Error) for url (" + fabric.meta().base_url() +
                "/v2/versions/game)");
}

// The whole path of a launch's preparation: vanilla document, loader, install, with the real installer run.
TEST_F(AllServices, FabricAndForgeInstallWithTheLoadersLibraries) {
  // Loaded once and used as the base for both loaders, so the two installs differ only in what
  // each loader adds.
  const auto vanilla = zarvo_core::version::load_version_by_id(client, dirs, "1.20.1");
  const auto platform = zarvo_core::rules::host_platform();
  std::vector<std::pair<std::size_t, std::size_t>> progress;
  const auto record = [&](std::size_t done, std::size_t total) { progress.emplace_back(done, total); };

  const auto fabric_version = zarvo_core::loaders::latest_loader(client, Loader::fabric, "1.20.1");
  const auto with_fabric = zarvo_core::fabric::load_version(client, dirs, zarvo_core::fabric::fabric_meta(),
                                                            "1.20.1", fabric_version, vanilla);
  const auto fabric_install = zarvo_core::install::install_version(client, dirs, with_fabric, platform, record);
  // The client jar is stored under the game's id and not under the merged profile's id, so both
  // loaders share one copy.
  EXPECT_EQ(fabric_install.client_jar, dirs.client_jar("1.20.1"));
  for (const auto* path : {"net/fabricmc/fabric-loader/0.16.9/fabric-loader-0.16.9.jar",
                           "net/fabricmc/intermediary/1.20.1/intermediary-1.20.1.jar",
                           "org/ow2/asm/asm/9.7.1/asm-9.7.1.jar"}) {
    EXPECT_TRUE(contains(fabric_install.classpath, dirs.library(path))) << path;
    EXPECT_TRUE(fs::is_regular_file(dirs.library(path))) << path;
  }
  EXPECT_FALSE(progress.empty());
  // The last report must be complete, with done equal to total, or a progress display would stop
  // short.
  EXPECT_EQ(progress.back().first, progress.back().second);

  // Cleared so that the first entry checked below belongs to the Forge load.
  progress.clear();
  const auto forge_version = zarvo_core::loaders::latest_loader(client, Loader::forge, "1.20.1");
  const auto with_forge = zarvo_core::forge::load(client, dirs, zarvo_core::forge::ForgeFlavor::forge, "1.20.1",
                                                  forge_version, "java", vanilla, record);
  EXPECT_EQ(with_forge.id, "1.20.1-forge-47.1.0");
  // Running the installer is announced as 0 of 0 before the download counts of the install step
  // follow in the same list.
  EXPECT_EQ(progress.front(), (std::pair<std::size_t, std::size_t>{0, 0}));
  const auto forge_install = zarvo_core::install::install_version(client, dirs, with_forge, platform, record);
  EXPECT_EQ(forge_install.client_jar, dirs.client_jar("1.20.1"));
  // The loader jar the installer put in place (no download address) and one fetched from the Forge host.
  for (const auto* path : {"net/minecraftforge/forge/1.20.1-47.1.0/forge-1.20.1-47.1.0-universal.jar",
                           "cpw/mods/securejarhandler/2.1.10/securejarhandler-2.1.10.jar"}) {
    EXPECT_TRUE(contains(forge_install.classpath, dirs.library(path))) << path;
    EXPECT_TRUE(fs::is_regular_file(dirs.library(path))) << path;
  }
  // A single request shows that the library came from the Forge host and was not fetched again.
  EXPECT_EQ(forge.forge().requests_for("/cpw/mods/securejarhandler/2.1.10/securejarhandler-2.1.10.jar"), 1u);

  // An old version keeps its own launch arguments under the loader's block.
  const auto old = zarvo_core::version::load_version_by_id(client, dirs, "1.12.2");
  const auto old_fabric = zarvo_core::fabric::load_version(client, dirs, zarvo_core::fabric::fabric_meta(), "1.12.2",
                                                           "0.16.9", old);
  // These are ASSERTs because the lines below dereference the arguments and take the first
  // element, which would be undefined if either were missing.
  ASSERT_TRUE(old_fabric.arguments);
  ASSERT_FALSE(old_fabric.arguments->game.empty());
  // The game's own arguments come first. std::get throws if the entry is not a plain string, so
  // this also checks its kind.
  EXPECT_EQ(std::get<std::string>(old_fabric.arguments->game.front().value), "--username");
  // The class path switch has to be in the JVM list, or Java would start without the installed
  // libraries.
  EXPECT_EQ(std::get<std::string>(old_fabric.arguments->jvm[1].value), "-cp");
}
