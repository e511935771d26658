// The one budget that all answers read at once are held to.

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

// Reservations of one service add up to the pool; one that does not fit waits on its own thread until enough is
// released, and what was released is counted back at once.
TEST(AnswerBudget, AReservationThatDoesNotFitWaitsForARelease) {
  budget::Budget b({100, 10, 30s});
  auto first = b.reserve("a", 60);
  auto second = b.reserve("a", 40);
  EXPECT_EQ(b.held_bytes(), 100u);

  auto third = std::async(std::launch::async, [&] { return b.reserve("a", 30); });
  auto fourth = std::async(std::launch::async, [&] { return b.reserve("a", 75); });
  EXPECT_FALSE(ready(third, 200ms));
  EXPECT_FALSE(ready(fourth, 0ms));
  first = budget::Hold();  // releases 60
  ASSERT_TRUE(ready(third, 10s));
  EXPECT_FALSE(ready(fourth, 200ms));  // 40 + 30 + 75 do not fit
  second = budget::Hold();
  EXPECT_FALSE(ready(fourth, 200ms));  // 30 + 75 do not fit either, and the third holds past its floor
  auto got_third = third.get();
  EXPECT_EQ(b.held_bytes(), 30u);
  got_third = budget::Hold();
  ASSERT_TRUE(ready(fourth, 10s));
  const auto got_fourth = fourth.get();
  EXPECT_EQ(b.held_bytes(), 75u);
}

// An answer within its floor never waits, whatever others hold; past it, an answer waits only for answers of its
// own service: one of another service gets in beside a full pool, as the first of its service past its floor.
// A wait ends after the budget's bound with a text that says why.
TEST(AnswerBudget, AServiceNeverWaitsForAnotherServicesAnswers) {
  budget::Budget b({100, 10, 300ms});
  auto slow = b.reserve("slow", 100);
  EXPECT_EQ(b.held_bytes(), 100u);
  {
    auto small = b.reserve("slow", 10);  // within the floor
    auto other = b.reserve("other", 50);
    EXPECT_EQ(b.held_bytes(), 160u);
    // A second answer of a service that holds past its floor beside a full pool waits, for its own service.
    EXPECT_EQ(error_of([&] { b.reserve("other", 11); }), budget::busy_text);
    EXPECT_EQ(error_of([&] { b.reserve("slow", 11); }), budget::busy_text);
    auto third = b.reserve("third", 500);  // alone of its service: larger than the whole pool, still in
    EXPECT_EQ(b.held_bytes(), 660u);
  }
  EXPECT_EQ(b.held_bytes(), 100u);
  // Once the pool has room again any service fits in it.
  slow = budget::Hold();
  auto one = b.reserve("x", 60);
  auto two = b.reserve("x", 40);
  EXPECT_EQ(b.held_bytes(), 100u);
}

// Growing never waits: it takes what the rule lets it, or reports that it did not, holding what it had.
TEST(AnswerBudget, GrowingTakesOnlyWhatFits) {
  budget::Budget b({100, 10, 30s});
  auto other = b.reserve("a", 30);
  auto mine = b.reserve("a", 10);
  EXPECT_TRUE(mine.grow_bytes_to(70));
  EXPECT_EQ(b.held_bytes(), 100u);
  EXPECT_FALSE(mine.grow_bytes_to(71));
  EXPECT_EQ(mine.bytes(), 70u);
  // Another service grows past the full pool while it is the only one of its service past the floor.
  auto elsewhere = b.reserve("b", 5);
  EXPECT_TRUE(elsewhere.grow_bytes_to(10));
  EXPECT_TRUE(elsewhere.grow_bytes_to(50));
  EXPECT_EQ(b.held_bytes(), 150u);
  elsewhere = budget::Hold();
  other = budget::Hold();
  EXPECT_TRUE(mine.grow_bytes_to(400));
  EXPECT_EQ(b.held_bytes(), 400u);
  budget::Hold moved = std::move(mine);
  EXPECT_EQ(b.held_bytes(), 400u);
  moved = budget::Hold();
  EXPECT_EQ(b.held_bytes(), 0u);
}
