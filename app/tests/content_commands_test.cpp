// The content commands through their table rows: the searches' inputs, the locks of the content changes and
// what a stalled download does to the changes waiting behind it.

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "commands/content.hpp"
#include "commands/registry.hpp"
#include "interrupted_change.hpp"
#include "row_runner.hpp"
#include "startup.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/text.hpp"
#include "zarvo_core/base/json.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/content/modrinth.hpp"
#include "zarvo_core/net/download.hpp"
#include "zarvo_fakes/modrinth.hpp"
#include "zarvo_fakes/test_support.hpp"

using namespace zarvo_app;
using namespace std::chrono_literals;
using zarvo_core::instance::Instance;
using zarvo_core::instance::Loader;
using zarvo_fakes::ModrinthFake;
using zarvo_fakes::ScopedEnv;
using zarvo_fakes::TempDir;
namespace mods = zarvo_core::mods;

namespace {

// Runs the content commands through their table against a fake Modrinth service, on a data root in
// a temporary folder with a Fabric, a Quilt and a vanilla instance. A test usually publishes
// projects in the fake, may make one of its answers stall or trickle, runs rows through the
// runner, then checks the answer, the requests the fake saw, and the files and records left on
// disk. Tests of simultaneous changes run rows on std::async threads over one shared state, and a
// test that needs short time limits sets them on the shared HTTP client before the call they
// bound.
class ContentCommands : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the state and its HTTP client already exist when
  // the variables naming the fake are set. They are in place before a command runs, and env_ holds
  // them as long as the fixture lives.
  ContentCommands() {
    register_content_commands(table_);
    for (const auto& [name, value] : fake_->environment()) env_.push_back(std::make_unique<ScopedEnv>(name, value));
    // The tests address these instances by ids in lower case: "fab", "quilted" and "plain". The
    // game version 1.20.1 comes back in the facets the instance searches are expected to send.
    fabric_ = Instance::create(state_->dirs(), "Fab", "1.20.1", Loader::fabric);
    quilt_ = Instance::create(state_->dirs(), "Quilted", "1.20.1", Loader::quilt);
    vanilla_ = Instance::create(state_->dirs(), "Plain", "1.20.1", Loader::vanilla);
  }
  nlohmann::json ok(const std::string& name, nlohmann::json args) { return runner_.ok(name, std::move(args)); }
  std::string error(const std::string& name, nlohmann::json args) { return runner_.error(name, std::move(args)); }
  // Cuts the facets value out of the newest request, still form-encoded, so it has to be compared
  // with encoded text. The 7 is the length of "facets=". If the parameter comes last, find gives
  // npos and substr stops at the end of the query. There must have been a request, and it must
  // carry the parameter.
  std::string facets() const {
    const std::string query = fake_->requests().back().query.value_or("");
    const auto start = query.find("facets=") + 7;
    return query.substr(start, query.find('&', start) - start);
  }
  // Publishes a project with one version and one file, named after the id: "slow" gets version
  // "slowv1" with "slow.jar", the two names that fail_file needs to make that download stall.
  void add_mod(const std::string& id, const std::string& bytes) {
    fake_->add_project({id, "Title " + id});
    fake_->add_version({id + "v1", id, "1.0", {{id + ".jar", bytes}}});
  }

  // Held by pointer so that a test can destroy the fake early to end an answer that never
  // finishes. Declared first, it is otherwise destroyed last, after the state that talks to it.
  std::unique_ptr<ModrinthFake> fake_ = std::make_unique<ModrinthFake>();
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  TempDir dir_;
  // The order of these members matters: the state needs the folder's path, managed_ needs the
  // state, and runner_ needs both table_ and managed_. The table is still empty when runner_ is
  // built; the constructor's body registers the rows.
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(dir_.path() / "Zarvo", zarvo_core::http_client());
  Managed managed_{state_};
  CommandTable table_;
  rows::RowRunner runner_{table_, managed_};
  Instance fabric_, quilt_, vanilla_;
};

}  // namespace

