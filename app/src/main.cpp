// The program's entry point: start-up in its order, the window's event loop, and the exit handler.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "app_info.hpp"
#include "commands/registry.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/managed.hpp"
#include "shell/shell.hpp"
#include "startup.hpp"
#include "services/updater.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/net/config.hpp"

#ifdef ZARVO_LEAK_PROBE
#include "leak_probe.hpp"
#endif

namespace zarvo_app {

int main() {
  std::shared_ptr<AppState> state;
  try {
    state = build_app_state();
  } catch (const FatalError& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }

  auto managed = std::make_shared<Managed>(state);
  auto restart = std::make_shared<std::atomic<bool>>(false);
  std::optional<zarvo_core::self_update::Target> program;

  shell::Builder builder;
  builder.dialogs();
  if (const auto key = zarvo_core::config::update_public_key()) {
    try {
      program = Updater::running_program();
      // An installed update closes the window; the new program starts once the exit handler has run.
      builder.updater(Updater::create(state->http, *key, *program, std::string(app_info::version), [managed, restart] {
        *restart = true;
        if (auto app = managed->app()) {
          if (auto window = app->window(app_info::main_window.label)) window->close();
        }
      }, [pool = managed->blocking()](std::function<void()> work) { pool->spawn(std::move(work)); }));
    } catch (...) {
      fmt::print(stderr, "self-update is off: {}\n", zarvo_core::error_text(std::current_exception()));
    }
  }
  builder.notifications();

  builder.setup([managed](const std::shared_ptr<AppHandle>& app) { setup(*managed, app); });
#ifdef ZARVO_LEAK_PROBE
  auto table = std::make_shared<const CommandTable>(leak_probe::with_main_task_leak(command_table()));
#else
  auto table = std::make_shared<const CommandTable>(command_table());
#endif
  builder.invoke_handler(std::make_shared<const Dispatcher>(table, managed, managed->tasks()));

  std::unique_ptr<shell::Application> app;
  try {
    app = builder.build(app_info::main_window);
  } catch (...) {
    fmt::print(stderr, "error while building Zarvo: {}\n", zarvo_core::error_text(std::current_exception()));
    return 1;
  }
  const int status = app->run([managed] { on_exit(*managed); });
  if (*restart && program) {
    const std::string exe = (program->install_dir / program->program_name).string();
    char* const argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    execv(exe.c_str(), argv);
    fmt::print(stderr, "could not restart Zarvo: {}\n", zarvo_core::io_error(errno).text());
  }
  // Commands may still run on worker threads (a stalled request, a download): the process ends here, which
  // cuts their transfers, instead of letting the destruction of statics run under them. Hosted servers were
  // stopped by the exit handler; a game the launcher started is a process of its own and keeps running.
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // The leak check runs at a normal exit only, which this one is not.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

}  // namespace zarvo_app

int main() { return zarvo_app::main(); }
