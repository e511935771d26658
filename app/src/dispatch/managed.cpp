/*
 * Holds the run's shared state and its two task pools for command code. The state and pools are
 * set at construction and read without a lock; the other three handles arrive later, guarded by
 * one mutex.
 */
#include "dispatch/managed.hpp"

#include <unistd.h>

#include <algorithm>

namespace zarvo_app {

// Sizes the blocking pool by online processors, kept within 2 to 8: 16 give 8, and a failed
// sysconf (-1) gives 2.
Managed::Managed(std::shared_ptr<AppState> state)
    : state_(std::move(state)),
      tasks_(std::make_shared<TaskPool>()),
      blocking_(std::make_shared<TaskPool>(std::chrono::seconds(30), TaskPool::start_detached,
                                           std::clamp<long>(::sysconf(_SC_NPROCESSORS_ONLN), 2, 8))) {}

void Managed::manage_app(std::shared_ptr<AppHandle> app) {
  std::lock_guard lock(mutex_);
  app_ = std::move(app);
}

void Managed::manage_ui(std::shared_ptr<UiState> ui) {
  std::lock_guard lock(mutex_);
  ui_ = std::move(ui);
}

void Managed::manage_servers(std::shared_ptr<servers::Servers> servers) {
  std::lock_guard lock(mutex_);
  servers_ = std::move(servers);
}

// Returns a copy made under the lock, so the object stays alive for the caller even if the handle
// is replaced.
std::shared_ptr<AppHandle> Managed::app() const {
  std::lock_guard lock(mutex_);
  return app_;
}

std::shared_ptr<UiState> Managed::ui() const {
  std::lock_guard lock(mutex_);
  return ui_;
}

std::shared_ptr<servers::Servers> Managed::servers() const {
  std::lock_guard lock(mutex_);
  return servers_;
}

}  // namespace zarvo_app
