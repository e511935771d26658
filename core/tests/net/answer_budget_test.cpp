// The one budget that all answers read and parsed at once are held to.

#include "zarvo_core/net/answer_budget.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "zarvo_fakes/test_support.hpp"

namespace budget = zarvo_core::answer_budget;
using namespace std::chrono_literals;
using zarvo_fakes::error_of;

namespace {

// Whether the future is ready within a moment; only ever asserted where being ready is the expected outcome, or
// where not being ready yet is what a waiting reservation must show.
template <class T>
bool ready(std::future<T>& future, std::chrono::milliseconds within) {
  return future.wait_for(within) == std::future_status::ready;
}

}  // namespace

// Reservations add up to the limits; one that does not fit waits on its own thread until enough is released, and
// what was released is counted back at once.
TEST(AnswerBudget, AReservationThatDoesNotFitWaitsForARelease) {
  budget::Budget b({100, 10, 30s});
  auto first = b.reserve(60, 4);
  auto second = b.reserve(40, 6);
  EXPECT_EQ(b.held_bytes(), 100u);
  EXPECT_EQ(b.held_values(), 10u);

  auto third = std::async(std::launch::async, [&] { return b.reserve(30, 0); });
  auto fourth = std::async(std::launch::async, [&] { return b.reserve(0, 5); });
  EXPECT_FALSE(ready(third, 200ms));
  EXPECT_FALSE(ready(fourth, 0ms));
  first = budget::Hold();  // releases 60 bytes and 4 values
  ASSERT_TRUE(ready(third, 10s));
  EXPECT_FALSE(ready(fourth, 200ms));  // 6 + 5 values still do not fit
  second = budget::Hold();
  ASSERT_TRUE(ready(fourth, 10s));
  const auto got_third = third.get();
  const auto got_fourth = fourth.get();
  EXPECT_EQ(b.held_bytes(), 30u);
  EXPECT_EQ(b.held_values(), 5u);
}

// An answer that alone needs more than the whole budget gets in once nothing else is held, and a wait ends after
// the budget's bound with a text that says why.
TEST(AnswerBudget, ALoneLargeReservationGetsInAndAWaitEnds) {
  budget::Budget b({100, 10, 300ms});
  {
    auto huge = b.reserve(500, 50);
    EXPECT_EQ(b.held_bytes(), 500u);
    EXPECT_TRUE(huge.grow_bytes_to(900));  // nothing else is held
    EXPECT_EQ(error_of([&] { b.reserve(1, 0); }), budget::busy_text);
    EXPECT_EQ(error_of([&] { b.reserve(0, 1); }), budget::busy_text);
  }
  EXPECT_EQ(b.held_bytes(), 0u);
  EXPECT_EQ(b.held_values(), 0u);
  // Bytes held elsewhere do not keep values out, nor the other way round.
  auto bytes = b.reserve(100, 0);
  auto values = b.reserve(0, 10);
  EXPECT_EQ(b.held_values(), 10u);
}

// Growing never waits: it takes what fits beside the others or reports that it did not, holding what it had.
TEST(AnswerBudget, GrowingTakesOnlyWhatFits) {
  budget::Budget b({100, 10, 30s});
  auto other = b.reserve(30, 0);
  auto mine = b.reserve(10, 0);
  EXPECT_TRUE(mine.grow_bytes_to(70));
  EXPECT_EQ(b.held_bytes(), 100u);
  EXPECT_FALSE(mine.grow_bytes_to(71));
  EXPECT_EQ(mine.bytes(), 70u);
  other = budget::Hold();
  EXPECT_TRUE(mine.grow_bytes_to(400));
  EXPECT_EQ(b.held_bytes(), 400u);
  budget::Hold moved = std::move(mine);
  EXPECT_EQ(b.held_bytes(), 400u);
  moved = budget::Hold();
  EXPECT_EQ(b.held_bytes(), 0u);
}
