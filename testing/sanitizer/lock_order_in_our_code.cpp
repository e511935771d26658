// A lock order the ThreadSanitizer run must report: our own two locks taken in both orders, the second time on a
// thread of its own. The run passes over lock orders whose every lock a library's own code takes; this one's
// locks are taken by our functions, so it must count.

#include <mutex>
#include <thread>

namespace {

std::mutex first;
std::mutex second;

void take_first_then_second() {
  const std::lock_guard a(first);
  const std::lock_guard b(second);
}

void take_second_then_first() {
  const std::lock_guard b(second);
  const std::lock_guard a(first);
}

}  // namespace

int main() {
  take_first_then_second();
  std::thread(take_second_then_first).join();  // joined before it could ever wait: the order alone is the fault
  return 0;
}
