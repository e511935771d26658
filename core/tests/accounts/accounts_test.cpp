// The account store against a real Secret Service (gnome-keyring in a private D-Bus session) and account
// resolution against the sign-in fakes.

#include "zarvo_core/accounts/accounts.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "zarvo_fakes/keyring.hpp"
#include "zarvo_fakes/sign_in.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace zarvo_core::accounts {
namespace {

// Follows accounts between a JSON file, the vault that keeps their tokens and the sign-in
// services. The file tests save, load and damage the file under a temporary data root, while the
// plain store tests work on the object in memory. The resolution tests add a fake sign-in server
// and a fixed clock, and some of them hold a refresh on the network while other threads use the
// store. The vault outlives a single test and the fixtures do not empty it, so tests that save
// accounts use uuids of their own.
[[maybe_unused]] const bool keyring_session = zarvo_fakes::in_keyring_session();

using nlohmann::json;
using zarvo_fakes::error_of;
using zarvo_fakes::read_text;
using zarvo_fakes::write_text;
using Step = zarvo_fakes::SignInFake::Step;

// The resolution clock and the view checks use this fixed time and expiries are offsets from it,
// so results do not depend on the real date. One hour later is the 1700003600 in the expected
// file.
constexpr std::uint64_t now = 1'700'000'000;

// Braced initialisers are evaluated left to right, so `uuid` and `refresh` are read for the name
// and the game token before they are moved from. With "aaaa1111" and "refresh-a" the name is
// Name_aaaa and the game token mc-token-refresh-a.
auth::Account ms_account(std::string uuid, std::string refresh = "refresh-1", std::uint64_t expires = now + 3600) {
  return auth::Account{"Name_" + uuid.substr(0, 4), std::move(uuid), "mc-token-" + refresh, expires, std::move(refresh)};
}

// The desktop vault, except that it refuses to store anything.
class RefusingVault : public secret_store::Vault {
 public:
  std::optional<std::string> get(std::string_view key) override { return secret_store::desktop().get(key); }
  // A returned text means the vault refused; a successful store returns nullopt. Reads and
  // removals still reach the desktop vault.
  std::optional<std::string> set(std::string_view, std::string_view) override { return "the collection is locked"; }
  void remove(std::string_view key) override { secret_store::desktop().remove(key); }
};

class Accounts : public ::testing::Test {
 protected:
  zarvo_fakes::TempDir temp;
  // Members are initialised in declaration order, so `temp` must stay above this. The data folder
  // is named here but not created, which lets a test check that loading leaves it absent.
  paths::Dirs dirs{temp.path() / "data"};
  secret_store::Vault& vault = secret_store::desktop();
};

TEST_F(Accounts, SecretServiceIsReachable) {
  ASSERT_TRUE(keyring_session);
  EXPECT_EQ(vault.set("zarvo-test-probe", "value"), std::nullopt);
  EXPECT_EQ(vault.get("zarvo-test-probe"), "value");
  vault.remove("zarvo-test-probe");
  // A missing key reads as nullopt rather than as an empty value. Removing the probe also leaves
  // the shared vault as a later run expects it.
  EXPECT_EQ(vault.get("zarvo-test-probe"), std::nullopt);
}

TEST_F(Accounts, MigratesTheLegacyFileOnlyWhenItHasARefreshToken) {
  const auto legacy = [](const std::string& refresh) {
    return json{{"name", "Old"}, {"uuid", "0011aabb"}, {"mc_access_token", "mc-old"}, {"mc_expires_at", now},
                {"ms_refresh_token", refresh}}.dump();
  };
  // Garbled and token-less legacy files stay where they are and give an empty store; nothing is written.
  for (const std::string& text : {legacy(""), std::string("{\"name\": ")}) {
    // The token-less text parses but has an empty refresh token, while the second text breaks off
    // after a key. Writing again replaces the file, so both cases start without an accounts file.
    write_text(dirs.account_file(), text);
    EXPECT_TRUE(Store::load(dirs, vault).microsoft.empty());
    EXPECT_TRUE(std::filesystem::exists(dirs.account_file()));
    EXPECT_FALSE(std::filesystem::exists(dirs.accounts_file()));
  }
  write_text(dirs.account_file(), legacy("refresh-legacy"));
  const Store store = Store::load(dirs, vault);
  ASSERT_EQ(store.microsoft.size(), 1u);
  EXPECT_EQ(store.active, "ms:0011aabb");
  EXPECT_FALSE(std::filesystem::exists(dirs.account_file()));
  const json file = json::parse(read_text(dirs.accounts_file()));
  // The load moved the token to the vault and left a blank in the file. The second load below has
  // just the new file to go by, so getting refresh-legacy back proves that the vault holds it.
  EXPECT_EQ(file["microsoft"][0]["ms_refresh_token"], "");
  EXPECT_EQ(Store::load(dirs, vault).microsoft.at(0).ms_refresh_token, "refresh-legacy");
}

TEST_F(Accounts, NoFilesGiveAnEmptyStoreAndWriteNothing) {
  const Store store = Store::load(dirs, vault);
  EXPECT_TRUE(store.views(now).empty());
  EXPECT_FALSE(std::filesystem::exists(dirs.root));
}

TEST_F(Accounts, FileHoldsEmptyTokensOwnerOnlyAndLoadRefillsThem) {
  Store store;
  store.upsert_microsoft(ms_account("aaaa1111", "refresh-a"));
  store.add_offline("Steve");
  store.save(dirs, vault);

  const std::string text = read_text(dirs.accounts_file());
  // Neither token may appear anywhere in the text, whatever field it might have slipped into.
  EXPECT_EQ(text.find("refresh-a"), std::string::npos);
  EXPECT_EQ(text.find("mc-token"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  const json file = json::parse(text);
  // Both sides are parsed and dumped again with sorted keys, so spacing and member order do not
  // matter, but an extra or missing member does. Steve was added last and is therefore active.
  EXPECT_EQ(file.dump(), json::parse(R"({"microsoft":[{"name":"Name_aaaa","uuid":"aaaa1111","mc_access_token":"",
      "mc_expires_at":1700003600,"ms_refresh_token":""}],"offline":[{"name":"Steve",
      "uuid":")" + offline_uuid("Steve") + R"("}],"active":"offline:)" + offline_uuid("Steve") + R"("})").dump());
  struct stat info {};
  ASSERT_EQ(::stat(dirs.accounts_file().c_str(), &info), 0);
  // The mask drops the file type bits from the mode, leaving the permissions: read and write for
  // the owner, nothing for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(vault.get("ms-refresh-token-aaaa1111"), "refresh-a");

  const Store loaded = Store::load(dirs, vault);
  // Comparing the whole account shows that both tokens came back from the vault and that the
  // expiry survived.
  EXPECT_EQ(loaded.microsoft.at(0), store.microsoft.at(0));
  // The caller's store keeps its tokens after a save.
  EXPECT_EQ(store.microsoft.at(0).ms_refresh_token, "refresh-a");
}

TEST_F(Accounts, AGameTokenMissingFromTheVaultCountsAsExpired) {
  Store store;
  store.upsert_microsoft(ms_account("bbbb2222"));
  store.save(dirs, vault);
  vault.remove(access_key("bbbb2222"));
  // The saved expiry was an hour ahead. With the game token gone it loads as 0, so the account is
  // treated as due for a refresh instead of being used with an empty token.
  EXPECT_EQ(Store::load(dirs, vault).microsoft.at(0).mc_expires_at, 0u);
}

TEST_F(Accounts, RefusedTokensAreLeftOutAndTheAccountNeedsASignIn) {
  RefusingVault refusing;
  // The update still succeeds when the vault refuses the tokens: the account is written without
  // them, and the loss shows up later as a needed sign-in.
  update(dirs, [](Store& s) { s.upsert_microsoft(ms_account("cccc3333", "refresh-secret", now + 30)); }, refusing);
  const std::string text = read_text(dirs.accounts_file());
  EXPECT_EQ(text.find("refresh-secret"), std::string::npos);
  EXPECT_EQ(text.find("mc-token"), std::string::npos);
  const auto views = Store::load(dirs, refusing).views(now);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(views[0].needs_login);
}

TEST_F(Accounts, UnreadableDocumentsFailEveryLoadAndStayUntouched) {
  // The four cases are an empty file, a cut-off object, an account without `mc_expires_at` and a
  // repeated key. An empty file is thus an error and not an empty store.
  for (const std::string text : {"", "{", R"({"microsoft":[{"name":"a","uuid":"b","mc_access_token":"",
                                   "ms_refresh_token":""}]})", R"({"active":null,"active":null})"}) {
    write_text(dirs.accounts_file(), text);
    EXPECT_NE(error_of([&] { Store::load(dirs, vault); }), "<no error>") << text;
    // Even a change that does nothing must fail here, because saving after a failed load would
    // replace the user's accounts with an empty store.
    EXPECT_NE(error_of([&] { update(dirs, [](Store&) {}, vault); }), "<no error>");
    EXPECT_EQ(read_text(dirs.accounts_file()), text);
  }
  write_text(dirs.accounts_file(), R"({"microsoft":[{"name":"a","uuid":"b","mc_access_token":"",
      "ms_refresh_token":""}]})");
  EXPECT_THAT(error_of([&] { Store::load(dirs, vault); }), ::testing::StartsWith("missing field `mc_expires_at`"));
  // An empty object is valid, with blanks after it allowed: the lists and `active` may be absent,
  // unlike the fields inside an account.
  write_text(dirs.accounts_file(), "{}  \n");
  EXPECT_EQ(Store::load(dirs, vault).active, std::nullopt);
}

