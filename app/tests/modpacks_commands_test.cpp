// The modpack commands through their table rows: progress reaches the page as events, and an instance whose
// pack is being updated counts as in use until the update ends.

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <zip.h>

#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "recording_app.hpp"
#include "row_runner.hpp"
#include "startup.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/net/download.hpp"
#include "zarvo_fakes/modrinth.hpp"
#include "zarvo_fakes/test_support.hpp"

using namespace zarvo_app;
using namespace std::chrono_literals;
using nlohmann::json;
using zarvo_fakes::ModrinthFake;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::sha1_hex;
using zarvo_fakes::TempDir;
namespace fs = std::filesystem;

namespace {

std::string pack_bytes(const fs::path& at, const json& files, const std::string& name = "Pack") {
  const json index = {{"name", name}, {"files", files}, {"dependencies", {{"minecraft", "1.20.1"}}}};
  const std::string text = index.dump();
  int code = 0;
  zip_t* zip = zip_open(at.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  zip_file_add(zip, "modrinth.index.json", zip_source_buffer(zip, text.data(), text.size(), 0), 0);
  zip_close(zip);
  return zarvo_fakes::read_text(at);
}

class ModpackCommands : public ::testing::Test {
 protected:
  ModpackCommands() {
    register_modpacks_commands(table_);
    register_launch_commands(table_);
    register_instance_commands(table_);
    managed_.manage_app(app_);
    managed_.manage_ui(std::make_shared<UiState>(dir_.path() / "config"));
    for (const auto& [name, value] : fake_.environment()) env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  json file(const std::string& name, const std::string& bytes) {
    fake_.cdn().serve("/data/f/" + name, bytes);
    return {{"path", "mods/" + name}, {"hashes", {{"sha1", sha1_hex(bytes)}}}, {"downloads", {fake_.file_url("f", name)}}};
  }

  ModrinthFake fake_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  TempDir dir_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(dir_.path() / "Zarvo", zarvo_core::http_client());
  std::shared_ptr<zarvo_app::testing::RecordingApp> app_ = std::make_shared<zarvo_app::testing::RecordingApp>();
  Managed managed_{state_};
  CommandTable table_;
  rows::RowRunner runner_{table_, managed_};
};

}  // namespace

TEST_F(ModpackCommands, InstallSendsProgressAndAStalledUpdateKeepsTheInstanceInUse) {
  fake_.add_project({"packproj", "The Pack", std::nullopt, "modpack"});
  fake_.add_version({"v1", "packproj", "1.0", {{"v1.mrpack", pack_bytes(dir_ / "1", {file("a.jar", "a"), file("b.jar", "b")})}}});
  const auto made = runner_.ok("install_modpack", {{"projectId", "packproj"}});
  const std::string id = made["id"];
  EXPECT_EQ(made["modpack"]["version_id"], "v1");
  {
    std::lock_guard lock(app_->mutex);
    ASSERT_EQ(app_->events.size(), 2u);
    EXPECT_EQ(app_->events[1].first, "import-progress");
    EXPECT_EQ(app_->events[1].second, (json{{"done", 2}, {"total", 2}}));
  }
  EXPECT_TRUE(runner_.ok("check_modpack_update", {{"id", id}}).is_null());

  fake_.add_version({"v2", "packproj", "2.0", {{"v2.mrpack", pack_bytes(dir_ / "2", json::array({file("slow.jar", "slow")}))}}});
  EXPECT_EQ(runner_.ok("check_modpack_update", {{"id", id}}), (json{{"title", "The Pack"}, {"current", "1.0"}, {"latest", "2.0"}}));
  fake_.fail_file("f", "slow.jar", {zarvo_fakes::Failure::stall});
  auto update = std::async(std::launch::async, [&] { return runner_.run("update_modpack", {{"id", id}}); });
  // The update gathers the new files in a stage of the instance's folder while it fetches them.
  const auto staging = [&] {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "Zarvo/instances" / id, ec)) {
      if (entry.path().filename().string().starts_with(".zarvo-change-")) return true;
    }
    return false;
  };
  for (int i = 0; i < 200 && !staging(); ++i) std::this_thread::sleep_for(20ms);
  if (update.wait_for(0s) == std::future_status::ready) FAIL() << update.get().error;
  ASSERT_TRUE(staging()) << "the update is fetching";
  EXPECT_EQ(runner_.error("play", {{"id", id}}), "This instance is already running");
  EXPECT_EQ(runner_.error("update_modpack", {{"id", id}}), "Stop the instance before updating it");
  EXPECT_EQ(runner_.error("delete_instance", {{"id", id}}), "Stop the instance before deleting it");
  fake_.cdn().stop();  // the stalled download ends with an error
  const auto outcome = update.get();
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(state_->running_ids.lock()->empty());
  EXPECT_TRUE(zarvo_fakes::read_text(dir_.path() / "Zarvo/instances" / id / "game/mods/a.jar") == "a");
  EXPECT_FALSE(staging());
}

