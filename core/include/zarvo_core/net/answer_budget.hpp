#pragma once
// What all services' answers hold in memory while they are read, held to one budget for the whole program. Each
// answer's cap alone (http::max_answer_bytes) would let sixteen hostile answers at once take half a gigabyte.
//
// A reservation counts the room an answer's body has taken for the bytes that arrived, never what the answer
// announces, so a slow service holds only what it sent, and the documents read from it while it is held (their
// entries and copies of its text, see http::Client::read_checked). The rule that keeps one service from starving another:
//   - every answer holds its first `floor` bytes whatever others hold, so a small answer never waits;
//   - past its floor an answer takes from the pool while the pool has room;
//   - with the pool full it still gets in while no other answer of its own service holds anything past its floor.
// So an answer waits only for answers of its own service (or for room), never for another service's: each service
// always has one answer that goes on. What all answers hold at once stays within the pool, one answer per service
// beyond it and the floors.
//
// A reservation that does not fit waits, on the caller's own thread and holding nothing, until it does, and gives
// up after the budget's wait with `busy_text`. Growing a reservation never waits: a transfer tries, and starts
// over with its room reserved when it does not fit (see http::Client).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zarvo_core::answer_budget {

struct Limits {
  std::uint64_t bytes;  // the pool
  std::uint64_t floor;  // what each answer holds without asking the pool
  std::chrono::milliseconds wait;
};

// Four answers at the byte cap read at once; a floor above the answers most requests get (a version list, a
// profile, a page of search hits); a wait as long as a stalled transfer's.
inline constexpr Limits program_limits{std::uint64_t{128} << 20, std::uint64_t{1} << 20, std::chrono::seconds(60)};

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
  // Raises the bytes held to `total` if the rule above lets it; never waits.
  bool grow_bytes_to(std::uint64_t total);

 private:
  friend class Budget;
  Budget* budget_ = nullptr;
  std::string service_;
  std::uint64_t bytes_ = 0;
};

class Budget {
 public:
  explicit Budget(const Limits& limits) : limits_(limits) {}
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Waits until `bytes` for an answer of `service` fit (see above); throws Error(busy_text) after the wait, or at
  // `until` when that comes first (the end of the answer it is for).
  Hold reserve(std::string_view service, std::uint64_t bytes,
               std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

  std::uint64_t held_bytes() const;
  const Limits& limits() const { return limits_; }

 private:
  friend class Hold;
  // Whether a hold of `service` that holds `mine` may hold `total`. Under the mutex.
  bool fits(const std::string& service, std::uint64_t mine, std::uint64_t total) const;
  // Moves a hold of `service` from `from` bytes to `to`. Under the mutex.
  void account(const std::string& service, std::uint64_t from, std::uint64_t to);
  void release(const std::string& service, std::uint64_t bytes);
  std::uint64_t past_floor(std::uint64_t bytes) const { return bytes > limits_.floor ? bytes - limits_.floor : 0; }

  const Limits limits_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::uint64_t bytes_ = 0;
  // What each service's answers hold past their floors; a service that holds nothing there has no entry.
  std::map<std::string, std::uint64_t, std::less<>> past_floor_;
};

// The one budget of the whole program.
Budget& program();

}  // namespace zarvo_core::answer_budget
