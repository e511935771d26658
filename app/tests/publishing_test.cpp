// What a change publishes is on disk first: the calls a command makes, in order, under the crash-point library,
// show each file and folder flushed before the step that lists or replaces it.

#include <algorithm>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "crash_sweep/operations.hpp"

using namespace crash_sweep;

namespace {

// The calls of the given kinds a command makes, in order, as "{kind} {path}": one trial killed at each of them.
std::vector<std::string> calls_in_order(Sweep& sweep, const Prepared& prepared, const std::string& kinds) {
  auto place = sweep.copy("order");
  const long total = sweep.run(place, prepared.command, prepared.args, Action::none, 0, kinds).outcome.calls;
  std::vector<std::string> out;
  for (long n = 1; n <= total; ++n) {
    place = sweep.copy("order");
    const auto hit = sweep.run(place, prepared.command, prepared.args, Action::kill, n, kinds).outcome.hit;
    out.push_back(hit.substr(hit.find(' ') + 1));
  }
  return out;
}

// A new instance is listed the moment its unfinished mark goes: every file in it must be on disk by then, or a
// power cut right after could leave a listed instance with empty mods and worlds. A file is on disk after a flush
// of its own, or after a syncfs of its file system that came once its last byte was written.
TEST(Publishing, EveryFileOfANewInstanceIsFlushedBeforeItIsListed) {
  const std::vector<std::pair<std::string, std::function<Prepared(Sweep&)>>> cases = {
      {"duplicate", instance_duplicate}, {"pack install", pack_install}};
  for (const auto& [name, prepare] : cases) {
    SCOPED_TRACE(name);
    Sweep sweep;
    const auto prepared = prepare(sweep);
    const auto learn = sweep.copy("order");
    const auto made = sweep.run(learn, prepared.command, prepared.args);
    ASSERT_TRUE(made.ok()) << made.outcome.out << made.outcome.err;
    const std::string folder = "instances/" + made.line["value"]["id"].get<std::string>() + "/";
    std::vector<std::string> files;
    for (const auto& [rel, bytes] : tree_of(learn.data_root() / folder, nullptr)) {
      if (!rel.ends_with("/") && rel != "instance.json" && rel != "mods.json") files.push_back(rel);
    }
    ASSERT_GE(files.size(), 3u);
    const auto calls = calls_in_order(sweep, prepared, "sync,unlink,write");
    const auto listed = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) {
      return call.starts_with("unlink ") && call.ends_with(folder + ".zarvo-unfinished");
    });
    ASSERT_NE(listed, calls.end());
    // The record is saved after the files are flushed, and flushed by its own save.
    const auto filled = [&](const std::string& call) {
      return call.starts_with("write ") && call.find(folder) != std::string::npos &&
             !fs::path(call).filename().string().starts_with("instance.");
    };
    const auto last_write = std::find_if(std::make_reverse_iterator(listed), calls.rend(), filled);
    const auto whole = std::find_if(last_write.base(), listed, [&](const std::string& call) {
      return call.starts_with("syncfs ") && (call + "/").find(folder) != std::string::npos;
    });
    for (const auto& rel : files) {
      const bool flushed = whole != listed || std::any_of(calls.begin(), listed, [&](const std::string& call) {
        return call.starts_with("sync ") && call.ends_with(folder + rel);
      });
      EXPECT_TRUE(flushed) << rel << " is listed before it is flushed";
    }
  }
}

