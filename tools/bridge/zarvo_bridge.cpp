// zarvo-bridge: the program's command table and page served over loopback HTTP, for browser tests and scripts.
//
//   zarvo-bridge [--port N] [--ui DIR] [--update-root DIR [--update-key KEY]]
//
// With --update-root the self-update service is offered and installs into DIR (which must hold a program file
// "zarvo"), verified against KEY (a minisign public key, or the build's key without the option); the restart it
// asks for afterwards is only recorded.
// Binds 127.0.0.1, makes a random token and prints `listening http://127.0.0.1:PORT/?token=TOKEN` first.
//   GET  / , /index.html           the page, with the bridge script as the first element of <head>
//   GET  /<file>                   the page's other files (embedded, or from DIR with --ui)
//   GET  /__bridge.js?token=T      the script that defines window.__BRIDGE__ over this server
//   POST /invoke/<command>         X-Zarvo-Token; JSON arguments -> 200 result | 400 {"error": text}
//   POST /__shell/<op>             X-Zarvo-Token; the shell services (window, dialogs, notifications, version)
//   GET  /events?token=T           server-sent events: "event: <name>" and "data: <json>"
//   GET  /__calls?token=T          the shell calls recorded so far (there is no window, so they are only recorded)
//   POST /__emit                   X-Zarvo-Token; {"event", "payload"} sent to every listener -> {"delivered": n}
// A wrong or missing token is 403, and so is any request whose Host is not this server's loopback address. The program ends on SIGTERM or SIGINT, or when its standard input closes.

#include <httplib.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "app_info.hpp"
#include "commands/registry.hpp"
#include "dispatch/dispatcher.hpp"
#include "embedded.hpp"
#include "managed.hpp"
#include "shell_calls.hpp"
#include "startup.hpp"
#include "updater.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/net/config.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/game/paths.hpp"

namespace zarvo_bridge {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace zarvo_app;

template <class Json>
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string json_text(const json& value) { return json_text<json>(value); }

// ---- the main thread: sync commands run here one at a time, as in the window ----------------------------------

class MainQueue {
 public:
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

  void quit() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
      if (quit_) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool quit_ = false;
};

// ---- events as server-sent events -----------------------------------------------------------------------------

class EventHub {
 public:
  struct Client {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::string> queue;
    bool closed = false;

    // The next chunk to send, or "" after `wait` without one.
    std::string next(std::chrono::milliseconds wait) {
      std::unique_lock lock(mutex);
      ready.wait_for(lock, wait, [&] { return closed || !queue.empty(); });
      if (queue.empty()) return {};
      auto chunk = std::move(queue.front());
      queue.pop_front();
      return chunk;
    }
    void push(std::string chunk) {
      {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(chunk));
      }
      ready.notify_one();
    }
    void close() {
      {
        std::lock_guard lock(mutex);
        closed = true;
      }
      ready.notify_all();
    }
  };

  std::shared_ptr<Client> subscribe() {
    auto client = std::make_shared<Client>();
    std::lock_guard lock(mutex_);
    clients_.push_back(client);
    return client;
  }

  // Queues the event for every connected listener and returns how many there were; never waits for them.
  int publish(const std::string& event, const json& payload) {
    const std::string chunk = fmt::format("event: {}\ndata: {}\n\n", event, json_text(payload));
    std::lock_guard lock(mutex_);
    int delivered = 0;
    for (auto it = clients_.begin(); it != clients_.end();) {
      auto client = it->lock();
      if (!client || client->closed) {
        it = clients_.erase(it);
        continue;
      }
      client->push(chunk);
      ++delivered;
      ++it;
    }
    return delivered;
  }

