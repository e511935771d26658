/*
 * Runs tasks on detached worker threads that start on demand and end after an idle spell. spawn()
 * sees to it that a worker is started if one is needed and allowed, queues the task and wakes a
 * worker; the workers loop in Shared::work(). Pool and workers share one Shared block under its
 * mutex, so workers can outlive the pool object.
 */
#include "dispatch/task_pool.hpp"

#include <condition_variable>
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "zarvo_core/base/error.hpp"

namespace zarvo_app {

struct TaskPool::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  // Workers inside the timed wait, including ones already notified that have not yet resumed.
  std::size_t idle = 0;
  std::size_t threads = 0;
  std::size_t running = 0;
  std::size_t max_threads = 0;
  bool closing = false;
  std::chrono::milliseconds idle_timeout;
  StartThread start_thread;

  static void work(const std::shared_ptr<Shared>& shared);
};

void TaskPool::start_detached(std::function<void()> work) { std::thread(std::move(work)).detach(); }

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout, StartThread start_thread, std::size_t max_threads)
    : shared_(std::make_shared<Shared>()) {
  shared_->idle_timeout = idle_timeout;
  // A limit of 0 would let tasks queue up with no worker ever started.
  shared_->max_threads = std::max<std::size_t>(max_threads, 1);
  shared_->start_thread = std::move(start_thread);
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(shared_->mutex);
    // Workers look at this only once the queue is empty, so tasks already queued still run.
    shared_->closing = true;
  }
  shared_->wake.notify_all();
}

void TaskPool::spawn(std::function<void()> task, std::string_view what) {
  std::unique_lock lock(shared_->mutex);
  // Every queued task needs a worker of its own: an idle one if enough are idle, else a new one, started before
  // the task is queued so a task whose worker could not start is never taken up later.
  if (shared_->idle < shared_->queue.size() + 1 && shared_->threads < shared_->max_threads) {
    // With one idle worker and one task already queued, 1 < 2 leads here. The thread is counted
    // before unlocking, so spawns running side by side cannot pass the limit together.
    ++shared_->threads;
    lock.unlock();
    try {
      zarvo_core::with_context(fmt::format("could not start a worker for {}", what),
                               [&] { shared_->start_thread([shared = shared_] { Shared::work(shared); }); });
    } catch (...) {
      std::lock_guard relock(shared_->mutex);
      --shared_->threads;
      throw;
    }
    lock.lock();
  }
  shared_->queue.push_back(std::move(task));
  lock.unlock();
  shared_->wake.notify_one();
}

std::size_t TaskPool::threads() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

std::size_t TaskPool::pending() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running + shared_->queue.size();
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
      // False means the timeout passed with nothing queued and the pool still open.
      if (!woken) break;
      continue;
    }
    auto task = std::move(shared->queue.front());
    shared->queue.pop_front();
    ++shared->running;
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    // Destroys the captures outside the lock, since their destructors may run outside code (a last
    // Reply handle delivers its answer) that could call back into the pool. The task still counts
    // as running meanwhile.
    task = nullptr;
    lock.lock();
    --shared->running;
  }
  --shared->threads;
}

}  // namespace zarvo_app
