/*
 * Stores the command rows and gives a running body its arguments and injected state. The ui, srv
 * and app accessors ask Managed for a handle and throw a CommandError naming the field while none
 * is set.
 */
#include "dispatch/table.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace zarvo_app {

Call::Call(std::string command, nlohmann::json args, const Managed& managed)
    : Args(std::move(command), std::move(args)), managed_(managed) {}

void Call::not_managed(std::string_view field) const {
  throw CommandError(fmt::format("state not managed for field `{}` on command `{}`", field, command()));
}

AppState& Call::state() const { return managed_.state(); }

UiState& Call::ui() const {
  // The first use keeps a handle in ui_, so the returned reference holds for the whole call even
  // if Managed is given another one.
  if (!ui_) ui_ = managed_.ui();
  if (!ui_) not_managed("ui");
  return *ui_;
}

std::shared_ptr<servers::Servers> Call::srv() const {
  auto servers = managed_.servers();
  if (!servers) not_managed("srv");
  return servers;
}

void Call::spawn(std::function<void()> work) const { managed_.tasks()->spawn(std::move(work), command()); }

AppHandle& Call::app() const {
  if (!app_) app_ = managed_.app();
  if (!app_) not_managed("app");
  return *app_;
}

std::shared_ptr<AppState> Call::shared_state() const { return managed_.state_handle(); }

std::shared_ptr<UiState> Call::shared_ui() const {
  // Called for its effect: it fills ui_ or throws, so the handle returned below is never null.
  ui();
  return ui_;
}

std::shared_ptr<AppHandle> Call::shared_app() const {
  app();
  return app_;
}

void CommandTable::add(std::string name, Mode mode, Body body) {
  // emplace() would silently keep the old row, so a duplicate has to be caught here.
  if (rows_.count(name)) throw std::logic_error("command registered twice: " + name);
  rows_.emplace(std::move(name), Command{mode, std::move(body)});
}

// The pointer stays valid while the table lives, as map nodes do not move; a dispatched task
// relies on this.
const Command* CommandTable::find(std::string_view name) const {
  const auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& [name, row] : rows_) out.push_back(name);
  return out;
}

}  // namespace zarvo_app
