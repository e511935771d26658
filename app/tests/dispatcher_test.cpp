// The dispatcher without any transport: routing, argument decoding and its texts, answering, threads.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "commands/registry.hpp"
#include "dispatch/dispatcher.hpp"
#include "zarvo_core/base/error.hpp"
#include "zarvo_core/net/http_client.hpp"

namespace zarvo_app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Collects every answer given to one invocation.
struct Answers {
  // Guards `given` and `signalled`, which the answering thread writes; `call` takes it before
  // counting the answers.
  std::mutex mutex;
  std::vector<Answer> given;
  // Becomes ready with the first answer. A promise hands out its future only once, so one
  // `Answers` serves one invocation.
  std::promise<void> first;
  // Setting a promise twice throws. With this flag a second answer is merely stored in `given`,
  // where a test can count it.
  bool signalled = false;

  // The worker that answered may still be leaving the lock when the test has seen the answer and ends.
  ~Answers() { std::lock_guard lock(mutex); }

  // The handle's callback holds a bare `this`, so the `Answers` must outlive every copy of the
  // handle that can still answer.
  Reply reply() {
    return Reply([this](Answer answer) {
      std::lock_guard lock(mutex);
      // Stored before the promise is set: whoever wakes on the future finds at least one entry in
      // `given`.
      given.push_back(std::move(answer));
      if (!signalled) {
        signalled = true;
        first.set_value();
      }
    });
  }
};

// GoogleTest builds a fresh fixture for each test, so rows added to `table`, a replaced `pool` and
// the run count do not carry over. The rows decode their arguments through `Call` and return them
// as JSON, which lets a test compare what went in with what the body saw.
class DispatcherTest : public ::testing::Test {
 protected:
  // No UI state is registered here; `InjectedStateMustBeManaged` depends on that for its first,
  // refused call.
  DispatcherTest() {
    auto state = std::make_shared<AppState>("/nonexistent/Zarvo", zarvo_core::http_client());
    managed = std::make_shared<Managed>(state);
    table = std::make_shared<CommandTable>();
    // Rows shaped like real ones: the bodies echo what they decoded.
    table->add("get_instance", Mode::async, [this](Call& call) -> json {
      // Decoding comes before the count, here and in the other counting rows: a decoder that
      // throws leaves `body_runs` as it was, so a count of 0 shows that no body got past its
      // arguments.
      auto id = call.text("id");
      ++body_runs;
      return {{"id", id}};
    });
    table->add("update_instance_settings", Mode::async, [this](Call& call) -> json {
      // The order of these calls decides which key an error names. With an empty object all four
      // are missing, and the expected text speaks of `id` alone.
      auto id = call.text("id");
      auto min = call.u32("minMemMb");
      auto max = call.u32("maxMemMb");
      auto jvm = call.text("jvmArgs");
      ++body_runs;
      return {{"id", id}, {"min", min}, {"max", max}, {"jvm", jvm}};
    });
    table->add("list_mods", Mode::async, [this](Call& call) -> json {
      auto id = call.text("id");
      // The text is decoded to a kind and turned back by `to_string`, so "resourcepack" must
      // survive both directions.
      auto kind = call.kind("kind");
      auto world = call.opt_text("world");
      ++body_runs;
      // Both branches have to be `json`, since the optional's text and `nullptr` share no type; no
      // world is thus returned as null.
      return {{"id", id}, {"kind", to_string(kind)}, {"world", world ? json(*world) : json(nullptr)}};
    });
    table->add("play", Mode::async, [this](Call& call) -> json {
      auto id = call.text("id");
      auto world = call.opt_text("world");
      ++body_runs;
      return world ? json(*world) : json(nullptr);
    });
    // Exercises the decoders the other rows leave out. An argument is reached only when those
    // above it decoded, so the case for a missing `settings` has to supply a valid `flag`, `paths`
    // and `values`.
    table->add("typed", Mode::sync, [this](Call& call) -> json {
      auto flag = call.boolean("flag");
      auto maybe = call.opt_bool("maybe");
      auto offset = call.opt_u32("offset");
      auto paths = call.strings("paths");
      auto values = call.string_map("values");
      // Takes whatever JSON stands under the key, null included, but the key itself must be there.
      auto settings = call.value("settings");
      ++body_runs;
      return {{"flag", flag},
              {"maybe", maybe ? json(*maybe) : json(nullptr)},
              {"offset", offset ? json(*offset) : json(nullptr)},
              {"paths", paths},
              {"values", values},
              {"settings", settings}};
    });
    // Needs the UI state rather than an argument, and does not raise `body_runs`.
    table->add("load_ui_settings", Mode::sync, [](Call& call) -> json { return call.ui().dir.string(); });
  }