TEST(Store, OfflineNames) {
  Store store;
  store.add_offline("  Steve\t");
  store.add_offline("Steve");
  store.add_offline("steve");
  // Three additions give two entries: the first name is trimmed to "Steve", which the second
  // repeats, while "steve" differs in case and counts as another player.
  ASSERT_EQ(store.offline.size(), 2u);
  EXPECT_EQ(store.offline[0].name, "Steve");
  EXPECT_EQ(store.active, "offline:" + offline_uuid("steve"));
  // These are too short with 2 characters, too long with 17, outside ASCII, with a dash, and empty
  // once trimmed.
  for (const char* bad : {"ab", "abcdefghijklmnopq", "Jérôme", "ab-cd", "  "}) {
    EXPECT_EQ(error_of([&] { store.add_offline(bad); }), player_name_message) << bad;
  }
  EXPECT_EQ(store.offline.size(), 2u);
  // A fixed result pins the derivation itself. If it changed, the same offline name would get
  // another uuid and so another account id.
  EXPECT_EQ(offline_uuid("Player"), "a01e3843-e521-3998-958a-f459800e4d11");
}

TEST(Store, ChoosingViewsAndRemoving) {
  Store store;
  store.add_offline("Alex_1");
  store.upsert_microsoft(ms_account("m1", "", now + 60));
  store.upsert_microsoft(ms_account("m2", "", now + 61));
  store.upsert_microsoft(ms_account("m3", "r", 0));
  // In turn: a uuid that is not stored, an id without a separator, an unknown kind, and a stored
  // uuid in the wrong case. A refused choice leaves `active` alone, so it is still the last
  // account added.
  for (const char* bad : {"ms:nope", "offline", "xbox:m1", "ms:M1"}) {
    EXPECT_EQ(error_of([&] { store.set_active(bad); }), "unknown account") << bad;
  }
  EXPECT_EQ(store.active, "ms:m3");
  store.set_active("offline:" + offline_uuid("Alex_1"));

  const auto views = store.views(now);
  std::vector<std::string> rows;
  for (const auto& v : views) rows.push_back(v.id + (v.active ? " active" : "") + (v.needs_login ? " login" : ""));
  // Without a refresh token, 60 seconds left already calls for a sign-in (m1) and 61 do not (m2).
  // The token of m3 has long expired, but its refresh token can renew it. Microsoft accounts are
  // listed before offline ones, although Alex_1 was added first.
  EXPECT_EQ(rows, (std::vector<std::string>{"ms:m1 login", "ms:m2", "ms:m3", "offline:" + offline_uuid("Alex_1") + " active"}));

  // The same uuid again is replaced in place and made active.
  store.upsert_microsoft(ms_account("m1", "new-refresh"));
  EXPECT_EQ(store.microsoft[0].ms_refresh_token, "new-refresh");
  EXPECT_EQ(store.active, "ms:m1");

  // Removing the active account picks the first Microsoft account, then the first offline one, then none.
  Store quiet;
  quiet.add_offline("Alex_1");
  quiet.upsert_microsoft(ms_account("m1"));
  quiet.upsert_microsoft(ms_account("m2"));
  secret_store::Vault& vault = secret_store::desktop();
  quiet.remove("ms:m2", vault);
  EXPECT_EQ(quiet.active, "ms:m1");
  quiet.remove("ms:m1", vault);
  EXPECT_EQ(quiet.active, "offline:" + offline_uuid("Alex_1"));
  // Removing an unknown id is quietly ignored, whereas `set_active` throws for one.
  quiet.remove("nothing-here", vault);
  EXPECT_EQ(quiet.offline.size(), 1u);
  quiet.remove("offline:" + offline_uuid("Alex_1"), vault);
  EXPECT_EQ(quiet.active, std::nullopt);
}

