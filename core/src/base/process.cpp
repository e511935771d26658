/*
 * Starts child processes, feeds and reads their standard streams, and reaps them. spawn builds the
 * child's environment and argument arrays, makes the pipes, and hands a ChildPlan of borrowed
 * pointers to posix_spawn, or to a fork and exec when a parent death signal is asked for. The
 * Child it returns shares a State with any reaper thread; its mutex ties reaping and signalling
 * together, so a pid is not signalled after it was reaped. run and supervise sit on top: both take
 * the pipe ends out of the Child, poll them until they close or time runs out, and only then wait
 * for the exit status. LineRing keeps the last lines of such output within fixed bounds.
 */
#include "zarvo_core/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace zarvo_core::process {
namespace fs = std::filesystem;
using fsio::Fd;
using Clock = std::chrono::steady_clock;

namespace {

struct SpawnFileActions {
  posix_spawn_file_actions_t actions;
  SpawnFileActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Blocks SIGPIPE in the calling thread while writing to a pipe, so a reader that went away gives EPIPE instead of
// ending the program; a SIGPIPE raised meanwhile is consumed before the mask is restored.
class SigpipeBlock {
 public:
  // What is pending is read before the mask changes: a SIGPIPE that was already waiting is not
  // ours, and the destructor then leaves it in place.
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    already_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeBlock() {
    if (!already_pending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      const timespec zero{0, 0};
      // The zero timeout makes this a check without waiting. It must run before the old mask
      // returns, or the pending signal would be delivered at that moment.
      while (sigtimedwait(&set, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool already_pending_ = false;
};

// Inherited entries come first, without those removed or set anew, then the pairs of env_set.
// Pairs A=1, B=2, A=3 give B=2 and A=3. env_remove touches only inherited entries, so a name in
// both lists still reaches the child with its set value.
std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> env;
  // A later pair with the same name wins, and only that one reaches the child: with two copies, getenv in the
  // child would see the first.
  const auto overridden_later = [&](std::size_t index) {
    for (std::size_t later = index + 1; later < command.env_set.size(); ++later) {
      if (command.env_set[later].first == command.env_set[index].first) return true;
    }
    return false;
  };
  auto removed = [&](std::string_view entry) {
    const auto name = entry.substr(0, entry.find('='));
    for (const auto& r : command.env_remove) {
      if (r == name) return true;
    }
    for (const auto& [k, v] : command.env_set) {
      if (k == name) return true;
    }
    return false;
  };
  if (!command.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      if (!removed(*e)) env.emplace_back(*e);
    }
  }
  for (std::size_t i = 0; i < command.env_set.size(); ++i) {
    if (!overridden_later(i)) env.push_back(command.env_set[i].first + "=" + command.env_set[i].second);
  }
  return env;
}

bool is_executable_file(const fs::path& path) {
  struct stat info {};
  // stat follows links, so a link to a program counts. The regular-file test is needed because a
  // folder passes X_OK too.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

constexpr std::string_view default_search_path = "/usr/local/bin:/usr/bin:/bin";

// The first executable `name` in the folders of a PATH value.
std::optional<fs::path> search(std::string_view name, std::string_view path_value) {
  std::size_t start = 0;
  // The bound includes the end so that a trailing colon counts as an empty folder, which means the
  // current one: for "/bin:" the second round starts at 5, equal to the size, and searches ".".
  while (start <= path_value.size()) {
    const auto colon = path_value.find(':', start);
    const std::string_view dir = path_value.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

// The file to execute: the program itself when it names a path, else the first executable match on PATH.
fs::path resolve_program(const Command& command, const std::vector<std::string>& env) {
  if (command.program.empty()) throw SpawnError(ENOENT, io_error(ENOENT).text());
  // A name with a slash is not checked here; a missing file shows up when the exec fails. If it is
  // relative, it is resolved in the child's working directory, since both ways of starting change
  // folder before the exec.
  if (command.program.find('/') != std::string::npos) return command.program;
  std::string_view path_value = default_search_path;
  // PATH is taken from the environment the child will get, so a PATH set or removed by the command
  // also decides which program is found.
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) {
      path_value = std::string_view(entry).substr(5);
      break;
    }
  }
  if (auto found = search(command.program, path_value)) return *found;
  throw SpawnError(ENOENT, io_error(ENOENT).text());
}

std::pair<Fd, Fd> make_pipe() {
  int fds[2];
  // Close-on-exec keeps the ends out of programs that other threads start meanwhile. The copy that
  // dup2 puts on a standard stream does not carry the flag, so the child keeps that one.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int code = errno;
    throw SpawnError(code, io_error(code).text());
  }
  return {Fd(fds[0]), Fd(fds[1])};
}

ExitStatus decode_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// A reader that went away is an EPIPE error, never the end of the program.
void write_to_pipe(int fd, std::string_view data) {
  SigpipeBlock block;
  fsio::write_all(fd, data);
}


// What the child is made of, prepared before it starts so that nothing is allocated in between.
struct ChildPlan {
  // All pointers here are borrowed: the strings and arrays behind them belong to the caller and
  // must live until the start has returned.
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // none: ours
  const Stdio* modes;
  int child_ends[3];  // the child's pipe ends, -1 where the stream is no pipe
  bool new_process_group;
};

pid_t spawn_exec(const ChildPlan& plan) {
  SpawnFileActions actions;
  // The child carries out these actions in the order they are added: streams first, then the
  // folder, and last the closing of everything from 3 up, which would otherwise take the pipe ends
  // before they were copied. An inherited stream needs no action.
  for (int target = 0; target < 3; ++target) {
    if (plan.modes[target] == Stdio::null) {
      posix_spawn_file_actions_addopen(&actions.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else if (plan.modes[target] == Stdio::pipe) {
      posix_spawn_file_actions_adddup2(&actions.actions, plan.child_ends[target], target);
    }
  }
  if (plan.cwd) posix_spawn_file_actions_addchdir_np(&actions.actions, plan.cwd);
  // Nothing of ours beyond the three standard streams reaches the child: not a connection the bridge accepted,
  // not a pooled transfer socket, not a lock, whatever flags they were opened with.
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);

  SpawnAttributes attributes;
  // Blocked and ignored signals both survive an exec, so the child is given an empty mask and
  // default actions explicitly, whatever this thread had set.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (plan.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group numbered after the child's own pid, which is what lets
    // State::signal reach it through the negated pid.
    posix_spawnattr_setpgroup(&attributes.attributes, 0);
  }
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes.attributes, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes.attributes, &all);
  posix_spawnattr_setflags(&attributes.attributes, flags);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, plan.program, &actions.actions, &attributes.attributes, plan.argv, plan.envp);
  // posix_spawn returns its error number and does not report through errno.
  if (rc != 0) throw SpawnError(rc, io_error(rc).text());
  return pid;
}

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

// The child's side of fork_exec. Our other threads may hold any lock at the fork, so from here to the exec only
// async-signal-safe calls run; a failure writes its errno to `report` (closed by a successful exec).
[[noreturn]] void become_child(const ChildPlan& plan, int death_signal, pid_t parent, int report, int open_max) {
  // _exit skips the exit handlers and stdio buffers copied from the parent, which must not run or
  // be flushed a second time.
  const auto fail = [report](int code) __attribute__((noreturn)) {
    while (::write(report, &code, sizeof code) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  // An exec resets handlers but leaves ignored signals ignored, so each is set to its default
  // here. The kernel refuses a change for SIGKILL and SIGSTOP.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }
  if (plan.new_process_group && ::setpgid(0, 0) != 0) fail(errno);
  for (int target = 0; target < 3; ++target) {
    if (plan.modes[target] == Stdio::null) {
      const int fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (fd < 0) fail(errno);
      // If the stream was closed, open may return the target number itself; it is then already in
      // place, and closing it would undo the work.
      if (fd != target) {
        if (::dup2(fd, target) < 0) fail(errno);
        ::close(fd);
      }
    } else if (plan.modes[target] == Stdio::pipe) {
      // fork_exec has lifted the child ends to 3 or above, so source and target differ and the
      // copy is made without close-on-exec.
      if (::dup2(plan.child_ends[target], target) < 0) fail(errno);
    }
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail(errno);
  // The same rule as the spawn path: only the three standard streams reach the program. Marked rather than
  // closed, so the report pipe stays open until the exec succeeds.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Where close_range fails, the descriptors are closed one by one. The report pipe is spared;
    // its own close-on-exec flag ends it at the exec.
    for (int fd = 3; fd < open_max; ++fd) {
      if (fd != report) ::close(fd);
    }
  }
  if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) fail(errno);
  // The parent may have ended before the line above: then the signal never comes, so the child goes now.
  if (::getppid() != parent) ::_exit(128 + death_signal);
  // The full mask set before the fork would survive the exec. It is lifted only now, with all
  // actions at default, so a signal held back until here acts as it would on a fresh program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.program, plan.argv, plan.envp);
  fail(errno);
}

// fork and exec, for what posix_spawn cannot set: the signal on the death of the starting thread. Returns once
// the program runs, or throws what kept it from starting.
pid_t fork_exec(const ChildPlan& plan, int death_signal) {
  // The child ends must not sit on a standard stream number that an earlier dup2 would overwrite.
  ChildPlan moved = plan;
  Fd lifted[3];
  for (int target = 0; target < 3; ++target) {
    // Example: if stdout's pipe end has number 0, the dup2 for stdin would overwrite it before
    // stdout's turn came. Such an end is duplicated to a free number from 3 up, and `lifted`
    // closes the duplicate in the parent on return.
    if (moved.child_ends[target] >= 0 && moved.child_ends[target] < 3) {
      const int fd = ::fcntl(moved.child_ends[target], F_DUPFD_CLOEXEC, 3);
      if (fd < 0) throw SpawnError(errno, io_error(errno).text());
      lifted[target] = Fd(fd);
      moved.child_ends[target] = fd;
    }
  }
  // Bound for the child's closing loop, worked out before the fork: a limit of 1024 gives 1024, a
  // huge one is capped at 1048576, and an unlimited or unreadable one gives 65536.
  rlimit files{};
  const int open_max = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                           ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                           : 65536;
  auto [report_read, report_write] = make_pipe();
  // Taken before the fork, so the child can compare it with getppid and notice that the parent has
  // already gone.
  const pid_t parent = ::getpid();
  // No handler of ours may run in the child before it has reset them all.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) become_child(moved, death_signal, parent, report_write.get(), open_max);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Our copy of the write end must be closed before the read below, or the pipe would never reach
  // its end and a successful start would hang here.
  report_write.reset();
  if (pid < 0) throw SpawnError(fork_error, io_error(fork_error).text());
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  // A whole int is the errno of a failed step; end of file means no step reported a failure. The
  // failed child is reaped before the throw, so no zombie stays behind.
  if (got == static_cast<ssize_t>(sizeof code)) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    throw SpawnError(code, io_error(code).text());
  }
  return pid;
}
}  // namespace

// Searches our own PATH, unlike resolve_program, which uses the child's.
std::optional<fs::path> find_program(std::string_view name) {
  const char* own = std::getenv("PATH");
  return search(name, own ? std::string_view(own) : default_search_path);
}

// Gives "exit status: 3" or "signal: 9 (SIGKILL)". With neither set, as when the status was lost
// to another reaper, it says so.
std::string ExitStatus::describe() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (signal) {
    const char* name = sigabbrev_np(*signal);
    return name ? fmt::format("signal: {} (SIG{})", *signal, name) : fmt::format("signal: {}", *signal);
  }
  return "unknown exit status";
}

