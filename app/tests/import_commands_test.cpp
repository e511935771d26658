// The launcher-import commands through their table rows, over launcher folders made by the test.

#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "row_runner.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using namespace zarvo_app;
using zarvo_fakes::read_text;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

// Runs detect_launchers and import_external as the page would: JSON arguments go through the
// registered table rows, and replies or error texts come back. Launcher folders are written under
// a temporary directory that also holds the home folder and the data root. A test writes a
// launcher instance, sends its folder strings to the commands, then checks the reply and what
// landed in the data root. A folder outside home has to be sent as `extra` with each command that
// should find it.
class ImportCommands : public ::testing::Test {
 protected:
  // Member initialisers have already run here, so the runner was built from a table that was still
  // empty; the rows are added to that same table now.
  ImportCommands() {
    register_import_commands(table_);
    fs::create_directories(home_);
  }

  // A CurseForge-style instance in a folder of its own; the picked folder is its parent.
  fs::path curse_instance(const std::string& folder, const std::string& doc) {
    // "Instances" is a fixed part of the path, and the expected launcher name "CurseForge
    // (Instances)" repeats it.
    const auto entry = dir_ / "picked" / "Instances" / folder;
    write_text(entry / "minecraftinstance.json", doc);
    return entry;
  }

  // Declaration order matters: home_ is built from dir_, and home_env_ from home_.
  TempDir dir_;
  fs::path home_ = dir_ / "home";
  ScopedEnv profile_{"USERPROFILE", std::nullopt};
  ScopedEnv home_env_{"HOME", home_.string()};
  std::shared_ptr<AppState> state_ =
      std::make_shared<AppState>(dir_.path() / "Zarvo", zarvo_core::http_client());
  Managed managed_{state_};
  CommandTable table_;
  rows::RowRunner runner_{table_, managed_};
};

TEST_F(ImportCommands, DetectListsThePickedFolderAndImportCopiesIt) {
  const auto entry = curse_instance("Pack", R"({"name":"Pack","gameVersion":"1.20.1",
      "baseModLoader":{"name":"forge-47.2.0"}})");
  write_text(entry / "options.txt", "fov:90");
  const auto picked = (dir_ / "picked" / "Instances").string();

  // With a null folder the reply still has one entry, so the picked folder's entry comes second
  // further down.
  const auto plain = runner_.ok("detect_launchers", {{"extra", nullptr}});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0]["name"], "Modrinth App");

  const auto listed = runner_.ok("detect_launchers", {{"extra", picked}});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["name"], "CurseForge (Instances)");
  EXPECT_EQ(listed[1]["custom"], true);
  EXPECT_EQ(listed[1]["instances"][0]["game_dir"], entry.string());

  // The name, game_dir and picked folder from the listing are sent back together. "forge-47.2.0"
  // is split at the dash into loader "forge" and version "47.2.0".
  const auto made = runner_.ok("import_external",
                               {{"launcher", "CurseForge (Instances)"}, {"gameDir", entry.string()}, {"extra", picked}});
  EXPECT_EQ(made["id"], "pack");
  EXPECT_EQ(made["loader"], "forge");
  EXPECT_EQ(made["loader_version"], "47.2.0");
  // A file beside minecraftinstance.json ends up in the "game" subfolder of the new instance.
  EXPECT_EQ(read_text(state_->data_root / "instances" / "pack" / "game" / "options.txt"), "fov:90");
}

TEST_F(ImportCommands, ErrorsReachThePageAsText) {
  const auto entry = curse_instance("Forge", R"({"name":"Forge","gameVersion":"1.20.1",
      "baseModLoader":{"name":"forge"}})");
  const auto picked = (dir_ / "picked" / "Instances").string();
  // Without the picked folder the instance is not found again.
  EXPECT_EQ(runner_.error("import_external", {{"launcher", "CurseForge (Instances)"}, {"gameDir", entry.string()},
                                              {"extra", nullptr}}),
            "this instance was not found any more");
  // "forge" without a dash names no loader version, so the instance is vanilla.
  const auto made = runner_.ok("import_external", {{"launcher", "CurseForge (Instances)"},
                                                   {"gameDir", entry.string()}, {"extra", picked}});
  EXPECT_EQ(made["loader"], "vanilla");
  // A number where text is expected fails while the arguments are read. rfind with position 0
  // returns 0 only for a prefix match, which leaves the parser's own wording after the colon open.
  EXPECT_EQ(runner_.error("import_external", {{"launcher", 3}, {"gameDir", ""}, {"extra", nullptr}})
                .rfind("invalid args `launcher` for command `import_external`: ", 0),
            0u);
  // Of the three import calls one succeeded, so the two refused ones left no instance behind.
  EXPECT_EQ(zarvo_core::instance::Instance::list(zarvo_core::paths::Dirs{state_->data_root}).size(), 1u);
}

// A folder name cut short at a NUL would name another folder than the one sent.
TEST_F(ImportCommands, FolderNamesHoldingANulAreRefused) {
  const auto entry = curse_instance("Pack", R"({"name":"Pack","gameVersion":"1.20.1"})");
  const auto picked = (dir_ / "picked" / "Instances").string();
  // Built by count, because a plain "\0" literal would convert to an empty string.
  const std::string nul(1, '\0');
  // The part before the NUL is the real picked folder, so a name cut there would be found and the
  // call would succeed.
  EXPECT_EQ(runner_.error("detect_launchers", {{"extra", picked + nul + "elsewhere"}}),
            "No supported launcher data found in this folder.");
  EXPECT_EQ(runner_.error("import_external", {{"launcher", "CurseForge (Instances)"},
                                              {"gameDir", entry.string() + nul + "x"}, {"extra", picked}}),
            "this instance was not found any more");
  EXPECT_EQ(runner_.error("import_external", {{"launcher", "CurseForge (Instances)"}, {"gameDir", entry.string()},
                                              {"extra", picked + nul + "x"}}),
            "this instance was not found any more");
  EXPECT_TRUE(zarvo_core::instance::Instance::list(zarvo_core::paths::Dirs{state_->data_root}).empty());
}

}  // namespace
