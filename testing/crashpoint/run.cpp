/*
 * Starts a program with the preload library and turns what it leaves behind into an Outcome. The
 * trial travels to the child as environment variables, and the results come back three ways: the
 * two output pipes, the wait status and a report file in the temp folder. The order matters: the
 * pipes are drained to their end, then the child is reaped, and only then is the report read and
 * removed.
 */
#include "crashpoint/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace crashpoint {
namespace fs = std::filesystem;
namespace {

// A file that can't be opened gives an empty string, so a child that wrote no report leaves
// `calls` at -1 and `hit` empty.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Both pipes are drained together, so a program that fills one never waits on the other.
std::pair<std::string, std::string> drain(int out_fd, int err_fd) {
  std::string out, err;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  char buffer[1 << 14];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writers are all gone may raise POLLHUP without POLLIN; the read must still
      // happen, as its 0 is what ends the loop.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe can go on alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return {out, err};
}

}  // namespace

std::string action_name(Action action) {
  switch (action) {
    case Action::none: return "none";
    case Action::kill: return "kill";
    case Action::powercut: return "powercut";
    case Action::enospc: return "ENOSPC";
    case Action::eio: return "EIO";
    case Action::eacces: return "EACCES";
  }
  return "none";
}

fs::path library() { return CRASHPOINT_LIBRARY; }

Outcome run(const std::vector<std::string>& argv, const Trial& trial) {
  // Process id plus a random number keeps runs side by side, or one after another, off each
  // other's report.
  const fs::path report =
      fs::temp_directory_path() / ("crashpoint-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(std::random_device{}()) + ".report");
  std::vector<std::string> env_text;
  // Drops inherited entries that are set anew below, so the child sees no stale trial settings.
  // The '=' check keeps longer names: a trial's "FOO" drops "FOO=1" but not "FOOBAR=1".
  const auto skip = [&](const char* entry) {
    for (const char* name : {"LD_PRELOAD=", "CRASHPOINT_"}) {
      if (std::strncmp(entry, name, std::strlen(name)) == 0) return true;
    }
    for (const auto& [name, value] : trial.env) {
      if (std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=') return true;
    }
    return false;
  };
  for (char** e = environ; *e; ++e) {
    if (!skip(*e)) env_text.emplace_back(*e);
  }
  // A preload the test runs under (one that makes the disk behave as another file system does) stays ahead of
  // this library, so the calls it refuses never count as changes.
  std::string preload = library().string();
  if (const char* outer = std::getenv("LD_PRELOAD"); outer && *outer) preload = std::string(outer) + ":" + preload;
  env_text.push_back("LD_PRELOAD=" + preload);
  env_text.push_back("CRASHPOINT_ROOT=" + trial.root.string());
  env_text.push_back("CRASHPOINT_REPORT=" + report.string());
  if (trial.action != Action::none) {
    env_text.push_back("CRASHPOINT_AT=" + (trial.at == at_end ? std::string("end") : std::to_string(trial.at)));
    env_text.push_back("CRASHPOINT_ACTION=" + action_name(trial.action));
  }
  if (!trial.calls.empty()) env_text.push_back("CRASHPOINT_CALLS=" + trial.calls);
  for (const auto& [name, value] : trial.env) env_text.push_back(name + "=" + value);

  // These arrays only borrow the strings' buffers, so `env_text` must not change from here until
  // the spawn.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 makes on 1 and 2
  // don't inherit the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t child = -1;
  // posix_spawn returns the error number instead of setting errno, and doesn't search PATH.
  const int spawned = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("starting " + argv[0] + ": " + std::strerror(spawned));
  }
  Outcome outcome;
  // Draining comes before waiting, since a child blocked on a full pipe would never exit.
  std::tie(outcome.out, outcome.err) = drain(out_pipe[0], err_pipe[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by another signal leaves `killed` false and `exit_code` at -1.
  outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  const std::string text = read_all(report);
  std::error_code ignored;
  fs::remove(report, ignored);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Each offset is its prefix's length: "hit 6 sync /r" gives "6 sync /r".
    if (line.rfind("calls ", 0) == 0) outcome.calls = std::strtol(line.c_str() + 6, nullptr, 10);
    if (line.rfind("hit ", 0) == 0) outcome.hit = line.substr(4);
    if (line.rfind("dropped ", 0) == 0) outcome.dropped.push_back(line.substr(8));
  }
  return outcome;
}

}  // namespace crashpoint