struct Child::State {
  // Guards the reaped flag and the status, and is held across waitpid and kill, so the pid cannot
  // be reaped and reused between the check and the signal.
  std::mutex mutex;
  pid_t pid = -1;
  bool group = false;
  bool reaped = false;
  std::optional<ExitStatus> status;
  Fd pidfd;  // readable once the child has ended; empty where the kernel lacks pidfd_open
  Fd in, out, err;

  std::optional<ExitStatus> try_wait() {
    std::lock_guard lock(mutex);
    if (reaped) return status;
    int raw = 0;
    pid_t got;
    do {
      // WNOHANG keeps the lock short: another thread can still signal the child while one waits
      // for it.
      got = ::waitpid(pid, &raw, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == pid) {
      reaped = true;
      status = decode_status(raw);
      return status;
    }
    if (got < 0) {
      // Someone else reaped it (a SIGCHLD handler set to ignore); its status is lost.
      reaped = true;
      // A present but blank status, not an empty optional, so that waiting ends instead of going
      // on forever.
      status = ExitStatus{};
      return status;
    }
    return std::nullopt;
  }

  // Returns empty only when a deadline was given and has passed. Without one the result always
  // holds a value, which Child::wait relies on when it dereferences it.
  std::optional<ExitStatus> wait_until(std::optional<Clock::time_point> deadline) {
    while (true) {
      if (auto done = try_wait()) return done;
      int wait_ms = 20;
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return try_wait();
        // With a pidfd, 250 ms left gives a wait of 251 and 5000 gives 1000; without one, sleeps
        // stay at 20 ms or less. The added 1 makes up for the fraction that the cast to
        // milliseconds cuts off.
        wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, pidfd ? 1000 : 20));
      } else if (pidfd) {
        wait_ms = 1000;
      }
      if (pidfd) {
        pollfd p{pidfd.get(), POLLIN, 0};
        ::poll(&p, 1, wait_ms);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(wait_ms, 20)));
      }
    }
  }

  // False when the child is already reaped or kill fails. Signals therefore have to be sent before
  // the wait that reaps.
  bool signal(int signal_number, bool whole_group) {
    std::lock_guard lock(mutex);
    if (reaped) return false;
    // Not reaped yet, so the pid (a zombie at worst) still names this child.
    return (whole_group ? ::kill(-pid, signal_number) : ::kill(pid, signal_number)) == 0;
  }
};

