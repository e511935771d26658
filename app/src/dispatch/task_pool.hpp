#pragma once
// Worker threads for asynchronous commands and background jobs. A task never waits for a free worker: when every
// worker is busy, a new one starts, so a long command (a sign-in, a modpack install) never delays another. Idle
// workers end after a while. With a thread limit the same pool is the bounded blocking pool for long file work:
// past the limit, tasks wait in order for a free worker.

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>

namespace zarvo_app {

class TaskPool {
 public:
  // Starts one worker thread running `work`; throws when the thread cannot be created.
  using StartThread = std::function<void(std::function<void()> work)>;
  static void start_detached(std::function<void()> work);

  explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                    StartThread start_thread = start_detached,
                    std::size_t max_threads = std::numeric_limits<std::size_t>::max());
  // Idle workers end; running tasks finish on their own threads.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs the task on a worker thread. An exception escaping the task is dropped. When a needed worker cannot
  // be started, the error is thrown naming `what` the worker was for ("could not start a worker for login:
  // Resource temporarily unavailable (os error 11)"), and the task is dropped unrun: it never starts later on
  // another worker.
  void spawn(std::function<void()> task, std::string_view what = "a background task");

  std::size_t threads() const;
  // Tasks queued or running: what would still be cut short if the program ended now.
  std::size_t pending() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zarvo_app
