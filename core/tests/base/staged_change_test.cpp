#include "zarvo_core/base/staged_change.hpp"

#include <gtest/gtest.h>
#include <linux/fs.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarvo_core/base/hashing.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
namespace change = zarvo_core::staged_change;
using zarvo_fakes::error_of;
using zarvo_fakes::read_text;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

using Tree = std::map<std::string, std::string>;

// Every file and link below `root` with its bytes (a link as "-> target"), the machinery's own names left out
// unless `all`.
Tree tree_of(const fs::path& root, bool all = false) {
  Tree out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).generic_string();
    if (!all && (rel.starts_with(".zarvo-") || rel.find("/.zarvo-") != std::string::npos)) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      out[rel] = read_text(it->path());
    }
  }
  return out;
}

std::vector<std::string> stages_in(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(root)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(change::stage_prefix)) out.push_back(name);
  }
  return out;
}

const std::vector<std::string> saves = {"game/saves"};

// An owner folder as a game's: the records at the top, the player's world, config and own mod below "game".
class StagedChange : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_ / "owner";
    for (const auto& [rel, bytes] : old_state()) write_text(root_ / rel, bytes);
    change::owner_id(root_);
  }

  static Tree old_state() {
    return {{"instance.json", "record v1"},       {"game/mods/a.jar", "a1"},
            {"game/mods/old.jar", "old"},         {"game/mods/mine.jar", "mine"},
            {"game/config/edited.cfg", "edited"}, {"game/saves/World/level.dat", "played"}};
  }
  static Tree new_state() {
    auto out = old_state();
    out["instance.json"] = "record v2";
    out["game/mods/a.jar"] = "a2";
    out.erase("game/mods/old.jar");
    out["game/mods/b.jar"] = "b";
    out["game/config/pack/deep/x.cfg"] = "x";
    out["game/saves/New/level.dat"] = "shipped world";
    return out;
  }

  // The change from old_state() to new_state(), planned but not applied.
  void plan(change::Change& c) {
    for (const auto& [rel, bytes] : std::map<std::string, std::string>{{"game/mods/a.jar", "a2"},
                                                                       {"game/mods/b.jar", "b"},
                                                                       {"game/config/pack/deep/x.cfg", "x"},
                                                                       {"game/saves/New/level.dat", "shipped world"}}) {
      const auto staged = c.new_file();
      write_text(staged, bytes);
      c.put(rel, staged);
    }
    c.put_bytes("instance.json", "record v2");
    c.drop("game/mods/old.jar");
    c.drop("game/saves/World/level.dat");  // never removed, whatever a caller asks
  }

  // Runs the change in a child that ends at the `nth` time it passes `point`; the stage it leaves stays.
  void kill_at(change::Change::Point point, int nth) {
    kill_at(point, nth, [&](change::Change& c) { plan(c); });
  }
  void kill_at(change::Change::Point point, int nth, const std::function<void(change::Change&)>& planned) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        change::Change c(root_, saves);
        planned(c);
        int seen = 0;
        c.on_passed([&](change::Change::Point at) {
          if (at == point && ++seen == nth) ::_exit(0);
        });
        c.apply();
      } catch (...) {
      }
      ::_exit(1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the change never reached point " << static_cast<int>(point);
    ASSERT_EQ(stages_in(root_).size(), 1u);
  }

  fs::path stage() const { return root_ / stages_in(root_).at(0); }
  fs::path journal() const { return stage() / "journal"; }

  std::vector<std::string> journal_lines() const {
    std::vector<std::string> out;
    std::ifstream in(journal());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void write_journal(const std::vector<std::string>& lines) const {
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    write_text(journal(), text);
  }
  // Seals every line again after an edit, as a writer that meant it would: its number, then a checksum over
  // it and the line before, then what it says.
  static void reseal(std::vector<std::string>& lines) {
    for (std::size_t n = 1; n < lines.size(); ++n) {
      const auto payload = lines[n].substr(lines[n].find(' ', lines[n].find(' ') + 1) + 1);
      const auto body = fmt::format("{} {}", n, payload);
      lines[n] = fmt::format("{} {} {}", n, zarvo_core::hashing::sha1_hex(lines[n - 1] + "\n" + body), payload);
    }
  }
  // The set-aside copy's name beside `file` (relative to the root) that the stage's journal line records.
  std::string aside_of(const std::string& file) const {
    const auto folder = fs::path(file).parent_path();
    for (const auto& entry : fs::directory_iterator(root_ / folder)) {
      const auto name = entry.path().filename().string();
      if (!name.starts_with(".zarvo-aside-")) continue;
      if (read_text(entry.path()) == old_state().at(file)) return (folder / name).generic_string();
    }
    return "";
  }

  TempDir dir_;
  fs::path root_;
};