  // Built anew for each use from the current members, so a test can swap `pool` between two calls
  // and the next one runs on the new pool.
  Dispatcher dispatcher() const { return Dispatcher(table, managed, pool); }

  // Invokes and waits for the first answer; fails the test when none comes.
  Answer call(const std::string& name, json args) {
    auto answers = std::make_shared<Answers>();
    auto first = answers->first.get_future();
    dispatcher().invoke(name, std::move(args), answers->reply());
    // The limit turns a lost answer into a failed test instead of one that hangs.
    if (first.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << name << " was never answered";
      return {};
    }
    std::this_thread::sleep_for(20ms);  // room for a wrongful second answer
    // A worker giving a second answer could be appending at this moment, so the vector is read
    // under its lock.
    std::lock_guard lock(answers->mutex);
    EXPECT_EQ(answers->given.size(), 1u) << name;
    return answers->given.front();
  }

  // Goes through `call`, so each use also checks that exactly one answer came; the error text is
  // returned for the test to compare.
  std::string rejection(const std::string& name, json args) {
    auto answer = call(name, std::move(args));
    EXPECT_FALSE(answer.ok) << name << " resolved with " << answer.value.dump();
    return answer.error;
  }

  std::shared_ptr<Managed> managed;
  std::shared_ptr<CommandTable> table;
  // Replaceable: `AWorkerThatCannotStartAnswersOnceAndTheBodyNeverRuns` puts in a pool whose
  // threads fail to start, then a working one.
  std::shared_ptr<TaskPool> pool = std::make_shared<TaskPool>();
  // Atomic because async bodies raise it on worker threads while the test reads it on its own.
  std::atomic<int> body_runs{0};
};

TEST_F(DispatcherTest, NamesOutsideTheTableAreNotFound) {
  // Near misses of real names: other case, a trailing blank, a plural, nothing at all. The lookup
  // must match exactly.
  for (const std::string name : {"Play", "PLAY", "play ", "get_instances", ""}) {
    Answers answers;
    // Kept alive past the checks, because a handle whose last copy is dropped unanswered answers
    // by itself and would fill `given`. It is declared after `answers` and so destroyed first,
    // while the callback's target still exists.
    Reply held = answers.reply();
    // `dispatch` reports an unknown name by returning false and leaves the answering to its
    // caller; `invoke`, used by `rejection` below, gives the "not found" text.
    EXPECT_FALSE(dispatcher().dispatch(name, json::object(), held)) << name;
    EXPECT_TRUE(answers.given.empty()) << "dispatch answered an unhandled name";
    EXPECT_EQ(rejection(name, json::object()), "Command " + name + " not found");
  }
  EXPECT_EQ(body_runs, 0);
}

