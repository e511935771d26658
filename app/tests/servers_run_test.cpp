// Running hosted servers: the checks before a start, the supervised process with its console, players and
// readiness, stop with its watchdog, kill, crashes and the stop of all at exit, with the fake dedicated server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "err.hpp"
#include "servers/catalogue.hpp"
#include "servers/servers.hpp"
#include "zarvo_fakes/hosting.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using namespace zarvo_app;
using namespace zarvo_app::servers;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

// Drives the server manager against processes started from a fake server jar, whose behaviour is
// chosen by Java options and console commands. Tests create a server, start it, wait until its
// state is "running", act on it and then wait for the exit report. Process output and state
// changes arrive on their own time, so results are polled with a time limit, and status events are
// collected under a mutex by the manager's callback. This helper runs one operation and gives its
// CommandError text, or a marker if it succeeds.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "<no error>";
}

// The manager is declared last because its callback writes to the mutex, the list and the map
// above it, which must exist first and go away later.
class Running : public ::testing::Test {
 protected:
  // Runs before any member is destroyed, so exit reports that come in during the shutdown still
  // find the list and its mutex. Servers that ignore the stop are killed once the two seconds are
  // over.
  ~Running() override {
    // Nothing of a test may outlive it.
    srv_->shutdown_all(2s);
  }

  // A server with the fake jar, its EULA accepted, on whatever port the system gives it.
  std::string make_server(const std::string& extra_args = "", std::uint32_t memory = 2048) {
    // A counter makes the ids unique within a test, so r1, r2 and so on can run side by side in
    // the same folder.
    Meta meta;
    meta.id = fmt::format("r{}", ++made_);
    meta.name = meta.id;
    meta.software = "paper";
    meta.mc_version = "1.20.1";
    meta.memory_mb = memory;
    meta.java_path = "/usr/bin/java";
    meta.extra_args = extra_args;
    fs::create_directories(srv_->data_dir(meta.id));
    srv_->save(meta);
    write_text(srv_->data_dir(meta.id) / "server.jar", zarvo_fakes::fake_server_jar());
    // Lets the system choose the port, so that tests running at the same time do not collide on a
    // fixed one.
    write_text(srv_->data_dir(meta.id) / "server.properties", std::string(zarvo_fakes::any_port_line) + "\n");
    srv_->set_eula(meta.id, true);
    return meta.id;
  }

  bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(20ms);
    }
    // Asks once more after the deadline, so a condition that came true during the last sleep still
    // counts.
    return ready();
  }
  bool console_has(const std::string& id, const std::string& line) {
    const auto lines = srv_->console(id);
    // Matches whole lines, so a leftover colour code or carriage return makes the comparison fail.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<nlohmann::json> statuses(const std::string& id) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
      if (e["id"] == id) out.push_back(e);
    }
    return out;
  }
  // The exit report's event, waited for.
  nlohmann::json exit_report(const std::string& id, std::chrono::milliseconds limit = 20s) {
    // Stays null until a status with a "crashed" key is seen, the mark of an exit report. On a
    // timeout the null is returned, so callers can test for it.
    nlohmann::json report;
    wait_for(
        [&] {
          for (const auto& e : statuses(id)) {
            if (e.contains("crashed")) report = e;
          }
          return !report.is_null();
        },
        limit);
    return report;
  }
  // The start call returns before the server is ready; readiness is read from its output and shown
  // as the state "running". Commands sent earlier might not be read yet.
  void start_running(const std::string& id) {
    srv_->start(id);
    ASSERT_TRUE(wait_for([&] { return srv_->state_of(id) == "running"; })) << srv_->console(id).size();
  }

  TempDir dir_;
  int made_ = 0;
  std::mutex mutex_;
  std::vector<nlohmann::json> events_;
  std::map<std::string, Clock::time_point> reported_at_;  // when each server's exit report came
  std::shared_ptr<Servers> srv_ =
      Servers::create(dir_.path(), zarvo_core::http_client(), [this](const std::string& name, const nlohmann::json& p) {
        std::lock_guard lock(mutex_);
        // Log and progress events are dropped here; the tests read lines from the console buffer
        // instead. The arrival time of an exit report is kept so that a test can measure how soon
        // a shutdown returns after it.
        if (name == "server-status") events_.push_back(p);
        if (name == "server-status" && p.contains("crashed")) reported_at_[p["id"].get<std::string>()] = Clock::now();
      });
};