TEST_F(StagedChange, AnAppliedChangeReachesTheNewStateAndLeavesNothing) {
  {
    change::Change c(root_, saves);
    plan(c);
    c.apply();
  }
  EXPECT_EQ(tree_of(root_), new_state());
  EXPECT_TRUE(stages_in(root_).empty());
  EXPECT_FALSE(change::has_stage(root_));
  // Nothing left beside the files either: no set-aside copy, no temporary.
  for (const auto& [rel, bytes] : tree_of(root_, true)) EXPECT_FALSE(rel.find(".zarvo-aside") != std::string::npos) << rel;
}

TEST_F(StagedChange, AChangeNeverAppliedLeavesNoTrace) {
  {
    change::Change c(root_, saves);
    plan(c);
  }
  EXPECT_EQ(tree_of(root_), old_state());
  EXPECT_TRUE(stages_in(root_).empty());
}

// Another program's recovery may take a stage the moment it is made, before its change has locked it, and
// remove it as one that was killed while staging: the change then takes another stage instead of failing.
TEST_F(StagedChange, AChangeStartsWhileRecoveriesRunBesideIt) {
  std::atomic<bool> done{false};
  std::thread recovering([&] {
    while (!done) change::recover(root_, saves);
  });
  std::string failure;
  for (int i = 0; i < 1000 && failure.empty(); ++i) {
    try {
      change::Change c(root_, saves);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  done = true;
  recovering.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(tree_of(root_), old_state());
}

// A kill at any step leaves, after the recovery, the old state or the new one, byte for byte; a recovery that
// is itself cut short (its stage copied back) comes to the same state when run again.
TEST_F(StagedChange, AKillAtAnyStepIsUndoneBeforeTheCommitAndFinishedAfterIt) {
  using At = change::Change::Point;
  struct Point {
    At point;
    const char* name;
    int nth;
    bool finished;
  };
  for (const auto& p : std::vector<Point>{{At::planned, "planned", 1, false},
                                          {At::moved, "moved", 1, false},
                                          {At::moved, "moved", 3, false},
                                          {At::moved, "moved", 5, false},
                                          {At::committed, "committed", 1, true}}) {
    SCOPED_TRACE(fmt::format("{} #{}", p.name, p.nth));
    fs::remove_all(root_);
    SetUp();
    kill_at(p.point, p.nth);
    if (HasFatalFailure()) return;
    const auto copy = dir_ / "stage-copy";
    fs::remove_all(copy);
    fs::copy(stage(), copy, fs::copy_options::recursive);
    const auto name = stage().filename();
    for (const char* run : {"first", "again"}) {
      SCOPED_TRACE(run);
      const auto report = change::recover(root_, saves);
      EXPECT_EQ(report.outcome, p.finished ? change::Report::Outcome::finished : change::Report::Outcome::undone);
      auto expected = p.finished ? new_state() : old_state();
      // A world file once placed is the player's: even an undo leaves it.
      if (!p.finished && p.point == At::moved && p.nth >= 4) expected["game/saves/New/level.dat"] = "shipped world";
      EXPECT_EQ(tree_of(root_, true).size(), tree_of(root_).size() + 1) << "only the id is the machinery's";
      EXPECT_EQ(tree_of(root_), expected);
      EXPECT_TRUE(report.kept.empty());
      if (fs::exists(copy)) fs::rename(copy, root_ / name);
    }
  }
}

// What another program did between the kill and the recovery stays: a file it put where the change had placed
// one is kept and the set-aside copy waits beside it under a name that says so; a record it rewrote is not
// rolled back.
TEST_F(StagedChange, AnUndoLeavesWhatAnotherProgramChangedAndKeepsTheOldCopyBesideIt) {
  kill_at(change::Change::Point::moved, 5);  // every file is placed, instance.json too
  if (HasFatalFailure()) return;
  write_text(root_ / "game/mods/a.jar", "theirs");
  write_text(root_ / "instance.json", "renamed by another program");
  write_text(root_ / "game/mods/b.jar", "b");  // rewritten with the same bytes: still the placed file
  const auto report = change::recover(root_, saves);
  EXPECT_EQ(report.outcome, change::Report::Outcome::undone);
  EXPECT_EQ(report.kept, (std::vector<std::string>{"instance.json.zarvo-kept-1", "game/mods/a.jar.zarvo-kept-1"}));
  auto expected = old_state();
  expected["game/mods/a.jar"] = "theirs";
  expected["game/mods/a.jar.zarvo-kept-1"] = "a1";
  expected["instance.json"] = "renamed by another program";
  expected["instance.json.zarvo-kept-1"] = "record v1";
  expected["game/saves/New/level.dat"] = "shipped world";
  EXPECT_EQ(tree_of(root_), expected);
  const auto told = change::last_report(root_);
  ASSERT_TRUE(told);
  EXPECT_EQ(told->kept, report.kept);
  EXPECT_NE(told->outcome, change::Report::Outcome::needs_repair);
  change::clear_report(root_);
  EXPECT_FALSE(change::last_report(root_));
}

// The owner is known by the id it carries: a folder copied away and back (new inodes, new times) is still the
// folder the change was made on, and the files placed are known by their bytes.
TEST_F(StagedChange, AFolderCopiedAwayAndBackIsStillRecognised) {
  kill_at(change::Change::Point::moved, 4);
  if (HasFatalFailure()) return;
  const auto away = dir_ / "away";
  fs::copy(root_, away, fs::copy_options::recursive);
  fs::remove_all(root_);
  fs::copy(away, root_, fs::copy_options::recursive);
  EXPECT_EQ(change::recover(root_, saves).outcome, change::Report::Outcome::undone);
  auto expected = old_state();
  expected["game/saves/New/level.dat"] = "shipped world";
  EXPECT_EQ(tree_of(root_), expected);
  EXPECT_TRUE(stages_in(root_).empty());
}

// A journal that cannot be trusted keeps its stage untouched and the owner is marked as needing repair: the
// files stay as the kill left them (the player's edited config among them), and nothing outside is touched.
TEST_F(StagedChange, AJournalThatBreaksTheRulesIsKeptAndReported) {
  const auto hex = [](std::string_view text) {
    std::string out;
    for (const unsigned char c : text) out += fmt::format("{:02x}", c);
    return out;
  };
  struct Case {
    std::string name;
    std::function<void(std::vector<std::string>&)> edit;
  };
  const auto replace_in = [&](std::size_t line, std::string from, std::string to) {
    return [=](std::vector<std::string>& lines) {
      auto& text = lines.at(line);
      const auto at = text.find(from);
      ASSERT_NE(at, std::string::npos) << text;
      text.replace(at, from.size(), to);
    };
  };
  const std::string a = hex("game/mods/a.jar");
  const std::vector<Case> cases = {
      {"an absolute path", replace_in(3, a, hex((dir_ / "outside.txt").string()))},
      {"a climbing path", replace_in(3, a, hex("game/../../outside.txt"))},
      {"a path into the world", replace_in(3, a, hex("game/saves/World/level.dat"))},
      {"a staged file outside the stage", replace_in(2, "\"from\":\"" + hex("new/"), "\"from\":\"" + hex("../"))},
      {"a damaged middle line", [](std::vector<std::string>& lines) { lines.at(3).resize(lines.at(3).size() / 2); }},
      {"another format", [](std::vector<std::string>& lines) { lines.at(0) = "zarvo staged change 3"; }},
      {"another owner", replace_in(1, "\"owner\":\"", "\"owner\":\"0")},
  };
  write_text(dir_ / "outside.txt", "outside");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    SetUp();
    kill_at(change::Change::Point::moved, 3);
    if (HasFatalFailure()) return;
    auto lines = journal_lines();
    c.edit(lines);
    if (HasFatalFailure()) return;
    // Sealed again, so that the rule itself refuses the line, not its checksum.
    if (c.name != "a damaged middle line" && c.name != "another format") reseal(lines);
    write_journal(lines);
    const auto before = tree_of(root_, true);
    const auto report = change::recover(root_, saves);
    EXPECT_EQ(report.outcome, change::Report::Outcome::needs_repair);
    EXPECT_EQ(report.stage, stage().filename().string());
    EXPECT_FALSE(report.what.empty());
    auto after = tree_of(root_, true);
    after.erase(std::string(change::report_file));
    EXPECT_EQ(after, before);
    EXPECT_EQ(read_text(root_ / "game/config/edited.cfg"), "edited");
    EXPECT_EQ(read_text(dir_ / "outside.txt"), "outside");
    const auto told = change::last_report(root_);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->outcome, change::Report::Outcome::needs_repair);
    EXPECT_EQ(told->what, report.what);
  }
}