TEST_F(DispatcherTest, UndecodableArgumentsAreRefusedBeforeTheBody) {
  struct Case {
    const char* command;
    json args;
    const char* text;
  };
  // Apart from the empty inputs, each row has one defect, so the expected text can name only that
  // key. The u32 rows separate a wrong value from a wrong type: -1 and 4294967296 (2^32, one past
  // the largest u32) are integers out of range, while 1.5 and "512" are no integers at all. An
  // array in place of the object counts as a missing key.
  const Case cases[] = {
      {"get_instance", json::object(),
       "invalid args `id` for command `get_instance`: command get_instance missing required key id"},
      {"get_instance", {{"id", nullptr}}, "invalid args `id` for command `get_instance`: invalid type: null, expected a string"},
      {"get_instance", {{"id", 5}}, "invalid args `id` for command `get_instance`: invalid type: integer `5`, expected a string"},
      {"get_instance", json::array(),
       "invalid args `id` for command `get_instance`: command get_instance missing required key id"},
      {"update_instance_settings", json::object(),
       "invalid args `id` for command `update_instance_settings`: command update_instance_settings missing required "
       "key id"},
      {"update_instance_settings", {{"id", "a"}, {"minMemMb", -1}, {"maxMemMb", 2048}, {"jvmArgs", ""}},
       "invalid args `minMemMb` for command `update_instance_settings`: invalid value: integer `-1`, expected u32"},
      {"update_instance_settings", {{"id", "a"}, {"minMemMb", 1.5}, {"maxMemMb", 2048}, {"jvmArgs", ""}},
       "invalid args `minMemMb` for command `update_instance_settings`: invalid type: floating point `1.5`, expected "
       "u32"},
      {"update_instance_settings", {{"id", "a"}, {"minMemMb", 4294967296ULL}, {"maxMemMb", 2048}, {"jvmArgs", ""}},
       "invalid args `minMemMb` for command `update_instance_settings`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"update_instance_settings", {{"id", "a"}, {"minMemMb", "512"}, {"maxMemMb", 2048}, {"jvmArgs", ""}},
       "invalid args `minMemMb` for command `update_instance_settings`: invalid type: string \"512\", expected u32"},
      {"update_instance_settings", {{"id", "a"}, {"minMemMb", 512}, {"jvmArgs", ""}},
       "invalid args `maxMemMb` for command `update_instance_settings`: command update_instance_settings missing "
       "required key maxMemMb"},
      {"list_mods", {{"id", "a"}, {"kind", "mods"}},
       "invalid args `kind` for command `list_mods`: unknown variant `mods`, expected one of `mod`, `resourcepack`, "
       "`shader`, `datapack`"},
      {"list_mods", {{"id", "a"}, {"kind", "Mod"}},
       "invalid args `kind` for command `list_mods`: unknown variant `Mod`, expected one of `mod`, `resourcepack`, "
       "`shader`, `datapack`"},
      {"list_mods", {{"id", "a"}, {"kind", "mod"}, {"world", 3}},
       "invalid args `world` for command `list_mods`: invalid type: integer `3`, expected a string"},
      {"typed", {{"flag", "yes"}, {"paths", json::array()}, {"values", json::object()}, {"settings", 1}},
       "invalid args `flag` for command `typed`: invalid type: string \"yes\", expected a boolean"},
      {"typed", {{"flag", true}, {"paths", {"a", 1}}, {"values", json::object()}, {"settings", 1}},
       "invalid args `paths` for command `typed`: invalid type: integer `1`, expected a string"},
      {"typed", {{"flag", true}, {"paths", "a"}, {"values", json::object()}, {"settings", 1}},
       "invalid args `paths` for command `typed`: invalid type: string \"a\", expected a sequence"},
      {"typed", {{"flag", true}, {"paths", json::array()}, {"values", {{"k", 1}}}, {"settings", 1}},
       "invalid args `values` for command `typed`: invalid type: integer `1`, expected a string"},
      {"typed", {{"flag", true}, {"paths", json::array()}, {"values", json::object()}},
       "invalid args `settings` for command `typed`: command typed missing required key settings"},
      {"typed", {{"flag", true}, {"offset", -3}, {"paths", json::array()}, {"values", json::object()}, {"settings", 1}},
       "invalid args `offset` for command `typed`: invalid value: integer `-3`, expected u32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejection(c.command, c.args), c.text) << c.args.dump();
  }
  // One check after the loop is enough, since the count never goes down.
  EXPECT_EQ(body_runs, 0) << "a body ran although its arguments could not be decoded";
}

TEST_F(DispatcherTest, DecodedArgumentsReachTheBody) {
  // Both ends of the u32 range, 0 and 4294967295, must pass unchanged.
  auto settings = call("update_instance_settings",
                       {{"id", "a"}, {"minMemMb", 0}, {"maxMemMb", 4294967295ULL}, {"jvmArgs", "-Xss1M"}});
  ASSERT_TRUE(settings.ok) << settings.error;
  EXPECT_EQ(settings.value, json({{"id", "a"}, {"min", 0}, {"max", 4294967295ULL}, {"jvm", "-Xss1M"}}));

  auto mods = call("list_mods", {{"id", "a"}, {"kind", "resourcepack"}});
  ASSERT_TRUE(mods.ok) << mods.error;
  EXPECT_EQ(mods.value["kind"], "resourcepack");

  // A missing optional key and a null both mean none; extra keys are ignored.
  EXPECT_EQ(call("play", {{"id", "a"}}).value, nullptr);
  EXPECT_EQ(call("play", {{"id", "a"}, {"world", nullptr}}).value, nullptr);
  EXPECT_EQ(call("play", {{"id", "a"}, {"world", "New World"}}).value, "New World");
  EXPECT_EQ(call("get_instance", {{"id", "x"}, {"extra", 1}, {"mcVersion", {1, 2}}}).value, json({{"id", "x"}}));

  // Two nulls with different meanings: for the optional `maybe` it means none, for `settings` it
  // is the value itself. Both come back as null.
  auto typed = call("typed", {{"flag", false},
                              {"maybe", nullptr},
                              {"offset", 7},
                              {"paths", {"a", "b"}},
                              {"values", {{"motd", "hi"}}},
                              {"settings", nullptr}});
  ASSERT_TRUE(typed.ok) << typed.error;
  EXPECT_EQ(typed.value, json({{"flag", false},
                               {"maybe", nullptr},
                               {"offset", 7},
                               {"paths", {"a", "b"}},
                               {"values", {{"motd", "hi"}}},
                               {"settings", nullptr}}));
}

TEST_F(DispatcherTest, EveryFailureOfABodyIsAnsweredOnce) {
  struct Case {
    const char* name;
    Mode mode;
    std::function<void()> fail;
    const char* text;
  };
  // A chain of messages is joined with ": " from the outermost inwards, so three parts give
  // "installing 1.20.1: downloading x: timed out". The failed request gains a second line about
  // the connection, and a thrown 42, which is no `std::exception`, still yields a text.
  const Case cases[] = {
      {"chain_sync", Mode::sync,
       [] { throw zarvo_core::Error(std::vector<std::string>{"installing 1.20.1", "downloading x", "timed out"}); },
       "installing 1.20.1: downloading x: timed out"},
      {"chain_async", Mode::async, [] { throw zarvo_core::Error("no java executable found in /opt"); },
       "no java executable found in /opt"},
      {"own_text", Mode::async, [] { throw CommandError("This instance is already running"); },
       "This instance is already running"},
      {"network", Mode::async,
       [] { throw zarvo_core::Error(std::vector<std::string>{"fetching the manifest", "error sending request for url (https://x/)"}); },
       "fetching the manifest: error sending request for url (https://x/)\nNo internet connection?"},
      {"plain", Mode::sync, [] { throw std::runtime_error("bad thing"); }, "bad thing"},
      {"not_an_exception", Mode::async, [] { throw 42; }, "unknown failure"},
  };
  for (const auto& c : cases) {
    // `fail` is copied into the row because `table` belongs to the fixture and outlives the local
    // `cases`.
    table->add(c.name, c.mode, [fail = c.fail](Call&) -> json {
      fail();
      // Not reached, as each `fail` throws; it only gives the lambda a value to return.
      return nullptr;
    });
  }
  for (const auto& c : cases) EXPECT_EQ(rejection(c.name, json::object()), c.text) << c.name;
}

TEST_F(DispatcherTest, SyncRunsOnTheCallingThreadAsyncOnAWorker) {
  const auto main_thread = std::this_thread::get_id();
  std::thread::id sync_thread, async_thread;
  std::promise<void> release;
  // Shared so that the lambda below can hold its own copy; a plain future cannot be copied.
  auto released = release.get_future().share();
  table->add("sync_probe", Mode::sync, [&](Call&) -> json {
    sync_thread = std::this_thread::get_id();
    return "sync";
  });
  table->add("async_probe", Mode::async, [&, released](Call&) -> json {
    // Written without a lock. The test reads it only after the answer's future is ready, which
    // puts this write before that read.
    async_thread = std::this_thread::get_id();
    released.wait();
    return "async";
  });

  Answers sync_answers;
  ASSERT_TRUE(dispatcher().dispatch("sync_probe", json::object(), sync_answers.reply()));
  // A sync command has been answered by the time dispatch returns.
  ASSERT_EQ(sync_answers.given.size(), 1u);
  EXPECT_EQ(sync_answers.given[0].value, "sync");
  EXPECT_EQ(sync_thread, main_thread);

  Answers async_answers;
  auto answered = async_answers.first.get_future();
  ASSERT_TRUE(dispatcher().dispatch("async_probe", json::object(), async_answers.reply()));
  // An async command returns at once: its body is still waiting.
  EXPECT_EQ(answered.wait_for(50ms), std::future_status::timeout);
  // The body waits for this, so the answer can arrive only from here on.
  release.set_value();
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(async_answers.given[0].value, "async");
  EXPECT_NE(async_thread, main_thread);
}

TEST_F(DispatcherTest, ALongAsyncCommandNeverDelaysAnother) {
  // Each command waits for the one invoked after it: with a fixed number of workers this would never finish.
  constexpr int chain = 24;
  std::vector<std::promise<void>> started(chain);
  for (int i = 0; i < chain; ++i) {
    // Step i announces itself, then waits until step i+1 has started; the last, step 23, waits for
    // nothing. A single worker taking them in order would stay in step 0 for good.
    table->add("step" + std::to_string(i), Mode::async, [&started, i](Call&) -> json {
      started[i].set_value();
      // The future of each promise is taken once, by the step before it. The bound keeps step 23
      // from reaching for a 25th promise.
      if (i + 1 < chain) started[i + 1].get_future().wait();
      return i;
    });
  }
  std::vector<std::shared_ptr<Answers>> answers;
  std::vector<std::future<void>> done;
  // All steps are invoked before the first is waited for: step 0 cannot answer until step 1 has
  // been started as well.
  for (int i = 0; i < chain; ++i) {
    answers.push_back(std::make_shared<Answers>());
    done.push_back(answers.back()->first.get_future());
    dispatcher().invoke("step" + std::to_string(i), json::object(), answers.back()->reply());
  }
  for (int i = 0; i < chain; ++i) {
    ASSERT_EQ(done[i].wait_for(10s), std::future_status::ready) << "step " << i << " was held up";
    EXPECT_EQ(answers[i]->given[0].value, i);
  }
}

TEST_F(DispatcherTest, AWorkerThatCannotStartAnswersOnceAndTheBodyNeverRuns) {
  // The starter throws a `std::system_error` as `std::thread` does when the system has no thread
  // to give. On Linux this code is number 11, which the expected text carries.
  pool = std::make_shared<TaskPool>(std::chrono::seconds(30), [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  // The page is told which command could not start, not only what the system said.
  EXPECT_EQ(rejection("get_instance", {{"id", "pack"}}),
            "could not start a worker for get_instance: Resource temporarily unavailable (os error 11)");
  // Time for a body that was wrongly queued or started to show itself in the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(body_runs, 0);
  // A thread that failed to start must not stay counted.
  EXPECT_EQ(pool->threads(), 0u);
  // Once threads start again, the pool works and the refused task is not among its work.
  pool = std::make_shared<TaskPool>();
  EXPECT_EQ(call("get_instance", {{"id", "next"}}).value, (json{{"id", "next"}}));
  // The count runs on from the start of the test, so a late run of the refused "pack" would make
  // it 2.
  EXPECT_EQ(body_runs, 1);
}

TEST(ParseArguments, DepthIsLimitedBeforeAnythingIsBuilt) {
  // Gives `depth` opening brackets and as many closing ones: a depth of 3 is "[[[]]]".
  const auto nested = [](int depth, char open = '[', char close = ']') {
    return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
  };
  // Exactly at the limit and accepted; the size is 1 because the outermost array holds just the
  // next one.
  EXPECT_EQ(parse_arguments(nested(128)).size(), 1u);
  // Brackets inside a string are text, not nesting: 500 of each come through as 1000 characters.
  EXPECT_EQ(parse_arguments(R"({"name": ")" + nested(500) + R"("})")["name"].get<std::string>().size(), 1000u);
  // Folds both outcomes into one string to compare. An exception other than `CommandError` escapes
  // and fails the test.
  const auto text_of = [](const std::string& text) {
    try {
      parse_arguments(text);
      return std::string("<parsed>");
    } catch (const CommandError& e) {
      return std::string(e.what());
    }
  };
  // One level past the limit.
  EXPECT_EQ(text_of(nested(129)), "the arguments are nested more than 128 deep");
  EXPECT_EQ(text_of(nested(100000)), "the arguments are nested more than 128 deep");
  // The text is also cut off and so no valid JSON, yet the depth is what must be reported: it is
  // checked before the parser gets to the missing end.
  EXPECT_EQ(text_of("{\"a\":" + std::string(100000, '[') + "1"), "the arguments are nested more than 128 deep");
  EXPECT_EQ(text_of("{\"a\": "), "the arguments are not JSON");
  // A value too long to echo is cut in the reason of the "invalid args" text.
  EXPECT_EQ(Args("set_icon", {{"path", 5}}).invalid("path", zarvo_core::json::describe(json(std::string(100000, 'x')))),
            "invalid args `path` for command `set_icon`: string \"" + std::string(64, 'x') + "…\"");
}

TEST_F(DispatcherTest, InjectedStateMustBeManaged) {
  // Has to come before `manage_ui` below, while the fixture still has no UI state.
  EXPECT_EQ(rejection("load_ui_settings", json::object()),
            "state not managed for field `ui` on command `load_ui_settings`");
  managed->manage_ui(std::make_shared<UiState>("/config/net.pellorin.zarvo"));
  auto answer = call("load_ui_settings", json::object());
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value, "/config/net.pellorin.zarvo");
}

TEST(ReplyTest, AnHandleDroppedUnansweredStillAnswersOnce) {
  std::vector<Answer> given;
  {
    Reply reply([&](Answer a) { given.push_back(std::move(a)); });
    // Both handles stand for the same invocation. When the last of them goes, one refusal is
    // given, not one for each.
    Reply copy = reply;
  }
  ASSERT_EQ(given.size(), 1u);
  EXPECT_FALSE(given[0].ok);

  given.clear();
  {
    Reply reply([&](Answer a) { given.push_back(std::move(a)); });
    // The first answer settles the invocation: neither the later reject nor the drop at the end of
    // the block may add another.
    reply.resolve(1);
    reply.reject("late");
  }
  ASSERT_EQ(given.size(), 1u);
  EXPECT_TRUE(given[0].ok);
}

// A result the body wrote as text reaches the transport as that text, never made a tree; a value is sent as the
// same compact text, with bytes that are not UTF-8 replaced rather than failing the answer.
TEST(ReplyTest, AWrittenResultIsSentAsItIs) {
  // Not what a value would be dumped as (a blank, a key order of its own): only a text passed on as it is stays so.
  const std::string written = R"({"b":1, "a":[2]})";
  // The lone byte C3 opens a two-byte UTF-8 character that never ends, so it is sent as the
  // replacement character, EF BF BD. A result with nothing in it is sent as null.
  const std::vector<std::pair<Result, std::string>> cases = {
      {Result::written(written), written},
      {Result(nlohmann::ordered_json{{"b", 1}, {"a", {2}}}), R"({"b":1,"a":[2]})"},
      {Result(std::string("caf\xC3")), "\"caf\xEF\xBF\xBD\""},
      {Result(), "null"},
  };
  for (const auto& [result, text] : cases) {
    SCOPED_TRACE(text);
    std::vector<Answer> given;
    // The temporary handle is gone by the end of this statement, so the size check below also
    // covers an answer given on its destruction.
    Reply([&](Answer a) { given.push_back(std::move(a)); }).resolve(result);
    ASSERT_EQ(given.size(), 1u);
    ASSERT_TRUE(given[0].ok);
    // The answer must carry a text exactly when the result did, which shows that a written one was
    // not turned into a value on the way.
    EXPECT_EQ(given[0].written.has_value(), result.written_text().has_value());
    EXPECT_EQ(take_result_text(given[0]), text);
  }
  // A written result can still be asked for as a value; its text is then read as JSON.
  EXPECT_EQ(Result::written(written).value(), (nlohmann::ordered_json{{"b", 1}, {"a", {2}}}));
}

TEST(CommandTableTest, TheShippedTableHoldsTheSystemRowsAndRefusesDuplicates) {
  // A table of the test's own, so the attempt to add a row below touches nothing outside it.
  CommandTable table = command_table();
  for (const char* name : {"open_url", "system_memory_mb"}) {
    const Command* row = table.find(name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->mode, Mode::sync) << name;
  }
  // The lookup gives null for an unknown name, and a capital letter is enough to make it unknown.
  EXPECT_EQ(table.find("Open_url"), nullptr);
  EXPECT_THROW(table.add("open_url", Mode::sync, [](Call&) -> nlohmann::json { return nullptr; }),
               std::logic_error);
}

}  // namespace
}  // namespace zarvo_app

