#pragma once
// A loopback HTTP server for tests and benchmarks: 127.0.0.1 on a random port, real status codes and bodies,
// and failures on demand. Handlers are added before start(); counters let tests prove in-flight limits.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace zarvo_fakes {

// How a route misbehaves.
enum class Failure {
  none,
  status,        // answer with `status` and a short text body
  stall,         // send the headers and part of the body, then nothing until the server stops
  status_stall,  // answer with `status`, send part of its body, then nothing until the server stops
  truncate,      // announce the full length, send half, close the connection
  drop,          // send the status line, then close the connection before any body
  wrong_body,    // answer 200 with other bytes than the route's body
  slow_first_byte,  // wait `delay` before answering
  trickle,       // answer 200 and send the body a byte at a time, `delay` between them (a line that barely moves)
};

struct Behaviour {
  Failure failure = Failure::none;
  int status = 500;
  std::chrono::milliseconds delay{0};
  bool chunked = false;  // a good body sent in chunks, without a Content-Length
};

class FakeServer {
 public:
  FakeServer();
  explicit FakeServer(bool tls, const std::string& cert_file = {}, const std::string& key_file = {});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Binds 127.0.0.1 on a free port and serves on a thread until stop() or destruction. The port takes up to
  // `listen_backlog` connections not yet accepted, so a burst of them (sixteen downloads opening at once) is
  // never turned away to come back a second later.
  static constexpr int listen_backlog = 128;
  void start();
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for a TLS server).
  std::string base_url() const;

  // Routes: a fixed body at an exact path (GET and HEAD), optionally misbehaving.
  void serve(const std::string& path, std::string body, std::string content_type = "application/octet-stream");
  void set_behaviour(const std::string& path, Behaviour behaviour);
  void clear_behaviour(const std::string& path);
  // A route that computes its answer (GET, POST, PUT and DELETE) from the request, for services whose answers depend on
  // what was sent.
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  void compute(const std::string& path, Handler handler);
  // A redirect from path to location with the given status (301, 302, 307...).
  void redirect(const std::string& path, const std::string& location, int status = 302);
  // Full control for routes that compute their answer: handlers added here run before the routes above only
  // through set_pre_routing_handler; plain Get/Post handlers added later never match.
  httplib::Server& raw() { return *server_; }

  // A latency added before every answer (the benchmarks' per-request delay).
  void set_latency(std::chrono::milliseconds latency) { latency_.store(latency); }

  std::size_t requests() const { return requests_.load(); }
  std::size_t requests_for(const std::string& path) const;
  std::size_t open_requests() const { return open_.load(); }
  std::size_t max_open_requests() const { return max_open_.load(); }
  void reset_counters();
  // The paths of all requests so far, in the order they arrived.
  std::vector<std::string> request_log() const;
  // The User-Agent of the latest request.
  std::string last_user_agent() const;

 private:
  struct Route {
    std::string body;
    std::string content_type;
    Behaviour behaviour;
    std::string redirect_location;
    int redirect_status = 302;
    Handler handler;
  };
  void handle(const httplib::Request& req, httplib::Response& res);
  void enter(const httplib::Request& req);
  void leave();

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  int listen_socket_ = -1;
  bool tls_ = false;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, std::size_t> per_path_;
  std::string last_user_agent_;
  std::vector<std::string> log_;
  std::atomic<std::size_t> requests_{0};
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> max_open_{0};
  std::atomic<bool> stopping_{false};
  // Set by tests while the server's workers read it.
  std::atomic<std::chrono::milliseconds> latency_{std::chrono::milliseconds(0)};
};

// A TCP listener on 127.0.0.1 that accepts connections and then either says nothing (a peer that never
// completes a TLS handshake) or closes them at once (a connection dropped before any answer).
class SilentListener {
 public:
  enum class Mode { hold, close };
  explicit SilentListener(Mode mode = Mode::hold);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  Mode mode_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// Lowercase hex SHA-1 of data (for documents that carry hashes of their files).
std::string sha1_hex(const std::string& data);

}  // namespace zarvo_fakes