// A torn last line is what a kill leaves: it was never acted on, and the rest is undone.
TEST_F(StagedChange, ATornLastLineIsAKill) {
  kill_at(change::Change::Point::moved, 2);
  if (HasFatalFailure()) return;
  auto text = read_text(journal());
  write_text(journal(), text + R"({"commit":{"dr)");
  EXPECT_EQ(change::recover(root_, saves).outcome, change::Report::Outcome::undone);
  EXPECT_EQ(tree_of(root_), old_state());
}

// A plan whose write a power cut tore, at the end of a line or inside one, was never acted on: the stage goes
// and nothing outside it changes. A plan that stops short while the disk shows a step taken is damage.
TEST_F(StagedChange, APlanCutShortIsNoStepTakenUnlessTheDiskShowsOne) {
  struct Case {
    std::string name;
    change::Change::Point point;
    std::size_t whole_lines;  // the format, the owner and the steps kept
    bool inside_a_line;
    bool damage;
  };
  for (const auto& c : {Case{"cut at the end of a line", change::Change::Point::planned, 4, false, false},
                        Case{"cut after the owner's line", change::Change::Point::planned, 2, false, false},
                        Case{"cut inside a line", change::Change::Point::planned, 4, true, false},
                        Case{"cut short after a step was taken", change::Change::Point::moved, 4, false, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    SetUp();
    kill_at(c.point, 1);
    if (HasFatalFailure()) return;
    const auto lines = journal_lines();
    std::string text;
    for (std::size_t n = 0; n < c.whole_lines; ++n) text += lines.at(n) + "\n";
    if (c.inside_a_line) text += lines.at(c.whole_lines).substr(0, 40);
    write_text(journal(), text);
    const auto before = tree_of(root_);
    const auto report = change::recover(root_, saves);
    if (c.damage) {
      EXPECT_EQ(report.outcome, change::Report::Outcome::needs_repair);
      EXPECT_EQ(stages_in(root_).size(), 1u);
      EXPECT_EQ(tree_of(root_), before);
      continue;
    }
    EXPECT_NE(report.outcome, change::Report::Outcome::needs_repair) << report.what;
    EXPECT_TRUE(stages_in(root_).empty());
    EXPECT_EQ(tree_of(root_), old_state());
    EXPECT_FALSE(change::last_report(root_));
  }
}

// A journal is read line by line, never whole: one near its cap that is damaged at its first step costs little
// memory to find so, and one over its cap is damage without being read, its stage kept as it is and reported.
TEST_F(StagedChange, AJournalIsReadAsAStreamWithinItsCap) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  for (const std::size_t size : {63 * mib, 65 * mib}) {
    SCOPED_TRACE(size / mib);
    fs::remove_all(root_);
    SetUp();
    kill_at(change::Change::Point::moved, 1);
    if (HasFatalFailure()) return;
    auto lines = journal_lines();
    lines.at(2).resize(lines.at(2).size() / 2);
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    const std::string filler = lines.at(3) + "\n";
    while (text.size() + filler.size() < size) text += filler;
    write_text(journal(), text);
    text.clear();
    text.shrink_to_fit();
    const auto before = tree_of(root_, true);
    const auto recovering = [&](const std::string&) {
      if (change::recover(root_, saves).outcome != change::Report::Outcome::needs_repair) std::abort();
    };
    const auto alone = zarvo_fakes::child_peak([] { return std::string(); }, nullptr);
    const auto reading = zarvo_fakes::child_peak([] { return std::string(); }, recovering);
    // A whole read costs the journal's size and more; a stream costs its piece and one line. AddressSanitizer's
    // allocator and shadow add to every block a reader touches, so its build is held to a looser bound.
#ifdef __SANITIZE_ADDRESS__
    constexpr std::uint64_t bound = 24 * mib;
#else
    constexpr std::uint64_t bound = 8 * mib;
#endif
    EXPECT_LT(reading > alone ? reading - alone : 0, bound);
    auto after = tree_of(root_, true);
    after.erase(std::string(change::report_file));
    EXPECT_EQ(after, before);
    const auto told = change::last_report(root_);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->outcome, change::Report::Outcome::needs_repair);
    EXPECT_EQ(told->set_aside.size(), 0u) << "the first step replaced nothing";
  }
}

