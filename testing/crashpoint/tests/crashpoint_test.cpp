// The crash-point library counts every disk change below its root across a pool of threads, kills at the N-th
// and fails exactly the N-th with the error asked for, and a power cut loses what no flush made durable.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "crashpoint/run.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using crashpoint::Action;

namespace {

constexpr int threads = 8;
constexpr long per_thread = 7;

class Crashpoint : public ::testing::Test {
 protected:
  crashpoint::Outcome probe(Action action = Action::none, long at = 0, std::string calls = {}) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    return crashpoint::run({CRASHPOINT_PROBE, root_.string(), (dir_ / "outside.txt").string(),
                            std::to_string(threads)},
                           {root_, at, action, std::move(calls), {}});
  }
  zarvo_fakes::TempDir dir_;
  fs::path root_ = dir_ / "root";
};

}  // namespace

TEST_F(Crashpoint, EveryThreadsCallsAreCountedAndNothingOutsideTheRoot) {
  const auto outcome = probe();
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.calls, 1 + threads * per_thread) << "one mkdir, then seven calls a thread";
  EXPECT_TRUE(fs::exists(dir_ / "outside.txt"));
  EXPECT_EQ(zarvo_fakes::read_text(root_ / "pool/f3"), "bytes");
  EXPECT_FALSE(outcome.reached());

  // Only the kinds asked for count: one fsync a thread.
  EXPECT_EQ(probe(Action::none, 0, "sync").calls, threads);
  EXPECT_EQ(probe(Action::none, 0, "open,rename").calls, threads * 3);
}

// A power cut ends it there too, while the other threads stop at their next call.
TEST_F(Crashpoint, AKillEndsTheProcessAtTheNthCall) {
  for (const auto action : {Action::kill, Action::powercut}) {
    for (const long at : {1L, 2L, 30L, 1 + threads * per_thread}) {
      SCOPED_TRACE(crashpoint::action_name(action) + " at " + std::to_string(at));
      const auto outcome = probe(action, at);
      EXPECT_TRUE(outcome.killed);
      EXPECT_EQ(outcome.calls, at);
      EXPECT_EQ(outcome.hit.substr(0, outcome.hit.find(' ')), std::to_string(at));
    }
  }
  const auto past = probe(Action::kill, 2 + threads * per_thread);
  EXPECT_FALSE(past.killed);
  EXPECT_EQ(past.exit_code, 0);
  EXPECT_FALSE(past.reached());
}

TEST_F(Crashpoint, ExactlyTheNthCallFailsWithTheErrorAskedFor) {
  struct Case {
    Action action;
    std::string text;
  };
  for (const auto& c : {Case{Action::enospc, "No space left on device"}, Case{Action::eio, "Input/output error"},
                        Case{Action::eacces, "Permission denied"}}) {
    SCOPED_TRACE(c.text);
    // The pool's folder is not made, so the threads fail after it, each on its own.
    const auto first = probe(c.action, 1);
    EXPECT_EQ(first.out.substr(0, first.out.find('\n') + 1), "fail mkdir: " + c.text + "\n");
    EXPECT_EQ(first.hit, "1 mkdir " + root_.string() + "/pool");
    // The fsyncs of the pool alone: whichever thread's comes fourth fails, and no other call does.
    const auto fsync = probe(c.action, 4, "sync");
    EXPECT_EQ(fsync.out, "fail fsync: " + c.text + "\n");
    EXPECT_EQ(fsync.calls, threads);
    EXPECT_EQ(fsync.exit_code, 0);
  }
  // A buffered stream's flush is a write of its own, caught although the C library makes it internally.
  std::set<std::string> seen;
  for (long at = 1; at <= 1 + threads * per_thread; ++at) {
    const auto outcome = probe(Action::eio, at);
    seen.insert(outcome.out.substr(0, outcome.out.find(':')));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"fail mkdir", "fail open", "fail write", "fail fsync", "fail rename",
                                         "fail fopen", "fail fclose", "fail remove"}));
}

