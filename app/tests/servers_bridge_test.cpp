// Hosted servers end to end, as the page reaches them: a real zarvo-bridge process, its commands over loopback
// HTTP and its events as server-sent events, the hosting fakes serving the fake dedicated server's jar.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "zarvo_core/base/process.hpp"
#include "zarvo_fakes/hosting.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
namespace process = zarvo_core::process;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

struct Event {
  std::string name;
  json payload;
};

// The processes (not zombies) working in `folder`: what is left of a server that ran there.
std::vector<int> processes_in(const fs::path& folder) {
  std::vector<int> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code link_error;
    if (fs::read_symlink(it->path() / "cwd", link_error) != folder || link_error) continue;
    std::ifstream stat(it->path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') continue;
    found.push_back(std::stoi(name));
  }
  return found;
}

// One zarvo-bridge with a home of its own, pointed at the hosting fakes; its events are collected from the start.
class Bridge {
 public:
  Bridge(const fs::path& home, const std::vector<std::pair<std::string, std::string>>& env) : home_(home) {
    process::Command command(ZARVO_BRIDGE_EXE);
    command.clear_env = true;
    command.env_set = {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                       {"LANG", "C.UTF-8"},
                       {"HOME", home.string()},
                       {"XDG_DATA_HOME", (home / "data").string()},
                       {"XDG_CONFIG_HOME", (home / "config").string()},
                       {"XDG_CACHE_HOME", (home / "cache").string()}};
    const auto sanitizer = zarvo_fakes::sanitizer_environment();
    command.env_set.insert(command.env_set.end(), sanitizer.begin(), sanitizer.end());
    command.env_set.insert(command.env_set.end(), env.begin(), env.end());
    command.stdin_mode = command.stdout_mode = process::Stdio::pipe;
    command.stderr_mode = process::Stdio::inherit;
    child_.emplace(process::spawn(command));
    stdin_ = child_->take_stdin();
    out_ = child_->take_stdout();
    const std::string first = first_line();
    std::smatch match;
    const std::regex listening(R"(^listening http://127\.0\.0\.1:(\d+)/\?token=(\S+)$)");
    if (!std::regex_match(first, match, listening)) throw std::runtime_error("bridge said: " + first);
    port_ = std::stoi(match[1]);
    token_ = match[2];
    events_thread_ = std::thread([this] { follow_events(); });
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 10s, [&] { return connected_; })) throw std::runtime_error("no event stream");
  }
  ~Bridge() {
    end();
    if (events_thread_.joinable()) events_thread_.join();
  }

  pid_t pid() const { return child_->pid(); }
  fs::path data(const std::string& id) const {
    return home_ / "data" / "net.pellorin.zarvo" / "servers" / id / "data";
  }

  // The command's answer: {status, body}.
  std::pair<int, json> invoke(const std::string& command, const json& args = json::object()) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    const auto res = client.Post(("/invoke/" + command).c_str(), {{"X-Zarvo-Token", token_}}, args.dump(),
                                 "application/json");
    if (!res) return {0, nullptr};
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  json ok(const std::string& command, const json& args = json::object()) {
    auto [status, body] = invoke(command, args);
    EXPECT_EQ(status, 200) << command << ": " << body.dump();
    return body;
  }
  std::string refused(const std::string& command, const json& args) {
    auto [status, body] = invoke(command, args);
    EXPECT_EQ(status, 400) << command << ": " << body.dump();
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : body.dump();
  }

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until some event from index `from` on passes; its index, or -1.
  int wait_event(const std::function<bool(const Event&)>& wanted, std::size_t from = 0,
                 std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (wanted(events_[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int wait_status(const std::string& id, const std::string& state, std::size_t from = 0,
                  std::chrono::milliseconds limit = 30s) {
    return wait_event([&](const Event& e) {
      return e.name == "server-status" && e.payload["id"] == id && e.payload["state"] == state;
    }, from, limit);
  }
  int wait_line(const std::string& id, const std::string& line, std::size_t from = 0) {
    return wait_event([&](const Event& e) {
      return e.name == "server-log" && e.payload["id"] == id && e.payload["line"] == line;
    }, from);
  }
  std::vector<std::string> states(const std::string& id, std::size_t from = 0) {
    std::vector<std::string> out;
    const auto all = events();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].name == "server-status" && all[i].payload["id"] == id) out.push_back(all[i].payload["state"]);
    }
    return out;
  }

  // Ends the bridge as the desktop does at exit (its stop signal) and returns its status.
  process::ExitStatus end() {
    if (!ended_) {
      ::kill(child_->pid(), SIGTERM);
      stdin_.reset();
      ended_ = true;
    }
    return child_->wait();
  }
  // Ends the bridge with `signal_number` alone, its standard input still open, and returns its status.
  process::ExitStatus end_by(int signal_number) {
    ended_ = true;
    ::kill(child_->pid(), signal_number);
    const auto status = child_->wait_for(40s);
    stdin_.reset();
    return status ? *status : child_->wait();
  }
  process::ExitStatus kill_hard() {
    ended_ = true;
    ::kill(child_->pid(), SIGKILL);
    return child_->wait();
  }

 private:
  std::string first_line() {
    std::string line;
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      pollfd p{out_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(out_.get(), &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  void follow_events() {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(120, 0);
    std::string pending;
    client.Get("/events", {{"X-Zarvo-Token", token_}}, [&](const char* data, std::size_t size) {
      pending.append(data, size);
      std::size_t end;
      while ((end = pending.find("\n\n")) != std::string::npos) {
        const std::string block = pending.substr(0, end);
        pending.erase(0, end + 2);
        Event event;
        std::istringstream lines(block);
        for (std::string line; std::getline(lines, line);) {
          if (line.starts_with("event: ")) event.name = line.substr(7);
          if (line.starts_with("data: ")) event.payload = json::parse(line.substr(6), nullptr, false);
        }
        {
          std::lock_guard lock(mutex_);
          connected_ = true;
          // Console lines queued behind each other come as one batch of [name, payload] pairs, in order.
          if (event.name == "zarvo-batch" && event.payload.is_array()) {
            for (const auto& pair : event.payload) events_.push_back(Event{pair.at(0).get<std::string>(), pair.at(1)});
          } else if (!event.name.empty()) {
            events_.push_back(std::move(event));
          }
        }
        changed_.notify_all();
      }
      return true;
    });
  }

  fs::path home_;
  std::optional<process::Child> child_;
  zarvo_core::fsio::Fd stdin_;
  zarvo_core::fsio::Fd out_;
  int port_ = 0;
  std::string token_;
  bool ended_ = false;
  std::thread events_thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool connected_ = false;
  std::vector<Event> events_;
};

class ServersThroughTheBridge : public ::testing::Test {
 protected:
  // A new Paper server with its EULA accepted, listening wherever the system lets it, with the fake's options.
  std::string ready_server(Bridge& bridge, const std::string& extra_args = "") {
    const json view = bridge.ok("server_create", {{"name", " Crew "}, {"software", "paper"}, {"mcVersion", "1.20.1"},
                                                  {"memoryMb", 1024}});
    const std::string id = view["id"];
    bridge.ok("server_eula", {{"id", id}, {"accept", true}});
    listen_anywhere(bridge.data(id));
    if (!extra_args.empty()) bridge.ok("server_update", {{"id", id}, {"extraArgs", extra_args}});
    return id;
  }

  fs::path servers_dir() const { return home_.path() / "data" / "net.pellorin.zarvo" / "servers"; }

  // Points the server's port at 0 (see `any_port_line`) and keeps its other settings. No port the test found
  // free is handed on: another program could take it before the server binds it.
  static void listen_anywhere(const fs::path& data) {
    const fs::path file = data / "server.properties";
    std::istringstream lines(zarvo_fakes::read_text(file));
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("server-port=")) kept += line + "\n";
    }
    zarvo_fakes::write_text(file, kept + zarvo_fakes::any_port_line + "\n");
  }

  zarvo_fakes::TempDir home_;
  zarvo_fakes::HostingFake hosting_;
};

TEST_F(ServersThroughTheBridge, CreateStartTalkStopAndKill) {
  Bridge bridge(home_.path(), hosting_.environment());
  const json view = bridge.ok("server_create", {{"name", " Crew "}, {"software", "paper"}, {"mcVersion", "1.20.1"},
                                                {"memoryMb", 1024}});
  const std::string id = view["id"];
  EXPECT_EQ(view["name"], "Crew");
  EXPECT_EQ(view["build"], "196");
  EXPECT_EQ(view["eula"], false);
  EXPECT_EQ(view["state"], "stopped");
  // Events and answers travel apart: the last status of the creation may come just after its answer.
  EXPECT_GE(bridge.wait_status(id, "stopped"), 0);
  EXPECT_EQ(bridge.states(id), (std::vector<std::string>{"installing", "stopped"}));
  EXPECT_EQ(zarvo_fakes::read_text(bridge.data(id) / "server.jar"), zarvo_fakes::fake_server_jar());

  EXPECT_EQ(bridge.refused("server_start", {{"id", id}}), "Accept the Minecraft EULA first");
  bridge.ok("server_eula", {{"id", id}, {"accept", true}});
  listen_anywhere(bridge.data(id));
  bridge.ok("server_update", {{"id", id}, {"extraArgs", "-Dfake.crlf=true -Dfake.stop-code=1"}});

  // The start: three states in order, the last on the readiness line, which arrives without colours or CRLF.
  std::size_t mark = bridge.events().size();
  EXPECT_EQ(bridge.ok("server_start", {{"id", id}}), nullptr);
  ASSERT_GE(bridge.wait_status(id, "running", mark), 0) << bridge.ok("server_console", {{"id", id}}).dump();
  EXPECT_EQ(bridge.states(id, mark), (std::vector<std::string>{"preparing", "starting", "running"}));
  const int ready = bridge.wait_line(id, "[12:00:01] [Server thread/INFO]: Done (1.234s)! For help, type \"help\"",
                                     mark);
  EXPECT_GE(ready, 0);
  EXPECT_GE(bridge.wait_line(id, "option -Xms1024M", mark), 0);

  mark = bridge.events().size();
  bridge.ok("server_command", {{"id", id}, {"line", " //say hi "}});
  EXPECT_GE(bridge.wait_line(id, "> say hi", mark), 0);
  EXPECT_GE(bridge.wait_line(id, "[12:00:00] [Server thread/INFO]: Unknown command: say hi", mark), 0);
  bridge.ok("server_command", {{"id", id}, {"line", "join Alex"}});
  EXPECT_GE(bridge.wait_event([&](const Event& e) {
    return e.name == "server-status" && e.payload["players"] == json::array({"Alex"});
  }, mark), 0);
  EXPECT_EQ(bridge.refused("server_command", {{"id", id}, {"line", " /// "}}), "Enter one command");

  // Stopped on request, then exit code 1: no crash. The report's line comes before its status.
  mark = bridge.events().size();
  bridge.ok("server_stop", {{"id", id}});
  const int stopped = bridge.wait_status(id, "stopped", mark);
  ASSERT_GE(stopped, 0);
  const json report = bridge.events()[stopped].payload;
  EXPECT_EQ(report["code"], 1);
  EXPECT_EQ(report["crashed"], false);
  EXPECT_EQ(report["players"], json::array());
  const int last_line = bridge.wait_line(id, "[Zarvo] The server stopped (exit code 1).", mark);
  EXPECT_GE(last_line, 0);
  EXPECT_LT(last_line, stopped);
  EXPECT_EQ(bridge.states(id, mark), (std::vector<std::string>{"stopping", "stopped"}));
  EXPECT_EQ(bridge.ok("server_console", {{"id", id}}).back(), "[Zarvo] The server stopped (exit code 1).");
  EXPECT_TRUE(fs::exists(bridge.data(id) / "world" / "saved.txt"));
  EXPECT_EQ(bridge.refused("server_stop", {{"id", id}}), "The server is not running");

  // Killed: no exit code, no crash. Crashed by itself: a crash.
  struct Ending {
    std::string command, line;
    json code;
    bool crashed;
  };
  for (const Ending& ending : {Ending{"server_kill", "", nullptr, false}, Ending{"server_command", "crash", 1, true}}) {
    mark = bridge.events().size();
    bridge.ok("server_start", {{"id", id}});
    ASSERT_GE(bridge.wait_status(id, "running", mark), 0);
    if (ending.line.empty()) {
      bridge.ok(ending.command, {{"id", id}});
    } else {
      bridge.ok(ending.command, {{"id", id}, {"line", ending.line}});
    }
    const int end = bridge.wait_status(id, "stopped", mark);
    ASSERT_GE(end, 0) << ending.command;
    EXPECT_EQ(bridge.events()[end].payload["code"], ending.code) << ending.command;
    EXPECT_EQ(bridge.events()[end].payload["crashed"], ending.crashed) << ending.command;
    EXPECT_GE(bridge.wait_line(id, fmt::format("[Zarvo] The server stopped (exit code {}).",
                                               ending.code.is_null() ? "?" : ending.code.dump()), mark), 0);
  }
  EXPECT_TRUE(processes_in(bridge.data(id)).empty());
}

TEST_F(ServersThroughTheBridge, AtExitTheBridgeWaitsForItsServersToSave) {
  Bridge bridge(home_.path(), hosting_.environment());
  const std::string slow = ready_server(bridge, "-Dfake.stop-delay=3000");
  bridge.ok("server_start", {{"id", slow}});
  ASSERT_GE(bridge.wait_status(slow, "running"), 0);
  const auto began = Clock::now();
  const auto status = bridge.end();
  const auto took = Clock::now() - began;
  EXPECT_TRUE(status.success()) << status.describe();
  // The 3 s of saving; the exit ends once the server has.
  EXPECT_GE(took, 3000ms);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(fs::exists(bridge.data(slow) / "world" / "saved.txt"));
  EXPECT_TRUE(processes_in(bridge.data(slow)).empty());
}

// A logout (SIGTERM), Ctrl-C (SIGINT) or a closed terminal (SIGHUP) end the bridge through its exit steps.
TEST_F(ServersThroughTheBridge, StopSignalsEndTheBridgeThroughItsExitSteps) {
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    Bridge bridge(home_.path(), hosting_.environment());
    const std::string id = ready_server(bridge);
    bridge.ok("server_start", {{"id", id}});
    ASSERT_GE(bridge.wait_status(id, "running"), 0);
    const auto status = bridge.end_by(signal_number);
    EXPECT_TRUE(status.success()) << strsignal(signal_number) << ": " << status.describe();
    EXPECT_TRUE(fs::exists(bridge.data(id) / "world" / "saved.txt")) << strsignal(signal_number);
    EXPECT_TRUE(processes_in(bridge.data(id)).empty()) << strsignal(signal_number);
  }
}

