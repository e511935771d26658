#pragma once
// The command table: every command name the page may invoke, with its mode and its body.
//
// Adding commands
//   Each subsystem keeps its rows in app/src/commands/<subsystem>.cpp, in a function
//       void register_<subsystem>_commands(CommandTable& table);
//   declared in commands/registry.hpp and called from command_table() in commands/registry.cpp.
//   A row is
//       table.add("get_instance", Mode::async, [](Call& call) -> nlohmann::ordered_json {
//         auto id = call.text("id");            // page arguments first, in the body's parameter order
//         auto& state = call.state();           // injected: state(), ui(), srv(), app()
//         return to_json(load_instance(state, id));
//       });
//   Read every argument before doing any work, so a call that cannot be decoded changes nothing. Keys are the
//   camelCase forms of the parameter names ("mcVersion"). The body returns the JSON result (nullptr for none), or
//   Result::written(text) for a long list it wrote as compact JSON text itself.
//   Throw CommandError for a text of the body's own; any other exception reaches the page as err() makes it.
//   Mode::sync bodies run on the main thread and hold up the window while they run: only short local file work.
//   Mode::async bodies run on a worker thread of their own.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/app_handle.hpp"
#include "dispatch/args.hpp"
#include "dispatch/managed.hpp"
#include "dispatch/reply.hpp"

namespace zarvo_app {

enum class Mode { sync, async };

// One invocation as its body sees it: the page's arguments and the injected state.
class Call : public Args {
 public:
  Call(std::string command, nlohmann::json args, const Managed& managed);

  AppState& state() const;
  UiState& ui() const;
  std::shared_ptr<servers::Servers> srv() const;
  AppHandle& app() const;
  // Owning handles, for work a body hands to a task that outlives the call (the play task).
  std::shared_ptr<AppState> shared_state() const;
  std::shared_ptr<UiState> shared_ui() const;
  std::shared_ptr<AppHandle> shared_app() const;
  // Starts work that outlives the command on the managed task pool; throws when no worker can start.
  void spawn(std::function<void()> work) const;

 private:
  [[noreturn]] void not_managed(std::string_view field) const;

  const Managed& managed_;
  // Held for the call's length, so the body's references stay valid.
  mutable std::shared_ptr<UiState> ui_;
  mutable std::shared_ptr<AppHandle> app_;
};

// Results keep the key order the body built (records go out in their own order).
using Body = std::function<Result(Call& call)>;

struct Command {
  Mode mode;
  Body body;
};

class CommandTable {
 public:
  // Throws std::logic_error for a name that already has a row.
  void add(std::string name, Mode mode, Body body);
  // The row of a name, matched exactly; none for a name outside the table.
  const Command* find(std::string_view name) const;
  std::size_t size() const { return rows_.size(); }
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> rows_;
};

}  // namespace zarvo_app
