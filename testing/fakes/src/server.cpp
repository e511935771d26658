/*
 * A loopback HTTP or HTTPS server answers GET, POST, PUT and DELETE from a table of routes keyed
 * by exact path, and can fail in chosen ways. start() binds a free port and listens on its own
 * thread, and each accepted connection becomes a task in the worker queue. A request is counted,
 * its route is copied under the mutex, and then a computed handler, a redirect or the behaviour
 * decides the answer, in that order. stop() raises a flag that the deliberate stalls poll, since
 * it has to wait for their workers.
 */
#include "zarvo_fakes/server.hpp"

#include <openssl/sha.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <stdexcept>
#include <system_error>

namespace zarvo_fakes {
namespace {

// The most connections one fake serves at once; more wait until one ends or goes idle.
constexpr std::size_t most_workers = 64;
// A worker with no connection for this long ends.
constexpr auto idle_worker_end = std::chrono::seconds(2);

// A worker per connection, started when none is idle, ended after a moment without one: a fake at rest holds no
// worker, sixteen downloads at once get sixteen, and an answer that stalls on purpose holds only its own. A fixed
// pool would hold all its threads always, and a small one lets a few held connections (keep-alives, stalls)
// starve every other request.
class Workers final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(state_->mutex);
    if (state_->closing) return;
    state_->tasks.push_back(std::move(fn));
    // The new task is already in the queue here, and a woken worker still counts as idle until it
    // gets the lock. With one idle worker and two connections in quick succession, the second sees
    // 1 idle against 2 tasks and starts a thread. At the limit the task stays queued, and a busy
    // worker takes it after its current one.
    if (state_->idle >= state_->tasks.size() || state_->running >= most_workers) {
      lock.unlock();
      state_->wake.notify_one();
      return;
    }
    // Counted under the lock before the thread exists, so shutdown() cannot see zero while a
    // worker is still starting.
    ++state_->running;
    try {
      std::thread([state = state_] { state->work(); }).detach();
    } catch (const std::system_error&) {
      // The connection waits for a worker that is there already.
      --state_->running;
    }
  }

  // Serves the connections already accepted, then waits until no worker runs: handlers use the fake's members.
  void shutdown() override {
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    state_->wake.notify_all();
    state_->ended.wait(lock, [&] { return state_->running == 0; });
  }

 private:
  // The mutex guards every other field. running counts all live workers, the waiting ones
  // included; idle counts just those inside the timed wait.
  struct State {
    std::mutex mutex;
    std::condition_variable wake, ended;
    std::deque<std::function<void()>> tasks;
    std::size_t idle = 0, running = 0;
    bool closing = false;

    void work() {
      std::unique_lock lock(mutex);
      while (true) {
        if (tasks.empty()) {
          if (closing) break;
          ++idle;
          // False means the time ran out with no task and no shutdown, so the worker ends.
          // Otherwise the loop looks at the queue again, which also covers being woken by closing
          // with nothing left to do.
          const bool woken = wake.wait_for(lock, idle_worker_end, [&] { return !tasks.empty() || closing; });
          --idle;
          if (!woken) break;
          continue;
        }
        auto task = std::move(tasks.front());
        tasks.pop_front();
        // The lock is released for the whole connection, so others can be queued and served
        // meanwhile. The task is cleared before the lock is taken again, so whatever it captured
        // is destroyed outside it.
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
      }
      --running;
      ended.notify_all();
    }
  };
  // Shared with the workers, which end after the queue is gone.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

std::string sha1_hex(const std::string& data) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  char out[2 * SHA_DIGEST_LENGTH + 1];
  // Each call writes two digits and a NUL, and the next call overwrites that NUL; the last one
  // ends the string. Byte 10 becomes "0a", so the result has 40 characters for any input.
  for (int i = 0; i < SHA_DIGEST_LENGTH; ++i) std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
  return out;
}

FakeServer::FakeServer() : FakeServer(false) {}

