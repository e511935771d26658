// Child processes: argument vectors without a shell, captured output, time-outs, and that every child is reaped.

#include "zarvo_core/base/process.hpp"

#include <gtest/gtest.h>

#include "zarvo_fakes/test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "zarvo_core/base/fsio.hpp"

namespace zarvo_core::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using zarvo_fakes::child_processes;

// Polls until this process has no children left. The list is looked at before the clock, so
// children that vanish during the last sleep still count as gone in time.
bool no_children_within(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!child_processes().empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Signal 0 delivers nothing and only asks whether the pid can be signalled. A dead process that
// nobody has reaped yet still counts as existing.
bool process_exists(int pid) { return ::kill(pid, 0) == 0; }

// Gives each test an empty folder named after the test process's pid, so that test programs
// running side by side do not share one. SetUp removes the folder first, because an earlier run
// with the same pid may have left it behind.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zarvo-process-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(ProcessTest, ArgumentsReachTheProgramVerbatim) {
  const std::vector<std::string> args = {"a b", "$HOME", "; rm -rf /", "`id`", "", "ü\n2"};
  // printf repeats its format for each argument, so the brackets show where every argument begins
  // and ends, the empty one included.
  Command command("printf", {"[%s]"});
  command.args.insert(command.args.end(), args.begin(), args.end());
  const auto out = run(command);
  EXPECT_TRUE(out.status.success()) << out.status.describe();
  EXPECT_EQ(out.out, "[a b][$HOME][; rm -rf /][`id`][][ü\n2]");
}

TEST_F(ProcessTest, CapturesBothStreamsAndTheExitCode) {
  const auto out = run(Command("sh", {"-c", "echo out; echo err >&2; exit 3"}));
  EXPECT_EQ(out.out, "out\n");
  EXPECT_EQ(out.err, "err\n");
  ASSERT_TRUE(out.status.code);
  EXPECT_EQ(*out.status.code, 3);
  EXPECT_FALSE(out.status.success());
  EXPECT_EQ(out.status.describe(), "exit status: 3");
  EXPECT_FALSE(out.timed_out);
}

TEST_F(ProcessTest, LargeOutputAndInputDoNotDeadlock) {
  // 3 MiB is far more than a pipe holds. cat stops reading once its own output pipe is full, so
  // run has to write and read in turns or both sides would wait forever.
  const std::string input(3 << 20, 'x');
  const auto out = run(Command("cat"), 30s, input);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.out.size(), input.size());
  EXPECT_EQ(out.out, input);
}

TEST_F(ProcessTest, WorkingDirectoryAndEnvironment) {
  Command pwd("pwd");
  pwd.cwd = dir;
  // The temporary folder may be reached through a symbolic link, while pwd prints the resolved
  // path.
  EXPECT_EQ(run(pwd).out, fs::canonical(dir).string() + "\n");

  setenv("ZARVO_PROCESS_TEST_KEEP", "kept", 1);
  setenv("ZARVO_PROCESS_TEST_DROP", "dropped", 1);
  Command env("sh", {"-c", "echo \"$ZARVO_PROCESS_TEST_KEEP|$ZARVO_PROCESS_TEST_DROP|$ZARVO_PROCESS_TEST_SET\""});
  env.env_remove = {"ZARVO_PROCESS_TEST_DROP"};
  env.env_set = {{"ZARVO_PROCESS_TEST_SET", "set"}};
  // The removed variable leaves nothing between the two bars.
  EXPECT_EQ(run(env).out, "kept||set\n");

  // An absolute path, so that starting the program does not depend on a PATH that clear_env takes
  // away.
  Command empty("/usr/bin/env");
  empty.clear_env = true;
  empty.env_set = {{"ONLY", "this"}};
  EXPECT_EQ(run(empty).out, "ONLY=this\n");
}

TEST_F(ProcessTest, TheProgramIsLookedUpOnTheChildsPath) {
  const auto tool = dir / "zarvo-hello";
  fsio::write_atomic(tool, "#!/bin/sh\necho hello\n");
  fs::permissions(tool, fs::perms::owner_all);
  Command command("zarvo-hello");
  // The folder is only on the PATH given to the child. The second spawn below, without that PATH,
  // must fail, which proves that the first one searched the child's.
  command.env_set = {{"PATH", dir.string() + ":/usr/bin:/bin"}};
  EXPECT_EQ(run(command).out, "hello\n");

  try {
    spawn(Command("zarvo-hello"));
    ADD_FAILURE() << "found a program that is not on PATH";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(e.text(), "No such file or directory (os error 2)");
  }
}