TEST_F(Running, StartChecksInOrder) {
  const std::string id = make_server();
  EXPECT_EQ(failure([&] { srv_->start("nobody"); }), "Unknown server");
  // From here on one obstacle at a time is put in the way and removed again before the next, so
  // each message can be tied to a single cause.
  srv_->set_eula(id, false);
  EXPECT_EQ(failure([&] { srv_->start(id); }), "Accept the Minecraft EULA first");
  srv_->set_eula(id, true);
  fs::rename(srv_->data_dir(id) / "server.jar", srv_->data_dir(id) / "elsewhere.jar");
  EXPECT_EQ(failure([&] { srv_->start(id); }), "server.jar is missing. Use \"Change version\" to download it again.");
  fs::rename(srv_->data_dir(id) / "elsewhere.jar", srv_->data_dir(id) / "server.jar");

  // Occupies a real port. The address is zeroed, so its port is 0 and the system picks a free one,
  // which getsockname then reads back.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 1);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  const int taken = ntohs(address.sin_port);
  // The plus sign checks that the start reads the port as leniently as the view does; otherwise it
  // would test some other port and miss the conflict.
  srv_->set_properties(id, {{"server-port", fmt::format("+{}", taken)}});
  EXPECT_EQ(failure([&] { srv_->start(id); }),
            fmt::format("Port {} is already used by another program or server. Change the port in the settings.",
                        taken));
  ::close(fd);

  srv_->begin(id, "installing");
  // Puts the free port back, so that the busy state is the one thing left to refuse the start.
  write_text(srv_->data_dir(id) / "server.properties", std::string(zarvo_fakes::any_port_line) + "\n");
  EXPECT_EQ(failure([&] { srv_->start(id); }), "This server is busy (installing)");
  srv_->clear(id);
  for (const auto& op : std::vector<std::function<void()>>{[&] { srv_->stop(id); }, [&] { srv_->kill(id); },
                                                           [&] { srv_->send(id, "list"); }}) {
    EXPECT_EQ(failure(op), "The server is not running");
  }
  // Blanks and slashes alone leave no command, and a line feed would make two. Both are refused
  // with this message although nothing is running, so the text is checked before the state.
  EXPECT_EQ(failure([&] { srv_->send(id, " /// "); }), "Enter one command");
  EXPECT_EQ(failure([&] { srv_->send(id, "a\nb"); }), "Enter one command");
  // Refused starts and commands leave no trace in the console.
  EXPECT_TRUE(srv_->console(id).empty());
}