// Sets up the server and its handlers only; no port is bound until start().
FakeServer::FakeServer(bool tls, const std::string& cert_file, const std::string& key_file) : tls_(tls) {
  if (tls) {
    server_ = std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->new_task_queue = [] { return new Workers(); };  // the library takes ownership
  // The library closes a kept-alive connection after this many requests, so the high count lets a
  // long run of requests stay on one connection.
  server_->set_keep_alive_max_count(100000);
  // Small writes go out at once instead of being gathered, which the byte-by-byte trickle relies
  // on.
  server_->set_tcp_nodelay(true);
  // The library's own options, and the socket kept so start() can widen its backlog: the library listens with a
  // backlog of its own that it was built with.
  server_->set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
    listen_socket_ = sock;
  });
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // The pattern matches every path, so unknown ones also reach handle(), where they are counted
  // and logged before they get their 404.
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::start() {
  // Binding runs the socket options callback, which fills listen_socket_ for the listen() call
  // below. The system picks the port, so base_url() is of use only after this.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server could not bind");
  // Listening again on a listening socket only sets its backlog.
  if (::listen(listen_socket_, listen_backlog) != 0) throw std::runtime_error("fake server could not listen");
  // The listening loop blocks, so it has its own thread. The wait that follows means that stop()
  // meets a running server once start() has returned.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeServer::stop() {
  // Raised first, because the library's shutdown waits for the workers and a stalled answer ends
  // only when it sees this flag. A second call, such as the destructor's after an explicit stop(),
  // finds no thread to join.
  stopping_ = true;
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeServer::serve(const std::string& path, std::string body, std::string content_type) {
  std::lock_guard lock(mutex_);
  // Creates the route or changes just its body and type. A handler, redirect or behaviour set
  // earlier on the path stays and still takes precedence.
  auto& route = routes_[path];
  route.body = std::move(body);
  route.content_type = std::move(content_type);
}

void FakeServer::set_behaviour(const std::string& path, Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  routes_[path].behaviour = behaviour;
}

void FakeServer::clear_behaviour(const std::string& path) { set_behaviour(path, Behaviour{}); }

void FakeServer::compute(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  // A non-empty handler overrides everything else on the path; passing an empty one brings the
  // rest of the route back into effect.
  routes_[path].handler = std::move(handler);
}

void FakeServer::redirect(const std::string& path, const std::string& location, int status) {
  std::lock_guard lock(mutex_);
  auto& route = routes_[path];
  route.redirect_location = location;
  route.redirect_status = status;
}

std::size_t FakeServer::requests_for(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = per_path_.find(path);
  return it == per_path_.end() ? 0 : it->second;
}

// The count of open requests is left alone, because those still running will each subtract one
// when they end.
void FakeServer::reset_counters() {
  std::lock_guard lock(mutex_);
  per_path_.clear();
  log_.clear();
  requests_ = 0;
  max_open_ = 0;
}

std::vector<std::string> FakeServer::request_log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::string FakeServer::last_user_agent() const {
  std::lock_guard lock(mutex_);
  return last_user_agent_;
}

void FakeServer::enter(const httplib::Request& req) {
  ++requests_;
  const std::size_t now = ++open_;
  std::size_t seen = max_open_.load();
  // Raises the maximum without a lock. A failed exchange reloads seen: with now at 5 and seen at
  // 3, another thread storing 6 makes seen 6 and ends the loop.
  while (now > seen && !max_open_.compare_exchange_weak(seen, now)) {
  }
  std::lock_guard lock(mutex_);
  ++per_path_[req.path];
  log_.push_back(req.path);
  last_user_agent_ = req.get_header_value("User-Agent");
}

void FakeServer::leave() { --open_; }

void FakeServer::handle(const httplib::Request& req, httplib::Response& res) {
  enter(req);
  // The destructor lowers the open count on every way out of handle(). Content providers run after
  // handle() has returned, so a body still streaming does not count as open.
  struct Leave {
    FakeServer* server;
    ~Leave() { server->leave(); }
  } leave_guard{this};
  if (const auto latency = latency_.load(); latency.count() > 0) std::this_thread::sleep_for(latency);

  Route route;
  {
    std::lock_guard lock(mutex_);
    const auto it = routes_.find(req.path);
    if (it == routes_.end()) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    // Working on a copy frees the mutex during sleeps and handlers, and a route changed meanwhile
    // applies from the next request.
    route = it->second;
  }
  if (route.handler) {
    route.handler(req, res);
    return;
  }
  if (!route.redirect_location.empty()) {
    res.status = route.redirect_status;
    res.set_header("Location", route.redirect_location);
    return;
  }
  const Behaviour& b = route.behaviour;
  // Cases that break go on to the normal answer below, perhaps late or with a changed body; those
  // that return have set up the whole response.
  switch (b.failure) {
    case Failure::none:
      break;
    case Failure::status:
      res.status = b.status;
      res.set_content("failure on purpose", "text/plain");
      return;
    case Failure::slow_first_byte:
      std::this_thread::sleep_for(b.delay);
      break;
    case Failure::wrong_body:
      // "abcdefgh" becomes "not the expected bytes abcd". The response is complete and has status
      // 200, so only a check of the content can notice.
      route.body = "not the expected bytes " + route.body.substr(0, route.body.size() / 2);
      break;
    case Failure::drop:
      // The status line goes out, then the connection closes before any body.
      res.set_chunked_content_provider(route.content_type, [](size_t, httplib::DataSink&) { return false; });
      return;
    case Failure::truncate: {
      const std::string body = route.body;
      // The full length is announced but only half is sent: of 10 bytes, 5 go out, then the
      // provider returns false and the transfer fails.
      res.set_content_provider(body.size(), route.content_type,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= body.size() / 2) return false;
                                 sink.write(body.data() + offset, body.size() / 2 - offset);
                                 return true;
                               });
      return;
    }
    case Failure::trickle: {
      const std::string body = route.body;
      const auto delay = b.delay;
      res.set_content_provider(body.size(), route.content_type,
                               [this, body, delay](size_t offset, size_t, httplib::DataSink& sink) {
                                 // One byte follows each delay, waited in steps of 10 ms so that
                                 // stop() is noticed quickly. A delay of 25 ms takes three steps,
                                 // thus about 30 ms.
                                 for (auto waited = std::chrono::milliseconds(0); waited < delay && !stopping_;
                                      waited += std::chrono::milliseconds(10)) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 }
                                 return !stopping_ && sink.write(body.data() + offset, 1);
                               });
      return;
    }
    case Failure::status_stall:
      res.status = b.status;
      // 64 bytes are announced and 33 sent, so the client has the error status and part of the
      // text but never the end.
      res.set_content_provider(64, "text/plain", [this](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("failure on purpose, and the rest ", 33);
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
      });
      return;
    case Failure::stall: {
      const std::string body = route.body;
      // Announcing one byte more than the body keeps the response unfinished, even for an empty
      // body. A body of 10 bytes announces 11 and sends 5. At least one byte is written for a
      // non-empty body, because the offset must move off 0 for the next call to reach the waiting
      // loop.
      res.set_content_provider(body.size() + 1, route.content_type,
                               [this, body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0 && !body.empty()) {
                                   sink.write(body.data(), std::max<size_t>(1, body.size() / 2));
                                   return true;
                                 }
                                 while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 return false;
                               });
      return;
    }
  }
  res.status = 200;
  if (b.chunked) {
    const std::string body = route.body;
    // No length is announced, so done() has to mark the end. The lambda is made anew for each
    // request and counts its own progress: 10000 bytes go out as 4096, 4096 and 1808, and the call
    // after that finishes.
    res.set_chunked_content_provider(route.content_type, [body, sent = std::size_t{0}](size_t, httplib::DataSink& sink) mutable {
      if (sent >= body.size()) {
        sink.done();
        return true;
      }
      const auto n = std::min<std::size_t>(4096, body.size() - sent);
      sink.write(body.data() + sent, n);
      sent += n;
      return true;
    });
    return;
  }
  res.set_content(route.body, route.content_type);
}

}  // namespace zarvo_fakes
