// Running a hosted server: the checks before a start, the supervisor with its command loop and exit report, the
// output pumps, line handling, console commands, stop with its watchdog, kill, and the stop of all at exit.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <set>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "err.hpp"
#include "servers/catalogue.hpp"
#include "servers/properties.hpp"
#include "servers/servers.hpp"
#include "zarvo_core/base/clock.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/process.hpp"
#include "zarvo_core/base/steps.hpp"
#include "zarvo_core/base/text.hpp"

namespace zarvo_app::servers {
namespace fs = std::filesystem;
namespace process = zarvo_core::process;
namespace text = zarvo_core::text;
using Clock = std::chrono::steady_clock;

namespace {

// A line longer than this keeps its start; the rest up to its line feed is dropped, so a child writing without
// line feeds cannot grow our memory.
constexpr std::size_t line_cap = 64 * 1024;
// How long the exit report waits for the output streams after the process ended: a descendant holding them open
// must not keep the server from returning to "stopped".
constexpr auto pump_grace = std::chrono::seconds(3);

[[noreturn]] void fail(std::string message) { throw CommandError(std::move(message)); }

struct Line {
  std::string text;
};
struct Kill {};
struct Ended {
  process::ExitStatus status;
  bool waited = true;
};
using Event = std::variant<Line, Kill, Ended>;

// A queue of strings one thread writes out; used for the process's standard input so the supervisor never
// blocks on a full pipe and a kill always gets through.
class Writer {
 public:
  explicit Writer(zarvo_core::fsio::Fd fd) : fd_(std::move(fd)) {}
  void push(std::string line) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      lines_.push_back(std::move(line));
    }
    ready_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
  }
  // Runs on its own thread until closed and drained; a failed write drops the rest.
  void loop() {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // A reader that went away then gives EPIPE on this thread instead of ending the program.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    bool broken = false;
    while (true) {
      std::string line;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !lines_.empty(); });
        if (lines_.empty()) break;
        line = std::move(lines_.front());
        lines_.pop_front();
      }
      if (broken) continue;
      try {
        zarvo_core::fsio::write_all(fd_.get(), line);
      } catch (const std::exception&) {
        broken = true;
      }
    }
    fd_ = zarvo_core::fsio::Fd();
  }

 private:
  zarvo_core::fsio::Fd fd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

// Counts the pumps still reading, so the exit report can wait for them with a bound.
struct PumpLatch {
  std::mutex mutex;
  std::condition_variable done;
  int left = 0;  // set to the number of streams pumped before the first pump starts
};

void pump(zarvo_core::fsio::Fd fd, std::shared_ptr<Servers> srv, std::string id, std::shared_ptr<PumpLatch> latch) {
  std::string line;
  bool cut = false;
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::string_view piece(buffer, static_cast<std::size_t>(got));
    while (!piece.empty()) {
      const auto feed = piece.find('\n');
      const auto chunk = piece.substr(0, feed);
      if (!cut) {
        const auto room = line_cap - line.size();
        line.append(chunk.substr(0, room));
        if (chunk.size() > room) cut = true;
      }
      if (feed == std::string_view::npos) break;
      srv->on_line(id, text::lossy_utf8(line));
      line.clear();
      cut = false;
      piece.remove_prefix(feed + 1);
    }
  }
  if (!line.empty()) srv->on_line(id, text::lossy_utf8(line));
  {
    std::lock_guard lock(latch->mutex);
    --latch->left;
  }
  latch->done.notify_all();
}

// Drops terminal escape sequences: ESC "[" up to and including the next ASCII letter; any other ESC alone.
std::string strip_escapes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b') {
      out += line[i];
      continue;
    }
    if (i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < line.size() && !std::isalpha(static_cast<unsigned char>(line[j]))) ++j;
      if (j >= line.size()) break;
      i = j;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

}  // namespace

struct Run {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Event> events;
  bool receiving = true;

  // False once the supervisor stopped receiving: the command is dropped.
  bool push(Event event) {
    {
      std::lock_guard lock(mutex);
      if (!receiving) return false;
      events.push_back(std::move(event));
    }
    ready.notify_one();
    return true;
  }
  Event take() {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return !events.empty(); });
    Event event = std::move(events.front());
    events.pop_front();
    return event;
  }
  void close() {
    std::lock_guard lock(mutex);
    receiving = false;
    events.clear();
  }
};

