/*
 * Takes the same two mutexes in opposite orders, so calling both functions creates a lock-order
 * cycle.
 */
#include "lock_order_library.hpp"

#include <mutex>

namespace {

std::mutex first;
std::mutex second;

}  // namespace

void take_first_then_second() {
  const std::lock_guard a(first);
  const std::lock_guard b(second);
}

void take_second_then_first() {
  const std::lock_guard b(second);
  const std::lock_guard a(first);
}
