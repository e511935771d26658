#pragma once
// Leaks the AddressSanitizer run must report from the real programs: a command body that zarvo-bridge runs loses
// a block, and so does a task the window runs on its main loop. Built only into the probe programs of the
// sanitizer build; zarvo, zarvo-smoke and zarvo-bridge hold none of it. Each program ends with _Exit, so only a
// leak check run before that exit can see these.

#include <cstring>

#include "dispatch/table.hpp"

namespace leak_probe {

// The lost block's address must not linger anywhere the leak check scans.
inline void* volatile last_block = nullptr;

[[gnu::noinline]] inline void lose(std::size_t size) {
  last_block = new char[size];
  std::memset(last_block, 1, size);
  last_block = nullptr;
  asm volatile("" ::: "memory");
}

[[gnu::noinline]] inline void lose_in_command_body() {
  lose(56);
  asm volatile("" ::: "memory");
}

// The table with "probe_leak_in_command", whose body loses a block on the worker that runs it.
inline zarvo_app::CommandTable with_command_leak(zarvo_app::CommandTable table) {
  table.add("probe_leak_in_command", zarvo_app::Mode::async, [](zarvo_app::Call&) -> zarvo_app::Result {
    lose_in_command_body();
    return nullptr;
  });
  return table;
}

// The table with "probe_leak_in_main_task", whose body queues a task to the window's main loop that loses a
// block, and answers once it has run (window_leak_probe.cpp).
zarvo_app::CommandTable with_main_task_leak(zarvo_app::CommandTable table);

}  // namespace leak_probe
