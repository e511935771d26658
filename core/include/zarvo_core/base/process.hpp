#pragma once
// Child processes started from an argument vector, never through a shell. Every child is reaped: by wait(), by
// the destructor of its Child (which hands a still-running process to a reaper thread), or by spawn_detached's
// own reaper thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"

namespace zarvo_core::process {

enum class Stdio { inherit, null, pipe };

struct Command {
  // A name without "/" is looked up on PATH (of the child's environment when `env` replaces it).
  std::string program;
  std::vector<std::string> args;  // the arguments after argv[0]
  std::optional<std::filesystem::path> cwd;
  // Variables set (or replaced) on top of the inherited environment, in order, so a later pair with the same
  // name wins; and variables removed from it.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_remove;
  bool clear_env = false;  // start from an empty environment instead of the inherited one
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::null;
  Stdio stderr_mode = Stdio::null;
  // Puts the child into a process group of its own, so kill_group() reaches everything it started.
  bool new_process_group = false;
  // A signal the child gets when the thread that started it ends (with the program, or on its own), so a
  // child outlives no launcher that was killed. Start it from a thread that lives as long as the child should.
  std::optional<int> parent_death_signal;

  explicit Command(std::string program_name, std::vector<std::string> arguments = {})
      : program(std::move(program_name)), args(std::move(arguments)) {}
};

// A failure to start a child; `code` is the errno (ENOENT when the program does not exist).
class SpawnError : public Error {
 public:
  SpawnError(int code, std::string message) : Error(std::move(message)), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

struct ExitStatus {
  std::optional<int> code;    // the exit code when the child exited
  std::optional<int> signal;  // the signal when it was killed by one

  bool success() const { return code && *code == 0; }
  // "exit status: 3" / "signal: 9 (SIGKILL)"
  std::string describe() const;
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child that has not been waited for is left running and reaped by a background thread.
  ~Child();

  pid_t pid() const;

  // The pipe ends of the streams started with Stdio::pipe; taking one moves it out of the Child.
  fsio::Fd take_stdin();
  fsio::Fd take_stdout();
  fsio::Fd take_stderr();
  // Writes all of `data` to the child's stdin pipe; I/O errors (a closed pipe: "Broken pipe (os error 32)").
  void write_stdin(std::string_view data);
  void close_stdin();

  // Blocks until the child has ended and reaps it. Safe to call from several threads.
  ExitStatus wait();
  // The status when the child ends within `timeout`, else none (the child keeps running).
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // The status when the child has already ended, else none; never blocks.
  std::optional<ExitStatus> try_wait();

  // Sends SIGKILL (or another signal) unless the child has been reaped already. Returns false when it was.
  bool kill(int signal_number = 9);
  // The same to the child's process group (needs Command::new_process_group).
  bool kill_group(int signal_number = 9);

 private:
  friend Child spawn(const Command& command);
  struct State;
  explicit Child(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Starts the command. Throws SpawnError when it cannot be started. The child gets no descriptor of ours but
// its three standard streams.
Child spawn(const Command& command);

// The first executable file `name` on this process's own search path (not a child's PATH), or none.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Starts the command and returns at once; a detached thread waits for the child and reaps it.
// Standard streams are forced to the null device unless they inherit.
void spawn_detached(const Command& command);

struct Output {
  ExitStatus status;
  std::string out;  // stdout, when it was piped
  std::string err;  // stderr, when it was piped
  bool timed_out = false;  // the child was killed because the time-out passed
};

// Starts the command with stdout and stderr captured (unless the command inherits them), writes `input` to its
// stdin when given, and waits for it. Past `timeout` the child is killed (its group too when it has one), reaped,
// and the output gathered so far is returned with timed_out set. Each stream keeps at most `output_cap` bytes,
// its start; the rest is read and dropped, so a child that talks without end costs no memory.
Output run(Command command, std::optional<std::chrono::milliseconds> timeout = std::nullopt,
           std::optional<std::string> input = std::nullopt, std::size_t output_cap = SIZE_MAX);

// Reads from a descriptor until end of file.
std::string read_all(int fd);

// The last lines of a stream, split as its pieces arrive: at most `max_lines` lines of at most `max_line_bytes`
// bytes each (a longer line keeps its start), so a child that talks without end costs bounded memory. One type for
// every child whose output is shown or kept: installers, the game log, a server console.
class LineRing {
 public:
  explicit LineRing(std::size_t max_lines, std::size_t max_line_bytes = 8192);

  // Adds a piece of the stream; a line is complete at its '\n' (a '\r' before it is dropped).
  void feed(std::string_view piece);
  // Ends the stream: an unfinished last line becomes a line.
  void finish();
  // Adds one line that was split already, as it is but for the byte cap (a line feed in it stays).
  void add_line(std::string line);
  // The kept lines, oldest first, as bytes (not checked for UTF-8).
  const std::deque<std::string>& lines() const { return lines_; }
  // The kept lines joined by "\n".
  std::string text() const;
  // How many complete lines went out of the ring.
  std::uint64_t dropped() const { return dropped_; }

 private:
  void push(std::string line);

  std::size_t max_lines_;
  std::size_t max_line_bytes_;
  std::deque<std::string> lines_;
  std::string partial_;
  bool partial_cut_ = false;
  std::uint64_t dropped_ = 0;
};

// What ends a supervised child early: a stop asked for (polled several times a second) or its time limit.
struct Supervision {
  std::function<bool()> cancelled;
  std::chrono::milliseconds time_limit = std::chrono::minutes(10);
};

struct SupervisedExit {
  ExitStatus status;
  bool cancelled = false;  // stopped on request
  bool timed_out = false;  // stopped at the time limit
};

// Follows a child started with piped stdout and stderr (and, to stop everything it started, its own process
// group): both streams go into their rings until they close and the child ends. A stop or the time limit kills the
// group and reaps the child before returning. Read failures other than interruptions are I/O errors.
SupervisedExit supervise(Child& child, LineRing& out, LineRing& err, const Supervision& supervision);

}  // namespace zarvo_core::process
