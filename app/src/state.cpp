#include "state.hpp"

namespace zarvo_app {

void StopSignal::fire() {
  {
    std::lock_guard lock(mutex_);
    fired_ = true;
  }
  changed_.notify_all();
}

bool StopSignal::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

bool StopSignal::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return fired_; });
}

}  // namespace zarvo_app
