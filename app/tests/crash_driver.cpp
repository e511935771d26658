// Runs the program's start and then at most one command, the way the window and the bridge do, for the
// crash-point sweep: `crash_driver` alone is a start (the recovery of what a killed run left), `crash_driver
// <command> <json arguments>` a start followed by that command through the real command table and dispatcher.
// The data root follows the usual environment (XDG_DATA_HOME, XDG_CONFIG_HOME); online services are the ones the
// ZARVO_*_URL variables name. Prints one JSON line: the command's answer, and whether the program still answered
// another command after it.

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/registry.hpp"
#include "dispatch/dispatcher.hpp"
#include "startup.hpp"
#include "zarvo_core/base/error.hpp"

using namespace zarvo_app;

namespace {

class QuietApp : public AppHandle {
 public:
  void emit(const std::string&, const nlohmann::json&) override {}
  std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
  Dialogs* dialogs() override { return nullptr; }
  Notifications* notifications() override { return nullptr; }
};

Answer invoke(const Dispatcher& dispatcher, const std::string& name, nlohmann::json args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answered = promise->get_future();
  dispatcher.invoke(name, std::move(args), Reply([promise](Answer answer) { promise->set_value(std::move(answer)); }));
  if (answered.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    return Answer{false, nullptr, "no answer within two minutes"};
  }
  return answered.get();
}

[[noreturn]] void finish(const Managed& managed, const nlohmann::json& line) {
  std::printf("%s\n", line.dump().c_str());
  on_exit(managed);
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::shared_ptr<AppState> state;
  try {
    state = build_app_state();
  } catch (const FatalError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  auto managed = std::make_shared<Managed>(state);
  try {
    setup(*managed, std::make_shared<QuietApp>());
  } catch (...) {
    std::fprintf(stderr, "Zarvo could not start: %s\n", zarvo_core::error_text(std::current_exception()).c_str());
    return 1;
  }
  // A start alone answers as a command would, so a row of the sweep can sweep the start's own recovery.
  if (argc < 2) finish(*managed, {{"started", true}, {"ok", true}, {"answering", true}});
  const Dispatcher dispatcher(std::make_shared<const CommandTable>(command_table()), managed, managed->tasks());
  const auto args = argc > 2 ? nlohmann::json::parse(argv[2]) : nlohmann::json::object();
  const auto answer = invoke(dispatcher, argv[1], args);
  const auto after = invoke(dispatcher, "list_instances", nlohmann::json::object());
  finish(*managed, {{"ok", answer.ok},
                    {"value", answer.ok ? nlohmann::json::parse(answer.value.dump()) : nlohmann::json()},
                    {"error", answer.error},
                    {"answering", after.ok}});
}
