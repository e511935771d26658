#pragma once
// Fakes of the Microsoft sign-in family, in their real wire shapes: the identity platform (device code, token
// endpoint for the device-code poll and the refresh grant), Xbox Live user authentication, XSTS and the game
// services (login with Xbox, player profile). Each is its own loopback server, like the real hosts.
//
// The game services also take skin uploads and cape changes for the signed-in profile, and list its capes.
//
// The happy path works without setup: a device code, the token endpoint answers "authorization_pending" as
// often as `pending_polls` says and then tokens, the Xbox services hand out tokens, and the game services
// check that the identity token and the bearer token are the ones this fake issued. Every step can be scripted
// with answers of its own (status and body), which are used in order before the normal answers resume.

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarvo_fakes/server.hpp"

namespace zarvo_fakes {

class SignInFake {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };
  enum class Step { device_code, device_poll, refresh, xbox_user, xsts, mc_login, mc_profile, skin_upload, cape_active };

  // The parts of the latest skin upload as the service read them.
  struct Upload {
    std::string content_type;  // of the request
    std::string variant;
    std::string file;
    std::string file_name;
    std::string file_type;
  };

  // Starts the four servers.
  SignInFake();
  // Stops the servers before the answers their handlers read go.
  ~SignInFake();

  // Answers used in order, one per request of the step, before the normal answers resume.
  void script(Step step, std::vector<Answer> answers);
  // Requests seen per step, and the form fields of the latest request of a form step.
  std::size_t count(Step step) const;
  std::map<std::string, std::string> last_form(Step step) const;
  std::string last_body(Step step) const;
  // The method of the latest request of a step (the cape change is PUT or DELETE).
  std::string last_method(Step step) const;
  Upload last_upload() const;

  // What the normal answers carry.
  std::string user_code = "ZRV-4821";
  std::string verification_uri;  // the vendor's device-login page by default
  std::uint64_t expires_in = 900;
  std::optional<std::uint64_t> interval = 1;  // none: the answer has no "interval"
  // "authorization_pending" answers before the tokens; a test may set it while the servers run, for a client in
  // another process, whose requests order nothing the sanitizer can see.
  std::atomic<int> pending_polls = 2;
  std::string profile_id = "3f1c2a9be84d4b7e9a01c2d3e4f5a6b7";
  std::string profile_name = "Tess_K";
  std::uint64_t mc_expires_in = 86400;
  bool rotate_refresh_token = true;  // the refresh grant answers a new refresh token
  nlohmann::json capes = nlohmann::json::array();  // the profile's "capes"

  // ZARVO_MS_LOGIN_URL, ZARVO_XBOX_USER_AUTH_URL, ZARVO_XBOX_XSTS_URL, ZARVO_GAME_SERVICES_URL.
  std::vector<std::pair<std::string, std::string>> environment() const;
  void apply_environment() const;

  FakeServer& ms_login() { return ms_login_; }

 private:
  Answer answer(Step step, const std::string& body, const std::string& authorization);
  Answer normal(Step step, const std::map<std::string, std::string>& form, const std::string& body,
                const std::string& authorization);

  FakeServer ms_login_;
  FakeServer xbox_user_;
  FakeServer xsts_;
  FakeServer game_services_;
  mutable std::mutex mutex_;
  std::map<Step, std::deque<Answer>> scripts_;
  std::map<Step, std::size_t> counts_;
  std::map<Step, std::map<std::string, std::string>> forms_;
  std::map<Step, std::string> bodies_;
  std::map<Step, std::string> methods_;
  Upload upload_;
  std::size_t issued_ = 0;  // tokens handed out so far, to make each one unique
  std::string last_mc_token_;
};

}  // namespace zarvo_fakes