// Checks which facets each search derives from its inputs, and that bad inputs are refused before
// a request goes out.
TEST_F(ContentCommands, SearchInputs) {
  namespace modrinth = zarvo_core::modrinth;
  // facets() returns the value as it was sent, so the readable JSON of a case is encoded the same
  // way before the two are compared.
  const auto enc = [](const std::string& text) { return zarvo_core::text::form_component(text); };
  struct Case {
    std::string command;
    nlohmann::json args;
    std::string facets;  // empty: refused with `error`
    std::string error;
  };
  // Modrinth joins the entries of an inner list with "or" and the lists with "and", so the Quilt
  // instance finds mods for Quilt or Fabric. Shaders get no loader facet, even with loader
  // "fabric" given, and neither does a modpack search with "vanilla". An empty mcVersion is still
  // sent, as "versions:", while a missing one adds no facet. Project types are matched by case:
  // "Mod" is as unknown as "plugin".
  const std::vector<Case> cases = {
      {"search_mods_page", {{"id", "quilted"}, {"kind", "mod"}, {"query", ""}, {"offset", 0}},
       R"([["project_type:mod"],["versions:1.20.1"],["categories:quilt","categories:fabric"]])", ""},
      {"search_mods", {{"id", "plain"}, {"kind", "shader"}, {"query", ""}, {"offset", 0}},
       R"([["project_type:shader"],["versions:1.20.1"]])", ""},
      {"search_mods_page", {{"id", "plain"}, {"kind", "mod"}, {"query", ""}, {"offset", 0}}, "",
       "Mods need a mod loader. Create an instance with Fabric, Quilt, Forge or NeoForge."},
      {"search_mods", {{"id", "plain"}, {"kind", "mod"}, {"query", ""}, {"offset", 0}}, "",
       "Mods need a mod loader. Create an instance with Fabric, Quilt, Forge or NeoForge."},
      {"discover_search", {{"projectType", "shader"}, {"query", "x"}, {"loader", "fabric"}, {"offset", 0}},
       R"([["project_type:shader"]])", ""},
      {"discover_search", {{"projectType", "modpack"}, {"query", ""}, {"loader", "vanilla"}, {"mcVersion", ""},
                           {"offset", 20}},
       R"([["project_type:modpack"],["versions:"]])", ""},
      {"discover_search", {{"projectType", "modpack"}, {"query", ""}, {"loader", "forge"}, {"sort", nullptr},
                           {"offset", 0}},
       R"([["project_type:modpack"],["categories:forge"]])", ""},
      {"discover_search", {{"projectType", "Mod"}, {"query", ""}, {"offset", 0}}, "", "unknown project type"},
      {"discover_search", {{"projectType", "plugin"}, {"query", ""}, {"offset", 0}}, "", "unknown project type"},
  };
  for (const auto& c : cases) {
    // Without this, a refused case would still see the requests of the case before it and the
    // check for an empty list would fail.
    fake_->clear_requests();
    if (c.facets.empty()) {
      EXPECT_EQ(error(c.command, c.args), c.error) << c.args.dump();
      EXPECT_TRUE(fake_->requests().empty());
    } else {
      ok(c.command, c.args);
      EXPECT_EQ(facets(), enc(c.facets)) << c.args.dump();
    }
  }
  fake_->add_project({"p1", "Finder"});
  const auto page = ok("discover_search", {{"projectType", "mod"}, {"query", "Find"}, {"sort", "downloads"}, {"offset", 0}});
  EXPECT_EQ(page["total_hits"], 1);
  EXPECT_EQ(page["hits"][0]["icon_url"], "");
  // The sort choice travels as Modrinth's index parameter; the ampersands on both sides make sure
  // that the whole value is "downloads".
  EXPECT_NE(fake_->requests().back().query->find("&index=downloads&"), std::string::npos);
  // search_mods answers the bare list of hits, whereas search_mods_page and discover_search wrap
  // it in an object with the total.
  EXPECT_TRUE(ok("search_mods", {{"id", "fab"}, {"kind", "mod"}, {"query", "Find"}, {"offset", 0}}).is_array());
}

