// The version-list and core-settings commands run through their table rows, without a transport.

#include <memory>

#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "err.hpp"
#include "row_runner.hpp"
#include "zarvo_fakes/loaders.hpp"
#include "zarvo_fakes/test_support.hpp"
#include "zarvo_fakes/vendor.hpp"

using namespace zarvo_app;
using zarvo_fakes::FabricMetaFake;
using zarvo_fakes::ForgeFake;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::TempDir;

namespace {

// The fixture puts both command groups into one table and runs them against an AppState whose data
// root lies in a temporary directory. Members are destroyed in reverse order, so runner_ goes
// before the table_ and managed_ it was built from, and env_ goes before the fakes its values came
// from.
class VersionAndSettingsCommands : public ::testing::Test {
 protected:
  VersionAndSettingsCommands() {
    register_versions_commands(table_);
    register_core_settings_commands(table_);
    // Fabric knows one game version while the vendor fake has two releases, so a filtered list can
    // be told from the full one.
    fabric_.set_game_versions({"1.20.1"});
    forge_.add_defaults();
    // The members, AppState and its HTTP client included, are already built when this body runs,
    // so these variables affect only what is read from here on.
    for (const auto& list : {vendor_->environment(), fabric_.environment(), forge_.environment()}) {
      for (const auto& [name, value] : list) env_.push_back(std::make_unique<ScopedEnv>(name, value));
    }
  }

  rows::Outcome run(const std::string& name, nlohmann::json args) { return runner_.run(name, std::move(args)); }
  nlohmann::json ok(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    return runner_.ok(name, std::move(args));
  }
  std::string error(const std::string& name, nlohmann::json args) { return runner_.error(name, std::move(args)); }

  std::unique_ptr<zarvo_fakes::VendorFake> vendor_ = zarvo_fakes::make_default_vendor();
  FabricMetaFake fabric_{FabricMetaFake::Flavor::fabric};
  ForgeFake forge_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  TempDir dir_;
  // Initialised from dir_, which therefore has to be declared earlier.
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(dir_.path() / "Zarvo", zarvo_core::http_client());
  Managed managed_{state_};
  CommandTable table_;
  rows::RowRunner runner_{table_, managed_};
};

}  // namespace

TEST_F(VersionAndSettingsCommands, ReleaseVersionsByLoaderText) {
  const nlohmann::json every_release = {"1.20.1", "1.12.2"};
  for (const auto* loader : {"Fabric", "", "vanilla", "FABRIC"}) {
    // Loader text is matched by exact case: "Fabric" and "FABRIC" get the full release list, just
    // like an empty string.
    EXPECT_EQ(ok("release_versions", {{"loader", loader}}), every_release) << loader;
  }
  // Has to stay ahead of the lowercase "fabric" lookup, which is the one meant to consult the
  // Fabric fake.
  EXPECT_EQ(fabric_.meta().requests(), 0u);
  EXPECT_EQ(ok("release_versions", {{"loader", "fabric"}}), nlohmann::json({"1.20.1"}));
  // An empty array, not the full list, shows that neoforge is recognised as a loader, unlike the
  // texts above.
  EXPECT_EQ(ok("release_versions", {{"loader", "neoforge"}}), nlohmann::json::array());
  EXPECT_EQ(error("release_versions", nlohmann::json::object()),
            "invalid args `loader` for command `release_versions`: command release_versions missing required key "
            "loader");
}

TEST_F(VersionAndSettingsCommands, LoaderVersionsByLoaderText) {
  for (const auto* loader : {"Forge", "", "vanilla"}) {
    // Unmatched text gives an empty list here, whereas release_versions falls back to the full
    // list.
    EXPECT_EQ(ok("loader_versions", {{"loader", loader}, {"mcVersion", "1.20.1"}}), nlohmann::json::array());
  }
  EXPECT_EQ(forge_.forge().requests() + forge_.neoforge().requests(), 0u);
  // JSON arrays compare in order, so the descending order is part of the expectation.
  EXPECT_EQ(ok("loader_versions", {{"loader", "forge"}, {"mcVersion", "1.20.1"}}),
            nlohmann::json({"47.3.0", "47.1.0", "47.0.0"}));
  EXPECT_EQ(error("loader_versions", {{"loader", "fabric"}, {"mcVersion", "../../x"}}), "invalid version `../../x`");
  EXPECT_EQ(error("loader_versions", {{"loader", "fabric"}}),
            "invalid args `mcVersion` for command `loader_versions`: command loader_versions missing required key "
            "mcVersion");
}

TEST_F(VersionAndSettingsCommands, CoreSettings) {
  const auto defaults = ok("get_settings");
  EXPECT_EQ(defaults, nlohmann::json::parse(
                          R"({"default_min_mem_mb":512,"default_max_mem_mb":2048,"java_path":null,"client_id":null})"));
  EXPECT_FALSE(std::filesystem::exists(state_->data_root / "settings.json"));

  // Zero for both satisfies min <= max, so it is the 256 MB floor that refuses this pair.
  EXPECT_EQ(error("save_settings", {{"defaultMinMemMb", 0}, {"defaultMaxMemMb", 0}}),
            "Memory: min must be at least 256 MB, not above max, and max at most 65536 MB");
  // A fraction fails while the argument is converted, before the range check. rfind with position
  // 0 returns 0 only if the message starts with this prefix, which leaves the rest of the text
  // open.
  EXPECT_EQ(error("save_settings", {{"defaultMinMemMb", 1.5}, {"defaultMaxMemMb", 2048}}).rfind(
                "invalid args `defaultMinMemMb` for command `save_settings`: ", 0),
            0u);
  EXPECT_FALSE(std::filesystem::exists(state_->data_root / "settings.json"));

  // A javaPath of blanks is stored as null and not as a path.
  const auto saved = ok("save_settings", {{"defaultMinMemMb", 1024}, {"defaultMaxMemMb", 4096}, {"javaPath", "   "}});
  EXPECT_EQ(saved, nlohmann::json::parse(
                       R"({"default_min_mem_mb":1024,"default_max_mem_mb":4096,"java_path":null,"client_id":null})"));
  EXPECT_EQ(ok("get_settings"), saved);
  EXPECT_EQ(error("save_settings", {{"defaultMinMemMb", 1024}, {"defaultMaxMemMb", 4096},
                                    {"javaPath", (dir_.path() / "nothing").string()}}),
            "This is not a working Java executable");
  // The length is explicit because the text holds a NUL: 13 characters of path, the NUL and the x
  // make 15. Without it the string would end at the NUL and name a plausible path.
  EXPECT_EQ(error("save_settings", {{"defaultMinMemMb", 1024}, {"defaultMaxMemMb", 4096},
                                    {"javaPath", std::string("/usr/bin/java\0x", 15)}}),
            "This Java path cannot be used");
  // Neither refused save may alter what was stored before.
  EXPECT_EQ(ok("get_settings"), saved);
}
