// The sign-in chain and the device-code loop against the loopback fakes of the identity platform, Xbox Live
// and the game services, with a clock that only moves when the code waits.

#include "zarvo_core/accounts/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "zarvo_fakes/sign_in.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace zarvo_core::auth {
namespace {

using zarvo_fakes::error_of;
using Fake = zarvo_fakes::SignInFake;
using Step = Fake::Step;
using nlohmann::json;

// Time stands still except while the code under test waits; every wait and request is logged in order.
struct FakeTime {
  std::uint64_t wall = 1'700'000'000;
  std::chrono::steady_clock::time_point mono{};
  std::vector<std::string> log;
  // May stay null; the sleep closure then logs 0 polls instead of reading the fake.
  Fake* fake = nullptr;

  // The three closures hold a pointer to this object, not copies of its fields. A test can change
  // wall after building a Clock and the code sees the new value, but the FakeTime must stay in
  // place for as long as the Clock is used.
  Clock clock() {
    Clock c;
    c.wall_secs = [this] { return wall; };
    c.monotonic = [this] { return mono; };
    // The entry is written before the time moves and names the polls the fake has counted so far,
    // so one string tells both how long the code waited and between which two requests.
    c.sleep = [this](std::chrono::seconds s) {
      log.push_back("wait " + std::to_string(s.count()) + " after " +
                    std::to_string(fake ? fake->count(Step::device_poll) : 0) + " polls");
      // A wait moves only the monotonic clock. The wall clock stays put, so tests can compare an
      // expiry with time.wall even after a login that waited.
      mono += s;
    };
    return c;
  }
};

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.apply_environment();
    // Without this link each wait would be logged as "after 0 polls", and the order checks on the
    // device-code loop would fail.
    time.fake = &fake;
  }
  // The refresh token has a recognisable value because the chain has to carry it unchanged into
  // the Account.
  MsTokens tokens() { return MsTokens{"ms-access-x", "ms-refresh-original"}; }

  Fake fake;
  http::Client client = http_client();
  FakeTime time;
};

TEST_F(SignIn, ChainBuildsTheAccountFromTheProfileAndTheXstsUserHash) {
  // A user hash in the user-authentication answer that differs from XSTS's must not reach the identity token.
  fake.script(Step::xbox_user, {{200, R"({"Token":"xbl-user-1","DisplayClaims":{"xui":[{"uhs":"uhs-WRONG"}]}})"}});
  const Account account = account_from_ms(client, tokens(), time.clock());
  EXPECT_EQ(account.name, "Tess_K");
  EXPECT_EQ(account.uuid, "3f1c2a9be84d4b7e9a01c2d3e4f5a6b7");
  // The fake's default lifetime is 86400 seconds, so the expected expiry is 1700000000 + 86400 =
  // 1700086400.
  EXPECT_EQ(account.mc_expires_at, time.wall + 86400);
  EXPECT_EQ(account.ms_refresh_token, "ms-refresh-original");
  EXPECT_THAT(account.mc_access_token, ::testing::StartsWith("mc-access-"));
  const json login = json::parse(fake.last_body(Step::mc_login));
  // MatchesRegex compares the whole string, so the scripted "uhs-WRONG" cannot pass: after "uhs-"
  // only digits are accepted up to the semicolon.
  EXPECT_THAT(login["identityToken"].get<std::string>(), ::testing::MatchesRegex("XBL3\\.0 x=uhs-[0-9]+;xsts-[0-9]+"));
  const json user = json::parse(fake.last_body(Step::xbox_user));
  EXPECT_EQ(user["Properties"]["RpsTicket"], "d=ms-access-x");
  EXPECT_EQ(user.begin().key(), "Properties");
}

