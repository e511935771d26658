#include "zarvo_core/net/answer_budget.hpp"

#include <malloc.h>

#include <utility>

#include "zarvo_core/base/error.hpp"

namespace zarvo_core::answer_budget {

Hold::Hold(Hold&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)),
      values_(std::exchange(other.values_, 0)) {}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    if (budget_) budget_->release(bytes_, values_);
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
    values_ = std::exchange(other.values_, 0);
  }
  return *this;
}

Hold::~Hold() {
  if (budget_) budget_->release(bytes_, values_);
}

bool Hold::grow_bytes_to(std::uint64_t total) {
  if (!budget_ || total <= bytes_) return true;
  std::lock_guard lock(budget_->mutex_);
  const std::uint64_t others = budget_->bytes_ - bytes_;
  if (others > 0 && others + total > budget_->limits_.bytes) return false;
  budget_->bytes_ += total - bytes_;
  bytes_ = total;
  return true;
}

bool Budget::fits(std::uint64_t bytes, std::uint64_t values) const {
  const bool bytes_fit = bytes == 0 || bytes_ == 0 || bytes_ + bytes <= limits_.bytes;
  const bool values_fit = values == 0 || values_ == 0 || values_ + values <= limits_.values;
  return bytes_fit && values_fit;
}

Hold Budget::reserve(std::uint64_t bytes, std::uint64_t values) {
  std::unique_lock lock(mutex_);
  if (!released_.wait_for(lock, limits_.wait, [&] { return fits(bytes, values); })) throw Error(busy_text);
  bytes_ += bytes;
  values_ += values;
  Hold hold;
  hold.budget_ = this;
  hold.bytes_ = bytes;
  hold.values_ = values;
  return hold;
}

namespace {
// A release this large gives the freed memory back to the system.
constexpr std::uint64_t large_bytes = 1u << 20;
constexpr std::uint64_t large_values = 1u << 16;
}  // namespace

void Budget::release(std::uint64_t bytes, std::uint64_t values) {
  {
    std::lock_guard lock(mutex_);
    bytes_ -= bytes;
    values_ -= values;
  }
  // A large answer's body and tree were blocks of the heap of the thread that read them, which keeps them once
  // freed; without this, each worker that ever read one would go on holding its share, past the budget.
  if (bytes >= large_bytes || values >= large_values) malloc_trim(0);
  released_.notify_all();
}

std::uint64_t Budget::held_bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::uint64_t Budget::held_values() const {
  std::lock_guard lock(mutex_);
  return values_;
}

Budget& program() {
  static Budget budget(program_limits);
  return budget;
}

}  // namespace zarvo_core::answer_budget