TEST_F(Running, ConsolePlayersAndAnOrderlyStop) {
  // The surplus blanks must vanish when the options are split, or Java would receive empty words.
  // The exit code 1 is for the end of the test.
  const std::string id = make_server("  -Dfake.crlf=true   -Dfake.stop-code=1 ");
  start_running(id);
  const fs::path data = srv_->data_dir(id);

  // The command line: memory, encoding, the extra words, the jar, in the data folder.
  for (const auto* line : {"option -Xms1024M", "option -Xmx2048M", "option -Dfile.encoding=UTF-8",
                           "option -Dfake.crlf=true", "option -Dfake.stop-code=1", "args nogui"}) {
    EXPECT_TRUE(console_has(id, line)) << line;
  }
  // The fake server prints its working folder, which decides where its world is written.
  EXPECT_TRUE(console_has(id, "cwd " + data.string()));
  // Set to port 0, the server listens where the system put it, and says where: nothing chose a port in advance.
  int listening = 0;
  // Takes the number that follows the mark; stoi stops at the first character that is no digit.
  for (const auto& line : srv_->console(id)) {
    const std::string mark = "Starting minecraft server on *:";
    if (const auto at = line.find(mark); at != std::string::npos) listening = std::stoi(line.substr(at + mark.size()));
  }
  ASSERT_GT(listening, 0);
  // Connecting over loopback proves that the announced port is really open, not just printed.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in there{};
  there.sin_family = AF_INET;
  there.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  there.sin_port = htons(static_cast<std::uint16_t>(listening));
  EXPECT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&there), sizeof there), 0) << std::strerror(errno);
  ::close(probe);
  EXPECT_TRUE(console_has(id, "[Zarvo] Starting paper 1.20.1 with /usr/bin/java"));
  // Colour codes and the CRLF are gone from the readiness line.
  EXPECT_TRUE(console_has(id, "[12:00:01] [Server thread/INFO]: Done (1.234s)! For help, type \"help\""));
  // The exact list also shows that no state is reported twice or skipped on the way up.
  std::vector<std::string> seen;
  for (const auto& e : statuses(id)) seen.push_back(e["state"]);
  EXPECT_EQ(seen, (std::vector<std::string>{"preparing", "starting", "running"}));
  EXPECT_NE(srv_->load(id).last_started, 0u);

  struct Step {
    std::string command;
    std::vector<std::string> players;
  };
  // Names are case-sensitive, so Alex and alex are two players. A second join adds no duplicate, a
  // chat message that merely quotes a join changes nothing, and a leave by someone unknown is
  // harmless.
  const std::vector<Step> steps = {
      {"join Alex", {"Alex"}},
      {"join alex", {"Alex", "alex"}},
      {"join Alex", {"Alex", "alex"}},
      {"chat Bob Steve joined the game", {"Alex", "alex"}},
      {"leave Alex", {"alex"}},
      {"leave Nobody", {"alex"}},
  };
  for (const auto& step : steps) {
    // Counted before sending, so the wait below sees a new event. The chat step brings no change
    // of players and is recognised by its console line.
    const auto before = statuses(id).size();
    srv_->send(id, step.command);
    ASSERT_TRUE(wait_for([&] { return statuses(id).size() > before || console_has(id, "[12:00:00] [Server thread/INFO]: <Bob> Steve joined the game"); }))
        << step.command;
    // Once the chat line is in the console, the wait above ends at once for the remaining steps,
    // so this poll is what gives the list time to change.
    wait_for([&] { return srv_->view(srv_->load(id))["players"] == step.players; }, 2s);
    EXPECT_EQ(srv_->view(srv_->load(id))["players"], step.players) << step.command;
  }

  // Outer blanks and leading slashes are removed, but the slash inside the command stays. The echo
  // is there as soon as the call returns, while the answer has to be waited for.
  srv_->send(id, "  //say /hi ");
  EXPECT_TRUE(console_has(id, "> say /hi"));
  EXPECT_TRUE(wait_for([&] { return console_has(id, "[12:00:00] [Server thread/INFO]: Unknown command: say /hi"); }));

  srv_->send(id, "badutf8");
  // Bytes that are not valid UTF-8 reach the console as U+FFFD, which is EF BF BD, twice here.
  EXPECT_TRUE(wait_for([&] { return console_has(id, "bad \xEF\xBF\xBD\xEF\xBF\xBD end"); }));
  // Ten million characters must neither fill the memory nor stall the reader. The console holds a
  // line cut at 65536 characters, and the line after it still arrives.
  srv_->send(id, "longline 10000000");
  EXPECT_TRUE(wait_for([&] { return console_has(id, "[12:00:00] [Server thread/INFO]: longline done"); }));
  EXPECT_TRUE(console_has(id, std::string(64 * 1024, 'y')));

  srv_->stop(id);
  srv_->stop(id);  // a second stop sends nothing more
  const auto report = exit_report(id);
  // The code is not zero, yet this is no crash, because the stop was asked for.
  EXPECT_EQ(report["code"], 1);
  EXPECT_EQ(report["crashed"], false);
  EXPECT_EQ(srv_->console(id).back(), "[Zarvo] The server stopped (exit code 1).");
  const auto lines = srv_->console(id);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("[12:00:00] [Server thread/INFO]: Stopping the server")),
            1);
  // The fake server saves its world on an orderly stop, so this file tells a stop from a kill.
  EXPECT_TRUE(fs::exists(data / "world" / "saved.txt"));
  EXPECT_EQ(srv_->state_of(id), "stopped");
  EXPECT_EQ(failure([&] { srv_->send(id, "list"); }), "The server is not running");
}

TEST_F(Running, HowTheProcessEnds) {
  struct Case {
    std::string extra_args;
    std::string action;  // "kill", a console command, or "stop"
    // Null means that there is no exit code, as after a kill; the last console line then shows a
    // question mark.
    nlohmann::json code;
    bool crashed;
    std::string last_line;  // before the exit report
  };
  // An end that nobody asked for is a crash if its code is not zero: "crash" and "exit 3" count,
  // while "tail" ends by itself with 0 and does not. Its last words lack a line feed and must
  // still reach the console.
  const std::vector<Case> cases = {
      {"", "kill", nullptr, false, ""},
      {"", "crash", 1, true, "java.lang.IllegalStateException: fake crash"},
      {"", "exit 3", 3, true, ""},
      {"", "stop", 0, false, "[12:00:00] [Server thread/INFO]: Stopping the server"},
      {"", "tail", 0, false, "last words without a line feed"},
      {"-Dfake.mode=ignore-stop", "stop", nullptr, false,
       "[Zarvo] The server did not stop in time, it is being killed."},
  };
  // Shortens the time between the stop and the watchdog's kill, so the server that ignores the
  // stop ends within the test's limits.
  srv_->set_stop_grace(1500ms);
  for (const auto& c : cases) {
    const std::string id = make_server(c.extra_args);
    start_running(id);
    if (c.action == "kill") {
      srv_->kill(id);
    } else if (c.action == "stop") {
      srv_->stop(id);
    } else {
      srv_->send(id, c.action);
    }
    const auto report = exit_report(id);
    EXPECT_EQ(report["code"], c.code) << c.action;
    EXPECT_EQ(report["crashed"], c.crashed) << c.action;
    const auto lines = srv_->console(id);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), fmt::format("[Zarvo] The server stopped (exit code {}).",
                                        c.code.is_null() ? "?" : c.code.dump()));
    if (!c.last_line.empty()) {
      // Searched for anywhere in the console, since other lines may stand between it and the
      // report.
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.last_line), lines.end()) << c.action;
    }
  }
}

