// The server manager's records, views, states and events, and its record rows.

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "row_runner.hpp"
#include "servers/servers.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using namespace zarvo_app;
using zarvo_app::servers::Meta;
using zarvo_app::servers::Servers;
using zarvo_fakes::read_text;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

// Exercises the server manager in two ways: by direct calls on it, and through the command rows
// that look it up in the managed state. Each test works in a temporary folder of its own, where
// records are planted as raw text or saved through the manager and then read back. Notifications
// reach a callback that appends them to a list behind a mutex, and the tests compare a copy of
// that list. The backlog test stands apart: it builds its own managers with a batch callback and
// decides itself when a batch counts as delivered.
struct Event {
  std::string name;
  nlohmann::json payload;
};

// Members are built in the order they are declared, and that order matters here: the manager's
// initialiser needs the temporary folder, and its callback needs the mutex and the event list.
// Destruction runs the other way round, so the fixture lets go of the manager while the list still
// exists.
class ServerRecords : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the manager already exists when it is handed to
  // the managed state. Without both calls the rows would find neither their commands nor the
  // manager.
  ServerRecords() {
    managed_.manage_servers(srv_);
    register_servers_commands(table_);
  }

  fs::path folder(const std::string& id) const { return dir_ / "servers" / id; }
  void put_record(const std::string& id, const std::string& text) { write_text(folder(id) / "server.json", text); }
  // Saves a record with the required fields and leaves the rest at their defaults. No data folder
  // is written, so a test that needs a port or a world has to create those files itself.
  Meta make(const std::string& id, std::uint64_t created = 0) {
    Meta meta;
    meta.id = id;
    meta.name = "Server " + id;
    meta.software = "paper";
    meta.mc_version = "1.20.1";
    meta.created = created;
    srv_->save(meta);
    return meta;
  }
  // Turns the outcome into text, so that one comparison covers both ways it can go: a record that
  // loads gives "<loaded>", which matches no expected message. Exceptions other than CommandError
  // pass through and fail the test.
  std::string load_error(const std::string& id) {
    try {
      srv_->load(id);
    } catch (const CommandError& e) {
      return e.what();
    }
    return "<loaded>";
  }
  // Returns a copy taken under the lock, so a test can index it while the callback may still
  // append.
  std::vector<Event> events() {
    std::lock_guard lock(events_mutex_);
    return events_;
  }

  TempDir dir_;
  std::mutex events_mutex_;
  std::vector<Event> events_;
  std::shared_ptr<Servers> srv_ = Servers::create(dir_.path(), zarvo_core::http_client(),
                                                  [this](const std::string& name, const nlohmann::json& payload) {
                                                    std::lock_guard lock(events_mutex_);
                                                    events_.push_back({name, payload});
                                                  });
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(dir_.path() / "Zarvo", zarvo_core::http_client());
  Managed managed_{state_};
  CommandTable table_;
  rows::RowRunner rows_{table_, managed_};
};

TEST_F(ServerRecords, RequiredKeysDefaultsAndDamagedRecords) {
  // Holds just the four keys a record cannot do without; the checks below pin what the absent ones
  // become.
  put_record("s1", R"({"id": "s1", "name": "A", "software": "paper", "mc_version": "1.20.1"})");
  const Meta meta = srv_->load("s1");
  EXPECT_EQ(meta.memory_mb, 2048u);
  EXPECT_EQ(meta.java_major, 0u);
  EXPECT_EQ(meta.created, 0u);
  EXPECT_EQ(meta.last_started, 0u);
  EXPECT_EQ(meta.build, "");
  EXPECT_EQ(meta.java_path, "");
  EXPECT_EQ(meta.extra_args, "");

  // Has no braces, so that a case can add a key before closing the object. Adding a second "name",
  // for instance, gives a well-formed object with a duplicate field, which must be refused rather
  // than resolved to the last value.
  const std::string base = R"("id": "s2", "name": "A", "software": "paper", "mc_version": "1.20.1")";
  const struct {
    std::string text;
    // A fragment to be found anywhere in the message, since the fixed prefix is checked
    // separately. The value 4294967296 is 2^32, one more than a u32 can hold, and the last case is
    // a sound record whose id differs from its folder.
    std::string problem;
  } damaged[] = {
      {"{" + base + R"(, "memory_mb": -1})", "integer `-1`, expected u32"},
      {"{" + base + R"(, "memory_mb": 4294967296})", "4294967296"},
      {"{" + base + R"(, "memory_mb": null})", "null"},
      {"{" + base + R"(, "name": "B"})", "duplicate field `name`"},
      {R"({"id": "s2", "name": "A", "software": "paper"})", "missing field `mc_version`"},
      {"{" + base + "} x", "trailing"},
      {R"({"id": "other", "name": "A", "software": "paper", "mc_version": "1.20.1"})", "folder name"},
  };
  for (const auto& item : damaged) {
    put_record("s2", item.text);
    const std::string error = load_error("s2");
    EXPECT_TRUE(error.starts_with("server.json is damaged: ")) << item.text << " -> " << error;
    EXPECT_NE(error.find(item.problem), std::string::npos) << error;
  }
  // These three ids have no folder, and they share one answer: a plain unknown name, one with a
  // hyphen, and one of 41 characters.
  EXPECT_EQ(load_error("ghost"), "Unknown server");
  EXPECT_EQ(load_error("a-b"), "Unknown server");
  EXPECT_EQ(load_error(std::string(41, 'a')), "Unknown server");
  fs::create_directories(folder("s3") / "server.json");  // a folder where the file should be
  EXPECT_EQ(load_error("s3"), "Unknown server");
}

