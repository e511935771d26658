#pragma once
// Fakes of the game vendor's player services: the name lookup, the session service (profiles with their
// "textures" property) and the texture server. Each is its own loopback server, like the real hosts. They count
// requests, the texture server also the body bytes it got out, and any of them can be made to stall.
//
// Profiles point at the fake texture server's own address, so the program accepts them once its texture base
// (ZARVO_TEXTURES_URL) names the fake.

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zarvo_fakes/server.hpp"

namespace zarvo_fakes {

class PlayerServicesFake {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  // Starts the three servers. Unknown names and profiles answer 404.
  PlayerServicesFake();
  ~PlayerServicesFake();
  PlayerServicesFake(const PlayerServicesFake&) = delete;
  PlayerServicesFake& operator=(const PlayerServicesFake&) = delete;

  // GET /users/profiles/minecraft/<name> on the lookup.
  void lookup(const std::string& name, Answer answer);
  // GET /session/minecraft/profile/<id> on the session service.
  void session_profile(const std::string& id, Answer answer);
  // A texture at /texture/<name>. With `stall_after` the answer announces all the bytes, sends that many and
  // then nothing more until the server stops.
  void texture(const std::string& name, std::string bytes, std::optional<std::size_t> stall_after = std::nullopt);
  // The texture's address on this fake ("http://127.0.0.1:<port>/texture/<name>").
  std::string texture_url(const std::string& name) const;
  // The answer of the session service for a profile whose skin is at `skin_url` (none: a default skin).
  static std::string profile_document(const std::string& id, const std::string& name,
                                      const std::optional<std::string>& skin_url, bool slim);
  // A player all three services know: the lookup answers the id, the profile names the texture, the texture
  // server has the PNG.
  void add_player(const std::string& name, const std::string& id, const std::string& png, bool slim);
  // The session profile of `id` sends its headers and part of its body, then nothing.
  void stall_session(const std::string& id);

  FakeServer& lookup_server() { return lookup_; }
  FakeServer& session_server() { return session_; }
  FakeServer& texture_server() { return textures_; }
  // Requests of all three services together.
  std::size_t requests() const;
  // Body bytes the texture server wrote for a texture so far.
  std::size_t bytes_sent(const std::string& name) const;

  // ZARVO_PLAYER_LOOKUP_URL, ZARVO_SESSION_URL, ZARVO_TEXTURES_URL.
  std::vector<std::pair<std::string, std::string>> environment() const;
  void apply_environment() const;

 private:
  void answer_at(FakeServer& server, const std::string& path, Answer answer);

  std::atomic<bool> stopping_{false};
  FakeServer lookup_;
  FakeServer session_;
  FakeServer textures_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> bytes_sent_;
};

}  // namespace zarvo_fakes