Child::Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The old state moves into a temporary whose destructor closes the old child's input and sees
    // to its reaping. Plain assignment would skip both.
    Child discarded(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  // Closing the input first lets a child that reads to the end of its input finish. The child is
  // not killed here.
  state_->in.reset();
  if (state_->try_wait()) return;
  try {
    // The thread's copy of the pointer keeps the State alive after this Child is gone. If no
    // thread can be started, the destructor itself blocks until the child ends.
    std::thread([state = state_] { state->wait_until(std::nullopt); }).detach();
  } catch (...) {
    state_->wait_until(std::nullopt);
  }
}

pid_t Child::pid() const { return state_->pid; }

Fd Child::take_stdin() { return std::move(state_->in); }
Fd Child::take_stdout() { return std::move(state_->out); }
Fd Child::take_stderr() { return std::move(state_->err); }

// Can block while the pipe is full, so for a large input to a child that also writes, its output
// has to be drained meanwhile, as run does.
void Child::write_stdin(std::string_view data) {
  if (!state_->in) throw Error("the child's standard input is not a pipe");
  write_to_pipe(state_->in.get(), data);
}

void Child::close_stdin() { state_->in.reset(); }

ExitStatus Child::wait() { return *state_->wait_until(std::nullopt); }

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout) {
  return state_->wait_until(Clock::now() + timeout);
}