TEST_F(Accounts, RemoveDeletesTheTokensFromTheVault) {
  update(dirs, [](Store& s) { s.upsert_microsoft(ms_account("dddd4444", "refresh-d")); }, vault);
  ASSERT_EQ(vault.get(secret_key("dddd4444")), "refresh-d");
  // `remove` is given the vault because saving the shortened store is not what deletes tokens:
  // they sit under keys made from the uuid.
  update(dirs, [&](Store& s) { s.remove("ms:dddd4444", vault); }, vault);
  EXPECT_EQ(vault.get(secret_key("dddd4444")), std::nullopt);
  EXPECT_EQ(vault.get(access_key("dddd4444")), std::nullopt);
}

class Resolve : public Accounts {
 protected:
  void SetUp() override { fake.apply_environment(); }
  // Only the wall time is replaced; the other members keep their defaults.
  auth::Clock clock() {
    auth::Clock c;
    c.wall_secs = [] { return now; };
    return c;
  }
  Identity resolve_now(std::optional<std::string> client_id = "client-1") {
    return resolve(dirs, client, client_id, vault, clock());
  }
  // Adding a Microsoft account also makes it active, so the next resolution picks it.
  void store_active(const auth::Account& account) {
    update(dirs, [&](Store& s) { s.upsert_microsoft(account); }, vault);
  }

