// The program's entry point: start-up in its order, the window's event loop, and the exit handler.

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app_info.hpp"
#include "commands/registry.hpp"
#include "dispatch/dispatcher.hpp"
#include "managed.hpp"
#include "shell/shell.hpp"
#include "startup.hpp"
#include "zarvo_core/base/error.hpp"

namespace zarvo_app {

int main() {
  std::shared_ptr<AppState> state;
  try {
    state = build_app_state();
  } catch (const FatalError& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }

  shell::Builder builder;
  builder.dialogs().notifications();

  auto managed = std::make_shared<Managed>(state);
  builder.setup([managed](const std::shared_ptr<AppHandle>& app) { setup(*managed, app); });
  auto table = std::make_shared<const CommandTable>(command_table());
  builder.invoke_handler(std::make_shared<const Dispatcher>(table, managed, std::make_shared<TaskPool>()));

  std::unique_ptr<shell::Application> app;
  try {
    app = builder.build(app_info::main_window);
  } catch (...) {
    fmt::print(stderr, "error while building Zarvo: {}\n", zarvo_core::error_text(std::current_exception()));
    return 1;
  }
  const int status = app->run([managed] { on_exit(*managed); });
  // Commands may still run on worker threads (a stalled request, a download): the process ends here, which
  // cuts their transfers, instead of letting the destruction of statics run under them. Hosted servers were
  // stopped by the exit handler; a game the launcher started is a process of its own and keeps running.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace zarvo_app

int main() { return zarvo_app::main(); }