// A search whose service sends a hit now and then without end is answered at the time bound, with a text that
// names the service.
TEST_F(ContentCommands, ATricklingSearchEndsAtTheTimeBound) {
  // Data keeps arriving here, so a limit on silence would not end the transfer; the limit on the
  // whole answer, set to 1 s below, has to.
  fake_->fail_api("/v2/search", {zarvo_fakes::Failure::trickle, 200, 200ms});
  zarvo_core::http::Limits limits;
  limits.answer = 1s;
  state_->http.set_limits(limits);
  auto answer = std::async(std::launch::async, [&] {
    return error("discover_search", {{"projectType", "mod"}, {"query", ""}, {"offset", 0}});
  });
  // The 30 s are far above the 1 s limit, so a slow machine does not fail the test. Waiting with a
  // bound matters because both get() and the destructor of a std::async future block until the
  // search returns.
  const bool answered = answer.wait_for(30s) == std::future_status::ready;
  if (!answered) fake_.reset();  // ends the trickle, and with it the search
  EXPECT_TRUE(answered) << "the search has no end";
  EXPECT_EQ(answer.get(), "request or response body error: the answer of 127.0.0.1 took longer than 1 s");
}

// Modrinth lets a project go without a slug; such a hit reaches the page with a null slug, beside the others.
TEST_F(ContentCommands, AHitWithoutSlugKeepsTheSearch) {
  fake_->api().compute("/v2/search", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"hits":[{"project_id":"noslug01","slug":null,"title":"No Slug","description":"D",)"
                    R"("author":"a","downloads":1,"icon_url":null},{"project_id":"two00002","slug":"two",)"
                    R"("title":"Two","description":"D","author":"a","downloads":2}],"total_hits":2})",
                    "application/json");
  });
  const nlohmann::json page_args = {{"id", "fab"}, {"kind", "mod"}, {"query", ""}, {"offset", 0}};
  // One reply serves the three commands, since the handler ignores the query. search_mods is used
  // without "hits" because its answer is already the list.
  const std::vector<nlohmann::json> answers = {
      ok("search_mods_page", page_args)["hits"], ok("search_mods", page_args),
      ok("discover_search", {{"projectType", "mod"}, {"query", ""}, {"offset", 0}})["hits"]};
  for (const auto& hits : answers) {
    ASSERT_EQ(hits.size(), 2u) << hits.dump();
    EXPECT_TRUE(hits[0]["slug"].is_null()) << hits.dump();
    EXPECT_EQ(hits[0]["project_id"], "noslug01");
    EXPECT_EQ(hits[1]["slug"], "two");
  }
}

// The searches answer the page with the text the records gave, byte for byte (keys in record order, nulls for what
// a hit left out), written by the body itself rather than made a tree of values.
TEST_F(ContentCommands, SearchAnswersAreTheRecordsAnswersWrittenOut) {
  namespace modrinth = zarvo_core::modrinth;
  // The two hits order their keys differently, so handing the service's text through unchanged
  // could not match an answer written in one record order. The escapes, the null slug and the
  // missing icon_url exercise the writer's other cases.
  const std::string reply =
      R"({"total_hits":40,"hits":[{"downloads":9,"author":"\u00e9a","title":"T \"q\"","slug":"s","gallery":[],)"
      R"("project_id":"abc","description":"line\nnext \ud83d\ude00"},{"project_id":"d","slug":null,"title":"",)"
      R"("description":"","icon_url":"https://cdn/i.png","author":"b","downloads":0}],"offset":0,"limit":20})";
  fake_->api().compute("/v2/search", [reply](const httplib::Request&, httplib::Response& res) {
    res.set_content(reply, "application/json");
  });
  // The expected texts come from the same parser and record conversion the library offers, so the
  // comparison is about how the commands write their answers out.
  const auto response = modrinth::parse_search_response(reply);
  const std::string page =
      zarvo_core::json::compact(modrinth::to_json(modrinth::SearchPage{response.hits, response.total_hits}));
  const std::string hits = zarvo_core::json::compact(modrinth::to_json(response.hits));
  const nlohmann::json instance_args = {{"id", "fab"}, {"kind", "mod"}, {"query", ""}, {"offset", 0}};
  const std::vector<std::tuple<std::string, nlohmann::json, std::string>> cases = {
      {"search_mods_page", instance_args, page},
      {"search_mods", instance_args, hits},
      {"discover_search", {{"projectType", "mod"}, {"query", ""}, {"offset", 0}}, page},
  };
  for (const auto& [name, args, expected] : cases) {
    SCOPED_TRACE(name);
    // The row's body is called directly, past the runner, because only the Result shows whether
    // the body handed over finished text or a tree of values.
    Call call(name, args, managed_);
    const Result result = table_.find(name)->body(call);
    ASSERT_TRUE(result.written_text().has_value());
    EXPECT_EQ(*result.written_text(), expected);
  }
}