  zarvo_fakes::SignInFake fake;
  http::Client client = http_client();
};

TEST_F(Resolve, NoAccountOrOfflineNeedNoNetwork) {
  EXPECT_EQ(resolve_now().name(), "Player");
  EXPECT_FALSE(std::filesystem::exists(dirs.accounts_file()));
  update(dirs, [](Store& s) { s.add_offline("Alex_1"); }, vault);
  const Identity offline = resolve_now();
  EXPECT_EQ(offline.name(), "Alex_1");
  EXPECT_EQ(offline.microsoft(), nullptr);
  EXPECT_EQ(fake.count(Step::refresh), 0u);
}

TEST_F(Resolve, RefreshesAtSixtySecondsAndNotAtSixtyOne) {
  // With 61 seconds left the stored token is used as it is, and the file must stay the same to the
  // byte.
  store_active(ms_account("eeee5555", "refresh-e", now + 61));
  const std::string before = read_text(dirs.accounts_file());
  EXPECT_EQ(resolve_now().microsoft()->mc_access_token, "mc-token-refresh-e");
  EXPECT_EQ(fake.count(Step::refresh), 0u);
  EXPECT_EQ(read_text(dirs.accounts_file()), before);

  // Adding Alex_1 makes it active, so the Microsoft account has to be chosen again. The expiry is
  // moved to exactly 60 seconds ahead, the first value that counts as due.
  update(dirs, [](Store& s) { s.add_offline("Alex_1"); s.set_active("ms:eeee5555"); s.microsoft[0].mc_expires_at = now + 60; }, vault);
  const Identity renewed = resolve_now();
  EXPECT_EQ(fake.count(Step::refresh), 1u);
  EXPECT_EQ(fake.last_form(Step::refresh).at("refresh_token"), "refresh-e");
  // The renewed account comes from the profile and replaces the stored one in place; active stays as it was.
  EXPECT_EQ(renewed.name(), "Tess_K");
  const Store stored = Store::load(dirs, vault);
  EXPECT_EQ(stored.microsoft.at(0), *renewed.microsoft());
  EXPECT_EQ(stored.active, "ms:eeee5555");
  EXPECT_NE(stored.microsoft.at(0).ms_refresh_token, "refresh-e");
}

