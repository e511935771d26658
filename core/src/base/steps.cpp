/*
 * Runs one step of work: a fatal step's exception reaches the caller, any other's goes to stderr
 * after the step's name and is swallowed.
 */
#include "zarvo_core/base/steps.hpp"

#include <cstdio>
#include <exception>

#include "zarvo_core/base/error.hpp"

namespace zarvo_core::steps {

void run_one(std::string_view name, bool fatal, const std::function<void()>& body) {
  if (fatal) {
    body();
    return;
  }
  try {
    body();
  } catch (...) {
    const std::string line = std::string(name) + ": " + error_text(std::current_exception()) + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace zarvo_core::steps
