/*
 * Turns a Microsoft sign-in or a stored refresh token into a game account through a chain of HTTP
 * requests. Both routes first obtain Microsoft tokens, by polling with a device code or by a
 * refresh, and then share account_from_ms, which goes through Xbox Live, XSTS, the game login and
 * the profile, passing values from one answer into the next request. Field tables describe how
 * JSON bodies map onto the structs. Time and sleeping come from the caller's clock. The resulting
 * account is returned, not saved; storing it is up to the caller.
 */
#include "zarvo_core/base/clock.hpp"
#include "zarvo_core/accounts/auth.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/net/config.hpp"

namespace zarvo_core::auth {
namespace {

using config::Service;
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t slow_down_step = 5;
constexpr std::string_view device_code_grant = "urn:ietf:params:oauth:grant-type:device_code";

// The test subtracts instead of adding, so it can't wrap itself. With a three below the maximum
// and b = 5, 5 > 3 holds and the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > u64_max - a ? u64_max : a + b; }

// Reads an answer body with `read`; any failure is the client's decoding error.
template <class Read>
auto decode(std::string_view body, Read&& read) {
  return http::decode_body(body, [&](std::string_view text) { return read(json::parse(text)); });
}

// A JSON body in the key order given.
http::Request post_json(std::string url, const nlohmann::ordered_json& body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = body.dump();
  request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

// Each request of a sign-in or a refresh is bounded as a whole: a service that accepts and never answers ends
// the operation with the client's sending error, and a refresh lets go of its account's refresh lock.
http::Response send_step(const http::Client& client, http::Request request) {
  // Replaces whatever timeout the request carried.
  request.timeout = client.limits().call;
  return client.send(request);
}

// A 3xx status is neither a success nor a failure by these two tests. Callers that test failure
// let it through to the decoder, while callers that test success reject it.
bool success(long status) { return status >= 200 && status <= 299; }
bool failure(long status) { return status >= 400 && status <= 599; }

constexpr json::Field<Xui> xui_fields[] = {
    {"uhs", json::assign<&Xui::uhs, json::as_string>, json::required},
};

Xui read_xui(const json::Node& node) { return json::read_fields(node, "struct Xui", xui_fields); }

std::vector<Xui> read_xuis(const json::Node& node) { return json::read_list(node, read_xui); }

constexpr json::Field<DisplayClaims> claims_fields[] = {
    {"xui", json::assign<&DisplayClaims::xui, read_xuis>, json::required},
};

DisplayClaims read_claims(const json::Node& node) {
  return json::read_fields(node, "struct DisplayClaims", claims_fields);
}

constexpr json::Field<XboxResponse> xbox_fields[] = {
    {"Token", json::assign<&XboxResponse::token, json::as_string>, json::required},
    {"DisplayClaims", json::assign<&XboxResponse::display_claims, read_claims>, json::required},
};

XboxResponse read_xbox_response(const json::Node& node) {
  return json::read_fields(node, "struct XboxResponse", xbox_fields);
}

// One struct reads both the granted and the refused answer, so no member is required and callers
// test which ones are there.
constexpr json::Field<TokenResponse> token_fields[] = {
    {"access_token", json::assign<&TokenResponse::access_token, json::nullable<json::as_string>>},
    {"refresh_token", json::assign<&TokenResponse::refresh_token, json::nullable<json::as_string>>},
    {"error", json::assign<&TokenResponse::error, json::nullable<json::as_string>>},
    {"error_description", json::assign<&TokenResponse::error_description, json::nullable<json::as_string>>},
};

// The interval may be missing; poll_device_code raises it to at least one second.
constexpr json::Field<DeviceCode> device_code_fields[] = {
    {"device_code", json::assign<&DeviceCode::device_code, json::as_string>, json::required},
    {"user_code", json::assign<&DeviceCode::user_code, json::as_string>, json::required},
    {"verification_uri", json::assign<&DeviceCode::verification_uri, json::as_string>, json::required},
    {"expires_in", json::assign<&DeviceCode::expires_in, json::as_u64>, json::required},
    {"interval", json::assign<&DeviceCode::interval, json::as_u64>},
};

constexpr json::Field<McLogin> login_fields[] = {
    {"access_token", json::assign<&McLogin::access_token, json::as_string>, json::required},
    {"expires_in", json::assign<&McLogin::expires_in, json::as_u64>, json::required},
};

constexpr json::Field<McProfile> profile_fields[] = {
    {"id", json::assign<&McProfile::id, json::as_string>, json::required},
    {"name", json::assign<&McProfile::name, json::as_string>, json::required},
};

// Only a whole number that is not negative counts as an error code.
struct Refusal {
  std::optional<std::uint64_t> xerr;
};

constexpr json::Field<Refusal> refusal_fields[] = {
    {"XErr",
     [](Refusal& r, const json::Node& v) {
       if (v.kind() == json::Node::Kind::unsigned_integer) r.xerr = v.unsigned_integer();
     }},
};

// Serves both the single-account file read by Account::load and the entries of the store's
// microsoft list, so a change here affects both. The tokens are required too, although Store::save
// blanks them.
constexpr json::Field<Account> account_fields[] = {
    json::field<&Account::name, json::as_string>("name", json::required),
    json::field<&Account::uuid, json::as_string>("uuid", json::required),
    json::field<&Account::mc_access_token, json::as_string>("mc_access_token", json::required),
    json::field<&Account::mc_expires_at, json::as_u64>("mc_expires_at", json::required),
    json::field<&Account::ms_refresh_token, json::as_string>("ms_refresh_token", json::required),
};

std::string oauth_url(std::string_view endpoint) {
  return config::url(Service::ms_login, fmt::format("/consumers/oauth2/v2.0/{}", endpoint));
}

// The XErr member of a refusal body, when it is a non-negative whole number.
std::optional<std::uint64_t> xerr_of(std::string_view body) {
  try {
    const json::Node root = json::parse(body);
    // The reader expects an object, while a refusal may carry any JSON or none; whatever doesn't
    // fit counts as no code.
    if (!root.is_object()) return std::nullopt;
    return json::read_fields(root, "object", refusal_fields).xerr;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void wait(const Clock& clock, std::uint64_t secs) {
  // A wait longer than the clock can express is as good as forever; the deadline check ends it anyway.
  const auto capped = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(secs, 1ULL << 40)));
  // A sleep function in the clock replaces the real one, so the polling loop can run without real
  // waiting.
  if (clock.sleep) clock.sleep(capped);
  else std::this_thread::sleep_for(capped);
}

// Adds seconds to a time point without overflowing the clock. With 900 seconds the deadline is 15
// minutes ahead; a span that doesn't fit gives the latest time the clock can express, which is in
// effect no deadline.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now, std::uint64_t secs) {
  using namespace std::chrono;
  const auto room = duration_cast<seconds>(steady_clock::time_point::max() - now).count();
  // The sign test has to come first: a negative room cast to unsigned would look like a huge one.
  if (room <= 0 || secs >= static_cast<std::uint64_t>(room)) return steady_clock::time_point::max();
  return now + seconds(static_cast<std::int64_t>(secs));
}

}  // namespace

// Asks for more than a minute of remaining life, so a token does not run out just after it is
// handed over. With now at 1000, an expiry of 1060 is refused and 1061 is accepted. An expiry of 0
// is refused at any time.
bool Account::token_valid(std::uint64_t now) const { return saturating_add(now, 60) < mc_expires_at; }

Account read_account(const json::Node& node) { return json::read_fields(node, "struct Account", account_fields); }

nlohmann::ordered_json to_json(const Account& account) { return json::write_fields(account, account_fields); }

// A missing file gives nothing, while one that exists but can't be read or parsed throws; migrate
// catches that.
std::optional<Account> Account::load(const paths::Dirs& dirs) {
  std::error_code ec;
  // If the check itself fails, the read below is still tried, so the problem surfaces there and is
  // not taken for a missing file.
  if (!std::filesystem::exists(dirs.account_file(), ec) && !ec) return std::nullopt;
  const std::string text = fsio::read_limited(dirs.account_file(), fsio::document_cap);
  return read_account(json::parse_object(text, "struct Account"));
}

// Leaves the HTTP status out of account; both the refresh and the polling loop judge the answer by
// its members.
TokenResponse read_token_response(std::string_view body) {
  return decode(body, [](const json::Node& node) {
    return json::read_fields(node, "struct TokenResponse", token_fields);
  });
}

DeviceCode read_device_code(std::string_view body) {
  return decode(body, [](const json::Node& node) {
    return json::read_fields(node, "struct DeviceCode", device_code_fields);
  });
}

// Returns the message for the caller to throw. A code without a text of its own keeps its number
// in the message, so it can be looked up.
std::string xsts_error(std::optional<std::uint64_t> xerr) {
  if (!xerr) return "Xbox authorization failed";
  switch (*xerr) {
    case 2148916233: return "This Microsoft account has no Xbox account. Create one first.";
    case 2148916235: return "Xbox Live is not available in your country.";
    case 2148916236:
    case 2148916237: return "The account needs adult verification on Xbox.";
    case 2148916238: return "Child account: an adult has to add it to a Microsoft family.";
    default: return fmt::format("Xbox error {}", *xerr);
  }
}

// ---- The chain from a Microsoft access token to a game account ----

XboxResponse xbox_live(const http::Client& client, std::string_view ms_access_token) {
  nlohmann::ordered_json body = {
      {"Properties",
       {{"AuthMethod", "RPS"},
        {"RpsTicket", "d=" + std::string(ms_access_token)},
        {"SiteName", config::XBOX_SITE_NAME}}},
      {"RelyingParty", config::XBOX_RELYING_PARTY},
      {"TokenType", "JWT"}};
  auto request = post_json(config::url(Service::xbox_user_auth, "/user/authenticate"), body);
  request.header("Accept", "application/json");
  const auto response = send_step(client, request);
  // Only 4xx and 5xx are treated as errors by status; any other answer has to decode into the
  // token and claims.
  if (failure(response.status)) response.error_for_status();
  return decode(response.body, read_xbox_response);
}

XboxResponse xsts(const http::Client& client, std::string_view xbox_user_token) {
  // The braces around the user token make UserTokens a JSON array with one element; without them
  // it would be a plain string.
  nlohmann::ordered_json body = {
      {"Properties", {{"SandboxId", "RETAIL"}, {"UserTokens", {std::string(xbox_user_token)}}}},
      {"RelyingParty", config::XSTS_RELYING_PARTY},
      {"TokenType", "JWT"}};
  auto request = post_json(config::url(Service::xbox_xsts, "/xsts/authorize"), body);
  request.header("Accept", "application/json");
  const auto response = send_step(client, request);
  // The refusal's body holds the reason, so it is read before the status is turned into an error.
  // A body without a usable code gives the general message.
  if (!success(response.status)) throw Error(xsts_error(xerr_of(response.body)));
  return decode(response.body, read_xbox_response);
}

McLogin minecraft_login(const http::Client& client, std::string_view user_hash, std::string_view xsts_token) {
  // Joins the user hash and the token: hash "12" and token "ab" give "XBL3.0 x=12;ab". Both come
  // from the same XSTS answer.
  const nlohmann::ordered_json body = {{"identityToken", fmt::format("XBL3.0 x={};{}", user_hash, xsts_token)}};
  const auto response = send_step(client, post_json(config::url(Service::game_services, "/authentication/login_with_xbox"), body));
  if (!success(response.status)) {
    // Checked ahead of the general error, since this refusal concerns the client ID and signing in
    // again would not help.
    if (response.body.find("Invalid app registration") != std::string::npos) {
      throw Error(fmt::format("Mojang has not approved this Azure client ID yet (see {})", config::APP_APPROVAL_PAGE));
    }
    throw Error(fmt::format("Minecraft login failed ({} {}): {}", response.status,
                            http::reason_phrase(response.status), response.body));
  }
  return decode(response.body, [](const json::Node& node) {
    return json::read_fields(node, "struct McLogin", login_fields);
  });
}

McProfile minecraft_profile(const http::Client& client, std::string_view mc_access_token) {
  auto request = http::Request::get(config::url(Service::game_services, "/minecraft/profile"));
  request.bearer(mc_access_token);
  const auto response = send_step(client, request);
  // Has to come before the failure test, which also covers 404 and would hide the clearer message.
  if (response.status == 404) throw Error("This account does not own Minecraft: Java Edition");
  if (failure(response.status)) response.error_for_status();
  return decode(response.body, [](const json::Node& node) {
    return json::read_fields(node, "struct McProfile", profile_fields);
  });
}

// The order is fixed, as each request needs a value from the answer before it. An exception at any
// step ends the chain, so no half-filled account is returned.
Account account_from_ms(const http::Client& client, MsTokens tokens, const Clock& clock) {
  const XboxResponse user = xbox_live(client, tokens.access_token);
  const XboxResponse authorized = xsts(client, user.token);
  // Taking the front of an empty list would be undefined behaviour, so an answer without claims
  // stops here.
  if (authorized.display_claims.xui.empty()) throw Error("no user hash from XSTS");
  const McLogin login = minecraft_login(client, authorized.display_claims.xui.front().uhs, authorized.token);
  const McProfile profile = minecraft_profile(client, login.access_token);
  Account account;
  account.name = profile.name;
  account.uuid = profile.id;
  account.mc_access_token = login.access_token;
  // The answer gives a lifetime in seconds, stored as a point in wall-clock time so that it still
  // holds after a restart. At 1000 with a lifetime of 86400 the expiry is 87400.
  account.mc_expires_at = saturating_add(clock.wall_secs(), login.expires_in);
  account.ms_refresh_token = std::move(tokens.refresh_token);
  return account;
}

// ---- Refresh ----

MsTokens refresh_ms(const http::Client& client, std::string_view client_id, std::string_view refresh_token) {
  const auto response = send_step(client, http::Request::post_form(oauth_url("token"), {
                                                                                    {"grant_type", "refresh_token"},
                                                                                    {"client_id", std::string(client_id)},
                                                                                    {"refresh_token", std::string(refresh_token)},
                                                                                    {"scope", std::string(scope)},
                                                                                }));
  const TokenResponse answer = read_token_response(response.body);
  // A missing access token is the sign of a refusal here. The message prefers the service's
  // description, then its error code, then nothing.
  if (!answer.access_token) {
    throw Error(fmt::format("refresh failed: {}", answer.error_description.value_or(answer.error.value_or(""))));
  }
  // The service may send a new refresh token or leave it out; in that case the one just used is
  // kept, or the account would lose its means to refresh.
  return MsTokens{*answer.access_token, answer.refresh_token.value_or(std::string(refresh_token))};
}

// Takes just the refresh token from the old account. The name and uuid come from the profile
// again, so a changed player name is picked up here.
Account refresh_account(const http::Client& client, std::string_view client_id, const Account& account,
                        const Clock& clock) {
  return account_from_ms(client, refresh_ms(client, client_id, account.ms_refresh_token), clock);
}

// ---- Device-code sign-in ----

DeviceCode request_device_code(const http::Client& client, std::string_view client_id) {
  const auto response = send_step(
      client, http::Request::post_form(oauth_url("devicecode"), {{"client_id", std::string(client_id)}, {"scope", std::string(scope)}}));
  // The body goes into the message as it is, because a refusal would not decode into a DeviceCode.
  if (!success(response.status)) throw Error(fmt::format("device code request failed: {}", response.body));
  return read_device_code(response.body);
}

MsTokens poll_device_code(const http::Client& client, std::string_view client_id, const DeviceCode& code,
                          const Clock& clock) {
  // An interval of 0 would make the loop poll without a pause.
  std::uint64_t interval = std::max<std::uint64_t>(code.interval, 1);
  // Measured on the monotonic clock, so setting the system time neither shortens nor extends the
  // sign-in.
  const auto deadline = deadline_after(clock.monotonic(), code.expires_in);
  while (true) {
    // The wait comes before the first poll too, since the user has only just been shown the code.
    wait(clock, interval);
    // Checked after the wait, so no request follows once the code has expired. With an interval of
    // 5, a lifetime of 900 and instant answers, the poll at 900 is still sent and the one at 905
    // is not.
    if (clock.monotonic() > deadline) throw Error("the login code expired");
    const auto response = send_step(client, http::Request::post_form(oauth_url("token"), {
                                                                                      {"grant_type", std::string(device_code_grant)},
                                                                                      {"client_id", std::string(client_id)},
                                                                                      {"device_code", code.device_code},
                                                                                  }));
    // The status says nothing here: a pending sign-in is a 400 with an error code.
    const TokenResponse answer = read_token_response(response.body);
    if (answer.access_token) {
      // Unlike in a refresh, there is no earlier token to fall back on, and the account could not
      // be renewed later.
      if (!answer.refresh_token) throw Error("no refresh token in response");
      return MsTokens{*answer.access_token, *answer.refresh_token};
    }
    if (!answer.error) throw Error("unexpected response from Microsoft");
    if (*answer.error == "slow_down") {
      // The longer interval stays for the remaining polls: 5 becomes 10, then 15 if the service
      // asks again. A pending sign-in goes round with the interval unchanged.
      interval = saturating_add(interval, slow_down_step);
    } else if (*answer.error != "authorization_pending") {
      throw Error(fmt::format("login failed: {}: {}", *answer.error, answer.error_description.value_or("")));
    }
  }
}

// Blocks until the user has finished, the code expires or a request fails, so it should not run on
// a thread that has to stay responsive.
Account login_with_device_code(const http::Client& client, std::string_view client_id, const CodeCallback& on_code,
                               const Clock& clock) {
  const DeviceCode code = request_device_code(client, client_id);
  // The callback must run before polling starts, because the user needs the address and code to
  // approve the sign-in. It should return promptly, as the code's lifetime is already running and
  // the deadline is set only afterwards.
  if (on_code) on_code(code.verification_uri, code.user_code);
  MsTokens tokens = poll_device_code(client, client_id, code, clock);
  return account_from_ms(client, std::move(tokens), clock);
}

}  // namespace zarvo_core::auth