// A link put between the kill and the recovery, in place of the stage or of a folder the change wrote in, is
// never followed: nothing it leads to is removed or overwritten.
TEST_F(StagedChange, ALinkPutInPlaceOfAFolderIsNeverFollowed) {
  const auto elsewhere = dir_ / "elsewhere";
  for (const std::string which : {"stage", "config", "mods"}) {
    SCOPED_TRACE(which);
    fs::remove_all(root_);
    fs::remove_all(elsewhere);
    SetUp();
    kill_at(change::Change::Point::moved, 4);
    if (HasFatalFailure()) return;
    const fs::path folder = which == "stage" ? stage() : root_ / "game" / which;
    // A copy of what was there, so that the link leads to other folders than the change met.
    fs::copy(folder, elsewhere, fs::copy_options::recursive);
    fs::remove_all(folder);
    fs::create_directory_symlink(elsewhere, folder);
    const auto outside = tree_of(elsewhere);
    const auto report = change::recover(root_, saves);
    EXPECT_EQ(report.outcome, change::Report::Outcome::needs_repair);
    EXPECT_EQ(tree_of(elsewhere), outside);
    EXPECT_TRUE(fs::is_symlink(folder));
  }
}

// A folder the player linked elsewhere before the change is followed, by the change and by its recovery alike.
TEST_F(StagedChange, AFolderLinkedBeforeTheChangeIsFollowedByItsRecovery) {
  const auto elsewhere = dir_ / "elsewhere-mods";
  fs::rename(root_ / "game/mods", elsewhere);
  fs::create_directory_symlink(elsewhere, root_ / "game/mods");
  kill_at(change::Change::Point::moved, 4);
  if (HasFatalFailure()) return;
  EXPECT_EQ(read_text(elsewhere / "a.jar"), "a2");
  EXPECT_EQ(change::recover(root_, saves).outcome, change::Report::Outcome::undone);
  EXPECT_EQ(tree_of(elsewhere), (Tree{{"a.jar", "a1"}, {"old.jar", "old"}, {"mine.jar", "mine"}}));
}