TEST_F(ModpackCommands, SearchAndArgumentChecks) {
  fake_.add_project({"p1", "Packed", std::nullopt, "modpack"});
  const auto page = runner_.ok("search_modpacks_page", {{"query", "Pack"}, {"offset", 0}});
  EXPECT_EQ(page["total_hits"], 1);
  EXPECT_EQ(runner_.ok("search_modpacks", {{"query", ""}, {"offset", 0}}).size(), 1u);
  fake_.clear_requests();
  EXPECT_EQ(runner_.error("search_modpacks", {{"query", ""}, {"offset", -1}}).rfind("invalid args `offset`", 0), 0u);
  EXPECT_TRUE(fake_.requests().empty());
}

// A lock that a run killed while fetching its pack file left in the downloads folder goes at the next start, and
// so does the pack file it no longer holds.
TEST_F(ModpackCommands, TheNextStartSweepsALockAKilledRunLeft) {
  const auto downloads = dir_.path() / "Zarvo/downloads";
  zarvo_fakes::write_text(downloads / ".v1.mrpack.lock", "");
  zarvo_fakes::write_text(downloads / "v1.mrpack", "left by the killed run");
  clean_after_interrupted_run(dir_.path() / "Zarvo");
  EXPECT_FALSE(fs::exists(downloads / ".v1.mrpack.lock"));
  EXPECT_FALSE(fs::exists(downloads / "v1.mrpack"));
}

// Another program holds the part file of a pack file and never lets go: the import gives up at the bound with a
// text that names the file, and leaves no instance behind.
TEST_F(ModpackCommands, APackFileAnotherProgramNeverLetsGoEndsTheImportAtTheBound) {
  zarvo_core::http::Limits limits;
  limits.part_wait = 1s;
  state_->http.set_limits(limits);
  const auto instances = dir_.path() / "Zarvo/instances";
  // The other program takes the part file up as soon as the pack's folder is there, before the answer comes.
  std::optional<zarvo_core::fsio::FileLock> other;
  fs::path held;
  fake_.cdn().compute("/data/f/held.jar", [&](const httplib::Request&, httplib::Response& res) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(instances, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename() == "mods" && !other) {
        held = it->path() / "held.jar";
        other.emplace(zarvo_core::download::part_path(held));
      }
    }
    res.set_content("held", "application/octet-stream");
  });
  const json held_file = {{"path", "mods/held.jar"},
                          {"hashes", {{"sha1", sha1_hex("held")}}},
                          {"downloads", {fake_.file_url("f", "held.jar")}}};
  const auto pack = dir_ / "held.mrpack";
  pack_bytes(pack, {file("a.jar", "a"), held_file});
  auto imported =
      std::async(std::launch::async, [&] { return runner_.run("import_modpack", {{"path", pack.string()}}); });
  if (imported.wait_for(30s) != std::future_status::ready) {
    other.reset();
    imported.wait();
    FAIL() << "the import waits for the other program without end";
  }
  const auto outcome = imported.get();
  ASSERT_TRUE(other) << "the pack's folder was not found";
  EXPECT_FALSE(outcome.ok);
  EXPECT_NE(outcome.error.find("another program is downloading " + held.string() + "; gave up after 1 s"),
            std::string::npos)
      << outcome.error;
  EXPECT_EQ(runner_.ok("list_instances", json::object()).size(), 0u);
}