TEST_F(ServersThroughTheBridge, AKilledBridgeLeavesNoServerRunning) {
  Bridge bridge(home_.path(), hosting_.environment());
  const std::string first = ready_server(bridge);
  const std::string second = ready_server(bridge);
  for (const auto& id : {first, second}) {
    bridge.ok("server_start", {{"id", id}});
    ASSERT_GE(bridge.wait_status(id, "running"), 0);
    ASSERT_EQ(processes_in(bridge.data(id)).size(), 1u) << "the fake server is not running in its folder";
  }
  const auto status = bridge.kill_hard();
  ASSERT_EQ(status.signal, SIGKILL);
  const auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline &&
         !(processes_in(bridge.data(first)).empty() && processes_in(bridge.data(second)).empty())) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(processes_in(bridge.data(first)).empty()) << "a server outlived the killed bridge";
  EXPECT_TRUE(processes_in(bridge.data(second)).empty()) << "a server outlived the killed bridge";
}

// The window and a script's bridge may share one data folder; servers they create at the same moment still get
// ports of their own.
TEST_F(ServersThroughTheBridge, TwoBridgesCreatingAtOnceNeverShareAPort) {
  // Every answer of the jar service comes late, so the creations all reach their port at about the same time.
  hosting_.paper().set_latency(300ms);
  Bridge first(home_.path(), hosting_.environment());
  Bridge second(home_.path(), hosting_.environment());
  std::mutex mutex;
  std::vector<json> views;
  std::vector<std::thread> creators;
  for (Bridge* bridge : {&first, &second}) {
    for (int n = 0; n < 3; ++n) {
      creators.emplace_back([&, bridge, n] {
        json view = bridge->ok("server_create", {{"name", fmt::format("Crew {}", n)}, {"software", "paper"},
                                                 {"mcVersion", "1.20.1"}, {"memoryMb", 1024}});
        std::lock_guard lock(mutex);
        views.push_back(std::move(view));
      });
    }
  }
  for (auto& creator : creators) creator.join();
  ASSERT_EQ(views.size(), 6u);
  std::set<json> ports;
  for (const auto& view : views) ports.insert(view["port"]);
  EXPECT_EQ(ports.size(), 6u) << json(views).dump();
  std::set<json> listed;
  for (const auto& view : second.ok("server_list")) listed.insert(view["port"]);
  EXPECT_EQ(listed, ports);
}

