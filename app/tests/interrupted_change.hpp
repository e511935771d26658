// A change of an instance's files cut short, as a kill leaves it: a child process puts game/mods/new.jar, drops
// game/mods/old.jar and ends once the change has passed `point`.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_fakes/test_support.hpp"

// True when the change got to `point` before its process ended.
inline bool interrupt_change_at(const std::filesystem::path& root, zarvo_core::staged_change::Change::Point point) {
  namespace staged_change = zarvo_core::staged_change;
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    try {
      staged_change::Change change(root, zarvo_core::instance::protected_folders());
      const auto staged = change.new_file();
      zarvo_fakes::write_text(staged, "new");
      change.put("game/mods/new.jar", staged);
      change.drop("game/mods/old.jar");
      change.on_passed([&](staged_change::Change::Point at) {
        if (at == point) ::_exit(0);
      });
      change.apply();
    } catch (...) {
    }
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