TEST_F(Running, StuckServersStillEnd) {
  // A server that never reads its console, flooded with commands, is still killed at once.
  const std::string deaf = make_server("-Dfake.mode=no-stdin-read");
  start_running(deaf);
  const std::string filler(1000, 'z');
  // Two million characters are more than a pipe usually holds. Sending must therefore not wait for
  // the server to read, or this loop would hang before the kill.
  for (int i = 0; i < 2000; ++i) srv_->send(deaf, filler);
  const auto killed_at = Clock::now();
  srv_->kill(deaf);
  EXPECT_FALSE(exit_report(deaf, 5s).is_null());
  EXPECT_LT(Clock::now() - killed_at, 2s);

  // A descendant holding the output open does not hold up the report for long.
  const std::string holder = make_server("-Dfake.mode=child-holds-stdout");
  start_running(holder);
  const auto stopped_at = Clock::now();
  // The server itself ends, but its child keeps the output open, so waiting for the end of the
  // output would not finish. The report has to come after a limited wait.
  srv_->stop(holder);
  EXPECT_FALSE(exit_report(holder, 10s).is_null());
  EXPECT_LT(Clock::now() - stopped_at, 8s);
}

TEST_F(Running, ShutdownAllStopsEveryServer) {
  const auto idle = Clock::now();
  // With nothing running, the limit of 30 seconds must not turn into a wait.
  srv_->shutdown_all(30s);
  EXPECT_LT(Clock::now() - idle, 100ms);

  const std::string slow = make_server("-Dfake.stop-delay=3000");
  start_running(slow);
  const auto began = Clock::now();
  srv_->shutdown_all(30s);
  const auto returned = Clock::now();
  // The lower bound shows that the call waited for the slow server, which takes three seconds to
  // stop, and the upper one that it did not use up the 30 seconds.
  EXPECT_GE(returned - began, 3000ms);
  EXPECT_LT(returned - began, 9s);
  EXPECT_EQ(srv_->state_of(slow), "stopped");
  EXPECT_TRUE(fs::exists(srv_->data_dir(slow) / "world" / "saved.txt"));
  const auto report = exit_report(slow, 1s);
  EXPECT_EQ(report["code"], 0);
  EXPECT_EQ(report["crashed"], false);
  {
    // The exit ends once the server has ended, without a pause after it.
    std::lock_guard lock(mutex_);
    // Checked first because indexing the map below would insert a default time for a missing id.
    ASSERT_TRUE(reported_at_.count(slow));
    EXPECT_LT(returned - reported_at_[slow], 1s);
  }

  const std::string stubborn = make_server("-Dfake.mode=ignore-stop");
  start_running(stubborn);
  // This server never reacts to the stop, so the limit runs out and it is killed, which leaves the
  // exit code null.
  srv_->shutdown_all(1s);
  EXPECT_EQ(srv_->state_of(stubborn), "stopped");
  EXPECT_TRUE(exit_report(stubborn, 1s)["code"].is_null());
}

TEST_F(Running, ShutdownAllWaitsForServersStillStartingOrAlreadyStopping) {
  const std::string stopping = make_server("-Dfake.stop-delay=2000");
  start_running(stopping);
  // The stop is already under way and takes two seconds, so the shutdown must wait for it although
  // it is not the one that asked.
  srv_->stop(stopping);
  // Its process runs, but it reads the console only once it is ready.
  const std::string starting = make_server("-Dfake.delay=2000");
  srv_->start(starting);
  ASSERT_TRUE(wait_for([&] { return srv_->state_of(starting) == "starting"; }));

  srv_->shutdown_all(30s);
  for (const auto& id : {stopping, starting}) {
    EXPECT_EQ(srv_->state_of(id), "stopped") << id;
    // Both worlds must be saved. Had the shutdown killed the server that was still starting
    // instead of letting it read the stop once ready, its file would be missing and its code null.
    EXPECT_TRUE(fs::exists(srv_->data_dir(id) / "world" / "saved.txt")) << id;
    const auto report = exit_report(id, 1s);
    EXPECT_EQ(report["code"], 0) << id;
    EXPECT_EQ(report["crashed"], false) << id;
  }
}

}  // namespace