// An install killed halfway through a download leaves its part file; the next start removes it.
TEST_F(ContentCommands, TheNextStartSweepsWhatAKilledInstallLeft) {
  add_mod("slow", std::string(200000, 's'));
  fake_->fail_file("slowv1", "slow.jar", {zarvo_fakes::Failure::stall});
  // The download streams into the stage of the install's change, below the instance's folder.
  const auto instance_dir = state_->dirs().instance_dir(fabric_.id);
  // Looks for a part file anywhere below the instance. The other process changes these folders
  // during the walk, so errors are taken through the error code: one ends this walk without a
  // find, and the caller's loop looks again.
  const auto part_below = [&]() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(instance_dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".part") return it->path();
    }
    return std::nullopt;
  };
  // A real process is needed so that SIGKILL can end the install with no cleanup of its own. Only
  // the calling thread exists in the child; the fake keeps serving from the parent. The child
  // leaves by _exit, which skips the destructors and exit handlers it inherited, among them the
  // fixture's, which would otherwise act on the parent's folder.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      mods::install(state_->dirs(), state_->http, fabric_, mods::Kind::mod, std::nullopt, "slow");
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  // The polling stops when a part file shows up or when the child has ended; waitpid with WNOHANG
  // returns 0 as long as the child still runs. The second way out keeps an install that ended
  // early from hanging the test.
  std::optional<std::filesystem::path> part;
  while (!(part = part_below()) && ::waitpid(child, &status, WNOHANG) == 0) std::this_thread::sleep_for(10ms);
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(part) << "the install ended before its download began";

  clean_after_interrupted_run(state_->data_root);
  EXPECT_FALSE(part_below());
  EXPECT_FALSE(zarvo_core::staged_change::has_stage(instance_dir));
  // Only the interrupted change's stage goes; the mods folder itself has to outlast the cleaning.
  EXPECT_TRUE(std::filesystem::is_directory(mods::content_dir(state_->dirs(), fabric_, mods::Kind::mod, std::nullopt)));
}

// Identification and installation both add to one instance's mod records. If either wrote back a
// list it had read before the other's write, a record would vanish, so the two run side by side
// for 50 rounds to give such a loss many chances.
TEST_F(ContentCommands, IdentifyAndInstallTogetherLoseNoRecord) {
  const auto mods_dir = mods::content_dir(state_->dirs(), fabric_, mods::Kind::mod, std::nullopt);
  for (int i = 0; i < 50; ++i) {
    const auto n = std::to_string(i);
    add_mod("inst" + n, "installed " + n);
    add_mod("hand" + n, "by hand " + n);
    // The file has the name and bytes of the published "hand" version but was not installed by a
    // command, so its record can only come from the identification.
    zarvo_fakes::write_text(mods_dir / ("hand" + n + ".jar"), "by hand " + n);
    auto identified = std::async(std::launch::async, [&] {
      identify_installed(*state_, fabric_, mods::Kind::mod, std::nullopt);
    });
    auto installed = std::async(std::launch::async, [&] {
      return runner_.run("install_mod", {{"id", "fab"}, {"kind", "mod"}, {"projectId", "inst" + n}});
    });
    // get() also passes on an exception thrown by the identification, which would otherwise go
    // unnoticed.
    identified.get();
    const auto outcome = installed.get();
    ASSERT_TRUE(outcome.ok) << outcome.error;
  }
  std::set<std::string> recorded;
  for (const auto& r : mods::load_records(state_->dirs(), fabric_, mods::Kind::mod)) recorded.insert(r.project_id);
  // Each round adds one installed and one identified project, so 50 rounds make 100 different ids.
  EXPECT_EQ(recorded.size(), 100u);
}

