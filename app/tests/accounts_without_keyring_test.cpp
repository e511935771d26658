// Accounts where the desktop offers no Secret Service (the session bus address leads nowhere), against the
// sign-in fakes: a sign-in plays until the program ends, a silent service ends every request with an error, and
// neither a token nor a hung request reaches the page.

#include <sys/stat.h>

#include <chrono>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/active_account.hpp"
#include "commands/registry.hpp"
#include "recording_app.hpp"
#include "row_runner.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/net/config.hpp"
#include "zarvo_fakes/server.hpp"
#include "zarvo_fakes/sign_in.hpp"
#include "zarvo_fakes/test_support.hpp"

using namespace zarvo_app;
using nlohmann::json;
using zarvo_fakes::read_text;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::write_text;
using zarvo_app::testing::RecordingApp;
namespace accounts = zarvo_core::accounts;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Set before anything reaches for the bus.
const ScopedEnv no_session_bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zarvo-no-bus"};

class NoKeyring : public ::testing::Test {
 protected:
  NoKeyring() {
    fake_.apply_environment();
    fake_.pending_polls = 0;
    register_accounts_commands(table_);
    register_launch_commands(table_);
    managed_.manage_app(app_);
  }
  zarvo_core::paths::Dirs dirs() const { return state_->dirs(); }
  std::string silent_url() const { return "http://127.0.0.1:" + std::to_string(silent_.port()); }

  zarvo_fakes::SignInFake fake_;
  zarvo_fakes::SilentListener silent_;
  ScopedEnv client_id_{"ZARVO_CLIENT_ID", "11111111-2222-3333-4444-555555555555"};
  zarvo_fakes::TempDir dir_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(dir_.path() / "Zarvo", zarvo_core::http_client());
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  Managed managed_{state_};
  CommandTable table_;
  rows::RowRunner runner_{table_, managed_};
};

}  // namespace

TEST_F(NoKeyring, ASignInPlaysAndItsTokenNeverReachesAFileNorTheLog) {
  ASSERT_EQ(runner_.ok("login"), "Tess_K");
  const std::string file = read_text(dirs().accounts_file());
  EXPECT_EQ(file.find("mc-access-"), std::string::npos);
  EXPECT_EQ(file.find("ms-refresh-"), std::string::npos);
  EXPECT_EQ(runner_.ok("list_accounts")[0]["needs_login"], false);

  const auto identity = active_identity(*state_);
  ASSERT_NE(identity.microsoft(), nullptr);
  const std::string token = identity.microsoft()->mc_access_token;
  EXPECT_THAT(token, ::testing::StartsWith("mc-access-"));
  EXPECT_EQ(fake_.count(zarvo_fakes::SignInFake::Step::refresh), 0u);

  // A game that writes its token into its log: the page never gets it, neither shown nor copied.
  const auto instance = zarvo_core::instance::Instance::create(dirs(), "Logged", "1.20.1",
                                                               zarvo_core::instance::Loader::vanilla);
  write_text(instance.game_dir(dirs()) / "logs" / "latest.log",
             "[main] Setting user: Tess_K\n[main] --accessToken " + token + " --userType msa\n" + token + "\n");
  const json shown = runner_.ok("read_log", {{"id", instance.id}});
  EXPECT_EQ(shown, "[main] Setting user: Tess_K\n[main] --accessToken ******** --userType msa\n********\n");
}

TEST_F(NoKeyring, ASilentServiceEndsEachRequestAndHoldsNoOneUp) {
  state_->http.set_limits({60s, 1s});
  const auto started = std::chrono::steady_clock::now();
  {
    ScopedEnv silent(zarvo_core::config::env_name(zarvo_core::config::Service::ms_login), silent_url());
    EXPECT_THAT(runner_.error("login", json::object()), ::testing::AllOf(::testing::HasSubstr("error sending request for url ("),
                                                         ::testing::EndsWith("\nNo internet connection?")));
  }
  ASSERT_EQ(runner_.ok("login"), "Tess_K");

  // A refresh that is due, against a service that never answers: it fails, and the accounts lock it holds is
  // let go, so the list and a new offline account are answered meanwhile.
  accounts::update(dirs(), [](accounts::Store& store) { store.microsoft.at(0).mc_expires_at = 1; });
  ScopedEnv silent(zarvo_core::config::env_name(zarvo_core::config::Service::ms_login), silent_url());
  auto refresh = std::async(std::launch::async, [this] {
    return zarvo_fakes::error_of([&] { active_identity(*state_); });
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runner_.ok("add_offline_account", {{"name", "Steve"}}), nullptr);
  EXPECT_EQ(runner_.ok("list_accounts").size(), 2u);
  ASSERT_EQ(refresh.wait_for(30s), std::future_status::ready);
  EXPECT_THAT(refresh.get(), ::testing::StartsWith("could not refresh the Microsoft login, sign in again in "
                                                   "Settings > Account: error sending request for url ("));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(NoKeyring, AFifoInPlaceOfTheStoreIsADamagedStore) {
  fs::create_directories(dirs().root);
  ASSERT_EQ(::mkfifo(dirs().accounts_file().c_str(), 0600), 0);
  const std::string text = runner_.error("list_accounts", json::object());
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(runner_.error("add_offline_account", {{"name", "Steve"}}), text);
}
