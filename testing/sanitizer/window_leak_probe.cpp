// The window's half of the leak probe: a task on the main loop, queued from a command's worker as every task of a
// command body is.

#include <future>

#include "leak_probe.hpp"
#include "shell/gtk_shell.hpp"

namespace leak_probe {

namespace {

[[gnu::noinline]] void lose_in_main_task() {
  lose(72);
  asm volatile("" ::: "memory");
}

}  // namespace

zarvo_app::CommandTable with_main_task_leak(zarvo_app::CommandTable table) {
  table.add("probe_leak_in_main_task", zarvo_app::Mode::async, [](zarvo_app::Call&) -> zarvo_app::Result {
    std::promise<void> ran;
    zarvo_app::shell::on_main([&ran] {
      lose_in_main_task();
      ran.set_value();
    });
    ran.get_future().wait();
    return nullptr;
  });
  return table;
}

}  // namespace leak_probe