// A failure half-way is undone before it is answered, and names the file it hit.
TEST_F(StagedChange, AFailedMoveIsUndoneAndNamesItsFile) {
  change::Change c(root_, saves);
  plan(c);
  bool once = false;
  c.on_passed([&](change::Change::Point at) {
    if (at == change::Change::Point::moved && !std::exchange(once, true)) {
      // The folder of the next file is taken away: the move there fails.
      fs::rename(root_ / "game/mods", dir_ / "mods-away");
      write_text(root_ / "game/mods", "a file now");
    }
  });
  EXPECT_EQ(error_of([&] { c.apply(); }), "moving game/mods/a.jar: Not a directory (os error 20)");
  fs::remove(root_ / "game/mods");
  fs::rename(dir_ / "mods-away", root_ / "game/mods");
  EXPECT_EQ(tree_of(root_), old_state());
}

// What the change would refuse is refused before anything changes: a folder where a file goes, a world file
// that stands already, a path outside the folder.
TEST_F(StagedChange, WhatCanRefuseTheChangeRefusesItBeforeTheFirstStep) {
  fs::create_directories(root_ / "game/options.txt");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"game/options.txt", "writing game/options.txt: Is a directory (os error 21)"},
      {"game/saves/World/level.dat", "writing game/saves/World/level.dat: a file there is the player's and is never replaced"},
  };
  for (const auto& [rel, error] : cases) {
    change::Change c(root_, saves);
    plan(c);
    c.put_bytes(rel, "new");
    EXPECT_EQ(error_of([&] { c.apply(); }), error);
    EXPECT_EQ(tree_of(root_), old_state());
  }
  change::Change c(root_, saves);
  for (const std::string rel : {"/etc/passwd", "game/../x", "a//b", ".zarvo-id"}) {
    EXPECT_EQ(error_of([&] { c.put_bytes(rel, "x"); }), fmt::format("writing {}: not a path inside the folder", rel));
  }
}

// A drop that cannot be done fails the change, which stays committed; the next recovery finishes the drops.
TEST_F(StagedChange, ADropThatFailsFailsTheChangeAndTheNextRecoveryFinishesIt) {
  const auto immutable = [&](bool on) {
    const zarvo_core::fsio::Fd fd(::open((root_ / "game/mods/old.jar").c_str(), O_RDONLY));
    int flags = 0;
    ASSERT_EQ(::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0);
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ASSERT_EQ(::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags), 0) << "no immutable files here";
  };
  immutable(true);
  if (HasFatalFailure()) return;
  {
    change::Change c(root_, saves);
    plan(c);
    // The change stands, and is told so: only its tidying is left.
    EXPECT_THROW(c.apply(), change::Committed);
    EXPECT_EQ(tree_of(root_), [] {
      auto state = new_state();
      state["game/mods/old.jar"] = "old";
      return state;
    }());
  }
  {
    immutable(false);
    fs::remove_all(root_);
    SetUp();
    immutable(true);
    change::Change c(root_, saves);
    plan(c);
    EXPECT_EQ(error_of([&] { c.apply(); }),
              "the change is made; left to tidy: removing game/mods/old.jar: Operation not permitted (os error 1)");
  }
  EXPECT_EQ(stages_in(root_).size(), 1u);
  EXPECT_EQ(change::recover(root_, saves).outcome, change::Report::Outcome::needs_repair);
  immutable(false);
  const auto report = change::recover(root_, saves);
  EXPECT_EQ(report.outcome, change::Report::Outcome::finished) << report.what;
  EXPECT_EQ(tree_of(root_), new_state());
  EXPECT_TRUE(stages_in(root_).empty());
}