TEST_F(Resolve, ARefreshWithoutANewRefreshTokenKeepsTheOldOne) {
  // The fake now answers without a new refresh token. Storing that absence as an empty token would
  // leave the account unable to renew itself next time.
  fake.rotate_refresh_token = false;
  store_active(ms_account("ffff6666", "refresh-f", 0));
  resolve_now();
  EXPECT_EQ(Store::load(dirs, vault).microsoft.at(0).ms_refresh_token, "refresh-f");
}

TEST_F(Resolve, FailuresBeforeAndDuringTheRefresh) {
  store_active(ms_account("abab7777", "", 0));
  EXPECT_EQ(error_of([&] { resolve_now(); }), "Please sign in to this account again (Settings > Account)");
  store_active(ms_account("abab7777", "refresh-x", 0));
  EXPECT_EQ(error_of([&] { resolve_now(std::nullopt); }), "no Microsoft client ID to refresh the login");
  // Both failures above are found before a request is sent, so no refresh token is spent on them.
  EXPECT_EQ(fake.count(Step::refresh), 0u);

  // The message shown to the user carries the description from this answer, not the short error
  // code.
  fake.script(Step::refresh, {{400, R"({"error":"invalid_grant","error_description":"AADSTS70008: expired"})"}});
  EXPECT_EQ(error_of([&] { resolve_now(); }),
            "could not refresh the Microsoft login, sign in again in Settings > Account: refresh failed: AADSTS70008: expired");
  // A failed refresh leaves the stored account as it was.
  EXPECT_EQ(Store::load(dirs, vault).microsoft.at(0).ms_refresh_token, "refresh-x");

  // The file is written by hand because `set_active` would refuse these ids. A known kind with a
  // missing account and an unknown kind give different messages.
  write_text(dirs.accounts_file(), R"({"active":"ms:gone"})");
  EXPECT_EQ(error_of([&] { resolve_now(); }), "the selected account no longer exists");
  write_text(dirs.accounts_file(), R"({"active":"xbox:1"})");
  EXPECT_EQ(error_of([&] { resolve_now(); }), "unknown account");
}

TEST_F(Resolve, OverlappingResolutionsSpendTheRefreshTokenOnce) {
  fake.profile_id = "cdcd8888";
  store_active(ms_account("cdcd8888", "refresh-once", 0));
  std::vector<std::thread> threads;
  // Sized before the threads start, so every thread writes to an element of its own without a
  // lock. The elements are read after all threads have joined.
  std::vector<std::string> errors(4);
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { errors[i] = error_of([&] { resolve_now(); }); });
  for (auto& t : threads) t.join();
  // The first refresh is saved before the others look, so they find a valid token.
  EXPECT_EQ(fake.count(Step::refresh), 1u);
  EXPECT_EQ(errors, std::vector<std::string>(4, "<no error>"));
}

// Waits that only guard against a hang: the code under test answers at once, or stays blocked for good.
constexpr auto hang_guard = std::chrono::seconds(30);

