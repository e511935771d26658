/*
 * Implements the stop signal and the per-key locks. Taking a key's lock uses two mutexes in turn:
 * the registry's, held briefly to find or make the entry and count the user, then the entry's own,
 * held for the guard's life. The guard's end undoes both.
 */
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
  // The predicate is tested before sleeping, so a signal that has already fired returns true at
  // once, even with a zero timeout.
  return changed_.wait_for(lock, timeout, [this] { return fired_; });
}

struct KeyedLocks::Guard::Entry {
  std::shared_mutex mutex;
  std::size_t users = 0;  // holders and waiters, counted under the registry's mutex
};

KeyedLocks::Guard::Guard(KeyedLocks& owner, std::string key, std::shared_ptr<Entry> entry, bool shared)
    : owner_(&owner), key_(std::move(key)), entry_(std::move(entry)), shared_(shared) {}

KeyedLocks::Guard::Guard(Guard&& other) noexcept
    : owner_(other.owner_), key_(std::move(other.key_)), entry_(std::move(other.entry_)), shared_(other.shared_) {}

// A moved-from guard has no entry and releases nothing. With one holder and one waiter users is 2:
// the first guard to go leaves 1 and the entry stays, the second erases it.
KeyedLocks::Guard::~Guard() {
  if (!entry_) return;
  if (shared_) {
    entry_->mutex.unlock_shared();
  } else {
    entry_->mutex.unlock();
  }
  std::lock_guard lock(owner_->mutex_);
  if (--entry_->users == 0) owner_->entries_.erase(key_);
}

KeyedLocks::Guard KeyedLocks::lock(std::string key) {
  auto entry = entry_for(key);
  entry->mutex.lock();
  return Guard(*this, std::move(key), std::move(entry), false);
}

KeyedLocks::Guard KeyedLocks::lock_shared(std::string key) {
  auto entry = entry_for(key);
  entry->mutex.lock_shared();
  return Guard(*this, std::move(key), std::move(entry), true);
}

std::shared_ptr<KeyedLocks::Guard::Entry> KeyedLocks::entry_for(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto& slot = entries_[key];
  if (!slot) slot = std::make_shared<Guard::Entry>();
  // Counted before the caller waits on the entry, so a departing holder cannot erase it and let a
  // newcomer lock a second entry for the same key.
  ++slot->users;
  return slot;
}

std::size_t KeyedLocks::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace zarvo_app