TEST(BlockingPool, NoMoreWorkersThanItsLimitAndEveryTaskCounted) {
  using namespace std::chrono_literals;
  using zarvo_app::TaskPool;
  // The last argument is the limit on workers; the six tasks below are three times as many.
  TaskPool pool(std::chrono::seconds(30), TaskPool::start_detached, 2);
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int most = 0;
  int finished = 0;
  bool open = false;
  for (int i = 0; i < 6; ++i) {
    pool.spawn([&] {
      std::unique_lock lock(mutex);
      // Taken under the lock, so `most` is the true peak of tasks inside their bodies at one time.
      most = std::max(most, ++running);
      changed.notify_all();
      // Waiting gives up the mutex, so a second task can enter and be counted while the first is
      // held here.
      changed.wait(lock, [&] { return open; });
      --running;
      ++finished;
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    // Returns once two tasks are held at the gate. Neither can leave while `open` is false, so the
    // two counts checked next cannot move.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return running == 2; }));
  }
  EXPECT_EQ(pool.threads(), 2u);
  EXPECT_EQ(pool.pending(), 6u) << "two running and four waiting";
  {
    // `open` changes under the lock so that no task can test it, find it false and then miss the
    // notification.
    std::lock_guard lock(mutex);
    open = true;
  }
  changed.notify_all();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return finished == 6; }));
  // Checked after all six have finished: the four that waited must not have pushed the peak above
  // 2 either.
  EXPECT_EQ(most, 2);
  lock.unlock();
  // A task counts itself finished inside its body, but the pool can drop it from `pending` only
  // after the body has returned. Polling for up to 100 times 10 ms bridges that gap.
  for (int i = 0; i < 100 && pool.pending() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.pending(), 0u);
}