TEST_F(ServerRecords, SavedRecordHasTheFileLayout) {
  Meta meta;
  meta.id = "s9";
  meta.name = "Zoë";
  meta.software = "fabric";
  meta.mc_version = "1.21";
  meta.created = 7;
  srv_->save(meta);
  // Compares the whole text, which fixes the two-space indent, the order of the keys, the
  // untouched UTF-8 in the name and the missing line feed at the end. Fields that were not set are
  // written with their defaults rather than left out.
  EXPECT_EQ(read_text(folder("s9") / "server.json"),
            "{\n  \"id\": \"s9\",\n  \"name\": \"Zoë\",\n  \"software\": \"fabric\",\n  \"mc_version\": \"1.21\",\n"
            "  \"build\": \"\",\n  \"memory_mb\": 2048,\n  \"java_path\": \"\",\n  \"extra_args\": \"\",\n"
            "  \"java_major\": 0,\n  \"created\": 7,\n  \"last_started\": 0\n}");
  // No temporary file may stay beside the record once a save has returned.
  EXPECT_FALSE(fs::exists(folder("s9") / "server.tmp"));
  // Joined to the servers folder, this id would lead one level up, to "x" directly in the
  // temporary folder. The save has to throw before it creates anything there.
  meta.id = "../x";
  EXPECT_THROW(srv_->save(meta), CommandError);
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(ServerRecords, ListSortsByCreationAndSkipsWhatIsNoServer) {
  EXPECT_EQ(rows_.ok("server_list"), nlohmann::json::array());
  // The creation times are chosen so that the sorted result, sZ, sA, sB, matches neither the order
  // of the calls nor the alphabet.
  make("sB", 20);
  make("sA", 10);
  make("sZ", 0);
  // From here on come four entries that the list must pass over without failing: a folder with no
  // record, a record that does not parse, a readable record whose id has a hyphen, and a plain
  // file.
  fs::create_directories(folder("empty"));
  put_record("broken", "{");
  put_record("with-hyphen", R"({"id": "with-hyphen", "name": "A", "software": "paper", "mc_version": "1"})");
  write_text(dir_ / "servers" / "plain", "a file");
  const auto listed = rows_.ok("server_list");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["id"], "sZ");
  EXPECT_EQ(listed[1]["id"], "sA");
  EXPECT_EQ(listed[2]["id"], "sB");
  // The list skips a damaged record silently, but asking for it by id gives the reason. Here rfind
  // with position 0 is a prefix test.
  EXPECT_EQ(rows_.error("server_get", {{"id", "broken"}}).rfind("server.json is damaged: ", 0), 0u);
}