// A latch that counts who reached it and lets them go together.
class Latch {
 public:
  // The arrival is counted and announced before the wait, and the wait gives up the mutex, so
  // others can arrive or open the latch meanwhile. Once it is open, later callers pass straight
  // through.
  void arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // Arrives without waiting.
  void pass() {
    const std::lock_guard lock(mutex_);
    ++arrived_;
    changed_.notify_all();
  }
  bool wait_for_arrivals(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping, so arrivals from before this call count too. False
    // means the guard time ran out.
    return changed_.wait_for(lock, hang_guard, [&] { return arrived_ >= n; });
  }
  std::size_t arrived() {
    const std::lock_guard lock(mutex_);
    return arrived_;
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t arrived_ = 0;
  bool open_ = false;
};

// Every request to the identity platform's token endpoint (here: the refresh grant) waits at the latch before the
// fake answers it, so a test acts while a refresh is on the network. Destroying it lets them all go.
class HeldRefresh {
 public:
  explicit HeldRefresh(zarvo_fakes::SignInFake& fake) {
    // The handler owns a share of the latch because it stays installed in the fake after this
    // object is gone. A later HeldRefresh installs a new handler with a closed latch in its place.
    fake.ms_login().raw().set_pre_routing_handler([latch = latch_](const httplib::Request& req, httplib::Response&) {
      if (req.path == "/consumers/oauth2/v2.0/token") latch->arrive();
      // Unhandled passes the request on to the fake's normal routes, so holding it delays the
      // answer without changing it.
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }
  ~HeldRefresh() { release(); }
  HeldRefresh(const HeldRefresh&) = delete;
  HeldRefresh& operator=(const HeldRefresh&) = delete;

  bool wait_for_requests(std::size_t n) { return latch_->wait_for_arrivals(n); }
  std::size_t requests() { return latch_->arrived(); }
  void release() { latch_->open(); }
  // Runs `work` and tells whether it finished while the refresh was still held.
  bool finishes_while_held(const std::function<void()>& work) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(hang_guard) == std::future_status::ready) {
      done.get();
      return true;
    }
    // The work may be waiting for the held refresh itself. Without letting that go, the `get`
    // below would block for good instead of reporting a failure.
    release();
    done.get();
    return false;
  }