// One start as its steps hand it on: the record, then the process and what follows it. Each step is one of its
// functions, below in the order the steps run.
struct Servers::Start {
  std::shared_ptr<Servers> self;
  std::string id;
  Meta meta;
  fs::path java;
  std::shared_ptr<process::Child> child;
  std::shared_ptr<Writer> input;
  zarvo_core::fsio::Fd out;
  zarvo_core::fsio::Fd err;
  std::shared_ptr<Run> channel;
  std::shared_ptr<PumpLatch> latch;
  Ended ended;

  void check();
  void find_java();
  void spawn();
  void register_run();
  void start_pumps();
  void relay_commands();
  void report_exit();
};

// In the command, so that the page gets their errors: the record, the EULA, the jar, the port, then the state.
std::vector<zarvo_core::steps::Step<Servers::Start>> Servers::check_steps() {
  return {
      {"checks", &Start::check},
  };
}

// On the supervising task, whose thread lives until the report. Only "java" and "spawn" can fail: after the
// spawn every step runs, so a spawned server always gets its exit report.
std::vector<zarvo_core::steps::Step<Servers::Start>> Servers::run_steps() {
  return {
      {"java", &Start::find_java},
      {"spawn", &Start::spawn},
      {"register", &Start::register_run},
      {"pumps", &Start::start_pumps},
      {"command loop", &Start::relay_commands},
      {"report", &Start::report_exit},
  };
}

void Servers::Start::check() {
  Servers& srv = *self;
  meta = srv.load(id);
  if (!srv.eula_ok(id)) fail("Accept the Minecraft EULA first");
  std::error_code ec;
  if (!fs::is_regular_file(srv.data_dir(id) / "server.jar", ec)) {
    fail("server.jar is missing. Use \"Change version\" to download it again.");
  }
  std::uint16_t port = 25565;
  if (const auto value = prop_get(srv.props_lines(id), "server-port")) port = read_port(*value).value_or(25565);
  if (!port_free(port)) {
    fail(fmt::format("Port {} is already used by another program or server. Change the port in the settings.", port));
  }
  srv.begin(id, "preparing");
  srv.inner_.lock()->logs.erase(id);
}

void Servers::Start::find_java() { java = self->ensure_java(id, meta); }

void Servers::Start::spawn() {
  Servers& srv = *self;
  srv.log(id, fmt::format("[Zarvo] Starting {} {} with {}", meta.software, meta.mc_version, java.string()));
  std::vector<std::string> args{fmt::format("-Xms{}M", std::min<std::uint32_t>(meta.memory_mb, 1024)),
                                fmt::format("-Xmx{}M", meta.memory_mb), "-Dfile.encoding=UTF-8"};
  for (auto& word : text::split_unicode_whitespace(meta.extra_args)) args.push_back(std::move(word));
  for (const char* tail : {"-jar", "server.jar", "nogui"}) args.emplace_back(tail);
  process::Command command(java.string(), std::move(args));
  command.cwd = srv.data_dir(id);
  command.stdin_mode = command.stdout_mode = command.stderr_mode = process::Stdio::pipe;
  // Its own group, so a kill also ends whatever the server started.
  command.new_process_group = true;
  // A launcher that dies unasked takes its servers along, each saving its world on SIGTERM. The signal follows
  // the starting thread: this one, which supervises the run until its exit report.
  command.parent_death_signal = SIGTERM;
  try {
    child = std::make_shared<process::Child>(process::spawn(command));
  } catch (const process::SpawnError& e) {
    fail(fmt::format("Could not start Java: {} (os error {})", std::strerror(e.code()), e.code()));
  }
  input = std::make_shared<Writer>(child->take_stdin());
  out = child->take_stdout();
  err = child->take_stderr();
}