TEST_F(SignIn, XstsRefusalsReadTheirCodeFromTheBody) {
  // Only a non-negative whole number counts as a code. Known codes get their own sentence and an
  // unknown one such as 123 is quoted, while a string, a negative number, a fraction, HTML or an
  // empty body fall back to the general text. The known codes are above 2147483647, so a signed
  // 32-bit integer could not hold them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"Identity":"0","XErr":2148916233,"Message":"","Redirect":"https://start.ui.xboxlive.com/CreateAccount"})",
       "This Microsoft account has no Xbox account. Create one first."},
      {R"({"XErr":2148916235})", "Xbox Live is not available in your country."},
      {R"({"XErr":2148916236})", "The account needs adult verification on Xbox."},
      {R"({"XErr":2148916237})", "The account needs adult verification on Xbox."},
      {R"({"XErr":2148916238})", "Child account: an adult has to add it to a Microsoft family."},
      {R"({"XErr":123})", "Xbox error 123"},
      {R"({"XErr":"2148916233"})", "Xbox authorization failed"},
      {R"({"XErr":-5})", "Xbox authorization failed"},
      {R"({"XErr":21.5})", "Xbox authorization failed"},
      {"<html><body>Unauthorized</body></html>", "Xbox authorization failed"},
      {"", "Xbox authorization failed"},
  };
  for (const auto& [body, text] : cases) {
    fake.script(Step::xsts, {{401, body}});
    EXPECT_EQ(error_of([&] { account_from_ms(client, tokens(), time.clock()); }), text) << body;
  }
  // Checked once after the loop: none of the refusals may let the chain go on to the game login.
  EXPECT_EQ(fake.count(Step::mc_login), 0u);
}

TEST_F(SignIn, StepFailuresCarryTheirOwnTexts) {
  struct Case {
    Step step;
    Fake::Answer answer;
    std::string expected;  // a prefix for the client's own wording
  };
  // The same "Invalid app registration" wording appears with 403 and with 200. It is read as a
  // missing approval only on the refused answer; with status 200 the body is merely text that does
  // not decode.
  const std::vector<Case> cases = {
      {Step::xsts, {200, R"({"Token":"xsts-1","DisplayClaims":{"xui":[]}})"}, "no user hash from XSTS"},
      {Step::xsts, {200, R"({"Token":"xsts-1"})"}, "error decoding response body: missing field `DisplayClaims`"},
      {Step::mc_login, {403, R"({"errorMessage":"Invalid app registration, see https://aka.ms/AppRegInfo"})"},
       "Mojang has not approved this Azure client ID yet (see https://aka.ms/mce-reviewappid)"},
      {Step::mc_login, {200, "Invalid app registration"}, "error decoding response body"},
      {Step::mc_login, {500, ""}, "Minecraft login failed (500 Internal Server Error): "},
      {Step::mc_login, {429, "slow"}, "Minecraft login failed (429 Too Many Requests): slow"},
      {Step::mc_profile, {404, R"({"errorType":"NOT_FOUND"})"}, "This account does not own Minecraft: Java Edition"},
      {Step::mc_profile, {401, "{}"}, "HTTP status client error (401 Unauthorized) for url"},
      {Step::xbox_user, {400, ""}, "HTTP status client error (400 Bad Request) for url"},
  };
  for (const auto& c : cases) {
    // Only the step under test gets a scripted answer; the steps before it are answered by the
    // fake as usual, so the chain reaches the failure on its own.
    fake.script(c.step, {c.answer});
    const auto text = error_of([&] { account_from_ms(client, tokens(), time.clock()); });
    EXPECT_THAT(text, ::testing::StartsWith(c.expected)) << c.answer.body;
    // A prefix check alone would let extra text slip through after the colon. Only the 500 case
    // ends in a space, so only that one is also compared in full.
    if (c.expected.back() == ' ') {
      EXPECT_EQ(text, c.expected);  // nothing follows an empty body
    }
  }
}

TEST_F(SignIn, ExpirySaturatesAndFollowsTheWallClock) {
  // Plain unsigned addition would wrap: (2^64 - 6) + 1700000000 gives 1699999994, a moment before
  // the current time. The sum has to stop at the largest value instead.
  fake.mc_expires_in = std::numeric_limits<std::uint64_t>::max() - 5;
  EXPECT_EQ(account_from_ms(client, tokens(), time.clock()).mc_expires_at, std::numeric_limits<std::uint64_t>::max());
  fake.mc_expires_in = 600;
  time.wall = 0;  // a clock before the epoch reads as 0
  EXPECT_EQ(account_from_ms(client, tokens(), time.clock()).mc_expires_at, 600u);
}

TEST(TokenValidity, SixtySecondsBeforeTheEndCountAsExpired) {
  Account account;
  account.mc_expires_at = 1000;
  // With an expiry of 1000, the time 939 leaves 61 seconds and is valid; 940 leaves exactly 60 and
  // already counts as expired.
  EXPECT_TRUE(account.token_valid(939));
  EXPECT_FALSE(account.token_valid(940));
  // An expiry below the 60-second margin: computing 30 - 60 in unsigned arithmetic would wrap to a
  // huge number and make the token look valid at time 0.
  account.mc_expires_at = 30;
  EXPECT_FALSE(account.token_valid(0));
  EXPECT_FALSE(account.token_valid(std::numeric_limits<std::uint64_t>::max()));
}

TEST_F(SignIn, RefreshSendsTheGrantAndKeepsTheOldRefreshTokenWhenNoneComesBack) {
  const MsTokens rotated = refresh_ms(client, "client-1", "refresh-old");
  // The token passed in begins with "refresh-", so this prefix proves that the one from the answer
  // was taken.
  EXPECT_THAT(rotated.refresh_token, ::testing::StartsWith("ms-refresh-"));
  const auto form = fake.last_form(Step::refresh);
  EXPECT_EQ(form.at("grant_type"), "refresh_token");
  EXPECT_EQ(form.at("client_id"), "client-1");
  EXPECT_EQ(form.at("refresh_token"), "refresh-old");
  EXPECT_EQ(form.at("scope"), "XboxLive.signin offline_access");

  // When the answer has no refresh token, the caller's own is handed back; an empty one would
  // leave nothing to refresh with next time.
  fake.rotate_refresh_token = false;
  EXPECT_EQ(refresh_ms(client, "client-1", "refresh-old").refresh_token, "refresh-old");
}

TEST_F(SignIn, RefreshWithoutAnAccessTokenSaysWhy) {
  // The description is preferred, then the bare error code, then nothing after the colon. All
  // answers have status 400, so the body is decoded whatever the status, and only unreadable JSON
  // gives the decoding error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"error":"invalid_grant","error_description":"AADSTS70000: The grant has expired."})",
       "refresh failed: AADSTS70000: The grant has expired."},
      {R"({"error":"invalid_grant"})", "refresh failed: invalid_grant"},
      {"{}", "refresh failed: "},
      {"not json", "error decoding response body"},
  };
  for (const auto& [body, text] : cases) {
    fake.script(Step::refresh, {{400, body}});
    EXPECT_THAT(error_of([&] { refresh_ms(client, "c", "r"); }), ::testing::StartsWith(text)) << body;
  }
}