 private:
  std::shared_ptr<Latch> latch_ = std::make_shared<Latch>();
};

// The desktop vault, telling when a store load has read it.
class WatchedVault : public secret_store::Vault {
 public:
  std::optional<std::string> get(std::string_view key) override {
    auto value = secret_store::desktop().get(key);
    // Counted after the desktop vault has answered, so an arrival means the value was already
    // read. `pass` is used because nothing opens this latch and `arrive` would block the load.
    reads.pass();
    return value;
  }
  std::optional<std::string> set(std::string_view key, std::string_view value) override {
    return secret_store::desktop().set(key, value);
  }
  void remove(std::string_view key) override { secret_store::desktop().remove(key); }
  Latch reads;
};

TEST_F(Resolve, ARefreshOnTheNetworkLeavesTheStoreToEveryoneElse) {
  fake.profile_id = "a1a1a1a1";
  store_active(ms_account("a1a1a1a1", "refresh-a", 0));
  // Declared before `held` so that it is destroyed after it. The future of an async task waits for
  // the task in its destructor; if a failed assertion leaves the test early, the refresh must be
  // let go first or that wait would not end.
  std::future<Identity> refresh;
  HeldRefresh held(fake);
  refresh = std::async(std::launch::async, [&] { return resolve_now(); });
  ASSERT_TRUE(held.wait_for_requests(1));

  std::vector<AccountView> listed;
  EXPECT_TRUE(held.finishes_while_held([&] {
    // Both calls would wait until the release if the refresh kept the store locked during its
    // request. The list is taken before Steve is added, hence one row below.
    listed = load_locked(dirs, vault).views(now);
    update(dirs, [](Store& s) { s.add_offline("Steve"); }, vault);
  }));
  EXPECT_EQ(listed.size(), 1u);
  EXPECT_EQ(held.requests(), 1u);

  held.release();
  const Identity renewed = refresh.get();
  // The renewed account went into the store as the change left it: the offline account it added stays active.
  const Store stored = Store::load(dirs, vault);
  ASSERT_EQ(stored.microsoft.size(), 1u);
  EXPECT_EQ(stored.microsoft[0], *renewed.microsoft());
  EXPECT_NE(stored.microsoft[0].ms_refresh_token, "refresh-a");
  EXPECT_EQ(stored.offline.size(), 1u);
  EXPECT_EQ(stored.active, "offline:" + offline_uuid("Steve"));
  EXPECT_EQ(fake.count(Step::refresh), 1u);
}

TEST_F(Resolve, WhatChangedDuringARefreshIsKept) {
  fake.profile_id = "b2b2b2b2";
  const auto refresh_while = [&](const std::function<void()>& meanwhile) {
    // Puts the account back with an expired token on every call, so the second scenario works
    // although the first one removed it.
    store_active(ms_account("b2b2b2b2", "refresh-b", 0));
    std::future<std::string> refresh;
    HeldRefresh held(fake);
    // The error is turned into text inside the task, so a failing resolution comes back as a value
    // to compare instead of an exception from `get`.
    refresh = std::async(std::launch::async, [&] { return error_of([&] { resolve_now(); }); });
    EXPECT_TRUE(held.wait_for_requests(1));
    EXPECT_TRUE(held.finishes_while_held(meanwhile));
    held.release();
    return refresh.get();
  };

  // Removed meanwhile: the refresh does not bring it back, neither to the file nor to the vault.
  EXPECT_EQ(refresh_while([&] { update(dirs, [&](Store& s) { s.remove("ms:b2b2b2b2", vault); }, vault); }),
            "the selected account no longer exists");
  EXPECT_TRUE(Store::load(dirs, vault).microsoft.empty());
  EXPECT_EQ(vault.get(secret_key("b2b2b2b2")), std::nullopt);

  // Signed in anew meanwhile: the sign-in's tokens stay; the resolution still gets a working account.
  const auto sign_in = [&] {
    // This account has a game token valid for another hour, so the waiting resolution has
    // something usable even though its own refresh result is not stored.
    update(dirs, [](Store& s) { s.upsert_microsoft(ms_account("b2b2b2b2", "signed-in")); }, vault);
  };
  EXPECT_EQ(refresh_while(sign_in), "<no error>");
  const Store stored = Store::load(dirs, vault);
  ASSERT_EQ(stored.microsoft.size(), 1u);
  EXPECT_EQ(stored.microsoft[0].ms_refresh_token, "signed-in");
  EXPECT_EQ(stored.microsoft[0].mc_access_token, "mc-token-signed-in");
}

TEST_F(Resolve, TwoResolutionsOfOneAccountMakeOneRefresh) {
  fake.profile_id = "c3c3c3c3";
  store_active(ms_account("c3c3c3c3", "refresh-c", 0));
  // Given to the second resolution alone, so reads by the first one cannot be mistaken for it.
  WatchedVault watched;
  std::future<Identity> first;
  std::future<Identity> second;
  HeldRefresh held(fake);
  first = std::async(std::launch::async, [&] { return resolve_now(); });
  ASSERT_TRUE(held.wait_for_requests(1));
  // The second one reads the store while the first refresh is on the network, so it too finds the token due.
  second = std::async(std::launch::async, [&] { return resolve(dirs, client, "client-1", watched, clock()); });
  EXPECT_TRUE(watched.reads.wait_for_arrivals(1));
  held.release();
  const Identity one = first.get();
  const Identity two = second.get();
  EXPECT_EQ(fake.count(Step::refresh), 1u);
  // The profile request comes after the token exchange; a count of one shows that the rest of the
  // sign-in chain was not repeated either.
  EXPECT_EQ(fake.count(Step::mc_profile), 1u);
  EXPECT_EQ(two.microsoft()->mc_access_token, one.microsoft()->mc_access_token);
}

TEST_F(Resolve, SignInStoresTheAccountAndReplacesTheSameUuidInPlace) {
  fake.pending_polls = 0;
  auth::Clock fast = clock();
  // Waiting between polls costs no real time.
  fast.sleep = [](std::chrono::seconds) {};
  update(dirs, [](Store& s) {
    // This is the uuid the fake's profile reports when a test does not set `profile_id`, so the
    // sign-in meets an account already stored. "other" is added after it and is active until then,
    // which makes the final check on `active` meaningful.
    s.upsert_microsoft(ms_account("3f1c2a9be84d4b7e9a01c2d3e4f5a6b7", "old"));
    s.upsert_microsoft(ms_account("other"));
  }, vault);
  const auth::Account added = add_microsoft(dirs, client, "client-1", {}, vault, fast);
  const Store stored = Store::load(dirs, vault);
  ASSERT_EQ(stored.microsoft.size(), 2u);
  EXPECT_EQ(stored.microsoft[0], added);
  EXPECT_EQ(stored.active, "ms:3f1c2a9be84d4b7e9a01c2d3e4f5a6b7");
}

}  // namespace
}  // namespace zarvo_core::accounts
