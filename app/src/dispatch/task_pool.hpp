#pragma once
// Worker threads for asynchronous commands. A task never waits for a free worker: when every worker is busy, a new
// one starts, so a long command (a sign-in, a modpack install) never delays another. Idle workers end after a while.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zarvo_app {

class TaskPool {
 public:
  // Starts one worker thread running `work`; throws when the thread cannot be created.
  using StartThread = std::function<void(std::function<void()> work)>;
  static void start_detached(std::function<void()> work);

  explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30),
                    StartThread start_thread = start_detached);
  // Idle workers end; running tasks finish on their own threads.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs the task on a worker thread. An exception escaping the task is dropped. When a needed worker cannot
  // be started, the error is thrown and the task is dropped unrun: it never starts later on another worker.
  void spawn(std::function<void()> task);

  std::size_t threads() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zarvo_app
