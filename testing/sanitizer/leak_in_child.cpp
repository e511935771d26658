// A leak the AddressSanitizer run must report from a child that a test starts with an environment of its own, as
// the tests start zarvo-bridge: the test program hands the child its sanitizer settings, so the child's report
// goes to the run's folder under the run's rules. The child is this program again, run with "child".

#include <cstring>
#include <string>

#include "zarvo_core/base/process.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace {

void* volatile last_block = nullptr;

[[gnu::noinline]] void leak_in_started_child() {
  last_block = new char[40];
  std::memset(last_block, 1, 40);
  last_block = nullptr;
  asm volatile("" ::: "memory");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "child") {
    leak_in_started_child();
    return 0;
  }
  namespace process = zarvo_core::process;
  process::Command command(argv[0], {"child"});
  command.clear_env = true;
  command.env_set = zarvo_fakes::sanitizer_environment();
  command.stderr_mode = process::Stdio::inherit;
  process::spawn(command).wait();
  return 0;
}
