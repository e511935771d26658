#pragma once
// The loopback HTTP server of zarvo-bridge: its guards, its routes and its loopback bind.
//
// Guards, checked before a body is read: a request must name this server in its Host header, may carry no
// Origin but the server's own, and needs the run's token on every route, the page and its files included
// (X-Zarvo-Token on every route; for GETs also ?token= or the cookie the first page visit sets, HttpOnly and
// SameSite=Strict, for the page's own later requests). Bodies over body_cap are refused with 413 unread.
// Every answer forbids framing. Idle and slow connections are closed after a short read time-out; connections
// get a worker each from a pool that grows on demand, so idle connections and event streams never starve a call.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "bridge_shell.hpp"
#include "dispatch/dispatcher.hpp"

namespace zarvo_bridge {

struct ServerOptions {
  std::optional<int> port;                 // none: any free port
  std::optional<std::filesystem::path> ui;  // serve the page from this folder instead of the embedded one
  // With update_root the self-update service is offered and installs into that folder (which must hold a program
  // file "zarvo"), verified against update_key (a minisign public key) or the build's own key.
  std::optional<std::filesystem::path> update_root;
  std::optional<std::string> update_key;
};

inline constexpr std::size_t body_cap = 8 * 1024 * 1024;

class BridgeServer {
 public:
  BridgeServer(ServerOptions options, std::string token, const Dispatcher& dispatcher, MainQueue& main_queue,
               std::shared_ptr<EventHub> hub, std::shared_ptr<Recorder> recorder,
               std::shared_ptr<BridgeApp> app);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds 127.0.0.1 and starts serving on a thread of its own; the port, or none when it cannot bind.
  std::optional<int> start();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 48 hex digits from the system's random source.
std::string random_token();

}  // namespace zarvo_bridge
