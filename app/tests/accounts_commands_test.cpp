// The account, sign-in and client-id commands run through their table rows, with the Secret Service of a
// private keyring session and the sign-in fakes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/active_account.hpp"
#include "commands/registry.hpp"
#include "recording_app.hpp"
#include "row_runner.hpp"
#include "zarvo_core/game/settings.hpp"
#include "zarvo_core/net/config.hpp"
#include "zarvo_fakes/keyring.hpp"
#include "zarvo_fakes/sign_in.hpp"
#include "zarvo_fakes/test_support.hpp"

using namespace zarvo_app;
using nlohmann::json;
using zarvo_fakes::read_text;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::write_text;
namespace accounts = zarvo_core::accounts;
using zarvo_app::testing::RecordingApp;

namespace {

// Runs during static initialisation, before main and so before a fixture reaches for the keyring.
// The value itself is not read again, hence maybe_unused.
[[maybe_unused]] const bool keyring_session = zarvo_fakes::in_keyring_session();

// GoogleTest builds a new fixture for each test, so every test starts with its own data folder,
// without accounts or settings, and with an empty event record.
class AccountCommands : public ::testing::Test {
 protected:
  // The body runs after all members exist: runner_ is built while the table is still empty, and
  // the rows must be registered here before a test sends its first command.
  AccountCommands() {
    register_accounts_commands(table_);
    managed_.manage_app(app_);
  }
  json ok(const std::string& name, json args = json::object()) { return runner_.ok(name, std::move(args)); }
  std::string error(const std::string& name, json args = json::object()) { return runner_.error(name, std::move(args)); }
  zarvo_core::paths::Dirs dirs() const { return zarvo_core::paths::Dirs{state_->data_root}; }
  // Renders the list as "name" or "name *" for the active account, so one comparison covers the
  // names, their order and which account is active.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const auto& row : ok("list_accounts")) {
      out.push_back(row["name"].get<std::string>() + (row["active"].get<bool>() ? " *" : ""));
    }
    return out;
  }

  // The order of these members matters: state_ takes its path from dir_, managed_ takes state_,
  // and runner_ takes table_ and managed_. Destruction runs backwards, so the folder outlives all
  // that works in it.
  zarvo_fakes::TempDir dir_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(dir_.path() / "Zarvo", zarvo_core::http_client());
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  Managed managed_{state_};
  CommandTable table_;
  rows::RowRunner runner_{table_, managed_};
};

TEST_F(AccountCommands, OfflineAccountsChooseAndRemove) {
  EXPECT_EQ(ok("list_accounts"), json::array());
  EXPECT_FALSE(std::filesystem::exists(dirs().accounts_file()));

  // The blanks around the name are trimmed. Adding Alex_1 again below makes no second row, and
  // Alex_1 ends up as the active account.
  EXPECT_EQ(ok("add_offline_account", {{"name", " Alex_1 "}}), nullptr);
  EXPECT_EQ(ok("add_offline_account", {{"name", "Steve"}}), nullptr);
  EXPECT_EQ(ok("add_offline_account", {{"name", "Alex_1"}}), nullptr);
  EXPECT_EQ(rows(), (std::vector<std::string>{"Alex_1 *", "Steve"}));
  const json first = ok("list_accounts")[0];
  // Comparing the dumps pins the whole key set, so an added field fails here. The id is "offline:"
  // plus the uuid derived from the name, which lets the later steps build an id from a name alone.
  EXPECT_EQ(first.dump(), json({{"id", "offline:" + accounts::offline_uuid("Alex_1")}, {"kind", "offline"},
                                {"name", "Alex_1"}, {"uuid", accounts::offline_uuid("Alex_1")}, {"active", true},
                                {"needs_login", false}}).dump());

  EXPECT_EQ(error("add_offline_account", {{"name", "x"}}), "A player name has 3 to 16 letters, digits or underscores");
  // The bytes are kept to show that choosing an unknown id leaves the file untouched.
  const std::string before = read_text(dirs().accounts_file());
  EXPECT_EQ(error("set_active_account", {{"id", "offline:00000000"}}), "unknown account");
  EXPECT_EQ(read_text(dirs().accounts_file()), before);

  EXPECT_EQ(ok("set_active_account", {{"id", "offline:" + accounts::offline_uuid("Steve")}}), nullptr);
  // Removing an id that is not in the list succeeds and changes nothing, unlike choosing one.
  EXPECT_EQ(ok("remove_account", {{"id", "nobody"}}), nullptr);
  // Steve is the active account at this point, so removing it has to hand the mark to the one
  // left, Alex_1.
  EXPECT_EQ(ok("remove_account", {{"id", "offline:" + accounts::offline_uuid("Steve")}}), nullptr);
  EXPECT_EQ(rows(), (std::vector<std::string>{"Alex_1 *"}));
  EXPECT_EQ(error("remove_account", json::object()),
            "invalid args `id` for command `remove_account`: command remove_account missing required key id");
}