TEST_F(ContentCommands, ChangesAreRefusedBeforeTouchingFiles) {
  const auto dir = mods::content_dir(state_->dirs(), fabric_, mods::Kind::mod, std::nullopt);
  zarvo_fakes::write_text(dir / "x.jar", "x");
  // The length is given because the string holds a zero byte: 5 for "x.jar", 1 for the zero and 9
  // for ".disabled" make 15. Without it the text would end at "x.jar". A system call would stop
  // there too and reach the existing file, hence the refusal.
  const std::string nul("x.jar\0.disabled", 15);
  EXPECT_EQ(error("toggle_mod", {{"id", "fab"}, {"kind", "mod"}, {"filename", nul}, {"enabled", true}}),
            "invalid file name: " + nul);
  EXPECT_EQ(error("remove_mod", {{"id", "fab"}, {"kind", "mod"}, {"filename", "a/b"}}), "invalid file name: a/b");
  EXPECT_EQ(error("install_mod", {{"id", "plain"}, {"kind", "mod"}, {"projectId", "x"}}),
            "mods need a mod loader (Fabric, Quilt, Forge or NeoForge)");
  EXPECT_EQ(error("list_mods", {{"id", "fab"}, {"kind", "datapack"}}), "pick a world for datapacks");
  EXPECT_TRUE(zarvo_fakes::read_text(dir / "x.jar") == "x");
  // The install was refused as well, so the loader check must come before Modrinth is asked about
  // the project.
  EXPECT_TRUE(fake_->requests().empty());
}

// A removal whose file cannot go once the records have changed is made all the same: the answer says so and
// names what is left to tidy, rather than that the removal failed.
TEST_F(ContentCommands, AFailureAfterTheCommitIsAnsweredAsAChangeMade) {
  const auto dir = mods::content_dir(state_->dirs(), fabric_, mods::Kind::mod, std::nullopt);
  const auto jar = dir / "x.jar";
  zarvo_fakes::write_text(jar, "x");
  // An immutable file cannot be unlinked, even by root, which makes the removal fail at its last
  // step. Setting the flag needs a privilege and a file system that supports it. The current flags
  // are read first so that only this one changes.
  const auto immutable = [&](bool on) {
    const zarvo_core::fsio::Fd fd(::open(jar.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    ASSERT_EQ(::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0);
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ASSERT_EQ(::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags), 0) << "no immutable files here";
  };
  immutable(true);
  // A failed ASSERT inside the lambda returns from the lambda only, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  EXPECT_EQ(error("remove_mod", {{"id", "fab"}, {"kind", "mod"}, {"filename", "x.jar"}}),
            "the change is made; left to tidy: removing mods/x.jar: Operation not permitted (os error 1)");
  // The flag must come off again, or the temporary folder could not be deleted.
  immutable(false);
}

// One install hangs in its download while another in the same instance runs to its end; the
// hanging one must then fail by itself.
TEST_F(ContentCommands, StalledDownloadEndsOnTheIdleTimeOut) {
  zarvo_core::http::Limits limits;
  limits.stall = 3s;
  state_->http.set_limits(limits);
  add_mod("slow", "slow bytes, many of them");
  add_mod("quick", "quick bytes");
  fake_->fail_file("slowv1", "slow.jar", {zarvo_fakes::Failure::stall});
  auto first = std::async(std::launch::async, [&] {
    return runner_.run("install_mod", {{"id", "fab"}, {"kind", "mod"}, {"projectId", "slow"}});
  });
  while (fake_->cdn().requests() == 0) std::this_thread::sleep_for(10ms);
  auto second = std::async(std::launch::async, [&] {
    return runner_.run("install_mod", {{"id", "fab"}, {"kind", "mod"}, {"projectId", "quick"}});
  });
  // The second change needs nothing the stalled download holds.
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  // The shared client gives up on a transfer that sends nothing for its stall limit (3 s here).
  if (first.wait_for(60s) != std::future_status::ready) {
    // Stopping the file server breaks the hanging transfer so that both installs can return;
    // otherwise the futures' destructors would block and the failure would never be reported.
    fake_->cdn().stop();
    first.wait();
    second.wait();
    FAIL() << "a stalled download did not end at the stall limit";
  }
  const auto stalled = first.get();
  EXPECT_FALSE(stalled.ok);
  const auto after = second.get();
  EXPECT_TRUE(after.ok) << after.error;
  // An install answers the list of what it added, here the one project without dependencies.
  EXPECT_EQ(after.value.size(), 1u);
}

