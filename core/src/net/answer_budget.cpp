/*
 * Counts the bytes that holds keep against one shared limit, in total and per service. A
 * reservation waits for room until a deadline, growth is granted or refused at once, and a hold's
 * end gives its bytes back and wakes the waiters. One mutex guards both counts.
 */
#include "zarvo_core/net/answer_budget.hpp"

#include <utility>

#include "zarvo_core/base/error.hpp"

namespace zarvo_core::answer_budget {

Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      service_(std::move(other.service_)),
      bytes_(std::exchange(other.bytes_, 0)) {}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    if (budget_) budget_->release(service_, bytes_);
    budget_ = std::exchange(other.budget_, nullptr);
    service_ = std::move(other.service_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

Hold::~Hold() {
  if (budget_) budget_->release(service_, bytes_);
}

bool Hold::grow_bytes_to(std::uint64_t total) {
  if (!budget_ || total <= bytes_) return true;
  std::lock_guard lock(budget_->mutex_);
  if (!budget_->fits(service_, bytes_, total)) return false;
  budget_->account(service_, bytes_, total);
  bytes_ = total;
  return true;
}

// Runs with the mutex held. With a floor of 10, a limit of 100 and 95 bytes held elsewhere, a new
// hold of 10 passes at once; one of 20 would make 115, so it passes only while no other hold of
// its service counts past the floor.
bool Budget::fits(const std::string& service, std::uint64_t mine, std::uint64_t total) const {
  if (total <= limits_.floor) return true;
  if (bytes_ - mine + total <= limits_.bytes) return true;
  const auto it = past_floor_.find(service);
  const std::uint64_t service_past = it == past_floor_.end() ? 0 : it->second;
  return service_past == past_floor(mine);
}

void Budget::account(const std::string& service, std::uint64_t from, std::uint64_t to) {
  bytes_ = bytes_ - from + to;
  const std::uint64_t before = past_floor(from), after = past_floor(to);
  if (before == after) return;
  auto& past = past_floor_[service];
  past = past - before + after;
  if (past == 0) past_floor_.erase(service);
}

Hold Budget::reserve(std::string_view service, std::uint64_t bytes, std::chrono::steady_clock::time_point until) {
  Hold hold;
  hold.service_ = std::string(service);
  const auto now = std::chrono::steady_clock::now();
  const auto end = until - now < limits_.wait ? until : now + limits_.wait;
  std::unique_lock lock(mutex_);
  // Room is tested before the time, so a request that fits is granted even past its deadline.
  if (!released_.wait_until(lock, end, [&] { return fits(hold.service_, 0, bytes); })) throw Error(busy_text);
  account(hold.service_, 0, bytes);
  hold.budget_ = this;
  hold.bytes_ = bytes;
  return hold;
}

void Budget::release(const std::string& service, std::uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    account(service, bytes, 0);
  }
  // Wakes all, since waiters differ in size and service and a single one woken might still not
  // fit.
  released_.notify_all();
}

std::uint64_t Budget::held_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

Budget& program() {
  static Budget budget(program_limits);
  return budget;
}

}  // namespace zarvo_core::answer_budget
