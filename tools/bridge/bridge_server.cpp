#include "bridge_server.hpp"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dispatch/args.hpp"
#include "embedded.hpp"
#include "services/shell_calls.hpp"
#include "ui_settings/themes.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/game/paths.hpp"

namespace zarvo_bridge {

namespace fs = std::filesystem;

namespace {

// Seconds a connection may stay silent, before its first request or between two.
constexpr time_t read_timeout_secs = 3;
// Queued connections the kernel holds while every accept is busy; the library's own default is 5.
constexpr int listen_backlog = 1024;
// Connection workers at most; each idle connection or event stream holds one.
constexpr std::size_t max_workers = 1024;

// A worker per connection, started when none is idle: a fixed pool lets held connections (event streams,
// idle keep-alives, long commands) starve everyone else. Workers that stay idle a while end.
class GrowingQueue : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(shared_->mutex);
    if (shared_->closing) return;
    shared_->tasks.push_back(std::move(fn));
    if (shared_->idle >= shared_->tasks.size() || shared_->workers >= max_workers) {
      lock.unlock();
      shared_->wake.notify_one();
      return;
    }
    ++shared_->workers;
    lock.unlock();
    try {
      std::thread([shared = shared_] { shared->work(); }).detach();
    } catch (const std::system_error&) {
      // The connection waits for a worker that is there already.
      std::lock_guard relock(shared_->mutex);
      --shared_->workers;
    }
  }

  // Workers are not waited for: the library drops the queue right after, and they hold their own state.
  void shutdown() override {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->closing = true;
      shared_->tasks.clear();
    }
    shared_->wake.notify_all();
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    std::size_t idle = 0;
    std::size_t workers = 0;
    bool closing = false;

    void work() {
      std::unique_lock lock(mutex);
      while (true) {
        if (tasks.empty()) {
          if (closing) break;
          ++idle;
          const bool woken = wake.wait_for(lock, std::chrono::seconds(30), [&] { return !tasks.empty() || closing; });
          --idle;
          if (!woken) break;
          continue;
        }
        auto task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
      }
      --workers;
    }
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

std::optional<std::string> page_file(const std::optional<fs::path>& ui_dir, const std::string& relative) {
  if (!zarvo_core::paths::is_plain_relative_path(relative)) return std::nullopt;
  if (!ui_dir) return embedded::page_file(relative);
  const fs::path path = *ui_dir / relative;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    return zarvo_core::fsio::read_file(path);
  } catch (...) {
    return std::nullopt;
  }
}

// The page with the bridge script as the first element of its <head>.
std::string with_bridge_script(std::string html, const std::string& token) {
  const std::string tag = "<script src=\"/__bridge.js?token=" + token + "\"></script>";
  const std::string lower = zarvo_core::text::to_lower_ascii(html);
  std::size_t at = 0;
  while ((at = lower.find("<head", at)) != std::string::npos) {
    const char after = at + 5 < lower.size() ? lower[at + 5] : '\0';
    if (after == '>' || std::isspace(static_cast<unsigned char>(after))) {
      const auto close = lower.find('>', at);
      if (close != std::string::npos) return html.insert(close + 1, tag);
    }
    at += 5;
  }
  return tag + html;
}