// The folder the pack file is fetched into cannot be made: the answer names it, and no instance is left.
TEST_F(ModpackCommands, AFailureToMakeTheDownloadsFolderNamesIt) {
  fake_.add_project({"packproj", "The Pack", std::nullopt, "modpack"});
  fake_.add_version({"v1", "packproj", "1.0", {{"v1.mrpack", pack_bytes(dir_ / "1", json::array({file("a.jar", "a")}))}}});
  const auto downloads = dir_.path() / "Zarvo/downloads";
  zarvo_fakes::write_text(downloads, "a file where the folder goes");
  const auto error = runner_.error("install_modpack", {{"projectId", "packproj"}});
  EXPECT_NE(error.find("creating the downloads folder " + downloads.string() + ": "), std::string::npos) << error;
  EXPECT_EQ(runner_.ok("list_instances", json::object()).size(), 0u);
}

// A pack's own name is refused with a NUL as a typed one is, before any instance is made.
TEST_F(ModpackCommands, APackNamedWithANulIsRefused) {
  const auto pack = dir_ / "nul.mrpack";
  pack_bytes(pack, json::array(), std::string("x\0y", 3));
  const auto error = runner_.error("import_modpack", {{"path", pack.string()}});
  EXPECT_NE(error.find("A name cannot contain a NUL character"), std::string::npos) << error;
  EXPECT_EQ(runner_.ok("list_instances", json::object()).size(), 0u);
}

// A pack whose mods cannot be identified is still installed, and says so on standard error instead of leaving
// the mods without titles in silence.
TEST_F(ModpackCommands, AFailedIdentificationAfterAnInstallIsToldNotSwallowed) {
  fake_.add_project({"packproj", "The Pack", std::nullopt, "modpack"});
  fake_.add_version({"v1", "packproj", "1.0", {{"v1.mrpack", pack_bytes(dir_ / "1", json::array({file("a.jar", "a")}))}}});
  fake_.fail_api("/v2/version_files", {zarvo_fakes::Failure::status, 500});
  ::testing::internal::CaptureStderr();
  const auto outcome = runner_.run("install_modpack", {{"projectId", "packproj"}});
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome.ok) << outcome.error;
  EXPECT_NE(said.find("the mods of Pack were not identified: HTTP status server error (500 Internal Server Error)"),
            std::string::npos)
      << said;
}

// An update of an instance kept for repair is refused with the repair text before a version is asked for: its
// record may already name the version the kept change was bringing in. Once handed over, updates are back.
TEST_F(ModpackCommands, AnUpdateOfAnInstanceThatNeedsRepairIsRefusedWithTheRepairText) {
  fake_.add_project({"packproj", "The Pack", std::nullopt, "modpack"});
  fake_.add_version({"v1", "packproj", "1.0", {{"v1.mrpack", pack_bytes(dir_ / "1", json::array({file("a.jar", "a")}))}}});
  const std::string id = runner_.ok("install_modpack", {{"projectId", "packproj"}})["id"];
  const auto root = dir_.path() / "Zarvo/instances" / id;
  zarvo_fakes::write_text(root / ".zarvo-change-0123abcd" / "journal", "zarvo staged change 99\n{\"put\":{}}\n");
  const std::string refusal(zarvo_core::instance::needs_repair_message);
  for (const char* latest : {"the installed one", "a newer one"}) {
    SCOPED_TRACE(latest);
    if (std::string_view(latest) == "a newer one") {
      fake_.add_version({"v2", "packproj", "2.0", {{"v2.mrpack", pack_bytes(dir_ / "2", json::array({file("b.jar", "b")}))}}});
    }
    fake_.clear_requests();
    EXPECT_EQ(runner_.error("update_modpack", {{"id", id}}), refusal);
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_TRUE(state_->running_ids.lock()->empty());
  }
  EXPECT_EQ(zarvo_fakes::read_text(root / "game/mods/a.jar"), "a");
  ASSERT_TRUE(zarvo_core::instance::hand_over_kept(state_->dirs(), id));
  EXPECT_EQ(runner_.ok("update_modpack", {{"id", id}})["modpack"]["version_id"], "v2");
}