TEST_F(ProcessTest, ALaterPairWinsAndOnlyItReachesTheChild) {
  Command env("/usr/bin/env");
  env.clear_env = true;
  env.env_set = {{"DUPV", "first"}, {"OTHER", "x"}, {"DUPV", "second"}};
  // The surviving DUPV stands where the later pair stood, after OTHER, and env would print both if
  // both had been passed.
  EXPECT_EQ(run(env).out, "OTHER=x\nDUPV=second\n");
}

TEST_F(ProcessTest, OurOwnSearchPathFindsWhatAChildsPathHides) {
  const auto shell = find_program("sh");
  ASSERT_TRUE(shell);
  EXPECT_TRUE(shell->is_absolute());
  EXPECT_EQ(find_program("zarvo-no-such-program"), std::nullopt);
  // find_program has already turned the name into an absolute path, so the useless PATH below
  // cannot stop the start. echo is built into the shell and needs no search either.
  Command command(shell->string(), {"-c", "echo ran"});
  command.env_set = {{"PATH", "/nonexistent"}};
  EXPECT_EQ(run(command).out, "ran\n");
}

TEST_F(ProcessTest, ChildrenGetOnlyTheStandardStreams) {
  // Descriptors without close-on-exec, as a library or an accepted connection may leave them.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const int file = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(file, 0);
  Command list("sh", {"-c", "ls /proc/self/fd"});
  const auto out = run(list);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  ::close(file);
  // ls itself opens the folder it lists, one more descriptor than the three streams.
  std::istringstream lines(out.out);
  std::vector<int> fds;
  for (int fd; lines >> fd;) fds.push_back(fd);
  // Without this an empty listing would pass the loop below.
  ASSERT_GE(fds.size(), 3u) << out.out;
  // One bound catches every leak: a stray descriptor is either above 3 itself or takes 3 and
  // pushes the one ls opens to 4.
  for (const int fd : fds) {
    EXPECT_TRUE(fd <= 3) << "descriptor " << fd << " reached the child: " << out.out;
  }
}

TEST_F(ProcessTest, CapturedOutputIsCutAtTheCap) {
  // The cap counts for each stream apart, so err keeps its 10 bytes. What lies past the cap must
  // still be read from the pipe: 300000 bytes would fill it, and head would hang until the
  // time-out.
  const auto out = run(Command("sh", {"-c", "head -c 300000 /dev/zero; head -c 10 /dev/zero >&2"}), 30s,
                       std::nullopt, 1000);
  EXPECT_TRUE(out.status.success()) << out.status.describe();
  EXPECT_EQ(out.out.size(), 1000u);
  EXPECT_EQ(out.err.size(), 10u);
}

TEST_F(ProcessTest, StartFailuresAreReported) {
  // The program itself exists, so ENOENT can only come from the working folder.
  Command missing_dir("true");
  missing_dir.cwd = dir / "missing";
  try {
    spawn(missing_dir);
    ADD_FAILURE() << "started in a missing folder";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_NE(e.text().find("No such file or directory (os error 2)"), std::string::npos) << e.text();
  }
  const auto not_a_program = dir / "data.bin";
  // The literal is split because a hex escape takes in every hex digit that follows, and E is one.
  // The length is 1 + 8 = 9 bytes. The file is made executable below, so that its content is what
  // stops the start.
  fsio::write_atomic(not_a_program, std::string("\x7f" "ELF junk", 9));
  fs::permissions(not_a_program, fs::perms::owner_all);
  try {
    spawn(Command(not_a_program.string()));
    ADD_FAILURE() << "started a file that is no program";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.code(), ENOEXEC);
  }
  // A failed start must not leave a child behind either.
  EXPECT_TRUE(no_children_within(2s));
}