TEST_F(ServerRecords, ViewReadsPortEulaStateAndPlayers) {
  make("s1");
  const auto view = rows_.ok("server_get", {{"id", "s1"}});
  // The JSON object iterates its keys in sorted order, so the expected names are alphabetical. An
  // added or renamed key fails here, which guards the names the page reads.
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"build", "created", "eula", "extraArgs", "id", "javaMajor", "javaPath",
                                             "lastStarted", "mcVersion", "memoryMb", "name", "players", "port",
                                             "software", "state"}));
  // There is no server.properties yet, so the port is the default one and the EULA counts as not
  // accepted.
  EXPECT_EQ(view["port"], 25565);
  EXPECT_EQ(view["state"], "stopped");
  EXPECT_EQ(view["eula"], false);

  const fs::path properties = folder("s1") / "data" / "server.properties";
  // A leading plus and surrounding blanks are accepted. The values -1 and 70000 lie outside 0 to
  // 65535 and fall back to 25565, as does a file without the key, while 0 is a valid value and is
  // kept.
  const struct {
    std::string line;
    int port;
  } ports[] = {{"server-port=+25570", 25570}, {"server-port=  25570  ", 25570}, {"server-port=-1", 25565},
               {"server-port=70000", 25565},  {"server-port=0", 0},             {"motd=x", 25565}};
  for (const auto& item : ports) {
    // The file is rewritten in each round while the manager stays the same, so the view has to
    // read the port afresh instead of remembering it.
    write_text(properties, "#comment\n" + item.line + "\n");
    EXPECT_EQ(srv_->view(srv_->load("s1"))["port"], item.port) << item.line;
  }

  srv_->st()->players["s1"] = {"Alex", "Steve"};
  srv_->set_state("s1", "running");
  const auto running = srv_->view(srv_->load("s1"));
  EXPECT_EQ(running["state"], "running");
  EXPECT_EQ(running["players"], nlohmann::json({"Alex", "Steve"}));
}

// Claiming a server must check and set its state as one step. If these were two, both threads
// could see it free and both go on to install.
TEST_F(ServerRecords, OfTwoConcurrentBeginsExactlyOneWins) {
  for (int round = 0; round < 200; ++round) {
    // A new id for each round, so no state from an earlier round can refuse both threads.
    const std::string id = fmt::format("r{}", round);
    std::atomic<int> wins{0};
    std::vector<std::string> refusals;
    std::mutex refusals_mutex;
    // Both threads run this same code; the counter is atomic and the list of refusals has its own
    // mutex because either thread may write to them.
    auto attempt = [&] {
      try {
        srv_->begin(id, "installing");
        ++wins;
      } catch (const CommandError& e) {
        std::lock_guard lock(refusals_mutex);
        refusals.emplace_back(e.what());
      }
    };
    std::thread a(attempt), b(attempt);
    // Both joins come before the assertions. A failed ASSERT returns from the test, and destroying
    // a thread that is still joinable would end the whole program.
    a.join();
    b.join();
    ASSERT_EQ(wins.load(), 1) << id;
    // The loser is told the state that the winner has just set, so the refusal also proves that
    // the state was stored with the claim.
    ASSERT_EQ(refusals, std::vector<std::string>{"This server is busy (installing)"});
  }
  // Clearing gives the id back: it reads as stopped and can be claimed again.
  srv_->clear("r0");
  EXPECT_EQ(srv_->state_of("r0"), "stopped");
  EXPECT_NO_THROW(srv_->begin("r0", "preparing"));
}

TEST_F(ServerRecords, EventsCarryTheirKeysAndTheConsoleKeepsTheNewest2000Lines) {
  srv_->begin("s1", "preparing");
  // The three calls pass different extras: new keys are added to the standard ones, a "state" key
  // replaces the real state in that event, and a value that is no object is ignored. The event
  // after the replacement shows "preparing" again, so the stored state was not changed.
  srv_->emit_status("s1", {{"message", "boom"}, {"error", true}});
  srv_->emit_status("s1", {{"state", "replaced"}});
  srv_->emit_status("s1", "not an object");
  srv_->progress("s1", 5, 10, "Java 21");
  for (int i = 0; i < 2001; ++i) srv_->log("s1", fmt::format("line {}", i));

  const auto seen = events();
  // The claim gives event 0, the three statuses 1 to 3, the progress 4, and the log lines follow
  // from 5. ASSERT is used because the indexing below would run past a shorter list.
  ASSERT_EQ(seen.size(), 5u + 2001u);
  EXPECT_EQ(seen[0].name, "server-status");
  EXPECT_EQ(seen[0].payload.dump(), R"({"id":"s1","players":[],"state":"preparing"})");
  EXPECT_EQ(seen[1].payload.dump(), R"({"error":true,"id":"s1","message":"boom","players":[],"state":"preparing"})");
  EXPECT_EQ(seen[2].payload["state"], "replaced");
  EXPECT_EQ(seen[3].payload.dump(), R"({"id":"s1","players":[],"state":"preparing"})");
  EXPECT_EQ(seen[4].name, "server-progress");
  EXPECT_EQ(seen[4].payload.dump(), R"({"done":5,"id":"s1","label":"Java 21","total":10})");
  EXPECT_EQ(seen.back().name, "server-log");
  EXPECT_EQ(seen.back().payload.dump(), R"({"id":"s1","line":"line 2000"})");

  const auto console = srv_->console("s1");
  ASSERT_EQ(console.size(), 2000u);
  EXPECT_EQ(console.front(), "line 1");
  EXPECT_EQ(console.back(), "line 2000");
  srv_->clear("s1");
  EXPECT_EQ(srv_->console("s1").size(), 2000u);  // the last lines stay readable after the end
}