TEST_F(SignIn, DeviceCodeLoopWaitsOneIntervalBeforeEachPollAndSlowsDown) {
  fake.interval = 2;
  // The fake adds no pending answers of its own, so once the four scripted ones are used up the
  // fifth poll gets the tokens.
  fake.pending_polls = 0;
  const std::string slow = R"({"error":"slow_down","error_description":"slow down"})";
  const std::string pending = R"({"error":"authorization_pending"})";
  // A pending answer with status 400 keeps polling; so do two slow_downs, each adding five seconds.
  fake.script(Step::device_poll, {{400, pending}, {400, slow}, {400, slow}, {400, pending}});
  std::vector<std::string> shown;
  const Account account = login_with_device_code(
      client, "client-1",
      [&](const std::string& url, const std::string& code) {
        shown.push_back(url + " " + code);
        // Written to the same log as the waits, which proves that the player sees the code before
        // the first wait begins.
        time.log.push_back("code shown");
      },
      time.clock());
  EXPECT_EQ(account.name, "Tess_K");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_THAT(shown[0], ::testing::EndsWith("/link ZRV-4821"));
  // The interval starts at 2. The first pending answer leaves it there, the slow_downs raise it to
  // 2 + 5 = 7 and 7 + 5 = 12, and the last pending answer keeps 12. The raised interval lasts for
  // the rest of the login.
  EXPECT_EQ(time.log, (std::vector<std::string>{"code shown", "wait 2 after 0 polls", "wait 2 after 1 polls",
                                                "wait 7 after 2 polls", "wait 12 after 3 polls",
                                                "wait 12 after 4 polls"}));
  const auto form = fake.last_form(Step::device_poll);
  EXPECT_EQ(form.at("grant_type"), "urn:ietf:params:oauth:grant-type:device_code");
  EXPECT_EQ(form.at("client_id"), "client-1");
  EXPECT_EQ(fake.last_form(Step::device_code).at("scope"), "XboxLive.signin offline_access");
}

TEST_F(SignIn, DeviceCodeIntervalDefaultsAndFloor) {
  // A missing interval means 5 seconds. An explicit 0 is raised to 1, since otherwise the loop
  // would poll without any pause.
  for (const auto& [interval, wait] : std::vector<std::pair<std::optional<std::uint64_t>, std::string>>{
           {std::nullopt, "wait 5 after"}, {0, "wait 1 after"}}) {
    fake.interval = interval;
    fake.pending_polls = 0;
    // The log outlives each login, so it is emptied to make front() the first wait of this round.
    time.log.clear();
    login_with_device_code(client, "c", {}, time.clock());
    ASSERT_FALSE(time.log.empty());
    EXPECT_THAT(time.log.front(), ::testing::StartsWith(wait + " "));
  }
}