// The value of one cookie in a Cookie header, or "".
std::string cookie_value(const std::string& header, const std::string& name) {
  std::size_t at = 0;
  while (at < header.size()) {
    const auto end = std::min(header.find(';', at), header.size());
    auto pair = std::string_view(header).substr(at, end - at);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=') {
      return std::string(pair.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return {};
}

// Every body goes out as it is, with its length. The library would otherwise compress each text answer the
// browser accepts compressed, with brotli at its slowest setting: for a list of skins that costs far longer than
// sending the bytes over loopback. (Empty bodies and sized providers are never compressed.)
void send_body(httplib::Response& res, std::string body, const std::string& content_type) {
  if (body.empty()) return res.set_content(body, content_type);
  auto shared = std::make_shared<const std::string>(std::move(body));
  res.set_content_provider(shared->size(), content_type,
                           [shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(shared->data() + offset, length);
                           });
}

void answer_json(httplib::Response& res, int status, std::string text) {
  res.status = status;
  send_body(res, std::move(text), "application/json");
}

void refuse(httplib::Response& res, int status = 403) { answer_json(res, status, json_text({{"error", "forbidden"}})); }

}  // namespace

std::string random_token() {
  unsigned char bytes[24];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  return zarvo_core::hashing::hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

struct BridgeServer::Impl {
  ServerOptions options;
  std::string token;
  const Dispatcher& dispatcher;
  MainQueue& main_queue;
  std::shared_ptr<EventHub> hub;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<BridgeApp> app;
  httplib::Server server;
  std::thread listener;
  std::atomic<int> listen_socket{-1};
  int port = 0;
  std::vector<std::string> own_hosts;
  std::vector<std::string> own_origins;

  std::string cookie_name() const { return fmt::format("zarvo_token_{}", port); }

  // The token through a header (every route), or for GETs also through ?token= or the page's cookie.
  bool token_ok(const httplib::Request& req) const {
    if (req.get_header_value("X-Zarvo-Token") == token) return true;
    if (req.method != "GET" && req.method != "HEAD") return false;
    if (req.get_param_value("token") == token) return true;
    return req.has_header("Cookie") && cookie_value(req.get_header_value("Cookie"), cookie_name()) == token;
  }

  // Host names this server, Origin (when sent) is this server's, and the token is there. Runs before the
  // body is read, so a refused request costs no parsing.
  httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) const {
    const auto listed = [](const std::vector<std::string>& own, const std::string& value) {
      return std::find(own.begin(), own.end(), value) != own.end();
    };
    if (!req.has_header("Host") || !listed(own_hosts, req.get_header_value("Host"))) {
      refuse(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Origin") && !listed(own_origins, req.get_header_value("Origin"))) {
      refuse(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!token_ok(req)) {
      refuse(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // Runs `start` on the main thread and waits for the answer it is given.
  void answer_from_main(httplib::Response& res, std::function<void(const Reply&)> start) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Reply reply([promise](Answer answer) { promise->set_value(std::move(answer)); });
    main_queue.post([start = std::move(start), reply] { start(reply); });
    Answer answer = future.get();
    answer_json(res, answer.ok ? 200 : 400,
                answer.ok ? take_result_text(answer) : json_text({{"error", answer.error}}));
  }

  // The body as JSON (an empty body is an empty object), or the answer already given.
  std::optional<json> body_args(const httplib::Request& req, httplib::Response& res) {
    if (req.body.empty()) return json::object();
    try {
      return zarvo_app::parse_arguments(req.body);
    } catch (const std::exception& e) {
      answer_json(res, 400, json_text({{"error", e.what()}}));
      return std::nullopt;
    }
  }

  void serve_index(const httplib::Request& req, httplib::Response& res) {
    auto html = page_file(options.ui, std::string(app_info::main_window.page));
    if (!html) {
      res.status = 404;
      return;
    }
    // The page's own later requests (its scripts, styles and images) carry the token as this cookie.
    if (req.get_param_value("token") == token) {
      res.set_header("Set-Cookie", fmt::format("{}={}; HttpOnly; SameSite=Strict; Path=/", cookie_name(), token));
    }
    send_body(res, with_bridge_script(std::move(*html), token), "text/html; charset=utf-8");
  }

  void add_routes() {
    server.Get("/", [this](const httplib::Request& req, httplib::Response& res) { serve_index(req, res); });
    server.Get("/index.html", [this](const httplib::Request& req, httplib::Response& res) { serve_index(req, res); });
    server.Get("/__bridge.js", [this](const httplib::Request&, httplib::Response& res) {
      // Read at each load of the page, as a test changes the settings between loads.
      send_body(res, embedded::bridge_script("http", offered_services(*app), token,
                                             ui_settings::start_look(app_info::config_dir())),
                "text/javascript");
    });
    // (.*): an empty name is a name outside the table too, answered like any other.
    server.Post(R"(/invoke/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      auto args = body_args(req, res);
      if (!args) return;
      std::string name = req.matches[1];
      answer_from_main(res, [this, name = std::move(name), args = std::move(*args)](const Reply& reply) mutable {
        dispatcher.invoke(std::move(name), std::move(args), reply);
      });
    });
    server.Post(R"(/__shell/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      auto args = body_args(req, res);
      if (!args) return;
      std::string op = req.matches[1];
      answer_from_main(res, [app = app, op = std::move(op), args = std::move(*args)](const Reply& reply) {
        serve_shell_call(*app, op, args, reply);
      });
    });
    server.Get("/__calls", [this](const httplib::Request&, httplib::Response& res) {
      send_body(res, json_text(recorder->calls()), "application/json");
    });
    server.Post("/__emit", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = body_args(req, res);
      if (!body) return;
      if (!body->is_object() || !body->contains("event") || !(*body)["event"].is_string()) {
        return answer_json(res, 400, json_text({{"error", "expected {\"event\": name, \"payload\": value}"}}));
      }
      const json payload = body->contains("payload") ? std::move((*body)["payload"]) : json(nullptr);
      const int delivered = hub->publish((*body)["event"].get<std::string>(), payload);
      send_body(res, json_text({{"delivered", delivered}}), "application/json");
    });
    server.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
      auto client = hub->subscribe();
      client->push(": connected\n\n");
      res.set_header("Cache-Control", "no-cache");
      res.set_chunked_content_provider(
          "text/event-stream",
          [client](std::size_t, httplib::DataSink& sink) {
            std::string chunk = client->next(std::chrono::seconds(15));
            if (client->closed) return false;
            if (chunk.empty()) chunk = ": keep-alive\n\n";
            return sink.write(chunk.data(), chunk.size());
          },
          [client](bool) { client->close(); });
    });
    server.Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string relative = req.matches[1];
      auto data = page_file(options.ui, relative);
      if (!data) {
        res.status = 404;
        return;
      }
      send_body(res, std::move(*data), std::string(embedded::mime_type(relative)));
    });
  }

  void configure() {
    // Address reuse only: the library's default also shares the port with another process already listening on
    // it. The socket is kept to raise its backlog once it listens.
    server.set_socket_options([this](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      listen_socket = sock;
    });
    server.new_task_queue = [] { return new GrowingQueue(); };  // the library takes ownership
    server.set_tcp_nodelay(true);
    server.set_read_timeout(read_timeout_secs, 0);
    server.set_keep_alive_timeout(read_timeout_secs);
    server.set_payload_max_length(body_cap);
    server.set_default_headers({{"X-Frame-Options", "DENY"}, {"Content-Security-Policy", "frame-ancestors 'none'"}});
    server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return guard(req, res); });
    add_routes();
  }
};

