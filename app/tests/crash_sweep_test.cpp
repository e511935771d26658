// The crash-point sweep: an operation is run as the program runs it (a start, then the command) under the
// crash-point library, killed at every N-th disk change, its power cut there (what no flush made durable is lost
// too), or with that change failing, and what it leaves must be the old state or the new one, byte for byte and
// mode for mode.
//
// The rows are in crash_sweep/operations.cpp; its header says how to add one.
// The old state is the fixture, the new one what an undisturbed run of the command leaves. After a kill or a power
// cut at N (and a start killed or cut at a few points of its own recovery), a start must leave one of the two, and
// from the old one the retry must reach the new one; after a power cut once the command has answered success, the
// new one. A failing call must give an error naming the file it hit and leave the old
// state and nothing else, or, once a change is committed and cannot be taken back, the new state whole; either is
// judged after the next start, which settles what a change's own machinery left, and the program must still answer.

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash_sweep/operations.hpp"

using namespace crash_sweep;

namespace {

// ---- the sweep -------------------------------------------------------------------------------------------------

// Collects what a sweep finds: an unexpected fault fails the test, a known one is reported.
class Findings {
 public:
  // `looked_for`: the faults this sweep can see, of which a known one not seen is reported as perhaps mended.
  Findings(const Operation& op, std::set<Fault> looked_for) : op_(op), looked_for_(std::move(looked_for)) {}
  void add(Fault fault, const std::string& what) {
    auto& list = found_[fault];
    list.push_back(what);
    if (!op_.known.count(fault)) ADD_FAILURE() << op_.name << ": " << fault_name(fault) << ": " << what;
  }
  ~Findings() {
    for (const auto& [fault, list] : found_) {
      if (!op_.known.count(fault)) continue;
      std::cout << "[ known    ] " << op_.name << ": " << fault_name(fault) << " (" << list.size() << "x), e.g. "
                << list.front() << "\n";
    }
    for (const auto fault : op_.known) {
      if (looked_for_.count(fault) && !found_.count(fault)) {
        std::cout << "[ mended?  ] " << op_.name << ": " << fault_name(fault) << " was not seen\n";
      }
    }
  }

 private:
  const Operation& op_;
  std::set<Fault> looked_for_;
  std::map<Fault, std::vector<std::string>> found_;
};

class CrashSweep : public ::testing::TestWithParam<Operation> {
 protected:
  void SetUp() override {
    prepared_ = GetParam().prepare(sweep_);
    ASSERT_FALSE(HasFailure());
    old_ = state(sweep_.fixture());
    // The start alone on the fixture, then the whole command: what each costs, and the new state.
    // A row without a command sweeps a start: its recovery is what is swept. The start is learned on a copy of its
    // own, since a first start leaves what a second one no longer does (the note that its sweep has run).
    start_calls_ = prepared_.command.empty() ? 0 : sweep_.run(sweep_.copy("learn-start"), "", nullptr).outcome.calls;
    const auto place = sweep_.copy("learn");
    const auto learned = sweep_.run(place, prepared_.command, prepared_.args);
    ASSERT_TRUE(learned.ok()) << learned.outcome.out << learned.outcome.err;
    calls_ = learned.outcome.calls;
    new_ = state(place);
    ASSERT_NE(old_, new_);
    ASSERT_GT(calls_, start_calls_);
  }

  Tree state(const Place& place) const {
    Tree out;
    for (const auto& folder : prepared_.compared) {
      const auto ignored = [&](const std::string& rel) {
        return prepared_.ignored && prepared_.ignored(folder + "/" + rel);
      };
      for (auto& [rel, entry] : tree_of(place.base / folder, ignored)) {
        // A new instance's change id is random by design: that it is there is what counts.
        if (rel.ends_with("/.zarvo-id")) entry.bytes = "<change id>";
        if (prepared_.masked) entry.bytes = prepared_.masked(entry.bytes);
        const auto path = folder + "/" + rel;
        out[prepared_.named ? prepared_.named(path) : path] = entry;
      }
    }
    return out;
  }

  // The call numbers to sweep: every k-th, and the last.
  std::vector<long> points() const {
    std::vector<long> out;
    for (long n = 1; n <= calls_; n += GetParam().every) out.push_back(n);
    if (out.back() != calls_) out.push_back(calls_);
    return out;
  }