// The page is slow to take a batch: console lines wait, the newest 2000 of them, with the other events in line
// behind them; the console buffer keeps its own 2000.
TEST(ServerEvents, ConsoleLinesWaitInABoundedBacklogInOrder) {
  TempDir dir;
  struct Batch {
    std::string name;
    std::vector<nlohmann::json> payloads;
  };
  std::mutex mutex;
  std::vector<Batch> batches;
  std::vector<std::function<void()>> out;  // the deliveries the page has not confirmed yet
  // The single-event callback is null and the batch callback takes its place. It keeps each
  // delivery function uncalled, which is how the test plays a slow page.
  auto srv = Servers::create(dir.path(), zarvo_core::http_client(), nullptr,
                             [&](const std::string& name, std::vector<nlohmann::json> payloads,
                                 std::function<void()> delivered) {
                               std::lock_guard lock(mutex);
                               batches.push_back({name, std::move(payloads)});
                               out.push_back(std::move(delivered));
                             });
  // Confirms the oldest outstanding delivery and returns false when there is none. The function is
  // taken out under the lock but called after it is released, because confirming can send the next
  // batch straight into the callback above, which locks the same mutex.
  const auto confirm = [&] {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex);
      if (out.empty()) return false;
      next = std::move(out.front());
      out.erase(out.begin());
    }
    next();
    return true;
  };

  // Nothing is outstanding yet, so this line leaves at once as a batch of its own. What follows
  // has to wait for its confirmation.
  srv->log("s1", "first");
  for (int i = 0; i < 5000; ++i) srv->log("s1", fmt::format("line {}", i));
  srv->emit_status("s1");
  srv->log("s1", "after");
  srv->log("s2", "other server");
  ASSERT_EQ(batches.size(), 1u) << "a second batch went out before the first was taken";
  EXPECT_EQ(batches[0].payloads, std::vector<nlohmann::json>({{{"id", "s1"}, {"line", "first"}}}));
  // Each confirmation may release another batch, so this runs until none is outstanding.
  while (confirm()) {
  }

  // The status event splits the waiting lines, because merging those on either side of it would
  // change the order. That gives the first line, the lines before the status, the status itself,
  // and the lines after it.
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[1].name, "server-log");
  // The limit of 2000 waiting lines is shared by both servers. "after" and "other server" take two
  // places, which leaves 1998 for the numbered lines, 3002 to 4999.
  ASSERT_EQ(batches[1].payloads.size(), 2000u - 2u);
  EXPECT_EQ(batches[1].payloads.front()["line"], "line 3002");
  EXPECT_EQ(batches[1].payloads.back()["line"], "line 4999");
  EXPECT_EQ(batches[2].name, "server-status");
  EXPECT_EQ(batches[3].payloads, std::vector<nlohmann::json>({{{"id", "s1"}, {"line", "after"}},
                                                               {{"id", "s2"}, {"line", "other server"}}}));
  const auto console = srv->console("s1");
  ASSERT_EQ(console.size(), 2000u);
  EXPECT_EQ(console.front(), "line 3001");
  EXPECT_EQ(console.back(), "after");

  // Once everything was taken, the next line goes out at once, and a page that takes each batch before the
  // emitter returns gets every line in order.
  batches.clear();
  srv->log("s1", "alone");
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_TRUE(confirm());
  std::vector<std::string> lines;
  // Confirms inside the callback, before the log call returns. The 10000 lines are far more than
  // the backlog holds, so a missing one would mean that confirmed lines still counted as waiting.
  auto eager = Servers::create(dir.path(), zarvo_core::http_client(), nullptr,
                               [&](const std::string&, std::vector<nlohmann::json> payloads,
                                   std::function<void()> delivered) {
                                 for (const auto& p : payloads) lines.push_back(p["line"]);
                                 delivered();
                               });
  for (int i = 0; i < 10000; ++i) eager->log("s1", std::to_string(i));
  ASSERT_EQ(lines.size(), 10000u);
  EXPECT_EQ(lines[9999], "9999");
}

