// zarvo-bridge: the program's command table and page served over loopback HTTP, for browser tests and scripts.
//
//   zarvo-bridge [--port N] [--ui DIR] [--update-root DIR [--update-key KEY]]
//
// Binds 127.0.0.1, makes a random token and prints `listening http://127.0.0.1:PORT/?token=TOKEN` first.
//   GET  / , /index.html           the page, with the bridge script as the first element of <head>
//   GET  /<file>                   the page's other files (embedded, or from DIR with --ui)
//   GET  /__bridge.js              the script that defines window.__BRIDGE__ over this server
//   POST /invoke/<command>         JSON arguments -> 200 result | 400 {"error": text}
//   POST /__shell/<op>             the shell services (window, dialogs, notifications, version)
//   GET  /events                   server-sent events: "event: <name>" and "data: <json>"
//   GET  /__calls                  the shell calls recorded so far (there is no window, so they are only recorded)
//   POST /__emit                   {"event", "payload"} sent to every listener -> {"delivered": n}
// Every route needs the token (see bridge_server.hpp for the guards). The program ends through its exit steps on
// SIGTERM, SIGINT or SIGHUP, or when its standard input closes.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "bridge_server.hpp"
#include "bridge_shell.hpp"
#include "commands/registry.hpp"
#include "dispatch/managed.hpp"
#include "startup.hpp"
#include "services/updater.hpp"
#include "app_info.hpp"
#include "zarvo_core/net/config.hpp"
#include "zarvo_core/base/error.hpp"

#ifdef ZARVO_LEAK_PROBE
#include "leak_probe.hpp"
#endif

namespace zarvo_bridge {

namespace fs = std::filesystem;

// The process ends with _Exit, past the normal exit where the leak check would run: it runs here instead.
void check_leaks() {
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
}

std::optional<ServerOptions> parse_options(int argc, char** argv) {
  ServerOptions options;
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

// Ends the main queue on SIGTERM, SIGINT or SIGHUP, or when standard input closes. The signals are blocked in every
// thread (children start with the mask reset) and taken by one watcher thread.
void watch_for_stop(MainQueue& main_queue) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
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
}

int run(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: zarvo-bridge [--port N] [--ui DIR] [--update-root DIR [--update-key KEY]]\n");
    return 2;
  }
  MainQueue main_queue;
  // Before any other thread starts, so every thread inherits the blocked signals.
  watch_for_stop(main_queue);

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
                                [recorder] { recorder->record("updater.restart"); },
                                [pool = managed->blocking()](std::function<void()> work) { pool->spawn(std::move(work)); });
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
#ifdef ZARVO_LEAK_PROBE
  const Dispatcher dispatcher(std::make_shared<const CommandTable>(leak_probe::with_command_leak(command_table())),
                              managed, managed->tasks());
#else
  const Dispatcher dispatcher(std::make_shared<const CommandTable>(command_table()), managed, managed->tasks());
#endif
  const std::string token = random_token();
  auto server = std::make_unique<BridgeServer>(*options, token, dispatcher, main_queue, hub, recorder, app);
  const auto port = server->start();
  if (!port) {
    std::fprintf(stderr, "could not bind 127.0.0.1%s\n",
                 options->port ? fmt::format(":{}", *options->port).c_str() : "");
    return 1;
  }
  std::printf("listening http://127.0.0.1:%d/?token=%s\n", *port, token.c_str());
  std::fflush(stdout);

  main_queue.run();

  hub->close_all();
  server->stop();
  on_exit(*managed);
  std::fflush(stdout);
  std::fflush(stderr);
  // Commands still running (a sign-in waiting for the user) are abandoned with the process, and no thread of
  // theirs meets the destruction of statics.
  check_leaks();
  std::_Exit(0);
}

}  // namespace zarvo_bridge

int main(int argc, char** argv) {
  try {
    return zarvo_bridge::run(argc, argv);
  } catch (const std::system_error& e) {
    // A machine out of threads: one line and an error, never an abort. Threads already started may still run.
    std::fprintf(stderr, "zarvo-bridge could not start a thread: %s\n", e.code().message().c_str());
    std::fflush(stderr);
    zarvo_bridge::check_leaks();
    std::_Exit(1);
  }
}
