/*
 * Gives times since the Unix epoch as unsigned counts, with anything before it read as 0.
 */
#include "zarvo_core/base/clock.hpp"

#include <chrono>

namespace zarvo_core::clock {

std::uint64_t unix_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::uint64_t unix_nanos(std::chrono::system_clock::time_point when) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // Cast without this check, a count of -1 would wrap to 18446744073709551615.
  return nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
}

}  // namespace zarvo_core::clock
