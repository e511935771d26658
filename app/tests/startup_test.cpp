// Start-up and the setup step, with a temporary HOME and XDG folders.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app_info.hpp"
#include "recording_app.hpp"
#include "startup.hpp"

namespace zarvo_app {
namespace {

namespace fs = std::filesystem;
using testing::RecordingApp;

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fs::temp_directory_path() / ("zarvo-startup-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(home); }

  fs::path home;
};

TEST_F(StartupTest, StateAndSetupUseTheUsersFoldersAndCreateNone) {
  auto state = build_app_state();
  EXPECT_EQ(state->data_root, home / "data" / "Zarvo");
  EXPECT_TRUE(state->running_ids.lock()->empty());
  EXPECT_TRUE(state->stop_senders.lock()->empty());

  Managed managed(state);
  auto app = std::make_shared<RecordingApp>();
  setup(managed, app);
  ASSERT_NE(managed.ui(), nullptr);
  ASSERT_NE(managed.servers(), nullptr);
  EXPECT_EQ(managed.ui()->dir, home / "config" / "net.pellorin.zarvo");
  EXPECT_EQ(managed.servers()->base(), home / "data" / "net.pellorin.zarvo");
  EXPECT_EQ(managed.app(), app);
  EXPECT_TRUE(fs::is_empty(home)) << "start-up created a folder";

  // The server manager's emitter reaches the page's listeners, and goes quiet once the application is gone.
  managed.servers()->emitter()("server-status", {{"id", "s1"}, {"state", "running"}});
  ASSERT_EQ(app->events.size(), 1u);
  EXPECT_EQ(app->events[0].first, "server-status");
  EXPECT_EQ(app->events[0].second["state"], "running");
  auto emitter = managed.servers()->emitter();
  managed.manage_app(nullptr);
  app.reset();
  emitter("server-log", {{"id", "s1"}, {"line", "x"}});

  // With no server running, exit does not wait.
  const auto start = std::chrono::steady_clock::now();
  on_exit(managed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(StartupTest, RelativeXdgFoldersFallBackToTheHome) {
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(app_info::config_dir(), home / ".config" / "net.pellorin.zarvo");
  EXPECT_EQ(app_info::local_data_dir(), home / ".local" / "share" / "net.pellorin.zarvo");
}

TEST(StopSignalTest, FiresOnceForEveryWaiter) {
  StopSignal signal;
  EXPECT_FALSE(signal.wait_for(std::chrono::milliseconds(10)));
  std::thread waiter([&] { EXPECT_TRUE(signal.wait_for(std::chrono::seconds(10))); });
  signal.fire();
  waiter.join();
  EXPECT_TRUE(signal.fired());
  EXPECT_TRUE(signal.wait_for(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace zarvo_app