TEST_F(ProcessTest, ATimeOutKillsTheChildAndItsGroup) {
  // The background sleep is a grandchild that inherits the output pipe. Killing only the shell
  // would leave it running with the pipe open, so the whole group has to be killed.
  Command command("sh", {"-c", "sleep 30 & echo $!; wait"});
  command.new_process_group = true;
  const auto started = std::chrono::steady_clock::now();
  // Long enough for a busy machine to start the shell and print the pid before the time-out.
  const auto out = run(command, 2s);
  // Far below the 30 s of the sleep, so run cannot have waited for it to end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);
  EXPECT_TRUE(out.timed_out);
  ASSERT_TRUE(out.status.signal);
  EXPECT_EQ(*out.status.signal, SIGKILL);
  EXPECT_EQ(out.status.describe(), "signal: 9 (SIGKILL)");
  ASSERT_FALSE(out.out.empty()) << "the shell printed no pid before the time-out";
  const int grandchild = std::stoi(out.out);
  // The shell is gone, so another process has to reap the killed grandchild, and its pid stays
  // visible until then. Allow up to 200 * 10 ms.
  for (int i = 0; i < 200 && process_exists(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_exists(grandchild)) << "the group's other member survived";
}

TEST_F(ProcessTest, WaitingKillingAndPipes) {
  Command command("cat");
  command.stdin_mode = Stdio::pipe;
  command.stdout_mode = Stdio::pipe;
  Child child = spawn(command);
  EXPECT_FALSE(child.try_wait());
  EXPECT_FALSE(child.wait_for(50ms));
  child.write_stdin("stop\n");
  // cat ends only at the end of its input. If stdin stayed open, read_all below would never see
  // the end of the output.
  child.close_stdin();
  fsio::Fd out = child.take_stdout();
  EXPECT_EQ(read_all(out.get()), "stop\n");
  const auto status = child.wait();
  EXPECT_TRUE(status.success());
  // Once a child is reaped its pid may be given to another process, so kill must send nothing and
  // return false.
  EXPECT_FALSE(child.kill()) << "signalled a child that was already reaped";
  EXPECT_TRUE(child.wait().success()) << "a second wait sees the same status";

  Child sleeper = spawn(Command("sleep", {"30"}));
  EXPECT_TRUE(sleeper.kill(SIGTERM));
  const auto ended = sleeper.wait_for(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal, SIGTERM);

  Command closed("true");
  closed.stdin_mode = Stdio::pipe;
  Child gone = spawn(closed);
  // Waiting first makes sure the reading end is closed. A write then raises SIGPIPE, whose default
  // action would end the whole test program, so write_stdin has to turn it into an Error.
  gone.wait();
  EXPECT_THROW(gone.write_stdin(std::string(1 << 20, 'x')), Error) << "writing to a closed pipe must fail, not kill";
}

// Both ways of starting a child follow one set of rules: the streams as asked, nothing else of ours, default
// signal handling with nothing blocked, its own group, and the same start failures.
TEST_F(ProcessTest, ADeathSignalChildKeepsTheRulesOfEveryChild) {
  for (const std::optional<int> death : {std::optional<int>(), std::optional<int>(SIGTERM)}) {
    SCOPED_TRACE(death ? "with a death signal" : "spawned");
    // Ignored and blocked here, as the bridge does with its stop signals: the child must start clean anyway.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigset_t old_mask;
    pthread_sigmask(SIG_BLOCK, &term, &old_mask);
    struct sigaction ignore {}, old_action {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGQUIT, &ignore, &old_action);
    const int stray = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);

    // The script's output is read below in this same order: the echoed line, SigBlk, SigIgn, the
    // descriptors, the folder. The group id goes to stderr, apart from the rest. Keep the script
    // and the reads in step.
    Command command("sh", {"-c", "read line; echo \"$line\"; grep -E '^Sig(Blk|Ign)' /proc/self/status; "
                                 "ls /proc/self/fd | tr '\\n' ' '; echo; ps -o pgid= -p $$ >&2; pwd"});
    command.parent_death_signal = death;
    command.new_process_group = true;
    command.cwd = dir;
    command.stdin_mode = command.stdout_mode = command.stderr_mode = Stdio::pipe;
    Child child = spawn(command);
    ::close(stray);
    ::sigaction(SIGQUIT, &old_action, nullptr);
    // This thread's own signal handling is put back right after the start, since only the moment
    // of spawning matters to the child.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    child.write_stdin("hello\n");
    child.close_stdin();
    fsio::Fd out = child.take_stdout();
    fsio::Fd err = child.take_stderr();
    // Reading one stream to its end before the other works only because the script writes a single
    // short line to stderr, which fits in the pipe.
    std::istringstream lines(read_all(out.get()));
    const std::string group = read_all(err.get());
    EXPECT_TRUE(child.wait().success());
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "hello");
    std::getline(lines, line);
    EXPECT_EQ(line, "SigBlk:\t0000000000000000");
    std::getline(lines, line);
    // The standard signals; glibc's spawn leaves its own two internal ones ignored, which no program uses.
    ASSERT_TRUE(line.starts_with("SigIgn:\t")) << line;
    // Signal n is bit n - 1, so the mask keeps signals 1 to 31. An inherited ignore of SIGQUIT,
    // signal 3, would show as 0x4.
    EXPECT_EQ(std::stoull(line.substr(8), nullptr, 16) & 0x7fffffffULL, 0u) << line;
    std::getline(lines, line);
    std::istringstream fds(line);
    for (int fd; fds >> fd;) EXPECT_LE(fd, 3) << "descriptor " << fd << " reached the child: " << line;
    std::getline(lines, line);
    EXPECT_EQ(line, dir.string());
    // The leader of a new group gives the group its own pid.
    EXPECT_EQ(std::stoi(group), child.pid()) << group;

    Command missing_dir("true");
    missing_dir.parent_death_signal = death;
    missing_dir.cwd = dir / "missing";
    EXPECT_THROW(spawn(missing_dir), SpawnError);
    const auto not_a_program = dir / "data.bin";
    fsio::write_atomic(not_a_program, std::string("\x7f" "ELF junk", 9));
    fs::permissions(not_a_program, fs::perms::owner_all);
    Command junk(not_a_program.string());
    junk.parent_death_signal = death;
    try {
      spawn(junk);
      ADD_FAILURE() << "started a file that is no program";
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.code(), ENOEXEC);
    }
  }
  EXPECT_TRUE(no_children_within(2s));
}