BridgeServer::BridgeServer(ServerOptions options, std::string token, const Dispatcher& dispatcher,
                           MainQueue& main_queue, std::shared_ptr<EventHub> hub, std::shared_ptr<Recorder> recorder,
                           std::shared_ptr<BridgeApp> app)
    : impl_(new Impl{std::move(options), std::move(token), dispatcher, main_queue, std::move(hub),
                     std::move(recorder), std::move(app)}) {
  impl_->configure();
}

BridgeServer::~BridgeServer() {
  stop();
  if (impl_->listener.joinable()) impl_->listener.join();
}

std::optional<int> BridgeServer::start() {
  auto& server = impl_->server;
  int port = 0;
  if (impl_->options.port) {
    if (!server.bind_to_port("127.0.0.1", *impl_->options.port)) return std::nullopt;
    port = *impl_->options.port;
  } else {
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return std::nullopt;
  }
  if (impl_->listen_socket >= 0) ::listen(impl_->listen_socket, listen_backlog);
  impl_->port = port;
  // Only requests addressed to this loopback server: a web page whose host name was re-pointed at 127.0.0.1
  // must not drive the commands, nor may a page of another origin.
  impl_->own_hosts = {fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port)};
  impl_->own_origins = {fmt::format("http://127.0.0.1:{}", port), fmt::format("http://localhost:{}", port)};
  impl_->listener = std::thread([this] { impl_->server.listen_after_bind(); });
  return port;
}

void BridgeServer::stop() {
  if (impl_->server.is_running()) impl_->server.stop();
}

}  // namespace zarvo_bridge