// An install fetches into a stage of its own: a part file another program holds in the content folder is not
// waited for, nor touched, and the content changes of other instances go on while an install downloads.
TEST_F(ContentCommands, AnInstallFetchesApartFromWhatAnotherProgramHoldsInTheFolder) {
  add_mod("held", "held bytes");
  add_mod("quick", "quick bytes");
  add_mod("slow", "slow bytes");
  const auto fab_mods = mods::content_dir(state_->dirs(), fabric_, mods::Kind::mod, std::nullopt);
  std::filesystem::create_directories(fab_mods);
  // This is the name a download straight into the mods folder would use for its part file. The
  // lock on it lasts to the end of the test, so an install that wanted it would wait or fail.
  const auto held_part = zarvo_core::download::part_path(fab_mods / "held.jar");
  const zarvo_core::fsio::FileLock other(held_part);
  zarvo_fakes::write_text(held_part, "another program's bytes");
  const auto installed = runner_.run("install_mod", {{"id", "fab"}, {"kind", "mod"}, {"projectId", "held"}});
  ASSERT_TRUE(installed.ok) << installed.error;
  EXPECT_EQ(zarvo_fakes::read_text(fab_mods / "held.jar"), "held bytes");
  EXPECT_EQ(zarvo_fakes::read_text(held_part), "another program's bytes");

  fake_->fail_file("slowv1", "slow.jar", {zarvo_fakes::Failure::stall});
  zarvo_core::http::Limits limits;
  // Long enough for the other instance's two changes to finish while this download still hangs,
  // yet finite, so that slow.get() below returns.
  limits.stall = 8s;
  state_->http.set_limits(limits);
  auto slow = std::async(std::launch::async, [&] {
    return runner_.run("install_mod", {{"id", "fab"}, {"kind", "mod"}, {"projectId", "slow"}});
  });
  // Goes on once the stalled file has been asked for, or once the install has ended early; the 10
  // ms wait on the future is also the pause between looks.
  while (fake_->cdn().requests_for(fake_->file_path("slowv1", "slow.jar")) == 0 &&
         slow.wait_for(10ms) == std::future_status::timeout) {
  }
  const auto quick = runner_.run("install_mod", {{"id", "quilted"}, {"kind", "mod"}, {"projectId", "quick"}});
  const auto toggled =
      runner_.run("toggle_mod", {{"id", "quilted"}, {"kind", "mod"}, {"filename", "quick.jar"}, {"enabled", false}});
  EXPECT_TRUE(quick.ok && toggled.ok) << quick.error << toggled.error;
  // A timeout after a wait of 0 s means the stalled install is still running, so the two changes
  // above finished during its download.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the other instance's changes waited for the download";
  EXPECT_FALSE(slow.get().ok);
  std::set<std::string> recorded;
  for (const auto& r : mods::load_records(state_->dirs(), fabric_, mods::Kind::mod)) recorded.insert(r.project_id);
  // The failed install must leave neither a record nor a jar; "quick" is missing here because it
  // went into the Quilt instance.
  EXPECT_EQ(recorded, (std::set<std::string>{"held"}));
  EXPECT_FALSE(std::filesystem::exists(fab_mods / "slow.jar"));
}