TEST_F(ServerRecords, UpdateChecksEachField) {
  make("s1");
  // Adds the id to its own copy of the arguments, so a case names just the field it changes. It
  // returns the outcome whether the call was accepted or refused.
  const auto update = [&](nlohmann::json args) {
    args["id"] = "s1";
    return rows_.run("server_update", args);
  };
  // The memory cases sit on both sides of each limit; 64 GB is 65536 MB. The Java options are
  // judged word by word, and "-jar" is refused although it starts with a hyphen. The NUL case
  // gives its length of 7 because a string built from the bare literal would end at the NUL.
  const struct {
    nlohmann::json args;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{"memoryMb", 511}}, "The memory must be between 512 MB and 64 GB"},
      {{{"memoryMb", 512}}, ""},
      {{{"memoryMb", 65536}}, ""},
      {{{"memoryMb", 65537}}, "The memory must be between 512 MB and 64 GB"},
      {{{"name", "   "}}, "Enter a name for the server"},
      {{{"name", std::string(41, 'n')}}, "The name is too long or contains invalid characters"},
      {{{"name", "a\tb"}}, "The name is too long or contains invalid characters"},
      {{{"name", "a\u0085b"}}, "The name is too long or contains invalid characters"},
      {{{"extraArgs", "-Xss1M -jar"}}, "\"-jar\" is not a valid Java option (they start with -)"},
      {{{"extraArgs", "-Xss1M  nogui"}}, "\"nogui\" is not a valid Java option (they start with -)"},
      {{{"extraArgs", std::string("-Dx=a\0b", 7)}}, "Java arguments cannot contain a NUL character"},
  };
  for (const auto& item : cases) {
    const auto outcome = update(item.args);
    if (item.error.empty()) {
      EXPECT_TRUE(outcome.ok) << item.args.dump() << ": " << outcome.error;
    } else {
      EXPECT_EQ(outcome.error, item.error) << item.args.dump();
    }
  }
  EXPECT_EQ(srv_->load("s1").memory_mb, 65536u);  // the refused 65537 wrote nothing

  // Forty characters but 80 bytes in UTF-8. With 41 plain letters refused above, this shows that
  // the limit counts characters, not bytes.
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "é";
  // Blanks around a value are trimmed, but the run of blanks between two Java options is kept as
  // typed. A null memory means no change, so the 65536 accepted earlier stays.
  const auto view = update({{"name", "  " + forty + " "},
                            {"extraArgs", "  -Xss1M   -Dx=1  "},
                            {"javaPath", "  /opt/java/bin/java "},
                            {"memoryMb", nullptr}});
  ASSERT_TRUE(view.ok) << view.error;
  EXPECT_EQ(view.value["name"], forty);
  EXPECT_EQ(view.value["extraArgs"], "-Xss1M   -Dx=1");
  EXPECT_EQ(view.value["javaPath"], "/opt/java/bin/java");
  EXPECT_EQ(view.value["memoryMb"], 65536);
  // Unlike null, an empty string is a value: it clears the field.
  EXPECT_EQ(update({{"extraArgs", ""}, {"javaPath", ""}}).value["extraArgs"], "");
  EXPECT_EQ(srv_->load("s1").java_path, "");
  EXPECT_EQ(rows_.error("server_update", {{"id", "ghost"}}), "Unknown server");
}

