#pragma once
// Routes invocations from the page to the command table. Both transports (the window and the loopback bridge)
// hand every invocation here and only carry the answer back.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dispatch/table.hpp"
#include "dispatch/reply.hpp"
#include "dispatch/task_pool.hpp"
#include "dispatch/managed.hpp"

namespace zarvo_app {

// "Command {} not found".
std::string not_found_text(std::string_view name);

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<const CommandTable> table, std::shared_ptr<Managed> managed,
             std::shared_ptr<TaskPool> pool);

  // Called on the main thread. A sync command is decoded and run here and answered before this returns; an async
  // one becomes a task on the pool and this returns at once. False, with nothing answered, for a name outside the
  // table.
  bool dispatch(std::string name, nlohmann::json args, const Reply& reply) const;
  // dispatch(), answering "Command {} not found" for a name outside the table.
  void invoke(std::string name, nlohmann::json args, const Reply& reply) const;

  const CommandTable& table() const { return *table_; }
  const std::shared_ptr<Managed>& managed() const { return managed_; }

 private:
  std::shared_ptr<const CommandTable> table_;
  std::shared_ptr<Managed> managed_;
  std::shared_ptr<TaskPool> pool_;
};

}  // namespace zarvo_app