// On Linux the parent death signal is sent when the thread that started the child ends, even
// though the process lives on. A caller that sets it must therefore spawn from a thread that lasts
// as long as the child should.
TEST_F(ProcessTest, AChildEndsWithTheThreadThatStartedIt) {
  std::optional<Child> child;
  std::thread starter([&] {
    Command command("sleep", {"30"});
    command.parent_death_signal = SIGTERM;
    // The Child is kept outside the thread, so that what ends the process is the thread's exit and
    // not the handle being dropped.
    child.emplace(spawn(command));
  });
  starter.join();
  const auto ended = child->wait_for(10s);
  ASSERT_TRUE(ended) << "the child outlived the thread that started it";
  EXPECT_EQ(ended->signal, SIGTERM);

  // Without the option the child does not care which thread started it.
  std::optional<Child> plain;
  std::thread([&] { plain.emplace(spawn(Command("sleep", {"30"}))); }).join();
  // Still running after 300 ms, so it has to be killed and waited for here, or the sleep would go
  // on for 30 s.
  EXPECT_FALSE(plain->wait_for(300ms));
  plain->kill();
  plain->wait();
}

TEST_F(ProcessTest, EveryChildIsReapedWithoutWaitingForIt) {
  for (int i = 0; i < 5; ++i) spawn_detached(Command("sleep", {"0.1"}));
  {
    // Leaves scope while its process is still running, so the reaping has to happen after the
    // handle is gone.
    Child dropped = spawn(Command("sleep", {"0.2"}));
  }
  Child finished = spawn(Command("true"));
  // Gives the first true time to end, so that the assignment most likely drops a child that has
  // exited but was never waited for.
  std::this_thread::sleep_for(100ms);
  finished = spawn(Command("true"));  // the earlier Child is dropped by the assignment
  finished.wait();
  EXPECT_TRUE(no_children_within(5s)) << child_processes().size() << " children left";
}

TEST_F(ProcessTest, WaitForFromSeveralThreads) {
  Child child = spawn(Command("sleep", {"0.2"}));
  std::vector<std::thread> waiters;
  std::atomic<int> seen{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      // The system hands out an exit status only once, so the four threads must share the one that
      // was collected. try_wait is dereferenced unchecked because a finished wait_for means the
      // status is known.
      if (child.wait_for(10s) && child.try_wait()->success()) ++seen;
    });
  }
  for (auto& w : waiters) w.join();
  EXPECT_EQ(seen, 4);
}

}  // namespace
}  // namespace zarvo_core::process