// A line lost, moved or changed, or a set-aside copy that is no longer what was set aside, is damage: nothing is
// acted on, the stage stays, and the report names every copy of the player's the change had set aside, with the
// file it belongs to wherever an intact line tells it (never a wrong one).
TEST_F(StagedChange, ALineLostMovedOrChangedIsDamageAndTheCopiesSetAsideAreNamed) {
  const auto hex = [](std::string_view text) { return zarvo_core::hashing::hex(text); };
  struct Case {
    std::string name;
    std::function<void(std::vector<std::string>&)> edit;
    std::function<void()> meddle;
  };
  // Lines: the format, the owner, then x.cfg, a.jar, b.jar, the shipped world, instance.json.
  const auto in_line = [](std::size_t n, std::string from, std::string to) {
    return [=](std::vector<std::string>& lines) {
      const auto at = lines.at(n).find(from);
      ASSERT_NE(at, std::string::npos) << lines.at(n);
      lines.at(n).replace(at, from.size(), to);
    };
  };
  const std::vector<Case> cases = {
      {"a middle line missing", [](auto& lines) { lines.erase(lines.begin() + 3); }, nullptr},
      {"two lines swapped", [](auto& lines) { std::swap(lines.at(3), lines.at(4)); }, nullptr},
      {"a digit of a size changed", in_line(4, "\"size\":1,", "\"size\":2,"), nullptr},
      {"a digit of a path changed", in_line(4, hex("game/mods/b.jar"), hex("game/mods/c.jar")), nullptr},
      {"the last planned step missing", [](auto& lines) { lines.pop_back(); }, nullptr},
      {"a set-aside copy changed", nullptr, [&] { write_text(root_ / aside_of("game/mods/a.jar"), "b9"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    SetUp();
    kill_at(change::Change::Point::moved, 5);  // every file placed, instance.json too
    if (HasFatalFailure()) return;
    const std::map<std::string, std::string> aside = {{aside_of("game/mods/a.jar"), "game/mods/a.jar"},
                                                      {aside_of("instance.json"), "instance.json"}};
    if (c.edit) {
      auto lines = journal_lines();
      ASSERT_EQ(lines.size(), 7u);
      c.edit(lines);
      if (HasFatalFailure()) return;
      write_journal(lines);
    }
    if (c.meddle) c.meddle();
    const auto before = tree_of(root_, true);
    const auto report = change::recover(root_, saves);
    EXPECT_EQ(report.outcome, change::Report::Outcome::needs_repair);
    EXPECT_FALSE(report.what.empty());
    auto after = tree_of(root_, true);
    after.erase(std::string(change::report_file));
    EXPECT_EQ(after, before);
    std::map<std::string, std::string> named;
    for (const auto& copy : report.set_aside) named[copy.path] = copy.of;
    ASSERT_EQ(named.size(), aside.size());
    for (const auto& [path, of] : aside) {
      ASSERT_TRUE(named.count(path)) << path;
      EXPECT_TRUE(named[path] == of || named[path].empty()) << path << " named as the copy of " << named[path];
    }
    const auto told = change::last_report(root_);
    ASSERT_TRUE(told);
    EXPECT_EQ(told->set_aside.size(), report.set_aside.size());
  }
}

// A change kept for repair goes to the player whole: its stage becomes a visible folder (the next free name when
// one of that name stands, a name cut short when too long for the disk), every copy it set aside moves into it
// at the path of its file, and nothing of it stays hidden.
TEST_F(StagedChange, AKeptChangeIsHandedOverWithEveryCopyItSetAside) {
  struct Case {
    std::string name;
    bool taken;
    std::string expected;
  };
  const std::string long_name(300, 'k');
  for (const auto& c : {Case{"zarvo-kept-x", false, "zarvo-kept-x"}, Case{"zarvo-kept-x", true, "zarvo-kept-x-2"},
                        Case{long_name, false, long_name.substr(0, 255)}}) {
    SCOPED_TRACE(c.expected);
    fs::remove_all(root_);
    SetUp();
    kill_at(change::Change::Point::moved, 5);
    if (HasFatalFailure()) return;
    auto lines = journal_lines();
    lines.at(4) += " ";  // damage that every other line survives
    write_journal(lines);
    const auto report = change::recover(root_, saves);
    ASSERT_EQ(report.outcome, change::Report::Outcome::needs_repair);
    if (c.taken) write_text(root_ / c.name / "mine.txt", "the player's");
    fs::path folder;
    ASSERT_NO_THROW(folder = change::hand_over(root_, report, c.name));
    EXPECT_EQ(folder, root_ / c.expected);
    EXPECT_EQ(read_text(folder / "old-files/game/mods/a.jar"), "a1");
    EXPECT_EQ(read_text(folder / "old-files/instance.json"), "record v1");
    EXPECT_TRUE(fs::exists(folder / "journal"));
    if (c.taken) EXPECT_EQ(read_text(root_ / c.name / "mine.txt"), "the player's");
    EXPECT_TRUE(stages_in(root_).empty());
    for (const auto& [rel, bytes] : tree_of(root_, true)) EXPECT_EQ(rel.find(".zarvo-aside-"), std::string::npos) << rel;
  }
}

// A file another program puts at a target after the plan is never replaced: the change fails naming it and is
// undone, and that file stays.
TEST_F(StagedChange, AFileThatArrivesAfterThePlanIsNeverReplaced) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"game/mods/b.jar", "moving game/mods/b.jar: another program put a file there meanwhile, which is kept"},
      {"game/mods/a.jar", "moving game/mods/a.jar: another program changed the file there meanwhile"},
  };
  for (const auto& [rel, error] : cases) {
    SCOPED_TRACE(rel);
    fs::remove_all(root_);
    SetUp();
    change::Change c(root_, saves);
    plan(c);
    c.on_passed([&, rel = rel](change::Change::Point at) {
      if (at != change::Change::Point::planned) return;
      write_text(dir_ / "theirs", "theirs");
      fs::rename(dir_ / "theirs", root_ / rel);
    });
    EXPECT_EQ(error_of([&] { c.apply(); }), error);
    auto expected = old_state();
    expected[rel] = "theirs";
    EXPECT_EQ(tree_of(root_), expected);
  }
}