std::optional<ExitStatus> Child::try_wait() { return state_->try_wait(); }

bool Child::kill(int signal_number) { return state_->signal(signal_number, false); }

// Without a group of its own the child's pid names no group, so the signal then goes to the child
// alone.
bool Child::kill_group(int signal_number) { return state_->signal(signal_number, state_->group); }

Child spawn(const Command& command) {
  const auto env = child_environment(command);
  const fs::path program = resolve_program(command, env);

  if (command.cwd) {
    std::error_code ec;
    if (!fs::is_directory(*command.cwd, ec)) {
      const int code = ec ? ec.value() : ENOTDIR;
      throw SpawnError(code, fmt::format("working directory {}: {}", command.cwd->string(), io_error(code).text()));
    }
  }

  std::vector<std::string> argv_storage;
  argv_storage.reserve(command.args.size() + 1);
  argv_storage.push_back(command.program);
  argv_storage.insert(argv_storage.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_storage is complete, since growth could move the strings.
  // The child sees the program name as given, not the resolved path, as argv[0].
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = env;
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto state = std::make_shared<Child::State>();
  // These close when spawn returns. If the parent kept a write end, reading the child's output
  // would never reach end of file.
  Fd child_ends[3];
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    if (modes[target] != Stdio::pipe) continue;
    auto [read_end, write_end] = make_pipe();
    if (target == 0) {
      child_ends[0] = std::move(read_end);
      state->in = std::move(write_end);
    } else {
      child_ends[target] = std::move(write_end);
      (target == 1 ? state->out : state->err) = std::move(read_end);
    }
  }
  const ChildPlan plan{program.c_str(), argv.data(), envp.data(), command.cwd ? command.cwd->c_str() : nullptr,
                       modes, {child_ends[0].get(), child_ends[1].get(), child_ends[2].get()},
                       command.new_process_group};
  const pid_t pid = command.parent_death_signal ? fork_exec(plan, *command.parent_death_signal) : spawn_exec(plan);

  state->pid = pid;
  state->group = command.new_process_group;
  // The child has not been reaped yet, so the pid still names it. On failure pidfd stays empty and
  // wait_until falls back to short sleeps.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
    state->pidfd = Fd(pidfd);
  }
  return Child(std::move(state));
}