TEST_F(ServerRecords, DeleteRefusesABusyServerAndFollowsNoLink) {
  make("s1");
  // Sets the state without any process, which is enough to make the delete refuse.
  srv_->begin("s1", "running");
  EXPECT_EQ(rows_.error("server_delete", {{"id", "s1"}}), "Stop the server first");
  EXPECT_TRUE(fs::exists(folder("s1") / "server.json"));
  srv_->clear("s1");

  // Lies beside the servers folder and is reached from the data folder through a link. A delete
  // that followed the link would take keep.txt with it; the right one removes the link itself.
  const fs::path outside = dir_ / "outside";
  write_text(outside / "keep.txt", "mine");
  fs::create_directories(folder("s1") / "data");
  fs::create_directory_symlink(outside, folder("s1") / "data" / "linked");
  srv_->log("s1", "old line");
  EXPECT_TRUE(rows_.ok("server_delete", {{"id", "s1"}}).is_null());
  EXPECT_FALSE(fs::exists(folder("s1")));
  EXPECT_EQ(read_text(outside / "keep.txt"), "mine");
  // The console buffer goes with the server, whereas clearing the state alone keeps it.
  EXPECT_TRUE(srv_->console("s1").empty());
  EXPECT_EQ(srv_->state_of("s1"), "stopped");
  EXPECT_EQ(rows_.error("server_delete", {{"id", "s1"}}), "Unknown server");
}

// A delete takes the folder out of the list in one step; what a delete cut short left under its hidden name is
// never listed, and the next start removes it.
TEST_F(ServerRecords, ADeleteLeavesNothingListedAndTheStartTakesWhatACutShortOneLeft) {
  make("s1", 1);
  make("s2", 2);
  write_text(folder("s2") / "data" / "world" / "level.dat", "world");
  // Renaming a complete server imitates a delete that was interrupted after its first step. The
  // record inside is still readable, so it is the hidden name that must keep it off the list.
  const fs::path away = dir_ / "servers" / ".zarvo-deleted-0123456789abcdef";
  fs::rename(folder("s2"), away);
  const auto listed = rows_.ok("server_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], "s1");

  // A second manager on the same folder stands for the next program start. Creating it is enough
  // to remove the leftover, and the ordinary server beside it must survive.
  const auto started =
      Servers::create(dir_.path(), zarvo_core::http_client(), [](const std::string&, const nlohmann::json&) {});
  EXPECT_FALSE(fs::exists(away));
  EXPECT_EQ(started->load("s1").name, "Server s1");

  EXPECT_TRUE(rows_.ok("server_delete", {{"id", "s1"}}).is_null());
  // Looks at the folder itself rather than the list, since the list would not show a leftover
  // under the hidden name.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir_ / "servers")) left.push_back(entry.path().filename().string());
  EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& name) {
    return name.starts_with("s1") || name.starts_with(".zarvo-deleted-");
  })) << fmt::format("{}", fmt::join(left, " "));
}

TEST_F(ServerRecords, SoftwareTableAndLocalAddress) {
  const auto software = rows_.ok("server_software");
  ASSERT_EQ(software.size(), 5u);
  EXPECT_EQ(software[0], nlohmann::json({{"id", "paper"},
                                         {"label", "Paper"},
                                         {"description", "Fast and stable, runs Bukkit/Spigot plugins. The best "
                                                         "choice for most servers."},
                                         {"kind", "plugins"}}));
  EXPECT_EQ(software[4]["id"], "vanilla");
  EXPECT_EQ(software[4]["kind"], "");
  EXPECT_EQ(servers::srvlabel("folia"), "Folia");
  // An id that is not in the table gets a neutral phrase that still fits into a sentence.
  EXPECT_EQ(servers::srvlabel("forge"), "this server");

  const auto address = rows_.ok("server_local_ip");
  // The answer depends on the machine, and null is allowed. If there is an address, it must be one
  // that others could use, so neither loopback nor the wildcard.
  if (!address.is_null()) {
    const std::string text = address.get<std::string>();
    EXPECT_FALSE(text.starts_with("127.")) << text;
    EXPECT_NE(text, "0.0.0.0");
  }
}

TEST_F(ServerRecords, IdsNamesAndTheMemberReader) {
  const std::string id = servers::new_id();
  EXPECT_EQ(id[0], 's');
  EXPECT_TRUE(servers::valid_id(id));
  // Finding nothing outside this set means that the id is made of hex digits and the leading
  // letter, so it can serve as a folder name.
  EXPECT_EQ(id.find_first_not_of("s0123456789abcdef"), std::string::npos);
  EXPECT_EQ(servers::s({{"a", "x"}, {"b", 1}, {"c", nullptr}}, "a"), "x");
  EXPECT_EQ(servers::s({{"b", 1}}, "b"), "");
  EXPECT_EQ(servers::s({{"b", 1}}, "missing"), "");
  EXPECT_EQ(servers::s(nlohmann::json::array(), "a"), "");
}

}  // namespace
