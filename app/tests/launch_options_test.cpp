// The launch options read from the page's settings document, and the user's launch commands.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include "ui_settings/launch_options.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zarvo_app::run_hook;
using zarvo_app::ui_settings::launch_options;
using zarvo_app::ui_settings::on_launch;

// Checks how the settings document becomes launch options and how a user's command is run before
// or after the game. The option tests build JSON in memory with doc_with, which nests a launch
// object under instances and "inst", and compare what launch_options and on_launch return. The
// hook tests run real shell commands through run_hook in temporary folders; hook_error turns a
// thrown Error into its text, and an empty string means success.
json doc_with(const json& launch) { return {{"instances", {{"inst", {{"launch", launch}}}}}}; }

std::string hook_error(std::string_view command, const fs::path& dir, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  try {
    run_hook(command, dir, {}, "inst", "Name", "1.20.1", limit);
    return "";
  } catch (const zarvo_core::Error& e) {
    return e.text();
  }
}

TEST(LaunchOptions, EnvironmentPairsAreCheckedAndCapped) {
  json seventy = json::array();
  for (int i = 0; i < 70; ++i) seventy.push_back({{"key", "V" + std::to_string(i)}, {"value", "x"}});
  EXPECT_EQ(launch_options(doc_with({{"env", seventy}}), "inst").env.size(), 64u);
  // The 64 bad entries use up the cap, so the good 65th is not reached: the cap counts entries
  // looked at, not pairs kept.
  json late = json::array();
  for (int i = 0; i < 64; ++i) late.push_back({{"key", "1bad"}});
  late.push_back({{"key", "GOOD"}, {"value", "y"}});
  EXPECT_TRUE(launch_options(doc_with({{"env", late}}), "inst").env.empty());

  // Keys are trimmed while values keep their spaces, and a missing or non-string value becomes an
  // empty one. A value of 4000 characters passes; 4001, a NUL or a 65-character key drops the
  // pair. Four of the eleven survive, in document order.
  const json env = json::array({
      {{"key", "  TRIMMED\t"}, {"value", "  spaced  "}},
      {{"key", "9start"}, {"value", "a"}},
      {{"key", "has-hyphen"}, {"value", "a"}},
      {{"key", "Ümlaut"}, {"value", "a"}},
      {{"key", ""}, {"value", "a"}},
      {{"key", "_"}},
      {{"key", "NUM"}, {"value", 5}},
      {{"key", "MAX"}, {"value", std::string(4000, 'v')}},
      {{"key", "OVER"}, {"value", std::string(4001, 'v')}},
      {{"key", "NUL"}, {"value", std::string("a\0b", 3)}},
      {{"key", std::string(65, 'L')}, {"value", "a"}},
  });
  const auto pairs = launch_options(doc_with({{"env", env}}), "inst").env;
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"TRIMMED", "  spaced  "}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"_", ""}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"NUM", ""}));
  EXPECT_EQ(pairs[3].first, "MAX");
}

TEST(LaunchOptions, WindowCommandsAndBehaviour) {
  struct Case {
    json width;
    std::uint32_t want;
  };
  // Too large is clamped to 16384, but negative, fractional or text gives 0. Even 800.0 gives 0,
  // because the parser stores it as a floating-point number.
  for (const auto& c : {Case{800, 800}, Case{20000, 16384}, Case{-5, 0}, Case{800.5, 0}, Case{json::parse("800.0"), 0},
                        Case{"800", 0}}) {
    EXPECT_EQ(launch_options(doc_with({{"width", c.width}}), "inst").width, c.want) << c.width.dump();
  }
  // The length is measured after trimming: pre has 2003 characters here and passes as 2000, while
  // post with 2001 is emptied, not cut.
  const auto opts = launch_options(doc_with({{"overrideWindow", true}, {"fullscreen", "yes"},
                                             {"pre", "  " + std::string(2000, 'p') + " "}, {"post", std::string(2001, 'q')}}),
                                   "inst");
  EXPECT_TRUE(opts.overrideWindow);
  EXPECT_FALSE(opts.fullscreen);
  EXPECT_EQ(opts.pre.size(), 2000u);
  EXPECT_EQ(opts.post, "");
  EXPECT_EQ(launch_options(json::array(), "inst").pre, "");
  EXPECT_EQ(launch_options({{"instances", {{"inst", {{"launch", "text"}}}}}}, "inst").width, 0u);

  EXPECT_EQ(on_launch({{"behavior", {{"onLaunch", "hide"}}}}), "hide");
  EXPECT_EQ(on_launch({{"behavior", {{"onLaunch", "minimize"}}}}), "minimize");
  EXPECT_EQ(on_launch({{"behavior", {{"onLaunch", "Minimize"}}}}), "keep");
  EXPECT_EQ(on_launch({{"behavior", 3}}), "keep");
}

TEST(LaunchHook, ExitCodesSignalsVariablesAndOutput) {
  zarvo_fakes::TempDir tmp;
  const fs::path game = tmp.path() / "made" / "game";
  EXPECT_EQ(hook_error("exit 0", game), "");
  EXPECT_TRUE(fs::is_directory(game));
  EXPECT_EQ(hook_error("exit 3", game), "it exited with code 3");
  // $$ is the shell itself, so it dies by a signal and has no exit code to report.
  EXPECT_EQ(hook_error("kill -9 $$", game), "it exited with code ?");
  // A lot of output goes to the null device and never blocks the command.
  EXPECT_EQ(hook_error("head -c 5000000 /dev/zero", game), "");

  // The relative vars.txt lands in game only if the command runs there. The caller's variables win
  // over the built-in ones of the same name.
  run_hook("printf '%s|%s|%s|%s|%s' \"$ZARVO_INSTANCE_ID\" \"$ZARVO_INSTANCE_NAME\" \"$ZARVO_MC_VERSION\" \"$ZARVO_GAME_DIR\" \"$MINE\" > vars.txt",
           game, {{"MINE", "mine"}, {"ZARVO_INSTANCE_ID", "replaced"}}, "inst", "My Name", "1.20.1");
  std::ifstream in(game / "vars.txt");
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "replaced|My Name|1.20.1|" + game.string() + "|mine");
}

TEST(LaunchHook, TimeLimitEndsTheWholeGroup) {
  zarvo_fakes::TempDir tmp;
  const fs::path game = tmp.path() / "game";
  // The command starts a child that ignores SIGTERM and records its pid, then waits.
  const auto started = std::chrono::steady_clock::now();
  // The ignored SIGTERM is inherited by sleep, so only SIGKILL to the whole group ends both.
  EXPECT_EQ(hook_error("(trap '' TERM; sleep 30) & echo $! > child.pid; wait", game, std::chrono::milliseconds(300)),
            "it did not finish within 2 minutes");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  std::ifstream in(game / "child.pid");
  pid_t pid = 0;
  in >> pid;
  // A pid of 0 would make kill below test this process's own group and succeed.
  ASSERT_GT(pid, 0);
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    // Signal 0 only asks whether the pid exists. A killed orphan still answers until its new
    // parent reaps it, hence the polling for up to 2.5 s.
    gone = ::kill(pid, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the hook's child " << pid << " survived";
}

}  // namespace