  void check_player(const Tree& tree, const std::string& when, Findings& findings) const {
    for (const auto& [rel, bytes] : prepared_.player) {
      const auto it = tree.find(rel);
      if (it == tree.end() || it->second.bytes != bytes) findings.add(Fault::player_file_changed, rel + " " + when);
    }
  }

  // Kills or cuts the power at every point, and once more after the command's success for a power cut.
  void interrupt_everywhere(Action action) const {
    Findings findings(GetParam(), {Fault::neither_state_after_kill, Fault::retry_not_new, Fault::player_file_changed,
                                   Fault::lost_after_success});
    auto at = points();
    if (action == Action::powercut) at.push_back(crashpoint::at_end);
    long sweeps = 0, recovery_kills = 0;
    for (const long n : at) {
      const auto place = sweep_.copy("kill");
      const auto killed = sweep_.run(place, prepared_.command, prepared_.args, action, n);
      const std::string when =
          fmt::format("({} at {}: {}{})", crashpoint::action_name(action), n, killed.outcome.hit, lost(killed, place));
      // The start after the kill is interrupted itself at one of its own calls, a different one from trial to
      // trial (counted on a copy), and then runs whole.
      const long recovery_calls = sweep_.run(sweep_.copy_of(place, "recovery"), "", nullptr).outcome.calls;
      if (recovery_calls > 0) {
        const long recovery_kill = 1 + (std::abs(n) / GetParam().every * 7) % recovery_calls;
        sweep_.run(place, "", nullptr, action, recovery_kill);
        ++recovery_kills;
      }
      sweep_.run(place, "", nullptr);
      auto after = n == crashpoint::at_end ? state(place) : without_marks_on_published_files(state(place));
      const bool whole = after == new_;
      for (const auto& rel : prepared_.left_for_the_next_write) after.erase(rel);
      if (n == crashpoint::at_end) {
        // The command answered success before the power went: its change must be on disk whole.
        if (!killed.ok()) ADD_FAILURE() << when << " the command failed: " << killed.error();
        if (after != new_) findings.add(Fault::lost_after_success, when + ":" + difference(after, new_));
      } else if (after != old_ && after != new_) {
        findings.add(Fault::neither_state_after_kill,
                     when + " against the old:" + difference(after, old_) + "; the new:" + difference(after, new_));
      }
      check_player(after, when, findings);
      ++sweeps;
      // Once done, a command is done: a second create would make a second instance.
      if (whole) continue;
      const auto retry = sweep_.run(place, prepared_.command, prepared_.args);
      const auto retried = state(place);
      if (retried != new_) {
        findings.add(Fault::retry_not_new, when + " " + retry.error() + ":" + difference(retried, new_));
      }
    }
    std::cout << "[ swept    ] " << GetParam().name << ": " << calls_ << " calls (" << start_calls_
              << " of them the start), " << crashpoint::action_name(action) << " at " << sweeps
              << ", and in the start after it at " << recovery_kills << "\n";
  }

  // What a power cut took back, briefly, with paths below the trial's folder.
  static std::string lost(const Answer& answer, const Place& place) {
    const auto& dropped = answer.outcome.dropped;
    if (dropped.empty()) return "";
    std::string out = "; lost:";
    for (std::size_t i = 0; i < dropped.size() && i < 6; ++i) {
      auto line = dropped[i];
      if (const auto at = line.find(place.base.string() + "/"); at != std::string::npos) {
        line.erase(at, place.base.string().size() + 1);
      }
      out += " " + line + (i + 1 < dropped.size() ? "," : "");
    }
    return dropped.size() > 6 ? out + fmt::format(" … ({} in all)", dropped.size()) : out;
  }

