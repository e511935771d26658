/*
 * Three local HTTP servers stand in for the Minecraft name lookup, the session service and the
 * texture host. A client goes through them in turn: the lookup turns a name into an id, the
 * session document for that id carries a texture URL, and the third server streams the image. The
 * constructor starts the servers first, because every URL handed out needs a port that is known
 * only then. Texture workers add to byte counters shared under a mutex, and a stop flag ends
 * downloads that stall on purpose.
 */
#include "zarvo_fakes/players.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "zarvo_core/net/config.hpp"

namespace zarvo_fakes {
namespace {

using nlohmann::json;

// Base64 takes 4 characters for each 3 bytes begun, and EVP_EncodeBlock also writes a closing NUL,
// hence the extra byte. For 4 bytes of data the buffer is 4 * 2 + 1 = 9, the call returns 8, and
// the resize cuts the NUL off.
std::string base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

PlayerServicesFake::PlayerServicesFake() {
  lookup_.start();
  session_.start();
  textures_.start();
}

// The servers' workers use the byte counters and their mutex, which are destroyed before the servers would be:
// every worker has finished before the destructor's body ends.
PlayerServicesFake::~PlayerServicesFake() {
  // Set before any stop(), which waits for the workers: a stalled download polls this flag and
  // would otherwise hold the destructor until its own 60 seconds run out.
  stopping_ = true;
  textures_.stop();
  session_.stop();
  lookup_.stop();
}

// The answer is copied into the handler, so it is repeated for every request to the path. An empty
// body leaves the response without content or content type.
void PlayerServicesFake::answer_at(FakeServer& server, const std::string& path, Answer answer) {
  server.compute(path, [answer](const httplib::Request&, httplib::Response& res) {
    res.status = answer.status;
    if (!answer.body.empty()) res.set_content(answer.body, "application/json");
  });
}

void PlayerServicesFake::lookup(const std::string& name, Answer answer) {
  answer_at(lookup_, "/users/profiles/minecraft/" + name, std::move(answer));
}

void PlayerServicesFake::session_profile(const std::string& id, Answer answer) {
  answer_at(session_, "/session/minecraft/profile/" + id, std::move(answer));
}

void PlayerServicesFake::texture(const std::string& name, std::string bytes, std::optional<std::size_t> stall_after) {
  // The handler runs once per request and its provider outlives it, so both share one copy of the
  // bytes instead of copying the image each time.
  const auto body = std::make_shared<const std::string>(std::move(bytes));
  textures_.compute("/texture/" + name, [this, name, body, stall_after](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    // The full size is announced even when the download is to stall, so the client knows that
    // bytes are still due.
    res.set_content_provider(body->size(), "image/png",
                             [this, name, body, stall_after](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // With 40000 bytes and a stall after 20000, the chunks are 16384
                               // and 3616, then the next call stalls. A stall point beyond the
                               // body is cut to its size, and the download simply completes.
                               const std::size_t end = stall_after ? std::min(*stall_after, body->size()) : body->size();
                               if (offset >= end) {
                                 // Stalled: hold the connection without a byte more until the server stops or
                                 // the client gives up.
                                 const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                                 while (!stopping_ && std::chrono::steady_clock::now() < until) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 }
                                 return false;
                               }
                               const std::size_t n = std::min<std::size_t>(16 * 1024, end - offset);
                               if (stopping_ || !sink.write(body->data() + offset, n)) return false;
                               // Only bytes the sink accepted are counted, summed over all
                               // requests for the name. The lock is taken after the write, so a
                               // slow client does not hold up other downloads or bytes_sent().
                               std::lock_guard lock(mutex_);
                               bytes_sent_[name] += n;
                               return true;
                             });
  });
}

std::string PlayerServicesFake::texture_url(const std::string& name) const {
  return textures_.base_url() + "/texture/" + name;
}

std::string PlayerServicesFake::profile_document(const std::string& id, const std::string& name,
                                                 const std::optional<std::string>& skin_url, bool slim) {
  // The textures form a JSON document of their own, which goes into the outer one as base64 text.
  // Without a skin URL the "textures" object stays empty but is still present.
  json textures = json::object();
  if (skin_url) {
    json skin = {{"url", *skin_url}};
    if (slim) skin["metadata"] = {{"model", "slim"}};
    textures["SKIN"] = skin;
  }
  const json value = {{"timestamp", 1741083667512},
                      {"profileId", id},
                      {"profileName", name},
                      {"textures", textures}};
  // The extra level of braces makes "properties" an array holding one object; with one level fewer
  // it would become a plain object.
  return json({{"id", id}, {"name", name}, {"properties", {{{"name", "textures"}, {"value", base64(value.dump())}}}},
               {"profileActions", json::array()}})
      .dump();
}

void PlayerServicesFake::add_player(const std::string& name, const std::string& id, const std::string& png,
                                    bool slim) {
  lookup(name, {200, json({{"id", id}, {"name", name}}).dump()});
  // The image of id "abc" is served as "/texture/abc-skin", so its traffic is found with
  // bytes_sent("abc-skin"), not under the player's name.
  const std::string texture_name = id + "-skin";
  texture(texture_name, png);
  session_profile(id, {200, profile_document(id, name, texture_url(texture_name), slim)});
}

void PlayerServicesFake::stall_session(const std::string& id) {
  const std::string path = "/session/minecraft/profile/" + id;
  // A computed handler wins over a served body and its behaviour, so one left by session_profile()
  // has to be removed or the stall would never happen.
  session_.compute(path, nullptr);
  session_.serve(path, profile_document(id, "Stalled", std::nullopt, false), "application/json");
  session_.set_behaviour(path, Behaviour{Failure::stall});
}

std::size_t PlayerServicesFake::requests() const {
  return lookup_.requests() + session_.requests() + textures_.requests();
}

std::size_t PlayerServicesFake::bytes_sent(const std::string& name) const {
  std::lock_guard lock(mutex_);
  // A lookup with find() keeps the map unchanged: a texture that has sent nothing reads as 0
  // without gaining an entry.
  const auto it = bytes_sent_.find(name);
  return it == bytes_sent_.end() ? 0 : it->second;
}

std::vector<std::pair<std::string, std::string>> PlayerServicesFake::environment() const {
  using zarvo_core::config::env_name;
  using zarvo_core::config::Service;
  return {{env_name(Service::player_lookup), lookup_.base_url()},
          {env_name(Service::session), session_.base_url()},
          {env_name(Service::textures), textures_.base_url()}};
}

void PlayerServicesFake::apply_environment() const {
  // The last argument replaces values that are already set. The change is process-wide and reaches
  // only code that reads the variables after this call.
  for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace zarvo_fakes