// A file put at a dropped path after the commit is another's: neither the change's own drops nor a recovery's
// remove it.
TEST_F(StagedChange, ADropLeavesAFilePutAtItsPathAfterTheCommit) {
  const auto replace_old = [&] {
    write_text(dir_ / "mine", "mine now");
    fs::rename(dir_ / "mine", root_ / "game/mods/old.jar");
  };
  auto expected = new_state();
  expected["game/mods/old.jar"] = "mine now";
  {
    change::Change c(root_, saves);
    plan(c);
    c.on_passed([&](change::Change::Point at) {
      if (at == change::Change::Point::committed) replace_old();
    });
    c.apply();
    EXPECT_EQ(tree_of(root_), expected);
  }
  fs::remove_all(root_);
  SetUp();
  kill_at(change::Change::Point::committed, 1);
  if (HasFatalFailure()) return;
  replace_old();
  EXPECT_EQ(change::recover(root_, saves).outcome, change::Report::Outcome::finished);
  EXPECT_EQ(tree_of(root_), expected);
}

// A copy kept beside another program's file whose name is near the longest a disk takes still gets a name, and
// the report says which file it belongs to.
TEST_F(StagedChange, ACopyKeptBesideAFileWithALongNameFits) {
  const std::string rel = "game/config/" + std::string(250, 'l') + ".cfg";
  write_text(root_ / rel, "old");
  kill_at(change::Change::Point::moved, 1, [&](change::Change& c) { c.put_bytes(rel, "new"); });
  if (HasFatalFailure()) return;
  write_text(root_ / rel, "theirs");
  const auto report = change::recover(root_, saves);
  EXPECT_EQ(report.outcome, change::Report::Outcome::undone) << report.what;
  ASSERT_EQ(report.kept.size(), 1u);
  EXPECT_LE(fs::path(report.kept[0]).filename().string().size(), 255u);
  EXPECT_EQ(read_text(root_ / report.kept[0]), "old");
  EXPECT_EQ(read_text(root_ / rel), "theirs");
  ASSERT_EQ(report.copies.size(), 1u);
  EXPECT_EQ(report.copies[0].of, rel);
  EXPECT_EQ(report.copies[0].path, report.kept[0]);
}

