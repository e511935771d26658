// The first start of this version sweeps the temporaries the earlier version left unmarked in game folders, once:
// run under the crash-point library, killed, its power cut or a disk change failing at each of its own calls, it
// never keeps the note that the sweep is done without the sweep's removals, and once a start has ended whole the
// note is on disk (that a noted start keeps the player's files of such names is the start-up test's).

#include <gtest/gtest.h>

#include "crash_sweep/sweep.hpp"

using namespace crash_sweep;

namespace {

constexpr const char* note = "data/Zarvo/locks/unmarked-temporaries-swept";

// A data root the earlier version left: an instance whose options.txt write it was killed in. None for a new
// installation.
std::string earlier_version(Sweep& sweep, bool installed) {
  if (!installed) return "";
  const auto made = sweep.run(sweep.fixture(), "create_instance",
                              {{"name", "Old"}, {"mcVersion", "1.20.1"}, {"loader", "vanilla"}});
  EXPECT_TRUE(made.ok()) << made.outcome.out << made.outcome.err;
  fs::remove(sweep.fixture().base / note);
  const std::string options = "data/Zarvo/instances/" + std::string(made.line["value"]["id"]) + "/game/options.tmp";
  zarvo_fakes::write_text(sweep.fixture().base / options, "left by the earlier version");
  return options;
}

void interrupt_the_first_start(bool installed) {
  {
    Sweep sweep;
    const auto leftover = earlier_version(sweep, installed);
    if (::testing::Test::HasFailure()) return;
    const long calls = sweep.run(sweep.copy("learn"), "", nullptr).outcome.calls;
    ASSERT_GT(calls, 0);
    for (const auto action : {Action::kill, Action::powercut, Action::enospc, Action::eio, Action::eacces}) {
      std::vector<long> at;
      for (long n = 1; n <= calls; ++n) at.push_back(n);
      if (action == Action::powercut) at.push_back(crashpoint::at_end);
      for (const long n : at) {
        const auto place = sweep.copy("trial");
        const auto run = sweep.run(place, "", nullptr, action, n);
        const std::string when = fmt::format("{} at {}: {}", crashpoint::action_name(action), n, run.outcome.hit);
        const bool noted = fs::exists(place.base / note);
        if (n == crashpoint::at_end) EXPECT_TRUE(noted) << when << ": a whole start's note was lost";
        if (noted && installed) EXPECT_FALSE(fs::exists(place.base / leftover)) << when << ": noted, not swept";
        if (action != Action::kill && action != Action::powercut) {
          EXPECT_TRUE(run.line.is_object() && run.line.value("started", false)) << when << " " << run.outcome.err;
        }
        // The next start, whole, notes it: from then on a file of such a name is the player's.
        ASSERT_TRUE(sweep.run(place, "", nullptr).line.is_object()) << when;
        EXPECT_TRUE(fs::exists(place.base / note)) << when;
      }
    }
  }
}

TEST(FirstStart, ANewInstallationsNoteOutlastsAKillAPowerCutAndAFailingCall) { interrupt_the_first_start(false); }

TEST(FirstStart, TheNoteOverTheEarlierVersionsDataOutlastsAKillAPowerCutAndAFailingCall) {
  interrupt_the_first_start(true);
}

}  // namespace