// A new instance's folder takes its name in instances/ by a rename, and a pack fetched for it its name in
// downloads/: neither name may be lost to a power cut after the answer, so each folder is flushed after the rename
// into it, and the fetched pack's bytes before it.
TEST(Publishing, TheNameOfANewInstanceAndOfAFetchedPackIsFlushed) {
  const std::vector<std::pair<std::string, std::function<Prepared(Sweep&)>>> cases = {
      {"create", instance_create}, {"duplicate", instance_duplicate}, {"pack import", pack_import},
      {"pack install", pack_install}};
  for (const auto& [name, prepare] : cases) {
    SCOPED_TRACE(name);
    Sweep sweep;
    const auto prepared = prepare(sweep);
    const auto calls = calls_in_order(sweep, prepared, "sync,rename");
    // A call of `kind` on the trial's `rel`, or on a name that begins so when `prefix`.
    const auto is = [](const std::string& call, const std::string& kind, const std::string& rel, bool prefix = false) {
      const auto at = call.find("/order/" + rel);
      return call.starts_with(kind + " ") && at != std::string::npos &&
             (prefix || at + 7 + rel.size() == call.size());
    };
    const auto flushed_after_rename = [&](const std::string& renamed_prefix, const std::string& folder) {
      const auto renamed = std::find_if(calls.begin(), calls.end(),
                                        [&](const std::string& call) { return is(call, "rename", renamed_prefix, true); });
      EXPECT_NE(renamed, calls.end()) << "no rename of " << renamed_prefix;
      return renamed != calls.end() &&
             std::any_of(renamed, calls.end(), [&](const std::string& call) { return is(call, "sync", folder); });
    };
    EXPECT_TRUE(flushed_after_rename("data/Zarvo/instances/.zarvo-new-", "data/Zarvo/instances"))
        << "instances/ is not flushed";
    if (name != "pack install") continue;
    const std::string part = "data/Zarvo/downloads/fresh.mrpack.part";
    const auto renamed = std::find_if(calls.begin(), calls.end(), [&](const std::string& call) { return is(call, "rename", part); });
    ASSERT_NE(renamed, calls.end());
    EXPECT_TRUE(std::any_of(calls.begin(), renamed, [&](const std::string& call) { return is(call, "sync", part); }))
        << "the pack is named before it is flushed";
    EXPECT_TRUE(flushed_after_rename(part, "data/Zarvo/downloads")) << "downloads/ is not flushed";
  }
}

// The flushes of a new instance follow its folders, not its files: a pack of many more files in the same folders
// costs no more flushes.
TEST(Publishing, AnImportFlushesPerFolderNotPerFile) {
  const auto syncs_for = [](std::size_t files) {
    Sweep sweep;
    std::map<std::string, std::string> overrides;
    for (std::size_t i = 0; i < files; ++i) {
      overrides[fmt::format("config/{}/f{}.cfg", i % 2 ? "odd" : "even", i)] = fmt::format("file {}", i);
    }
    const auto pack = sweep.fixture().base / "home/Downloads/many.mrpack";
    fs::create_directories(pack.parent_path());
    pack_archive(pack, json::array(), overrides, {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.0"}});
    const auto imported = sweep.run(sweep.copy("count"), "import_modpack",
                                    {{"path", "{base}/home/Downloads/many.mrpack"}}, Action::none, 0, "sync");
    EXPECT_TRUE(imported.ok()) << imported.outcome.out << imported.outcome.err;
    return imported.outcome.calls;
  };
  const long few = syncs_for(4);
  const long many = syncs_for(60);
  EXPECT_GT(few, 0);
  EXPECT_EQ(many, few) << "a pack of 60 files takes " << many << " flushes, one of 4 files " << few;
}

// A file copied into a game folder (from another instance, or picked by the player) replaces the old one by a
// rename: its bytes go to disk first, and its folder after.
TEST(Publishing, ACopiedGameFileIsFlushedBeforeItReplacesTheOldOne) {
  struct Copy {
    const char* command;
    long renames;
  };
  for (const auto& copy : {Copy{"import_from_instance", 2}, Copy{"add_files", 2}}) {
    SCOPED_TRACE(copy.command);
    Sweep sweep;
    Prepared prepared;
    const auto from = made_instance(sweep, prepared, "From");
    const auto to = made_instance(sweep, prepared, "To");
    const auto game = [&](const std::string& id) { return sweep.fixture().data_root() / "instances" / id / "game"; };
    zarvo_fakes::write_text(game(from) / "config/a.cfg", "theirs");
    zarvo_fakes::write_text(game(from) / "config/deep/b.cfg", "theirs too");
    zarvo_fakes::write_text(game(to) / "config/a.cfg", "old");
    prepared.command = copy.command;
    if (prepared.command == "import_from_instance") {
      prepared.args = {{"fromId", from}, {"toId", to}, {"categories", {"config"}}};
    } else {
      zarvo_fakes::write_text(sweep.fixture().base / "home/Downloads/a.cfg", "picked");
      zarvo_fakes::write_text(sweep.fixture().base / "home/Downloads/c.cfg", "picked too");
      prepared.args = {{"id", to}, {"rel", "config"},
                       {"paths", {"{base}/home/Downloads/a.cfg", "{base}/home/Downloads/c.cfg"}}};
    }
    const auto calls = calls_in_order(sweep, prepared, "sync,rename");
    // The copies are made in a stage and moved in from there: a move out of the stage publishes, a rename
    // inside it does not.
    const auto publishes = [](const std::string& call) {
      return call.starts_with("rename ") && call.find("/.zarvo-change-") != std::string::npos &&
             !call.ends_with(".tmp");
    };
    const auto first = std::find_if(calls.begin(), calls.end(), publishes);
    ASSERT_NE(first, calls.end()) << fmt::format("{}", fmt::join(calls, "\n"));
    // Everything staged is flushed before the first move, and what moved is flushed after the last.
    EXPECT_TRUE(std::any_of(std::find_if(calls.begin(), first, [](const std::string& c) { return c.ends_with(".tmp"); }),
                            first, [](const std::string& c) { return c.starts_with("sync"); }))
        << "no flush between the staged copies and their first move:\n" << fmt::format("{}", fmt::join(calls, "\n"));
    const auto last = std::find_if(calls.rbegin(), calls.rend(), publishes).base();
    EXPECT_TRUE(std::any_of(last, calls.end(), [](const std::string& c) { return c.starts_with("sync "); }))
        << "no flush after the last move:\n" << fmt::format("{}", fmt::join(calls, "\n"));
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), publishes), copy.renames)
        << fmt::format("{}", fmt::join(calls, "\n"));
  }
}

