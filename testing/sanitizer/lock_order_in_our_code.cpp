// A lock order the ThreadSanitizer run must report: two locks of a shared library of ours taken in both orders,
// the second time on a thread of its own. The run passes over one lock order of two system libraries by name; a
// lock order of any other library, ours included, must count.

#include <thread>

#include "lock_order_library.hpp"

int main() {
  take_first_then_second();
  std::thread(take_second_then_first).join();  // joined before it could ever wait: the order alone is the fault
  return 0;
}