// Installs of one project into one instance at once, now that they fetch side by side: the project is recorded
// once, one of them answers it and the other answers nothing, and the file is whole.
TEST_F(ContentCommands, InstallsOfOneProjectAtOnceRecordItOnce) {
  // Slower answers stretch both installs so that they overlap, instead of one finishing before the
  // other has begun.
  fake_->set_latency(100ms);
  const auto fab_mods = mods::content_dir(state_->dirs(), fabric_, mods::Kind::mod, std::nullopt);
  for (int i = 0; i < 4; ++i) {
    const std::string id = "twice" + std::to_string(i);
    // Each project is filled with its own letter, "twice0" with 'a' up to "twice3" with 'd', so a
    // file that is cut short or mixed with another's bytes is noticed.
    add_mod(id, std::string(100000, static_cast<char>('a' + i)));
    const nlohmann::json args = {{"id", "fab"}, {"kind", "mod"}, {"projectId", id}};
    auto first = std::async(std::launch::async, [&] { return runner_.run("install_mod", args); });
    auto second = std::async(std::launch::async, [&] { return runner_.run("install_mod", args); });
    const auto a = first.get(), b = second.get();
    ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
    EXPECT_EQ(a.value.size() + b.value.size(), 1u) << id;
    EXPECT_EQ(zarvo_fakes::read_text(fab_mods / (id + ".jar")), std::string(100000, static_cast<char>('a' + i)));
  }
  std::map<std::string, int> recorded;
  // Counts per project rather than collecting a set, because a set would hide a project recorded
  // twice.
  for (const auto& r : mods::load_records(state_->dirs(), fabric_, mods::Kind::mod)) ++recorded[r.project_id];
  EXPECT_EQ(recorded, (std::map<std::string, int>{{"twice0", 1}, {"twice1", 1}, {"twice2", 1}, {"twice3", 1}}));
}

// What an instance holds is listed as a settled change left it: one cut short is undone first, and one kept for
// repair is answered with the repair text instead of its mixed files; once the kept change is handed over, the
// listing is back.
TEST_F(ContentCommands, TheListingWaitsForASettledInstanceAndRefusesOneThatNeedsRepair) {
  namespace staged_change = zarvo_core::staged_change;
  const auto dirs = state_->dirs();
  const auto listed = [&](const std::string& id) {
    std::vector<std::string> out;
    for (const auto& entry : ok("list_mods", {{"id", id}, {"kind", "mod"}})) out.push_back(entry["filename"]);
    return out;
  };
  const auto mods_of = [&](const Instance& inst) { return mods::content_dir(dirs, inst, mods::Kind::mod, std::nullopt); };
  zarvo_fakes::write_text(mods_of(quilt_) / "old.jar", "old");
  // The change is cut off after its new file has been placed, so new.jar lies in the folder and
  // the stage is still there. Listing must first undo this, which leaves old.jar alone and no
  // stage.
  ASSERT_TRUE(interrupt_change_at(dirs.instance_dir(quilt_.id), staged_change::Change::Point::moved))
      << "the change never placed its file";
  ASSERT_TRUE(std::filesystem::exists(mods_of(quilt_) / "new.jar"));
  EXPECT_EQ(listed(quilt_.id), std::vector<std::string>{"old.jar"});
  EXPECT_FALSE(staged_change::has_stage(dirs.instance_dir(quilt_.id)));

  zarvo_fakes::write_text(mods_of(fabric_) / "a.jar", "a");
  const auto stage = dirs.instance_dir(fabric_.id) / ".zarvo-change-0123abcd";
  // A journal with this header is neither undone nor thrown away: the listing is refused, and the
  // journal is still there afterwards for the hand-over to deal with.
  zarvo_fakes::write_text(stage / "journal", "zarvo staged change 99\n{\"put\":{}}\n");
  EXPECT_EQ(error("list_mods", {{"id", fabric_.id}, {"kind", "mod"}}),
            std::string(zarvo_core::instance::needs_repair_message));
  EXPECT_TRUE(std::filesystem::exists(stage / "journal"));
  EXPECT_TRUE(zarvo_core::instance::hand_over_kept(dirs, fabric_.id));
  EXPECT_EQ(listed(fabric_.id), std::vector<std::string>{"a.jar"});
}