TEST_F(SignIn, DeviceCodeLoopFailures) {
  struct Case {
    std::vector<Fake::Answer> polls;
    std::string expected;
  };
  // Apart from pending and slow_down, an answer ends the loop at once. An error without a
  // description leaves the text after the second colon empty, and a 502 page is reported as
  // undecodable rather than polled again.
  const std::vector<Case> cases = {
      {{{200, "{}"}}, "unexpected response from Microsoft"},
      {{{400, R"({"error":"expired_token"})"}}, "login failed: expired_token: "},
      {{{400, R"({"error":"access_denied","error_description":"The user declined."})"}},
       "login failed: access_denied: The user declined."},
      {{{200, R"({"access_token":"a"})"}}, "no refresh token in response"},
      {{{200, R"({"access_token":1})"}}, "error decoding response body"},
      {{{502, "<html>bad gateway</html>"}}, "error decoding response body"},
  };
  for (const auto& c : cases) {
    fake.script(Step::device_poll, c.polls);
    EXPECT_THAT(error_of([&] { login_with_device_code(client, "c", {}, time.clock()); }),
                ::testing::StartsWith(c.expected));
  }
  // An access token next to an error code is a success.
  fake.script(Step::device_poll, {{200, R"({"access_token":"a","refresh_token":"r","error":"slow_down"})"}});
  EXPECT_EQ(login_with_device_code(client, "c", {}, time.clock()).ms_refresh_token, "r");
}

TEST_F(SignIn, APassedDeadlineEndsPollingWithoutARequest) {
  fake.expires_in = 3;
  fake.interval = 2;
  // Far more pending answers than fit in the lifetime, so only the deadline can end this login.
  fake.pending_polls = 100;
  const auto before = fake.count(Step::device_poll);
  EXPECT_EQ(error_of([&] { login_with_device_code(client, "c", {}, time.clock()); }), "the login code expired");
  // Polls at 2 s; the check at 4 s is past the deadline of 3 s and sends nothing.
  EXPECT_EQ(fake.count(Step::device_poll) - before, 1u);

  // A lifetime too large for the clock waits for the player rather than overflowing into the past.
  fake.expires_in = std::numeric_limits<std::uint64_t>::max();
  // One pending answer makes the loop go round again under the huge lifetime; a deadline that had
  // wrapped into the past would end the login as expired.
  fake.pending_polls = 1;
  EXPECT_EQ(login_with_device_code(client, "c", {}, time.clock()).name, "Tess_K");
}

TEST_F(SignIn, RefusedDeviceCodeRequestCarriesTheWholeBody) {
  const std::string body = R"({"error":"invalid_client","error_description":"AADSTS700016: Application not found."})";
  fake.script(Step::device_code, {{400, body}});
  // Unlike a failed refresh, which picks out the description, this message quotes the raw body, so
  // the comparison is exact.
  EXPECT_EQ(error_of([&] { login_with_device_code(client, "c", {}, time.clock()); }),
            "device code request failed: " + body);
  fake.script(Step::device_code, {{200, R"({"device_code":"d","user_code":"u","verification_uri":"v"})"}});
  // The scripted answer lacks both interval and expires_in, yet only the latter is reported: the
  // interval has a default, the lifetime is required.
  EXPECT_THAT(error_of([&] { request_device_code(client, "c"); }),
              ::testing::StartsWith("error decoding response body: missing field `expires_in`"));
}

TEST(Answers, TokenResponseRejectsRepeatedKeysAndWrongTypes) {
  // Unknown fields such as "extra" are ignored, and an answer with only an error is still a
  // readable one.
  EXPECT_EQ(read_token_response(R"({"error":"x","extra":[1]})").error, "x");
  // A plain nlohmann parse accepts a repeated key silently, so the reader has to refuse it itself.
  EXPECT_THAT(error_of([] { read_token_response(R"({"error":"x","error":"y"})"); }),
              ::testing::HasSubstr("duplicate field `error`"));
  EXPECT_THAT(error_of([] { read_token_response(R"({"refresh_token":5})"); }),
              ::testing::StartsWith("error decoding response body: invalid type"));
}

}  // namespace
}  // namespace zarvo_core::auth