  Sweep sweep_;
  Prepared prepared_;
  Tree old_, new_;
  long start_calls_ = 0;
  long calls_ = 0;
};

TEST_P(CrashSweep, AKillAtAnyCallLeavesTheOldOrTheNewState) { interrupt_everywhere(Action::kill); }

TEST_P(CrashSweep, APowerCutAtAnyCallLeavesTheOldOrTheNewState) { interrupt_everywhere(Action::powercut); }

TEST_P(CrashSweep, AFailingCallIsAnErrorNamingTheFileAndChangesNothing) {
  Findings findings(GetParam(), {Fault::player_file_changed, Fault::success_despite_failure, Fault::bare_error,
                                 Fault::not_old_after_failure, Fault::not_answering, Fault::retry_not_new});
  const Action actions[] = {Action::enospc, Action::eio, Action::eacces};
  long swept = 0;
  for (const long n : points()) {
    const auto action = actions[(n / GetParam().every) % 3];
    const auto place = sweep_.copy("fail");
    const auto failed = sweep_.run(place, prepared_.command, prepared_.args, action, n);
    if (!failed.outcome.reached()) continue;
    ++swept;
    const std::string when = fmt::format("({} at {}: {})", crashpoint::action_name(action), n, failed.outcome.hit);
    const auto after = without_marks_on_published_files(state(place));
    check_player(after, when, findings);
    if (!failed.line.is_object() || !failed.line.value("answering", false)) {
      findings.add(Fault::not_answering, when + " " + failed.outcome.out + failed.outcome.err);
      continue;
    }
    // What a staged change's own machinery leaves after a failure (its stage, the tidying after its commit) is
    // the next start's to settle: such states are judged after one.
    const auto settled = [&] {
      if (after == old_ || after == new_) return after;
      sweep_.run(place, "", nullptr);
      return without_marks_on_published_files(state(place));
    };
    if (failed.ok()) {
      // A failure during the start is passed over by design; the command then does its whole work. After a
      // change's commit only its own tidying is left, which may fail: the change was made, and the next start
      // finishes the tidying. Anything less than the whole new state answered as success is a lie.
      auto later = settled();
      if (prepared_.command.empty() && later == old_) {
        // A start passes over what it could not settle: the next start takes it up.
        sweep_.run(place, "", nullptr);
        later = without_marks_on_published_files(state(place));
      }
      if (later != new_) {
        findings.add(n > start_calls_ ? Fault::success_despite_failure : Fault::not_old_after_failure,
                     when + " answered success:" + difference(later, new_));
      }
      continue;
    }
    const fs::path hit = failed.outcome.hit.substr(failed.outcome.hit.find('/'));
    const std::string error = failed.error();
    // The file hit by its name, or a file of the folder hit by its path (a save names its target, not the
    // temporary beside it, nor the folder it flushes). A name of a letter or two (a staged file's number) says
    // little alone: its folder must come with it.
    const std::string name = hit.filename().string().size() > 2
                                 ? hit.filename().string()
                                 : (hit.parent_path().filename() / hit.filename()).string();
    // A change's staged copy or its own id file are names the player never saw: the error names the file they
    // were for instead ("writing themes/ocean.json: …").
    // A folder's flush alike may name the file it was flushed for.
    const bool machinery = hit.string().find("/.zarvo-change-") != std::string::npos ||
                           hit.filename().string().starts_with(".zarvo-") ||
                           failed.outcome.hit.find(" sync /") != std::string::npos ||
                           failed.outcome.hit.find(" syncfs /") != std::string::npos;
    static const std::regex names_a_file("^[a-z ]+ [^ :]*[^ :.][^ :]*: ");
    const bool named = error.find(name) != std::string::npos ||
                       error.find(hit.parent_path().string() + "/") != std::string::npos ||
                       error.find(hit.string() + "/") != std::string::npos ||
                       (machinery && std::regex_search(error, names_a_file));
    if (!named) findings.add(Fault::bare_error, when + " \"" + error + "\"");
    // Once a change is made it cannot be taken back: a failure after it (a late flush, a drop the next start
    // finishes) leaves the new state, and the error is all that can be asked then.
    const auto later = settled();
    if (later != old_ && later != new_) {
      findings.add(Fault::not_old_after_failure, when + ":" + difference(later, old_));
      continue;
    }
    if (later != old_) continue;
    const auto retry = sweep_.run(place, prepared_.command, prepared_.args);
    if (state(place) != new_) findings.add(Fault::retry_not_new, when + " " + retry.error());
  }
  EXPECT_GT(swept, 0);
  std::cout << "[ swept    ] " << GetParam().name << ": " << swept << " failing calls\n";
}

INSTANTIATE_TEST_SUITE_P(Operations, CrashSweep, ::testing::ValuesIn(operations()),
                         [](const ::testing::TestParamInfo<Operation>& info) {
                           std::string name;
                           for (const char c : info.param.name) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

}  // namespace
