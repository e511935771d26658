#pragma once
// The wall clock as the program's records keep it.

#include <cstdint>

namespace zarvo_core::clock {

// Whole seconds since 1970-01-01 UTC; 0 for a clock set before then, which no record can hold.
std::uint64_t unix_seconds();

}  // namespace zarvo_core::clock
