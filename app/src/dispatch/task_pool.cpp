#include "dispatch/task_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zarvo_app {

struct TaskPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::size_t idle = 0;
  std::size_t threads = 0;
  bool closing = false;
  std::chrono::milliseconds idle_timeout;

  static void work(const std::shared_ptr<Shared>& shared);
};

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout) : shared_(std::make_shared<Shared>()) {
  shared_->idle_timeout = idle_timeout;
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
  }
  shared_->wake.notify_all();
}

void TaskPool::spawn(std::function<void()> task) {
  std::unique_lock lock(shared_->mutex);
  shared_->queue.push_back(std::move(task));
  // Every queued task needs a worker of its own: wake an idle one if enough are idle, else start one.
  if (shared_->idle >= shared_->queue.size()) {
    lock.unlock();
    shared_->wake.notify_one();
    return;
  }
  ++shared_->threads;
  lock.unlock();
  try {
    std::thread([shared = shared_] { Shared::work(shared); }).detach();
  } catch (...) {
    std::lock_guard relock(shared_->mutex);
    --shared_->threads;
    throw;
  }
}

std::size_t TaskPool::threads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

void TaskPool::Shared::work(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  while (true) {
    if (shared->queue.empty()) {
      if (shared->closing) break;
      ++shared->idle;
      const bool woken = shared->wake.wait_for(lock, shared->idle_timeout,
                                               [&] { return !shared->queue.empty() || shared->closing; });
      --shared->idle;
      if (!woken) break;
      continue;
    }
    auto task = std::move(shared->queue.front());
    shared->queue.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;
    lock.lock();
  }
  --shared->threads;
}

}  // namespace zarvo_app