namespace zarvo_core::process {
namespace {

// Feeds text in pieces and compares the kept lines. In the third case abcdef is cut to abcd, and
// gh, which belongs to the same line, is thrown away up to the newline. dropped counts whole lines
// pushed out of the ring, not bytes cut from a line, so it stays 0 there.
TEST(LineRing, SplitsPiecesIntoBoundedLines) {
  struct Case {
    std::vector<std::string> pieces;
    std::size_t max_lines;
    std::size_t max_line_bytes;
    std::vector<std::string> lines;
    std::uint64_t dropped;
  };
  const std::vector<Case> cases = {
      {{"a\nb", "c\r\n", "\n"}, 10, 100, {"a", "bc", ""}, 0},          // lines across pieces, CRLF, a blank line
      {{"1\n2\n3\n4\n5"}, 3, 100, {"3", "4", "5"}, 2},                 // the oldest go; the last needs no newline
      {{"abcdef", "gh\nxy\n"}, 5, 4, {"abcd", "xy"}, 0},               // a long line keeps its start
      {{"abc\r\n"}, 5, 3, {"abc"}, 0},                                 // cut right before its line end
      {{"", "\n\n"}, 5, 8, {"", ""}, 0},
  };
  for (const auto& c : cases) {
    LineRing ring(c.max_lines, c.max_line_bytes);
    for (const auto& piece : c.pieces) ring.feed(piece);
    // Turns an unfinished last line into a line; without it the 5 of the second case would be
    // missing.
    ring.finish();
    EXPECT_EQ(std::vector<std::string>(ring.lines().begin(), ring.lines().end()), c.lines) << c.pieces[0];
    EXPECT_EQ(ring.dropped(), c.dropped) << c.pieces[0];
  }
  LineRing joined(4);
  joined.feed("x\ny\n");
  // text joins the lines with newlines and puts none after the last.
  EXPECT_EQ(joined.text(), "x\ny");
}

// Builds a command ready for supervise: both streams are pipes that fill the rings, and the script
// has its own group, so that stopping it also reaches the processes it started.
Command shell(const std::string& script) {
  Command command("/bin/sh", {"-c", script});
  command.stdout_mode = Stdio::pipe;
  command.stderr_mode = Stdio::pipe;
  command.new_process_group = true;
  return command;
}

TEST_F(ProcessTest, SupervisedChildrenAreFollowedStoppedAndReaped) {
  {
    Child child = spawn(shell("seq 1 5000; echo oops >&2; exit 3"));
    LineRing out(3), err(3);
    const auto exit = supervise(child, out, err, {});
    EXPECT_EQ(exit.status.code, 3);
    EXPECT_FALSE(exit.cancelled || exit.timed_out);
    // Of 5000 lines the ring keeps the last three, so memory does not grow with the output.
    EXPECT_EQ(out.text(), "4998\n4999\n5000");
    EXPECT_EQ(err.text(), "oops");
  }
  {
    // The grandchild holds the pipes open; stopping the group must end it too, or this would never return.
    Child child = spawn(shell("sleep 60 & echo started; wait"));
    LineRing out(3), err(3);
    int polls = 0;
    // Asks to cancel from the fourth poll on, and only once a line has arrived. The shell prints
    // it after starting the sleep, so the grandchild is sure to exist when the group is stopped.
    const auto exit = supervise(child, out, err, {[&] { return ++polls > 3 && !out.lines().empty(); }});
    EXPECT_TRUE(exit.cancelled);
    EXPECT_EQ(exit.status.signal, SIGKILL);
  }
  {
    // exec replaces the shell with sleep, so here the child itself is the process that the time
    // limit has to end.
    Child child = spawn(shell("exec sleep 60"));
    LineRing out(3), err(3);
    // A null callback means nothing can cancel, which leaves the 200 ms limit as the only reason
    // to stop.
    const auto exit = supervise(child, out, err, {nullptr, 200ms});
    EXPECT_TRUE(exit.timed_out);
    EXPECT_FALSE(exit.cancelled);
  }
  EXPECT_TRUE(no_children_within(5s)) << child_processes().size() << " children left";
}

}  // namespace
}  // namespace zarvo_core::process
