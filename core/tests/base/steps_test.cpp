/*
 * Runs short lists of steps over one shared Trail and checks what a failing step does to the rest.
 * The trail shows which steps started, captured standard error shows what was reported, and the
 * fatal flag decides whether the run goes on.
 */
#include "zarvo_core/base/steps.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_fakes/test_support.hpp"

using zarvo_core::steps::Step;

namespace {

struct Trail {
  std::vector<std::string> ran;
};

Step<Trail> passing(std::string name) {
  return {name, [name](Trail& trail) { trail.ran.push_back(name); }};
}

Step<Trail> failing(std::string name, bool fatal) {
  return {name,
          [name](Trail& trail) {
            // Recorded before the throw, so a step that fails still shows in the trail.
            trail.ran.push_back(name);
            throw zarvo_core::Error({"copying saves", "No space left on device (os error 28)"});
          },
          fatal};
}

}  // namespace

TEST(Steps, ANonFatalFailureWritesOneLineAndTheRunGoesOn) {
  Trail trail;
  const std::vector<Step<Trail>> steps = {passing("first"), failing("instance sync", false),
                                          {"plain", [](Trail&) { throw std::runtime_error("gone"); }, false},
                                          passing("last")};
  ::testing::internal::CaptureStderr();
  zarvo_core::steps::run(steps, trail);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "instance sync: copying saves: No space left on device (os error 28)\nplain: gone\n");
  // "plain" is absent because its lambda throws without touching the trail; its line on standard
  // error is the proof that it ran.
  EXPECT_EQ(trail.ran, (std::vector<std::string>{"first", "instance sync", "last"}));
}

TEST(Steps, AFatalFailureEndsTheRunWithItsOwnErrorAndWritesNothing) {
  Trail trail;
  const std::vector<Step<Trail>> steps = {passing("first"), failing("java", true), passing("never")};
  ::testing::internal::CaptureStderr();
  // The error reaches the caller without the step's name in front, unlike the line written for a
  // non-fatal failure.
  EXPECT_EQ(zarvo_fakes::error_of([&] { zarvo_core::steps::run(steps, trail); }),
            "copying saves: No space left on device (os error 28)");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(trail.ran, (std::vector<std::string>{"first", "java"}));
}