TEST_F(AccountCommands, ABrokenStoreFailsEveryCommandWithTheSameText) {
  // A lone brace is JSON that breaks off. The test does not fix the error's wording, only that it
  // is not empty and that the changing commands repeat it without overwriting the damaged file.
  write_text(dirs().accounts_file(), "{");
  const std::string text = error("list_accounts");
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(error("add_offline_account", {{"name", "Steve"}}), text);
  EXPECT_EQ(error("remove_account", {{"id", "ms:x"}}), text);
  EXPECT_EQ(read_text(dirs().accounts_file()), "{");
}

TEST_F(AccountCommands, ClientIdComesFromSettingsThenTheBuildThenTheEnvironment) {
  // Whether an id is compiled in depends on the build, so the expectations below branch on it and
  // hold for both kinds.
  const auto built_in = zarvo_core::config::built_in_client_id();
  {
    ScopedEnv env("ZARVO_CLIENT_ID", "");
    // Set but empty is still an id, for a build without one, and the page hears that sign-in can work.
    EXPECT_EQ(client_id(*state_), built_in ? *built_in : "");
    EXPECT_EQ(ok("get_client_info")["env"], !built_in.has_value());
  }
  {
    ScopedEnv env("ZARVO_CLIENT_ID", std::nullopt);
    if (!built_in) {
      EXPECT_EQ(zarvo_fakes::error_of([&] { client_id(*state_); }), std::string(no_client_id_message));
    }
    // Without a built-in id the text is fixed. With one, the login gets past that check, so two
    // attempts are compared with each other.
    EXPECT_EQ(error("login"), built_in ? error("login") : no_client_id_message);
    // An id of blanks only counts as not set.
    write_text(dirs().settings_file(), R"({"client_id":"   "})");
    EXPECT_EQ(ok("get_client_info")["custom"], false);
    write_text(dirs().settings_file(), R"({"client_id":" abc "})");
    // Blanks matter only for deciding whether an id is set: " abc " is used as stored, and it goes
    // before a built-in id.
    EXPECT_EQ(client_id(*state_), " abc ");
    EXPECT_EQ(ok("get_client_info").dump(),
              json({{"built_in", built_in.has_value()}, {"custom", true}, {"env", false}}).dump());
  }
}

