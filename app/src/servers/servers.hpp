#pragma once
// The manager of the hosted game servers: one shared handle, created by the setup step and stopped at exit.

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "state.hpp"
#include "zarvo_core/net/http_client.hpp"

namespace zarvo_app::servers {

class Servers {
 public:
  // A manager with no servers yet; reads and writes nothing, cannot fail.
  static std::shared_ptr<Servers> create(std::filesystem::path base, zarvo_core::http::Client http,
                                         EventEmitter emit);

  struct Key {
   private:
    Key() = default;
    friend class Servers;
  };
  Servers(Key, std::filesystem::path base, zarvo_core::http::Client http, EventEmitter emit);
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;

  // Stops every running server, killing those still running after `grace`; returns at once when none runs.
  void shutdown_all(std::chrono::milliseconds grace);

  const std::filesystem::path& base() const { return base_; }
  const zarvo_core::http::Client& http() const { return http_; }
  const EventEmitter& emitter() const { return emit_; }
  // One content install at a time across all servers.
  std::mutex& install_lock() { return install_lock_; }

 private:
  std::filesystem::path base_;
  zarvo_core::http::Client http_;
  EventEmitter emit_;
  std::mutex install_lock_;
};

}  // namespace zarvo_app::servers