void Servers::Start::register_run() {
  Servers& srv = *self;
  channel = std::make_shared<Run>();
  {
    auto inner = srv.inner_.lock();
    inner->runs.insert_or_assign(id, channel);
    inner->states.insert_or_assign(id, "starting");
    inner->players.insert_or_assign(id, std::vector<std::string>{});
  }
  srv.emit_status(id);
  // Only this field is written, onto the record as stored now: a settings change saved meanwhile stays.
  try {
    Meta stored = srv.load(id);
    stored.last_started = zarvo_core::clock::unix_seconds();
    srv.save(stored);
  } catch (const std::exception&) {
  }
}

void Servers::Start::start_pumps() {
  Servers& srv = *self;
  const std::array streams{&out, &err};
  latch = std::make_shared<PumpLatch>();
  latch->left = static_cast<int>(streams.size());
  // The pool holds copyable tasks only: each pipe end travels in a shared holder.
  for (auto* end : streams) {
    auto held = std::make_shared<zarvo_core::fsio::Fd>(std::move(*end));
    srv.background_->spawn([held, self = self, id = id, latch = latch] { pump(std::move(*held), self, id, latch); });
  }
  srv.background_->spawn([input = input] { input->loop(); });
  srv.background_->spawn([child = child, channel = channel] {
    Ended ended;
    try {
      ended.status = child->wait();
    } catch (const std::exception&) {
      ended.waited = false;
    }
    channel->push(std::move(ended));
  });
}

void Servers::Start::relay_commands() {
  while (true) {
    Event event = channel->take();
    if (auto* line = std::get_if<Line>(&event)) {
      input->push(line->text + "\n");
    } else if (std::holds_alternative<Kill>(event)) {
      try {
        child->kill_group(SIGKILL);
        child->kill(SIGKILL);
      } catch (const std::exception&) {
      }
    } else {
      ended = std::get<Ended>(std::move(event));
      return;
    }
  }
}

void Servers::Start::report_exit() {
  Servers& srv = *self;
  {
    std::unique_lock lock(latch->mutex);
    latch->done.wait_for(lock, pump_grace, [&] { return latch->left == 0; });
  }
  const bool stopping = srv.state_of(id) == "stopping";
  // No code: killed by a signal, or the wait failed.
  const bool has_code = ended.waited && ended.status.code.has_value();
  const int code = has_code ? *ended.status.code : 0;
  srv.log(id, fmt::format("[Zarvo] The server stopped (exit code {}).", has_code ? std::to_string(code) : "?"));
  srv.clear(id);
  const bool crashed = !stopping && (!has_code || code != 0);
  srv.emit_status(id, {{"code", has_code ? nlohmann::json(code) : nlohmann::json(nullptr)}, {"crashed", crashed}});
  channel->close();
  input->close();
}

void Servers::start(std::string_view id) {
  auto start = std::make_shared<Start>();
  start->self = shared_from_this();
  start->id = std::string(id);
  zarvo_core::steps::run(check_steps(), *start);
  background_->spawn([start] {
    try {
      zarvo_core::steps::run(run_steps(), *start);
    } catch (const std::exception& e) {
      const std::string message = e.what();
      start->self->log(start->id, fmt::format("[Zarvo] {}", message));
      start->self->clear(start->id);
      start->self->emit_status(start->id, {{"message", message}, {"error", true}});
    }
  });
}

void Servers::on_line(std::string_view id, std::string_view raw) {
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  const std::string line = strip_escapes(raw);
  if (trim(line).empty()) return;
  log(id, line);
  if (line.find("Done (") != std::string::npos && line.find("For help, type") != std::string::npos) {
    bool ready = false;
    {
      auto inner = inner_.lock();
      const auto it = inner->states.find(id);
      if (it != inner->states.end() && it->second == "starting") {
        it->second = "running";
        ready = true;
      }
    }
    if (ready) emit_status(id);
  }
  const auto mark = line.find("]: ");
  if (mark == std::string::npos) return;
  const std::string_view rest = trim(std::string_view(line).substr(mark + 3));
  constexpr std::string_view joined = " joined the game";
  constexpr std::string_view left = " left the game";
  if (rest.size() >= joined.size() && rest.ends_with(joined)) {
    const std::string_view name = trim(rest.substr(0, rest.size() - joined.size()));
    if (name.empty() || name.find(' ') != std::string_view::npos || name.front() == '<') return;
    {
      auto inner = inner_.lock();
      auto& players = inner->players[std::string(id)];
      if (std::find(players.begin(), players.end(), name) == players.end()) players.emplace_back(name);
    }
    emit_status(id);
  } else if (rest.size() >= left.size() && rest.ends_with(left)) {
    const std::string_view name = trim(rest.substr(0, rest.size() - left.size()));
    {
      auto inner = inner_.lock();
      if (const auto it = inner->players.find(id); it != inner->players.end()) std::erase(it->second, name);
    }
    emit_status(id);
  }
}