TEST_F(AccountCommands, SaveClientIdChecksTheShapeBeforeReadingAnything) {
  const std::string guid = "0a1B2c3D-4e5f-6789-abcd-ef0123456789";
  // The blanks around the id go, while its mixed upper and lower case is stored unchanged.
  EXPECT_EQ(ok("save_client_id", {{"clientId", "  " + guid + " "}}), nullptr);
  EXPECT_EQ(zarvo_core::settings::Settings::load(dirs()).client_id, guid);
  // Hyphens are accepted at every position, so 36 of them pass the shape check.
  EXPECT_EQ(ok("save_client_id", {{"clientId", std::string(36, '-')}}), nullptr);
  // In turn: 38 characters with braces, 35, 37, and the right length with a "g", which is no hex
  // digit.
  for (const std::string& bad : std::vector<std::string>{"{" + guid + "}", guid.substr(1), guid + "0",
                                                     "0g1b2c3d-4e5f-6789-abcd-ef0123456789"}) {
    EXPECT_EQ(error("save_client_id", {{"clientId", bad}}), "A client ID looks like 00000000-0000-0000-0000-000000000000");
  }
  // The last accepted id is still stored, so no refusal wrote to the settings.
  EXPECT_EQ(zarvo_core::settings::Settings::load(dirs()).client_id, std::string(36, '-'));
  // A blank id is no error: it clears the stored one.
  EXPECT_EQ(ok("save_client_id", {{"clientId", " \t"}}), nullptr);
  EXPECT_EQ(zarvo_core::settings::Settings::load(dirs()).client_id, std::nullopt);
  EXPECT_EQ(ok("get_client_info")["custom"], false);
}

TEST_F(AccountCommands, LoginShowsTheCodeStoresTheAccountAndAnswersTheName) {
  zarvo_fakes::SignInFake fake;
  fake.apply_environment();
  fake.pending_polls = 1;
  ScopedEnv env("ZARVO_CLIENT_ID", "11111111-2222-3333-4444-555555555555");
  // Stored first so that the list below shows the signed-in account taking both the front place
  // and the active mark.
  ok("add_offline_account", {{"name", "Steve"}});

  EXPECT_EQ(ok("login"), "Tess_K");
  ASSERT_EQ(app_->events.size(), 1u);
  EXPECT_EQ(app_->events[0].first, "login-code");
  EXPECT_EQ(app_->events[0].second, json({{"code", "ZRV-4821"}, {"url", fake.verification_uri}}));
  EXPECT_EQ(rows(), (std::vector<std::string>{"Tess_K *", "Steve"}));
  const std::string file = read_text(dirs().accounts_file());
  // Neither token prefix may occur in the accounts file.
  EXPECT_EQ(file.find("ms-refresh-"), std::string::npos);
  EXPECT_EQ(file.find("mc-access-"), std::string::npos);

  // The launch and the skin calls get the signed-in account as it is: no refresh is due.
  EXPECT_THAT(account_token(*state_), ::testing::StartsWith("mc-access-"));
  EXPECT_EQ(fake.count(zarvo_fakes::SignInFake::Step::refresh), 0u);
  // An offline account has no token for the skin calls, so account_token throws, while
  // active_identity still answers for it.
  ok("set_active_account", {{"id", "offline:" + accounts::offline_uuid("Steve")}});
  EXPECT_EQ(zarvo_fakes::error_of([&] { account_token(*state_); }), "Changing the skin needs a Microsoft account");
  EXPECT_EQ(active_identity(*state_).name(), "Steve");
}

TEST_F(AccountCommands, LoginFailuresReachThePageAsText) {
  zarvo_fakes::SignInFake fake;
  fake.apply_environment();
  ScopedEnv env("ZARVO_CLIENT_ID", "11111111-2222-3333-4444-555555555555");
  // The body of the refused reply becomes the end of the message the page shows.
  fake.script(zarvo_fakes::SignInFake::Step::device_code, {{400, "bad client"}});
  EXPECT_EQ(error("login"), "device code request failed: bad client");
  // Overrides the fake's address until the test ends. Nothing is expected to listen there, so the
  // connection itself fails, and that adds the question about the internet.
  ScopedEnv offline(zarvo_core::config::env_name(zarvo_core::config::Service::ms_login), "http://127.0.0.1:1");
  EXPECT_THAT(error("login"), ::testing::EndsWith("\nNo internet connection?"));
  EXPECT_FALSE(std::filesystem::exists(dirs().accounts_file()));
}

}  // namespace
