#pragma once
// What all services' answers take while they are read and parsed, held to one budget for the whole program: the
// bytes of the bodies kept in memory and the values of the documents parsed from them. Each answer's cap alone
// (http::max_answer_bytes, json::max_values) would let sixteen hostile answers at once take gigabytes.
//
// A reservation that does not fit beside what others hold waits, on the caller's own thread, until they release
// enough, and gives up after the budget's wait with `busy_text`. One that arrives while nothing is held always
// gets in, however large, so an answer that alone needs the whole budget never waits for good. Growing a
// reservation never waits: a transfer thread tries, and fails the transfer when it does not fit.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace zarvo_core::answer_budget {

struct Limits {
  std::uint64_t bytes;
  std::uint64_t values;
  std::chrono::milliseconds wait;
};

// Four answers at the byte cap read at once, two at the value cap parsed at once; a wait as long as a stalled
// transfer's.
inline constexpr Limits program_limits{std::uint64_t{128} << 20, std::uint64_t{2} << 20, std::chrono::seconds(60)};

inline constexpr const char* busy_text =
    "other answers being read take all the memory set aside for answers; try again in a moment";

class Budget;

// What one answer holds; released when it ends. Move-only.
class Hold {
 public:
  Hold() = default;
  Hold(Hold&& other) noexcept;
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold();

  std::uint64_t bytes() const { return bytes_; }
  std::uint64_t values() const { return values_; }
  // Raises the bytes held to `total` if that fits beside what others hold (or nothing else is held); never waits.
  bool grow_bytes_to(std::uint64_t total);

 private:
  friend class Budget;
  Budget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
  std::uint64_t values_ = 0;
};

class Budget {
 public:
  explicit Budget(const Limits& limits) : limits_(limits) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Waits until `bytes` and `values` fit (see above); throws Error(busy_text) after the wait.
  Hold reserve(std::uint64_t bytes, std::uint64_t values);

  std::uint64_t held_bytes() const;
  std::uint64_t held_values() const;
  const Limits& limits() const { return limits_; }

 private:
  friend class Hold;
  bool fits(std::uint64_t bytes, std::uint64_t values) const;
  void release(std::uint64_t bytes, std::uint64_t values);

  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::uint64_t bytes_ = 0;
  std::uint64_t values_ = 0;
};

// The one budget of the whole program.
Budget& program();

}  // namespace zarvo_core::answer_budget