void Servers::send(std::string_view id, std::string_view line) {
  std::string_view command = trim(line);
  while (!command.empty() && command.front() == '/') command.remove_prefix(1);
  if (command.empty() || command.find_first_of("\r\n") != std::string_view::npos) fail("Enter one command");
  std::shared_ptr<Run> run;
  {
    auto inner = inner_.lock();
    if (const auto it = inner->runs.find(id); it != inner->runs.end()) run = it->second;
  }
  if (!run) fail("The server is not running");
  log(id, fmt::format("> {}", command));
  run->push(Line{std::string(command)});
}

void Servers::stop(std::string_view id) {
  std::shared_ptr<Run> run;
  {
    // Tested and set in one hold, so an exit report in between cannot leave "stopping" behind.
    auto inner = inner_.lock();
    const auto it = inner->runs.find(id);
    if (it == inner->runs.end()) fail("The server is not running");
    const auto state = inner->states.find(id);
    if (state != inner->states.end() && state->second == "stopping") return;
    inner->states.insert_or_assign(std::string(id), "stopping");
    run = it->second;
  }
  emit_status(id);
  run->push(Line{"stop"});
  std::weak_ptr<Run> armed = run;
  background_->spawn([self = shared_from_this(), id = std::string(id), armed, grace = stop_grace_] {
    std::this_thread::sleep_for(grace);
    const auto run = armed.lock();
    if (!run) return;
    {
      // Only the run this stop was for: a later start of the same server gets its own watchdog.
      auto inner = self->inner_.lock();
      const auto it = inner->runs.find(id);
      const auto state = inner->states.find(id);
      if (it == inner->runs.end() || it->second != run || state == inner->states.end() ||
          state->second != "stopping") {
        return;
      }
    }
    self->log(id, "[Zarvo] The server did not stop in time, it is being killed.");
    run->push(Kill{});
  });
}

void Servers::kill(std::string_view id) {
  std::shared_ptr<Run> run;
  {
    auto inner = inner_.lock();
    const auto it = inner->runs.find(id);
    if (it == inner->runs.end()) fail("The server is not running");
    inner->states.insert_or_assign(std::string(id), "stopping");
    run = it->second;
  }
  emit_status(id);
  run->push(Kill{});
}

void Servers::shutdown_all(std::chrono::milliseconds grace) {
  // Held, so that a run that went cannot come back at the same address as one already asked.
  std::set<std::shared_ptr<Run>> asked;
  // Asks every run not asked yet to stop, a start that registers while the others stop included. A run leaves
  // the map with its exit report, once its process has ended: false when none is left, so the exit waits only
  // for servers that are still being stopped.
  const auto stop_the_rest = [&] {
    std::vector<std::shared_ptr<Run>> fresh;
    {
      auto inner = inner_.lock();
      if (inner->runs.empty()) return false;
      for (const auto& [id, run] : inner->runs) {
        if (!asked.insert(run).second) continue;
        inner->states.insert_or_assign(id, "stopping");
        fresh.push_back(run);
      }
    }
    for (const auto& run : fresh) run->push(Line{"stop"});
    return true;
  };
  const auto deadline = Clock::now() + grace;
  while (stop_the_rest()) {
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::vector<std::shared_ptr<Run>> left;
  {
    auto inner = inner_.lock();
    for (const auto& [id, run] : inner->runs) left.push_back(run);
  }
  if (left.empty()) return;
  for (const auto& run : left) run->push(Kill{});
  // The killed ones get a moment to be reaped and reported before the program ends.
  const auto settled = Clock::now() + std::chrono::milliseconds(1500);
  while (Clock::now() < settled && !inner_.lock()->runs.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace zarvo_app::servers
