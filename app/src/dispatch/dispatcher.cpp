/*
 * Looks an invocation up in the command table and turns the outcome of its body into an answer. A
 * sync row goes through run() on the calling thread, an async row through the same run() inside a
 * pool task, so both report a body's failure alike. The task holds its own handles and arguments,
 * since dispatch() may return before it ends.
 */
#include "dispatch/dispatcher.hpp"

#include <fmt/format.h>

#include "err.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_app {

namespace {

// Decodes, runs and answers one invocation; nothing escapes.
void run(const Command& command, std::string name, nlohmann::json args, const Managed& managed,
         const Reply& reply) {
  try {
    Call call(std::move(name), std::move(args), managed);
    reply.resolve(command.body(call));
  } catch (const CommandError& e) {
    // Caught apart from the rest so the text goes out as written; err() could append the network
    // hint to it.
    reply.reject(e.what());
  } catch (...) {
    reply.reject(err(std::current_exception()));
  }
}

}  // namespace

std::string not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", zarvo_core::text::shown_prefix(name));
}

Dispatcher::Dispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<Managed> managed,
                       std::shared_ptr<TaskPool> pool)
    : table_(std::move(table)), managed_(std::move(managed)), pool_(std::move(pool)) {}

bool Dispatcher::dispatch(std::string name, nlohmann::json args, const Reply& reply) const {
  const Command* command = table_->find(name);
  if (!command) return false;
  if (command->mode == Mode::sync) {
    run(*command, std::move(name), std::move(args), *managed_, reply);
    return true;
  }
  try {
    const std::string shown = zarvo_core::text::shown_prefix(name);
    // The table handle is captured to keep the row behind the raw command pointer alive until the
    // task ends. `shown` is taken beforehand because this statement empties name.
    pool_->spawn([table = table_, managed = managed_, command, name = std::move(name), args = std::move(args),
                  reply]() mutable { run(*command, std::move(name), std::move(args), *managed, reply); },
                 shown);
  } catch (...) {
    reply.reject(err(std::current_exception()));
  }
  return true;
}

void Dispatcher::invoke(std::string name, nlohmann::json args, const Reply& reply) const {
  // Copied first, as dispatch() consumes the name even when it finds no row.
  std::string shown = name;
  if (!dispatch(std::move(name), std::move(args), reply)) reply.reject(not_found_text(shown));
}

}  // namespace zarvo_app