namespace {

// Every entry below `root`: a file's bytes, "<folder>" for a folder; "mode" also with its permission bits.
std::map<std::string, std::string> listing(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto rel = entry.path().lexically_relative(root).generic_string();
    out[rel] = entry.is_directory() ? "<folder>" : zarvo_fakes::read_text(entry.path());
    if (rel == "mode") {
      struct stat info {};
      ::stat(entry.path().c_str(), &info);
      out[rel] += std::to_string(info.st_mode & 0777);
    }
  }
  return out;
}

}  // namespace

TEST_F(Crashpoint, APowerCutLosesWhatNoFlushMadeDurable) {
  using Files = std::map<std::string, std::string>;
  // 0644 and 0600 in decimal, after the bytes of "mode".
  const Files flushed_first = {{"kept", "kept"}, {"empty", ""}, {"old", "old"}, {"gone", "gone"}, {"mode", "m420"}};
  const Files everything = {{"kept", "replaced"}, {"empty", "bytes"}, {"unnamed", "bytes"}, {"old", "new"},
                            {"sub", "<folder>"},  {"sub/x", "x"},      {"mode", "m384"}};
  struct Case {
    std::string name;
    long at;
    bool syncfs;
    Files want;
  };
  const Case cases[] = {
      // Only what the one folder flush covered stays: the names made before it, not the data it never flushed.
      {"as it ends", crashpoint::at_end, false, flushed_first},
      // Before that flush even those names go; the files there before are whole.
      {"at the folder's flush", 6, false, {{"old", "old"}, {"gone", "gone"}, {"mode", "m420"}}},
      {"as it ends after a syncfs", crashpoint::at_end, true, everything},
      {"never reached", 100, false, everything},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    zarvo_fakes::write_text(root_ / "old", "old");
    zarvo_fakes::write_text(root_ / "gone", "gone");
    zarvo_fakes::write_text(root_ / "mode", "m");
    fs::permissions(root_ / "mode", fs::perms(0644));
    std::vector<std::string> argv = {CRASHPOINT_PROBE, root_.string(), "flushes"};
    if (c.syncfs) argv.push_back("syncfs");
    const auto outcome = crashpoint::run(argv, {root_, c.at, Action::powercut, {}, {}});
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(listing(root_), c.want);
    const bool cut = c.at != 100;
    EXPECT_EQ(outcome.reached(), cut);
    EXPECT_EQ(outcome.dropped.empty(), c.want == everything) << outcome.dropped.size();
    EXPECT_EQ(outcome.killed, c.at > 0 && cut);
    if (c.at == 6) EXPECT_EQ(outcome.hit, "6 sync " + root_.string());
    // The links that kept removed and replaced files for the cut are gone with it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
  }
  EXPECT_EQ(crashpoint::run({CRASHPOINT_PROBE, root_.string(), "flushes"}, {root_, 0, Action::none, "chmod", {}}).calls, 1)
      << "a change of mode counts";
}

// A test run under a preload of its own (one that refuses a rename flag, as some file systems do) keeps it in the
// programs it starts, ahead of the library, so the sweep sees the disk that preload makes.
TEST_F(Crashpoint, APreloadTheTestRunsUnderStaysAheadOfTheLibrary) {
  const char* before = std::getenv("LD_PRELOAD");
  const std::string kept = before ? before : "";
  ::setenv("LD_PRELOAD", REFUSE_NOREPLACE_LIBRARY, 1);
  fs::create_directories(root_);
  const auto outcome = crashpoint::run({"/usr/bin/printenv", "LD_PRELOAD"}, {root_, 0, Action::none, {}, {}});
  if (before) {
    ::setenv("LD_PRELOAD", kept.c_str(), 1);
  } else {
    ::unsetenv("LD_PRELOAD");
  }
  EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
  EXPECT_EQ(outcome.out, std::string(REFUSE_NOREPLACE_LIBRARY) + ":" + crashpoint::library().string() + "\n");
}
