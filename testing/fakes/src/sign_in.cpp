/*
 * Four local servers play the device-code sign-in from the Microsoft login through Xbox and XSTS
 * to the Minecraft services. Each request is recorded under its step, then answered from that
 * step's script if answers are queued there, or else by the normal answer. The normal answers hang
 * together: the game login wants an identity token shaped like the XSTS result, and the profile,
 * skin and cape requests want the token of the latest normal login. Records, scripts and issued
 * tokens are shared between the servers' workers under one mutex.
 */
#include "zarvo_fakes/sign_in.hpp"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "zarvo_core/net/config.hpp"

namespace zarvo_fakes {
namespace {

using nlohmann::json;
using Step = SignInFake::Step;

SignInFake::Answer json_answer(int status, const json& body) { return {status, body.dump()}; }

SignInFake::Answer oauth_error(std::string code, std::string description) {
  // Every OAuth error here has status 400, so a client has to read "error" to tell a pending
  // sign-in from a refused one.
  return json_answer(400, {{"error", std::move(code)},
                           {"error_description", std::move(description)},
                           {"error_codes", {70016}},
                           {"timestamp", "2025-03-04 10:21:07Z"},
                           {"trace_id", "0d9c2b1e-7a43-4b52-9a30-5b8f3e2c1d00"}});
}

// The Xbox services' answer: a token and the display claims with the user hash.
json xbox_answer(const std::string& token, const std::string& uhs) {
  // The nested braces make "xui" an array with one object, so the hash is read from
  // DisplayClaims.xui[0].uhs.
  return {{"IssueInstant", "2025-03-04T10:21:07.5120423Z"},
          {"NotAfter", "2025-03-18T10:21:07.5120423Z"},
          {"Token", token},
          {"DisplayClaims", {{"xui", {{{"uhs", uhs}}}}}}};
}

}  // namespace

SignInFake::SignInFake() {
  // No server here answers this address; it is only handed out as text in the device code answer.
  verification_uri = zarvo_core::config::url(zarvo_core::config::Service::ms_web, "/link");
  const auto route = [this](FakeServer& server, const std::string& path, Step step) {
    server.compute(path, [this, step](const httplib::Request& req, httplib::Response& res) {
      std::map<std::string, std::string> form;
      // Flattens the library's multimap of parameters; if a key is repeated, the last value wins.
      for (const auto& [key, value] : req.params) form[key] = value;
      // One token endpoint serves both grants; the grant type tells them apart.
      Step actual = step;
      if (step == Step::device_poll && form["grant_type"] == "refresh_token") actual = Step::refresh;
      {
        // Recorded before answering, so requests that are refused or get a scripted answer count
        // too. The block ends before answer(), which takes the same mutex itself.
        std::lock_guard lock(mutex_);
        ++counts_[actual];
        forms_[actual] = form;
        bodies_[actual] = req.body;
        methods_[actual] = req.method;
        if (actual == Step::skin_upload) {
          // Starts from an empty record, so a part missing from this upload does not show the
          // value of the one before.
          upload_ = Upload{};
          upload_.content_type = req.get_header_value("Content-Type");
          if (req.has_file("variant")) upload_.variant = req.get_file_value("variant").content;
          if (req.has_file("file")) {
            const auto file = req.get_file_value("file");
            upload_.file = file.content;
            upload_.file_name = file.filename;
            upload_.file_type = file.content_type;
          }
        }
      }
      const Answer out = answer(actual, req.body, req.get_header_value("Authorization"));
      res.status = out.status;
      res.set_content(out.body, "application/json");
    });
  };
  // The routes are in place before the servers start, so even the first request finds its path.
  route(ms_login_, "/consumers/oauth2/v2.0/devicecode", Step::device_code);
  route(ms_login_, "/consumers/oauth2/v2.0/token", Step::device_poll);
  route(xbox_user_, "/user/authenticate", Step::xbox_user);
  route(xsts_, "/xsts/authorize", Step::xsts);
  route(game_services_, "/authentication/login_with_xbox", Step::mc_login);
  route(game_services_, "/minecraft/profile", Step::mc_profile);
  route(game_services_, "/minecraft/profile/skins", Step::skin_upload);
  route(game_services_, "/minecraft/profile/capes/active", Step::cape_active);
  ms_login_.start();
  xbox_user_.start();
  xsts_.start();
  game_services_.start();
}

// Adds to answers already queued. Each request for the step uses up one: after two scripted
// answers, the third request gets the normal one again.
void SignInFake::script(Step step, std::vector<Answer> answers) {
  std::lock_guard lock(mutex_);
  auto& queue = scripts_[step];
  for (auto& a : answers) queue.push_back(std::move(a));
}

// Requests to the token endpoint are split by grant type, so a refresh is counted under
// Step::refresh and not as a poll.
std::size_t SignInFake::count(Step step) const {
  std::lock_guard lock(mutex_);
  const auto it = counts_.find(step);
  return it == counts_.end() ? 0 : it->second;
}

std::map<std::string, std::string> SignInFake::last_form(Step step) const {
  std::lock_guard lock(mutex_);
  const auto it = forms_.find(step);
  return it == forms_.end() ? std::map<std::string, std::string>{} : it->second;
}

std::string SignInFake::last_body(Step step) const {
  std::lock_guard lock(mutex_);
  const auto it = bodies_.find(step);
  return it == bodies_.end() ? std::string() : it->second;
}

std::string SignInFake::last_method(Step step) const {
  std::lock_guard lock(mutex_);
  const auto it = methods_.find(step);
  return it == methods_.end() ? std::string() : it->second;
}

SignInFake::Upload SignInFake::last_upload() const {
  std::lock_guard lock(mutex_);
  return upload_;
}

SignInFake::Answer SignInFake::answer(Step step, const std::string& body, const std::string& authorization) {
  std::map<std::string, std::string> form;
  {
    std::lock_guard lock(mutex_);
    auto& queue = scripts_[step];
    if (!queue.empty()) {
      // A scripted answer skips normal() and changes none of its state: no number is issued, no
      // pending poll is used up, and a token in a scripted game login is not one that the profile
      // request will accept.
      Answer scripted = std::move(queue.front());
      queue.pop_front();
      return scripted;
    }
    form = forms_[step];
  }
  return normal(step, form, body, authorization);
}

SignInFake::Answer SignInFake::normal(Step step, const std::map<std::string, std::string>& form,
                                      const std::string& body, const std::string& authorization) {
  std::lock_guard lock(mutex_);
  // One counter runs through all steps and also moves on for refused requests, so no two normal
  // answers share a number. A first sign-in without pending polls yields dc-1, ms-access-2,
  // xbl-user-3, xsts-4 and mc-access-5.
  const std::string n = std::to_string(++issued_);
  switch (step) {
    case Step::device_code: {
      json out = {{"user_code", user_code},
                  {"device_code", "dc-" + n},
                  {"verification_uri", verification_uri},
                  {"expires_in", expires_in},
                  {"message", "To sign in, use a web browser to open the page " + verification_uri +
                                  " and enter the code " + user_code + " to authenticate."}};
      // When unset, the key is left out altogether and the client has to fall back on its own
      // polling interval.
      if (interval) out["interval"] = *interval;
      return json_answer(200, out);
    }
    case Step::device_poll: {
      if (form.count("device_code") == 0) return oauth_error("invalid_request", "AADSTS900144: device_code missing");
      // With 2 pending polls, the first two are told to wait and the third gets the tokens. A poll
      // without a device code is refused above and uses up none; the code's value is not compared.
      if (pending_polls > 0) {
        --pending_polls;
        return oauth_error("authorization_pending", "AADSTS70016: OAuth 2.0 device flow error. Authorization is pending.");
      }
      return json_answer(200, {{"token_type", "Bearer"},
                               {"scope", "XboxLive.signin XboxLive.offline_access"},
                               {"expires_in", 3600},
                               {"ext_expires_in", 3600},
                               {"access_token", "ms-access-" + n},
                               {"refresh_token", "ms-refresh-" + n}});
    }
    case Step::refresh: {
      const auto it = form.find("refresh_token");
      // Any non-empty refresh token is accepted, whether or not it was issued here; scripting the
      // step is the way to have one refused.
      if (it == form.end() || it->second.empty()) return oauth_error("invalid_grant", "AADSTS9002313: Invalid request.");
      json out = {{"token_type", "Bearer"},
                  {"scope", "XboxLive.signin XboxLive.offline_access"},
                  {"expires_in", 3600},
                  {"access_token", "ms-access-" + n}};
      // Without rotation the answer has no refresh token, and the client must keep the one it
      // sent.
      if (rotate_refresh_token) out["refresh_token"] = "ms-refresh-" + n;
      return json_answer(200, out);
    }
    case Step::xbox_user:
      return json_answer(200, xbox_answer("xbl-user-" + n, "uhs-user"));
    case Step::xsts:
      return json_answer(200, xbox_answer("xsts-" + n, "uhs-" + n));
    case Step::mc_login: {
      // The game services accept only the identity token the XSTS answer makes: "XBL3.0 x=<uhs>;<token>".
      const json request = json::parse(body, nullptr, false);
      const std::string identity = request.is_object() ? request.value("identityToken", "") : "";
      // Checks the shape, not the numbers: "XBL3.0 x=uhs-4;xsts-4" passes, while the Xbox user
      // token in place of the XSTS one, as in "XBL3.0 x=uhs-4;xbl-user-3", is refused.
      if (identity.rfind("XBL3.0 x=uhs-", 0) != 0 || identity.find(";xsts-") == std::string::npos) {
        return json_answer(401, {{"path", "/authentication/login_with_xbox"}, {"errorMessage", "Invalid token"}});
      }
      // Only the newest token is remembered, so a second login makes the first token fail with 401
      // from then on.
      last_mc_token_ = "mc-access-" + n;
      return json_answer(200, {{"username", "8c1f7e0a-3b2d-4e5f-9a6b-7c8d9e0f1a2b"},
                               {"roles", json::array()},
                               {"access_token", last_mc_token_},
                               {"token_type", "Bearer"},
                               {"expires_in", mc_expires_in}});
    }
    case Step::mc_profile:
      // Before any login the remembered token is empty, and without the first test a header of
      // just "Bearer " would match.
      if (last_mc_token_.empty() || authorization != "Bearer " + last_mc_token_) {
        return json_answer(401, {{"path", "/minecraft/profile"}, {"errorType", "UnauthorizedOperationException"}});
      }
      return json_answer(200, {{"id", profile_id},
                               {"name", profile_name},
                               {"skins", json::array()},
                               {"capes", capes}});
    // Both steps share the token check and the answer; only the path in the 401 body tells them
    // apart.
    case Step::skin_upload:
    case Step::cape_active:
      if (last_mc_token_.empty() || authorization != "Bearer " + last_mc_token_) {
        return json_answer(401, {{"path", step == Step::skin_upload ? "/minecraft/profile/skins"
                                                                    : "/minecraft/profile/capes/active"},
                                 {"errorType", "UnauthorizedOperationException"}});
      }
      // The service answers the changed profile; the callers only look at the status.
      return json_answer(200, {{"id", profile_id}, {"name", profile_name}, {"skins", json::array()}, {"capes", capes}});
  }
  return json_answer(500, json::object());
}

// The handlers use this object's maps and mutex, so the servers are stopped here, and each stop()
// waits for its workers to end.
SignInFake::~SignInFake() {
  ms_login_.stop();
  xbox_user_.stop();
  xsts_.stop();
  game_services_.stop();
}

std::vector<std::pair<std::string, std::string>> SignInFake::environment() const {
  using zarvo_core::config::Service;
  using zarvo_core::config::env_name;
  return {{env_name(Service::ms_login), ms_login_.base_url()},
          {env_name(Service::xbox_user_auth), xbox_user_.base_url()},
          {env_name(Service::xbox_xsts), xsts_.base_url()},
          {env_name(Service::game_services), game_services_.base_url()}};
}

// Call it before the code under test reads its service addresses; values already set are replaced.
void SignInFake::apply_environment() const {
  for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace zarvo_fakes