void spawn_detached(const Command& command) {
  Command detached = command;
  // A pipe becomes /dev/null because nobody would hold on to the parent's end to read or write it.
  auto quiet = [](Stdio mode) { return mode == Stdio::inherit ? Stdio::inherit : Stdio::null; };
  detached.stdin_mode = quiet(command.stdin_mode);
  detached.stdout_mode = quiet(command.stdout_mode);
  detached.stderr_mode = quiet(command.stderr_mode);
  Child child = spawn(detached);
  // The Child's destructor hands the running process to its reaper thread.
}

Output run(Command command, std::optional<std::chrono::milliseconds> timeout, std::optional<std::string> input,
           std::size_t output_cap) {
  if (command.stdout_mode != Stdio::inherit) command.stdout_mode = Stdio::pipe;
  if (command.stderr_mode != Stdio::inherit) command.stderr_mode = Stdio::pipe;
  if (input) command.stdin_mode = Stdio::pipe;
  // Counted from before the spawn, so the time to start the child is part of the timeout.
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;

  Child child = spawn(command);
  Output output;
  Fd in = child.take_stdin();
  Fd out = child.take_stdout();
  Fd err = child.take_stderr();
  std::string_view pending = input ? std::string_view(*input) : std::string_view();
  // Non-blocking, because POLLOUT promises only some room: a blocking write of a large input could
  // stall while the child waits for us to read its output. With nothing to write, the pipe is
  // closed at once and the child sees end of input.
  if (in) {
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
    if (pending.empty()) in.reset();
  }

  char buffer[65536];
  // Runs until every pipe is closed, not until the child ends: a grandchild that inherited the
  // output keeps it going, up to the deadline if there is one.
  while (out || err || in) {
    pollfd fds[3];
    int count = 0;
    int out_index = -1, err_index = -1, in_index = -1;
    if (out) out_index = count, fds[count++] = {out.get(), POLLIN, 0};
    if (err) err_index = count, fds[count++] = {err.get(), POLLIN, 0};
    if (in) in_index = count, fds[count++] = {in.get(), POLLOUT, 0};
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        output.timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(left.count()) + 1;
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(count), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw io_error(errno);
    }
    auto drain = [&](int index, Fd& fd, std::string& into) {
      if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        // Output past the cap is still read and dropped, so the child does not block on a full
        // pipe. With a cap of 100000 and 65536 bytes held, another full read appends 34464.
        const std::size_t room = output_cap - std::min(output_cap, into.size());
        into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        fd.reset();
      }
    };
    drain(out_index, out, output.out);
    drain(err_index, err, output.err);
    if (in_index >= 0 && (fds[in_index].revents & (POLLOUT | POLLERR | POLLHUP))) {
      SigpipeBlock block;
      const ssize_t n = ::write(in.get(), pending.data(), pending.size());
      if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
      // A child that stopped reading closes only the input; its output is still collected. EAGAIN
      // and EINTR leave the rest for a later round.
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || pending.empty()) in.reset();
    }
  }

  if (output.timed_out) {
    if (command.new_process_group) child.kill_group();
    child.kill();
    output.status = child.wait();
    return output;
  }
  if (deadline) {
    // The pipes may close while the child runs on, so its end is awaited for the time that
    // remains. With none left, wait_for still checks once and catches a child that has just ended.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    if (auto status = child.wait_for(std::max(left, std::chrono::milliseconds(0)))) {
      output.status = *status;
      return output;
    }
    output.timed_out = true;
    if (command.new_process_group) child.kill_group();
    child.kill();
  }
  output.status = child.wait();
  return output;
}