  void close_all() {
    std::lock_guard lock(mutex_);
    for (auto& weak : clients_) {
      if (auto client = weak.lock()) client->close();
    }
    clients_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<Client>> clients_;
};

// ---- a shell without a window: everything asked of it is recorded ---------------------------------------------

class Recorder {
 public:
  void record(std::string op, json args = json::object()) {
    std::lock_guard lock(mutex_);
    calls_.push_back({{"op", std::move(op)}, {"args", std::move(args)}});
  }
  json calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  json calls_ = json::array();
};

json filters_json(const std::vector<FileFilter>& filters) {
  json out = json::array();
  for (const auto& f : filters) out.push_back({{"name", f.name}, {"extensions", f.extensions}});
  return out;
}

json optional_json(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

class RecordedWindow : public Window {
 public:
  explicit RecordedWindow(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
  void minimize() override { recorder_->record("window.minimize"); }
  void unminimize() override { recorder_->record("window.unminimize"); }
  void toggle_maximize() override { recorder_->record("window.toggleMaximize"); }
  void show() override { recorder_->record("window.show"); }
  void hide() override { recorder_->record("window.hide"); }
  void set_focus() override { recorder_->record("window.setFocus"); }
  void close() override { recorder_->record("window.close"); }
  void start_dragging() override { recorder_->record("window.startDragging"); }
  void set_zoom(double factor) override { recorder_->record("webview.setZoom", {{"factor", factor}}); }

 private:
  std::shared_ptr<Recorder> recorder_;
};

// Dialogs answer as if the user cancelled.
class RecordedDialogs : public Dialogs {
 public:
  explicit RecordedDialogs(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
  void open(OpenDialogOptions o, PathsDone done) override {
    recorder_->record("dialog.open", {{"multiple", o.multiple},
                                      {"directory", o.directory},
                                      {"filters", filters_json(o.filters)},
                                      {"title", optional_json(o.title)},
                                      {"defaultPath", optional_json(o.default_path)}});
    done(std::nullopt);
  }
  void save(SaveDialogOptions o, PathDone done) override {
    recorder_->record("dialog.save", {{"defaultPath", optional_json(o.default_path)},
                                      {"filters", filters_json(o.filters)},
                                      {"title", optional_json(o.title)}});
    done(std::nullopt);
  }
  void message(MessageDialogOptions o, std::function<void()> done) override {
    const char* kind = o.kind == MessageKind::error ? "error" : o.kind == MessageKind::warning ? "warning" : "info";
    recorder_->record("dialog.message", {{"message", o.message}, {"title", optional_json(o.title)}, {"kind", kind}});
    done();
  }

 private:
  std::shared_ptr<Recorder> recorder_;
};

class RecordedNotifications : public Notifications {
 public:
  explicit RecordedNotifications(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {}
  bool permission_granted() override {
    recorder_->record("notification.isPermissionGranted");
    return true;
  }
  std::string request_permission() override {
    recorder_->record("notification.requestPermission");
    return "granted";
  }
  void notify(const std::string& title, const std::string& body) override {
    recorder_->record("notification.notify", {{"title", title}, {"body", body}});
  }

 private:
  std::shared_ptr<Recorder> recorder_;
};

class BridgeApp : public AppHandle {
 public:
  BridgeApp(std::shared_ptr<EventHub> hub, std::shared_ptr<Recorder> recorder, std::shared_ptr<Updater> updater)
      : hub_(std::move(hub)),
        updater_(std::move(updater)),
        recorder_(recorder),
        window_(std::make_shared<RecordedWindow>(recorder)),
        dialogs_(recorder),
        notifications_(recorder) {}

  void emit(const std::string& event, const json& payload) override { hub_->publish(event, payload); }
  std::shared_ptr<Window> window(std::string_view label) override {
    return label == app_info::main_window.label ? window_ : nullptr;
  }
  Dialogs* dialogs() override { return &dialogs_; }
  Updater* updater() override { return updater_.get(); }
  Notifications* notifications() override { return &notifications_; }

 private:
  std::shared_ptr<EventHub> hub_;
  std::shared_ptr<Updater> updater_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<RecordedWindow> window_;
  RecordedDialogs dialogs_;
  RecordedNotifications notifications_;
};

// ---- the page ---------------------------------------------------------------------------------------------------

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
  std::string lower = html;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

std::string random_token() {
  unsigned char bytes[24];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  std::string token;
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

struct Options {
  std::optional<int> port;
  std::optional<fs::path> ui;
  std::optional<fs::path> update_root;
  std::optional<std::string> update_key;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      try {
        options.port = std::stoi(argv[++i]);
      } catch (...) {
        return std::nullopt;
      }
    } else if (arg == "--ui" && i + 1 < argc) {
      options.ui = fs::absolute(argv[++i]);
    } else if (arg == "--update-root" && i + 1 < argc) {
      options.update_root = fs::absolute(argv[++i]);
    } else if (arg == "--update-key" && i + 1 < argc) {
      options.update_key = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  return options;
}

int run(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: zarvo-bridge [--port N] [--ui DIR] [--update-root DIR [--update-key KEY]]\n");
    return 2;
  }

  // Signals are taken by one thread; every other thread (and no child: spawns reset the mask) keeps them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::shared_ptr<AppState> state;
  try {
    state = build_app_state();
  } catch (const FatalError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  auto managed = std::make_shared<Managed>(state);
  auto hub = std::make_shared<EventHub>();
  auto recorder = std::make_shared<Recorder>();
  std::shared_ptr<Updater> updater;
  if (options->update_root) {
    const auto key = options->update_key ? options->update_key : zarvo_core::config::update_public_key();
    if (!key) {
      std::fprintf(stderr, "--update-root needs --update-key: this build carries no update key\n");
      return 2;
    }
    try {
      updater = Updater::create(state->http, *key, {*options->update_root, "zarvo"}, std::string(app_info::version),
                                [recorder] { recorder->record("updater.restart"); });
    } catch (...) {
      std::fprintf(stderr, "%s\n", zarvo_core::error_text(std::current_exception()).c_str());
      return 2;
    }
  }
  auto app = std::make_shared<BridgeApp>(hub, recorder, updater);
  try {
    setup(*managed, app);
  } catch (...) {
    std::fprintf(stderr, "Zarvo could not start: %s\n", zarvo_core::error_text(std::current_exception()).c_str());
    return 1;
  }
  const Dispatcher dispatcher(std::make_shared<const CommandTable>(command_table()), managed,
                              std::make_shared<TaskPool>());
  MainQueue main_queue;
  const std::string token = random_token();

  httplib::Server server;
  // Address reuse only: the library's default also shares the port with another process already listening on it.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Server-sent event streams and long commands each hold a connection's thread. (The library takes ownership.)
  server.new_task_queue = [] { return new httplib::ThreadPool(64); };

  auto token_ok = [&](const httplib::Request& req, bool header_only) {
    if (req.get_header_value("X-Zarvo-Token") == token) return true;
    return !header_only && req.get_param_value("token") == token;
  };
  auto forbid = [](httplib::Response& res) {
    res.status = 403;
    res.set_content(json_text({{"error", "forbidden"}}), "application/json");
  };
  // Runs `start` on the main thread and waits for the answer it is given.
  auto answer_from_main = [&](httplib::Response& res, std::function<void(const Reply&)> start) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Reply reply([promise](Answer answer) { promise->set_value(std::move(answer)); });
    main_queue.post([start = std::move(start), reply] { start(reply); });
    Answer answer = future.get();
    res.status = answer.ok ? 200 : 400;
    res.set_content(answer.ok ? json_text(answer.value) : json_text({{"error", answer.error}}), "application/json");
  };
  auto body_args = [](const httplib::Request& req) -> std::optional<json> {
    if (req.body.empty()) return json::object();
    json args = json::parse(req.body, nullptr, false);
    if (args.is_discarded()) return std::nullopt;
    return args;
  };

  auto serve_index = [&](const httplib::Request&, httplib::Response& res) {
    auto html = page_file(options->ui, std::string(app_info::main_window.page));
    if (!html) {
      res.status = 404;
      return;
    }
    res.set_content(with_bridge_script(std::move(*html), token), "text/html; charset=utf-8");
  };
  server.Get("/", serve_index);
  server.Get("/index.html", serve_index);
  server.Get("/__bridge.js", [&](const httplib::Request& req, httplib::Response& res) {
    if (!token_ok(req, false)) return forbid(res);
    res.set_content(embedded::bridge_script("http", offered_services(*app), token), "text/javascript");
  });
  // (.*): an empty name is a name outside the table too, answered like any other.
  server.Post(R"(/invoke/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
    if (!token_ok(req, true)) return forbid(res);
    auto args = body_args(req);
    if (!args) {
      res.status = 400;
      return res.set_content(json_text({{"error", "the request body is not JSON"}}), "application/json");
    }
    std::string name = req.matches[1];
    answer_from_main(res, [&dispatcher, name = std::move(name), args = std::move(*args)](const Reply& reply) {
      dispatcher.invoke(name, args, reply);
    });
  });
  server.Post(R"(/__shell/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    if (!token_ok(req, true)) return forbid(res);
    auto args = body_args(req);
    if (!args) {
      res.status = 400;
      return res.set_content(json_text({{"error", "the request body is not JSON"}}), "application/json");
    }
    std::string op = req.matches[1];
    answer_from_main(res, [app, op = std::move(op), args = std::move(*args)](const Reply& reply) {
      serve_shell_call(*app, op, args, reply);
    });
  });
  server.Get("/__calls", [&](const httplib::Request& req, httplib::Response& res) {
    if (!token_ok(req, false)) return forbid(res);
    res.set_content(json_text(recorder->calls()), "application/json");
  });
  server.Post("/__emit", [&](const httplib::Request& req, httplib::Response& res) {
    if (!token_ok(req, true)) return forbid(res);
    auto body = body_args(req);
    if (!body || !body->is_object() || !body->contains("event") || !(*body)["event"].is_string()) {
      res.status = 400;
      return res.set_content(json_text({{"error", "expected {\"event\": name, \"payload\": value}"}}),
                             "application/json");
    }
    const json payload = body->contains("payload") ? (*body)["payload"] : json(nullptr);
    const int delivered = hub->publish((*body)["event"].get<std::string>(), payload);
    res.set_content(json_text({{"delivered", delivered}}), "application/json");
  });
  server.Get("/events", [&](const httplib::Request& req, httplib::Response& res) {
    if (!token_ok(req, false)) return forbid(res);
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
  server.Get(R"(/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    const std::string relative = req.matches[1];
    auto data = page_file(options->ui, relative);
    if (!data) {
      res.status = 404;
      return;
    }
    res.set_content(std::move(*data), std::string(embedded::mime_type(relative)));
  });

  int port = 0;
  if (options->port) {
    if (!server.bind_to_port("127.0.0.1", *options->port)) port = -1;
    else port = *options->port;
  } else {
    port = server.bind_to_any_port("127.0.0.1");
  }
  if (port <= 0) {
    std::fprintf(stderr, "could not bind 127.0.0.1%s\n",
                 options->port ? fmt::format(":{}", *options->port).c_str() : "");
    return 1;
  }
  // Only requests addressed to this loopback server: a web page whose host name was re-pointed at 127.0.0.1 would
  // otherwise read the token out of the served page and drive the commands.
  const std::vector<std::string> own_hosts = {fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port)};
  server.set_pre_routing_handler([own_hosts](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Host")) return httplib::Server::HandlerResponse::Unhandled;
    const std::string host = req.get_header_value("Host");
    for (const auto& own : own_hosts) {
      if (host == own) return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 403;
    res.set_content(json_text({{"error", "forbidden"}}), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
  std::thread([&server] { server.listen_after_bind(); }).detach();

  std::thread([&main_queue] {
    char buffer[256];
    while (true) {
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    main_queue.quit();
  }).detach();
  std::thread([&main_queue, stop_signals] {
    int received = 0;
    sigwait(&stop_signals, &received);
    main_queue.quit();
  }).detach();

  std::printf("listening http://127.0.0.1:%d/?token=%s\n", port, token.c_str());
  std::fflush(stdout);

  main_queue.run();

  hub->close_all();
  server.stop();
  on_exit(*managed);
  std::fflush(stdout);
  std::fflush(stderr);
  // Commands still running (a sign-in waiting for the user) are abandoned with the process.
  std::_Exit(0);
}

}  // namespace zarvo_bridge

int main(int argc, char** argv) { return zarvo_bridge::run(argc, argv); }