// A creation killed during its download leaves a folder without a record, which neither the list nor a delete
// reaches: the next start of any program removes it, but never the folder of a creation still under way.
TEST_F(ServersThroughTheBridge, ACreationKilledHalfwayIsRemovedAtTheNextStart) {
  hosting_.paper().set_behaviour("/jars/paper-1.20.1-196.jar", {.failure = zarvo_fakes::Failure::stall});
  std::optional<Bridge> creating;
  creating.emplace(home_.path(), hosting_.environment());
  std::thread create([&] {
    creating->invoke("server_create", {{"name", "Cut"}, {"software", "paper"}, {"mcVersion", "1.20.1"},
                                       {"memoryMb", 1024}});
  });
  fs::path part;
  for (const auto deadline = Clock::now() + 20s; part.empty() && Clock::now() < deadline;) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(servers_dir(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".part") part = it->path();
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(part.empty()) << "the download never began";
  const fs::path folder = servers_dir() / fs::relative(part, servers_dir()).begin()->string();

  {
    Bridge meanwhile(home_.path(), hosting_.environment());
    EXPECT_EQ(meanwhile.ok("server_list"), json::array());
    EXPECT_TRUE(fs::exists(part)) << "the start-up took a creation under way for a leftover";
  }

  creating->kill_hard();
  create.join();
  creating.reset();
  ASSERT_TRUE(fs::exists(part));
  Bridge next(home_.path(), hosting_.environment());
  EXPECT_FALSE(fs::exists(folder));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(servers_dir())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{});
  // What stays: a folder no creation of ours marked, a link where a leftover would be (and what it points
  // to), a folder that got its record before its creation ended. The marks nobody holds go.
  fs::create_directories(servers_dir() / "mine" / "data");
  zarvo_fakes::write_text(home_.path() / "outside" / "keep.txt", "keep");
  fs::create_directory_symlink(home_.path() / "outside", servers_dir() / "slink");
  zarvo_fakes::write_text(servers_dir() / "slink.creating", "");
  zarvo_fakes::write_text(servers_dir() / "sdone" / "server.json", "{}");
  zarvo_fakes::write_text(servers_dir() / "sdone.creating", "");
  Bridge again(home_.path(), hosting_.environment());
  EXPECT_TRUE(fs::exists(servers_dir() / "mine" / "data"));
  EXPECT_EQ(zarvo_fakes::read_text(servers_dir() / "slink" / "keep.txt"), "keep");
  EXPECT_TRUE(fs::exists(servers_dir() / "sdone" / "server.json"));
  EXPECT_FALSE(fs::exists(servers_dir() / "slink.creating"));
  EXPECT_FALSE(fs::exists(servers_dir() / "sdone.creating"));
}

}  // namespace
