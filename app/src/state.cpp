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

struct KeyedLocks::Guard::Entry {
  std::mutex mutex;
  std::size_t users = 0;  // holders and waiters, counted under the registry's mutex
};

KeyedLocks::Guard::Guard(KeyedLocks& owner, std::string key, std::shared_ptr<Entry> entry)
    : owner_(&owner), key_(std::move(key)), entry_(std::move(entry)) {}

KeyedLocks::Guard::Guard(Guard&& other) noexcept
    : owner_(other.owner_), key_(std::move(other.key_)), entry_(std::move(other.entry_)) {}

KeyedLocks::Guard::~Guard() {
  if (!entry_) return;
  entry_->mutex.unlock();
  std::lock_guard lock(owner_->mutex_);
  if (--entry_->users == 0) owner_->entries_.erase(key_);
}

KeyedLocks::Guard KeyedLocks::lock(std::string key) {
  std::shared_ptr<Guard::Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_shared<Guard::Entry>();
    ++slot->users;
    entry = slot;
  }
  entry->mutex.lock();
  return Guard(*this, std::move(key), std::move(entry));
}

std::size_t KeyedLocks::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace zarvo_app