// A journal of the format before sealed lines, as the previous version wrote it, is still recovered.
TEST_F(StagedChange, AJournalOfTheUnsealedFormatIsStillRecovered) {
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "not committed");
    fs::remove_all(root_);
    SetUp();
    kill_at(committed ? change::Change::Point::committed : change::Change::Point::moved, committed ? 1 : 5);
    if (HasFatalFailure()) return;
    // The same lines, unsealed, their copies named by place and the drops by path alone.
    auto lines = journal_lines();
    lines[0] = "zarvo staged change 1";
    for (std::size_t n = 1; n < lines.size(); ++n) {
      auto line = nlohmann::json::parse(lines[n].substr(lines[n].find(' ', lines[n].find(' ') + 1) + 1));
      if (line.contains("put")) {
        auto& put = line["put"];
        put.erase("aside");
        put.erase("copy");
        put.erase("was");
      } else if (line.contains("commit")) {
        for (auto& drop : line["commit"]["drop"]) drop.erase("was");
      } else {
        line.erase("puts");
      }
      lines[n] = line.dump();
    }
    write_journal(lines);
    EXPECT_EQ(change::recover(root_, saves).outcome,
              committed ? change::Report::Outcome::finished : change::Report::Outcome::undone);
    auto expected = committed ? new_state() : old_state();
    if (!committed) expected["game/saves/New/level.dat"] = "shipped world";
    EXPECT_EQ(tree_of(root_), expected);
    EXPECT_TRUE(stages_in(root_).empty());
  }
}

// A folder opened again below a protected one ("!game/saves/*/datapacks") changes like any other, in every world,
// and is undone after a kill like any other; the rest of the world stays protected.
TEST_F(StagedChange, AFolderOpenedBelowAProtectedOneChangesAndIsUndone) {
  const std::vector<std::string> rules = {"game/saves", "!game/saves/*/datapacks"};
  write_text(root_ / "game/saves/World/datapacks/p.zip", "p1");
  write_text(root_ / "game/saves/World/datapacks/q.zip", "q");
  const auto before = tree_of(root_);
  const auto change_packs = [&](change::Change& c) {
    c.put_bytes("game/saves/World/datapacks/p.zip", "p2");
    c.drop("game/saves/World/datapacks/q.zip");
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      change::Change c(root_, rules);
      change_packs(c);
      c.on_passed([](change::Change::Point at) {
        if (at == change::Change::Point::moved) ::_exit(0);
      });
      c.apply();
    } catch (...) {
    }
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(change::recover(root_, rules).outcome, change::Report::Outcome::undone);
  EXPECT_EQ(tree_of(root_), before);

  {
    change::Change c(root_, rules);
    change_packs(c);
    c.apply();
  }
  auto after = before;
  after["game/saves/World/datapacks/p.zip"] = "p2";
  after.erase("game/saves/World/datapacks/q.zip");
  EXPECT_EQ(tree_of(root_), after);

  change::Change c(root_, rules);
  c.put_bytes("game/saves/World/level.dat", "over a world");
  EXPECT_EQ(error_of([&] { c.apply(); }),
            "writing game/saves/World/level.dat: a file there is the player's and is never replaced");
  EXPECT_EQ(tree_of(root_), after);
}

// A live change is left alone by a recovery, and a stage killed while it was still being filled goes.
TEST_F(StagedChange, ARecoveryPassesOverALiveChangeAndRemovesAStageWithoutJournal) {
  change::Change live(root_, saves);
  plan(live);
  EXPECT_EQ(change::recover(root_, saves).outcome, change::Report::Outcome::busy);
  EXPECT_EQ(stages_in(root_).size(), 1u);
  fs::create_directories(root_ / ".zarvo-change-00000000deadbeef/new");
  write_text(root_ / ".zarvo-change-00000000deadbeef/new/0", "half");
  change::recover(root_, saves);
  EXPECT_EQ(stages_in(root_).size(), 1u);
  live.apply();
  EXPECT_EQ(tree_of(root_), new_state());
}

}  // namespace

// The kept copy's name says which file it stands beside, even when that file's own name looks like a kept one.
TEST(KeptCopies, TheirNameLeadsBackToTheFileTheyStandBeside) {
  EXPECT_EQ(change::kept_name("a.jar", 2), "a.jar.zarvo-kept-2");
  struct Case {
    std::string path;
    std::optional<std::string> beside;
  };
  for (const Case& c : {Case{"game/mods/a.jar.zarvo-kept-1", "game/mods/a.jar"},
                        Case{"x.zarvo-kept-1.zarvo-kept-3", "x.zarvo-kept-1"},
                        Case{change::kept_name("instance.json", 12), "instance.json"},
                        Case{"game/mods/a.jar", std::nullopt}, Case{"a.jar.zarvo-kep-1", std::nullopt}}) {
    EXPECT_EQ(change::kept_beside(c.path), c.beside) << c.path;
  }
}