std::string read_all(int fd) { return fsio::read_up_to(fd, UINT64_MAX); }

LineRing::LineRing(std::size_t max_lines, std::size_t max_line_bytes)
    : max_lines_(std::max<std::size_t>(max_lines, 1)), max_line_bytes_(max_line_bytes) {}

// Pieces may split lines anywhere; the unfinished part waits in partial_. With a limit of 4 bytes,
// "abcdef\ngh" stores "abcd" and keeps "gh" for the next call.
void LineRing::feed(std::string_view piece) {
  while (!piece.empty()) {
    const auto newline = piece.find('\n');
    const auto part = piece.substr(0, newline);
    const auto room = max_line_bytes_ - std::min(max_line_bytes_, partial_.size());
    if (part.size() > room) partial_cut_ = true;
    partial_.append(part.substr(0, room));
    if (newline == std::string_view::npos) return;
    // A '\r' that a cut line lost is no line end to remove.
    if (!partial_cut_ && !partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    push(std::exchange(partial_, {}));
    partial_cut_ = false;
    piece.remove_prefix(newline + 1);
  }
}

void LineRing::finish() {
  // The cut flag matters when the byte limit is 0: partial_ is then empty although a line was
  // begun. A second call in a row does nothing.
  if (partial_.empty() && !partial_cut_) return;
  push(std::exchange(partial_, {}));
  partial_cut_ = false;
}

// Leaves partial_ alone, so a line added here lands before a fed line that is still unfinished.
void LineRing::add_line(std::string line) {
  if (line.size() > max_line_bytes_) line.resize(max_line_bytes_);
  push(std::move(line));
}

std::string LineRing::text() const {
  std::string out;
  for (const auto& line : lines_) {
    // Compares addresses, not content, so an empty first line still gets its separator: "" and "a"
    // give "\na".
    if (&line != &lines_.front()) out += '\n';
    out += line;
  }
  return out;
}

void LineRing::push(std::string line) {
  lines_.push_back(std::move(line));
  if (lines_.size() > max_lines_) {
    lines_.pop_front();
    ++dropped_;
  }
}

SupervisedExit supervise(Child& child, LineRing& out, LineRing& err, const Supervision& supervision) {
  constexpr auto poll_interval = std::chrono::milliseconds(100);
  const auto deadline = Clock::now() + supervision.time_limit;
  SupervisedExit result;
  // True once the child is stopped: killed with its group and reaped.
  const auto stopped = [&] {
    // Asked before the clock, so a cancel wins when both hold at once.
    if (supervision.cancelled && supervision.cancelled()) {
      result.cancelled = true;
    } else if (Clock::now() >= deadline) {
      result.timed_out = true;
    } else {
      return false;
    }
    child.kill_group();
    result.status = child.wait();
    return true;
  };

  Fd streams[2] = {child.take_stdout(), child.take_stderr()};
  LineRing* rings[2] = {&out, &err};
  char buffer[16384];
  while (streams[0] || streams[1]) {
    // Checked on every round, so a child that writes without pause cannot put off the cancel or
    // the time limit.
    if (stopped()) return result;
    pollfd fds[2];
    // Maps each poll slot back to its stream, as closed streams get no slot: with only stderr
    // open, slot 0 belongs to stream 1.
    int owners[2];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (!streams[i]) continue;
      fds[count] = {streams[i].get(), POLLIN, 0};
      owners[count++] = i;
    }
    const int ready = ::poll(fds, count, static_cast<int>(poll_interval.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw io_error(errno);
    }
    for (nfds_t k = 0; k < count; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const int i = owners[k];
      const ssize_t got = ::read(streams[i].get(), buffer, sizeof buffer);
      if (got > 0) {
        rings[i]->feed(std::string_view(buffer, static_cast<std::size_t>(got)));
      } else if (got == 0 || errno != EINTR) {
        streams[i].reset();
        // At the end of the stream, a last line without a newline is still stored.
        rings[i]->finish();
      }
    }
  }
  // Both streams are closed, yet the child may still run; waiting in steps of 100 ms keeps the
  // cancel and the time limit in force.
  while (true) {
    if (stopped()) return result;
    if (auto status = child.wait_for(poll_interval)) {
      result.status = *status;
      return result;
    }
  }
}

}  // namespace zarvo_core::process
