#pragma once
// The state the shell manages for the run and hands to command bodies: the application state from start-up on,
// the application handle, the settings-document state and the server manager from the setup step on.

#include <memory>
#include <mutex>
#include <string_view>

#include "dispatch/app_handle.hpp"
#include "dispatch/task_pool.hpp"
#include "state.hpp"

namespace zarvo_app {

// Held here only by pointer: the server manager stands above the managed state.
namespace servers {
class Servers;
}

class Managed {
 public:
  explicit Managed(std::shared_ptr<AppState> state);
  Managed(const Managed&) = delete;
  Managed& operator=(const Managed&) = delete;

  void manage_app(std::shared_ptr<AppHandle> app);
  void manage_ui(std::shared_ptr<UiState> ui);
  void manage_servers(std::shared_ptr<servers::Servers> servers);

  AppState& state() const { return *state_; }
  std::shared_ptr<AppState> state_handle() const { return state_; }
  // None until managed.
  std::shared_ptr<AppHandle> app() const;
  std::shared_ptr<UiState> ui() const;
  std::shared_ptr<servers::Servers> servers() const;

  // Where all background work runs, so the exit handler can tell what is still going: commands and jobs that
  // last (the play task) on `tasks`, long file work on the bounded `blocking` pool.
  const std::shared_ptr<TaskPool>& tasks() const { return tasks_; }
  const std::shared_ptr<TaskPool>& blocking() const { return blocking_; }

 private:
  std::shared_ptr<AppState> state_;
  mutable std::mutex mutex_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<UiState> ui_;
  std::shared_ptr<servers::Servers> servers_;
  std::shared_ptr<TaskPool> tasks_;
  std::shared_ptr<TaskPool> blocking_;
};

}  // namespace zarvo_app
