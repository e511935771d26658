#pragma once
// The wall clock as the program's records keep it.

#include <chrono>
#include <cstdint>

namespace zarvo_core::clock {

// Whole seconds since 1970-01-01 UTC; 0 for a clock set before then, which no record can hold.
std::uint64_t unix_seconds();
// Nanoseconds since 1970-01-01 UTC at `when`; 0 before then. The ids made from it grow with the clock.
std::uint64_t unix_nanos(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

}  // namespace zarvo_core::clock
