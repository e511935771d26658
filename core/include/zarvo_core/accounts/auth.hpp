#pragma once
// Microsoft sign-in as a sequence of named requests: the device code and its polling, the refresh grant, Xbox
// Live user authentication, XSTS, the game-services login and the player profile. Nothing here stores
// anything; the account store (accounts.hpp) keeps what comes out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarvo_core/base/clock.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/game/paths.hpp"
#include "zarvo_core/net/http_client.hpp"

namespace zarvo_core::auth {

// The wall clock in whole Unix seconds; 0 for a clock set before the epoch.
inline std::uint64_t now_secs() { return clock::unix_seconds(); }

// The clocks a sign-in and a refresh read, and how they wait; tests hand in their own.
struct Clock {
  std::function<std::uint64_t()> wall_secs = now_secs;
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::seconds)> sleep;  // empty: the thread sleeps
};

// One signed-in Microsoft account. In accounts.json both token fields are written empty: the tokens live in
// the secret store.
struct Account {
  std::string name;
  std::string uuid;  // the profile id as the game services write it
  std::string mc_access_token;
  std::uint64_t mc_expires_at = 0;  // Unix seconds
  std::string ms_refresh_token;

  bool operator==(const Account&) const = default;

  // The game token counts as valid while now + 60 is below mc_expires_at.
  bool token_valid(std::uint64_t now) const;
  bool token_valid() const { return token_valid(now_secs()); }

  // The legacy single-account file (account.json): none when it does not exist; other read failures and
  // documents that do not parse are errors.
  static std::optional<Account> load(const paths::Dirs& dirs);
};

// Reads one account record: all five keys required, unknown keys ignored.
Account read_account(const json::Node& node);
nlohmann::ordered_json to_json(const Account& account);

struct MsTokens {
  std::string access_token;
  std::string refresh_token;
};

// The identity platform's token answer, for the device-code poll and the refresh grant.
struct TokenResponse {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> error;
  std::optional<std::string> error_description;
};

struct Xui {
  std::string uhs;
};
struct DisplayClaims {
  std::vector<Xui> xui;
};
// The answer of Xbox Live user authentication and of XSTS.
struct XboxResponse {
  std::string token;
  DisplayClaims display_claims;
};

struct McLogin {
  std::string access_token;
  std::uint64_t expires_in = 0;
};

struct McProfile {
  std::string id;
  std::string name;
};

struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 5;
};

// The scope asked for; offline_access is what makes the identity platform issue a refresh token.
inline constexpr std::string_view scope = "XboxLive.signin offline_access";

// The user-facing text of an XSTS refusal code ("Xbox authorization failed" without one).
std::string xsts_error(std::optional<std::uint64_t> xerr);

// The four steps from a Microsoft access token to a game account, each one request.
XboxResponse xbox_live(const http::Client& client, std::string_view ms_access_token);
XboxResponse xsts(const http::Client& client, std::string_view xbox_user_token);
McLogin minecraft_login(const http::Client& client, std::string_view user_hash, std::string_view xsts_token);
McProfile minecraft_profile(const http::Client& client, std::string_view mc_access_token);
// The four steps in order; the account carries the refresh token of `tokens` unchanged.
Account account_from_ms(const http::Client& client, MsTokens tokens, const Clock& clock = {});

// The refresh-token grant: new Microsoft tokens (the old refresh token is kept when the answer has none).
MsTokens refresh_ms(const http::Client& client, std::string_view client_id, std::string_view refresh_token);
// refresh_ms, then account_from_ms.
Account refresh_account(const http::Client& client, std::string_view client_id, const Account& account,
                        const Clock& clock = {});

// Device-code sign-in: ask for a code, show it once through `on_code(verification_uri, user_code)`, poll until
// the player has signed in, then run the chain. Nothing is stored.
using CodeCallback = std::function<void(const std::string& url, const std::string& code)>;
DeviceCode request_device_code(const http::Client& client, std::string_view client_id);
MsTokens poll_device_code(const http::Client& client, std::string_view client_id, const DeviceCode& code,
                          const Clock& clock = {});
Account login_with_device_code(const http::Client& client, std::string_view client_id, const CodeCallback& on_code,
                               const Clock& clock = {});

// Answer readers, exposed for the tests of their decoding rules.
TokenResponse read_token_response(std::string_view body);
DeviceCode read_device_code(std::string_view body);

}  // namespace zarvo_core::auth