// A save is done only once its folder is flushed too: a failure there is an error that names the file, never a
// success.
TEST(SingleFileSaves, AFailedFlushIsAnErrorNamingTheFile) {
  Sweep sweep;
  const auto settings = core_settings_save(sweep);
  fs::create_directories(sweep.fixture().data_root());
  // A first start notes that its sweep of leftovers has run, with flushes of its own: the save is counted after it.
  ASSERT_TRUE(sweep.run(sweep.fixture(), "", nullptr).ok());
  const auto learned = sweep.run(sweep.copy("learn"), settings.command, settings.args, Action::none, 0, "sync");
  ASSERT_TRUE(learned.ok()) << learned.outcome.err;
  ASSERT_EQ(learned.outcome.calls, 3) << "the file's flush, its flush once published and its folder's";
  for (const long at : {1L, 2L, 3L}) {
    SCOPED_TRACE(at);
    const auto place = sweep.copy("flush");
    const auto failed = sweep.run(place, settings.command, settings.args, Action::eio, at, "sync");
    EXPECT_EQ(failed.line.value("error", ""),
              "writing " + (place.data_root() / "settings.json").string() + ": Input/output error (os error 5)");
    EXPECT_TRUE(failed.line.value("answering", false));
    EXPECT_EQ(fs::exists(place.data_root() / "settings.json"), at >= 2) << "the flush of the file comes first";
    EXPECT_FALSE(fs::exists(place.data_root() / "settings.tmp"));
  }
}

}  // namespace

// A server is deleted once its folder is renamed out of the list: the flush of the list after it failing leaves
// it deleted all the same (no start lists it again), so the answer is a success that tells of the flush.
TEST(ServerDelete, AFailedFlushOfTheListAfterTheServerLeftItIsASuccessThatSaysSo) {
  Sweep sweep;
  const auto prepared = server_delete(sweep);
  const std::string doomed = prepared.args["id"];
  const auto calls = calls_in_order(sweep, prepared, "sync");
  const auto listing = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
    return call.ends_with("/data/net.pellorin.zarvo/servers");
  });
  ASSERT_NE(listing, calls.end());
  const auto place = sweep.copy("flush");
  const auto answer = sweep.run(place, prepared.command, prepared.args, Action::eio, listing - calls.begin() + 1, "sync");
  ASSERT_TRUE(answer.ok()) << answer.error();
  const auto servers = place.base / "data/net.pellorin.zarvo/servers";
  EXPECT_EQ(answer.line["value"]["warning"],
            "the change is made; left to tidy: flushing " + servers.string() + ": Input/output error (os error 5)");
  EXPECT_TRUE(answer.line.value("answering", false));
  const auto listed = sweep.run(place, "server_list", json::object());
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed.line["value"].size(), 1u);
  EXPECT_NE(listed.line["value"][0]["id"], doomed);
  // A delete that flushed answers null, as before.
  const auto clean = sweep.run(sweep.copy("clean"), prepared.command, prepared.args);
  ASSERT_TRUE(clean.ok()) << clean.error();
  EXPECT_TRUE(clean.line["value"].is_null());
}
