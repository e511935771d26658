// The game-folder, copy and sync commands run through their table rows, without a transport.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/registry.hpp"
#include "commands/launch/instance_sync.hpp"
#include "interrupted_change.hpp"
#include "row_runner.hpp"
#include "startup.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/net/config.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using namespace zarvo_app;
using nlohmann::json;
using zarvo_core::instance::Instance;
using zarvo_core::instance::Loader;
using zarvo_fakes::read_text;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

// Runs command rows by name against a data root and a settings folder inside one temporary folder.
// A test prepares instances with make and plain file writes, calls a row through ok or error, then
// looks at the answer and at the disk. The derived fixtures below register further rows in the
// same table, so a row can be run only in a fixture that has registered its group.
class GameFileCommands : public ::testing::Test {
 protected:
  // The rows go into the table after runner_ has been built on it, and derived constructors add
  // theirs later still; nothing may be run before the constructors are done.
  GameFileCommands() {
    register_game_files_commands(table_);
    managed_.manage_ui(ui_);
  }

  json ok(const std::string& name, json args) { return runner_.ok(name, std::move(args)); }
  std::string error(const std::string& name, json args) { return runner_.error(name, std::move(args)); }

  zarvo_core::paths::Dirs dirs() const { return zarvo_core::paths::Dirs{state_->data_root}; }
  Instance make(const std::string& name, const std::string& version = "1.20.1", Loader loader = Loader::vanilla) {
    return Instance::create(dirs(), name, version, loader);
  }
  // The path is put together from the id without asking whether the instance exists. Tests pass
  // the id, not the name: make("Pack") is reached as "pack".
  fs::path game(const std::string& id) const { return dirs().instance_dir(id) / "game"; }
  // Writes the whole settings document, so each call replaces the source and the categories of the
  // call before.
  void settings(const json& sync) {
    zarvo_core::fsio::write_atomic(ui_->dir / "settings.json", json{{"schemaVersion", 1}, {"instanceSync", sync}}.dump(2));
  }
  // Only the id goes into the running set; no game is started. The guard that lock() returns is a
  // temporary, so it is gone at the end of the statement and a command run next can take the lock.
  void mark_running(const std::string& id) { state_->running_ids.lock()->insert(id); }

  // Members are initialised in the order they are declared, and later ones are built from earlier
  // ones: state_ and ui_ from dir_, managed_ from state_, runner_ from table_ and managed_. Keep
  // that order when adding a member.
  TempDir dir_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>(dir_ / "Zarvo", zarvo_core::http_client());
  std::shared_ptr<UiState> ui_ = std::make_shared<UiState>(dir_ / "config");
  Managed managed_{state_};
  CommandTable table_;
  rows::RowRunner runner_{table_, managed_};
};

TEST_F(GameFileCommands, FilesListDeleteAndTheirRefusals) {
  make("Pack");
  write_text(game("pack") / "mods" / "a.jar", "jar");
  TempDir outside;
  write_text(outside / "world" / "level.dat", "precious");
  // The link points at a folder outside the instance whose contents must outlive the deletion of
  // the link.
  fs::create_directory_symlink(outside.path(), game("pack") / "shared");

  const auto listed = ok("list_files", {{"id", "pack"}, {"rel", "mods"}});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "a.jar");
  // A folder that does not exist is listed as empty rather than refused, while a path that climbs
  // out of the game folder is an error.
  EXPECT_EQ(ok("list_files", {{"id", "pack"}, {"rel", "screenshots"}}), json::array());
  EXPECT_EQ(error("list_files", {{"id", "pack"}, {"rel", "../pack"}}), "invalid path: ../pack");
  EXPECT_EQ(error("list_files", {{"id", "ghost"}, {"rel", ""}}),
            "instance 'ghost' not found: No such file or directory (os error 2)");

  EXPECT_EQ(ok("delete_file", {{"id", "pack"}, {"rel", "shared"}}), nullptr);
  // symlink_status looks at the link itself instead of following it, so even a link whose target
  // is gone would be noticed here.
  EXPECT_FALSE(fs::exists(fs::symlink_status(game("pack") / "shared")));
  EXPECT_EQ(read_text(outside / "world" / "level.dat"), "precious");
  EXPECT_EQ(ok("delete_file", {{"id", "pack"}, {"rel", "mods"}}), nullptr);
  EXPECT_FALSE(fs::exists(game("pack") / "mods"));
  // The empty path and "." both mean the game folder, and each is refused with its own text; the
  // last check makes sure that neither call removed it.
  EXPECT_EQ(error("delete_file", {{"id", "pack"}, {"rel", ""}}), "the game folder itself cannot be deleted here");
  EXPECT_EQ(error("delete_file", {{"id", "pack"}, {"rel", "."}}), "invalid path: .");
  EXPECT_TRUE(fs::is_directory(game("pack")));
}

TEST_F(GameFileCommands, AddFilesAndScreenshots) {
  make("Pack");
  TempDir picks;
  write_text(picks / "shot.png", "png!");
  fs::create_directories(picks / "folder");
  // Two paths are picked but the answer is 1: the folder is passed over without an error and only
  // the file is counted.
  EXPECT_EQ(ok("add_files", {{"id", "pack"},
                             {"rel", "screenshots"},
                             {"paths", {(picks / "shot.png").string(), (picks / "folder").string()}}}),
            1);
  // The four bytes "png!" encode as one full group, "png" to cG5n, and one byte left over, "!" to
  // IQ==.
  EXPECT_EQ(ok("read_screenshot", {{"id", "pack"}, {"name", "shot.png"}}), "data:image/png;base64,cG5nIQ==");
  // The instance does not exist either, yet the answer is about the name: the file type is judged
  // before the instance is looked up.
  EXPECT_EQ(error("read_screenshot", {{"id", "ghost"}, {"name", "notes.txt"}}), "This is not an image");
  EXPECT_EQ(error("read_screenshot", {{"id", "pack"}, {"name", "../x.png"}}), "Invalid file name");
  // "/" has no file name to copy under, so the whole call is refused, unlike the folder above,
  // which was merely skipped.
  EXPECT_EQ(error("add_files", {{"id", "pack"}, {"rel", ""}, {"paths", {"/"}}}), "invalid file");
}

TEST_F(GameFileCommands, AddingFilesNeverWritesIntoALinkedFolder) {
  make("Pack");
  TempDir outside;
  TempDir picks;
  write_text(picks / "a.jar", "jar");
  fs::create_directories(game("pack"));
  fs::create_directory_symlink(outside.path(), game("pack") / "mods");
  fs::create_directory_symlink(outside.path(), game("pack") / "saves");
  // The first path ends in the link itself. The second only passes through one, and its lower
  // folders do not exist yet, so the check has to cover each part of the path and come before any
  // folder is made.
  for (const char* rel : {"mods", "saves/World/datapacks"}) {
    EXPECT_EQ(error("add_files", {{"id", "pack"}, {"rel", rel}, {"paths", {(picks / "a.jar").string()}}}),
              "a symbolic link is not followed")
        << rel;
  }
  // An empty folder shows that neither the file nor the folders World/datapacks were made through
  // the link.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Copies into an instance are killed at random moments while they run; after each next start no partial file is
// left.
TEST_F(GameFileCommands, AKilledCopyLeavesNoPartialFileAfterTheNextStart) {
  make("From");
  make("To");
  TempDir picks;
  // 24 << 20 is 25,165,824 bytes, large enough that a copy takes a while and a kill has a good
  // chance to land inside it.
  const std::string big(24 << 20, 'x');
  write_text(picks / "pack.zip", big);
  write_text(game("from") / "mods" / "big.jar", big);
  // Collects the partial files anywhere under the data root, in either instance. It uses the
  // throwing iterator because it is called only when the child is dead and the tree stands still.
  const auto partials = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(state_->data_root)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(".zarvo-") && name.ends_with(".tmp")) found.push_back(entry.path());
    }
    return found;
  };
  // The same look while the child may remove what it reads: nothing it meets on the way is an error.
  const auto copy_running = [&] {
    // increment(ec) is used because ++ would throw when a folder vanishes during the walk. An
    // error ends this look with false, and the waiting loop simply looks again.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(state_->data_root, ec), end; !ec && it != end; it.increment(ec)) {
      const auto name = it->path().filename().string();
      if (name.starts_with(".zarvo-") && name.ends_with(".tmp")) return true;
    }
    return false;
  };
  // The fixed seed gives the same twelve delays in every run, though where in a copy each one
  // lands still depends on the machine.
  std::mt19937 random(99);
  std::size_t left_by_kills = 0;
  for (int kill = 0; kill < 12; ++kill) {
    // The copies run in a forked child because SIGKILL has to end a whole process: no destructor
    // runs and no clean-up code gets a chance.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The loop has no exit, so the child never returns into the test framework and never
      // destroys the fixture's folders, which it shares with the parent. Even rounds copy by
      // add_files and odd ones by import_from_instance, so that kills can meet both ways of
      // copying.
      for (int n = 0;; ++n) {
        if (n % 2 == 0) {
          runner_.run("add_files", {{"id", "to"}, {"rel", "resourcepacks"}, {"paths", {(picks / "pack.zip").string()}}});
        } else {
          runner_.run("import_from_instance", {{"fromId", "from"}, {"toId", "to"}, {"categories", {"mods"}}});
        }
      }
    }
    // The kill follows the child's progress, not the clock: once a copy has begun (its partial file stands), at
    // a random moment of it, however slow the machine or the build.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The 60 second bound keeps the test from hanging if the child never starts a copy; the kill
    // then finds nothing, which the count after the loop would show if it happened each time.
    while (!copy_running() && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // A delay of 0 to 3000 microseconds spreads the kills over the length of a copy.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Counted before the clean-up removes them and after waitpid has reaped the child, so no lock
    // of the child can still protect a file from the clean-up.
    left_by_kills += partials().size();
    clean_after_interrupted_run(state_->data_root);
    ASSERT_EQ(partials(), std::vector<fs::path>{}) << "after kill " << kill;
  }
  // Without this the test would pass even if each kill had fallen between two copies and the
  // clean-up had never had anything to remove.
  EXPECT_GT(left_by_kills, 0u) << "no kill landed during a copy";
}

// A copy still running, here or in another program, keeps its partial file through a start's clean-up.
TEST_F(GameFileCommands, TheStartUpCleanUpLeavesRunningCopiesAlone) {
  make("Pack");
  const auto mods = game("pack") / "mods";
  // Both names start with .zarvo- and end in .tmp, but only this one has sixteen hexadecimal
  // digits between them. That form is what the clean-up goes by, so the user's own file below has
  // to survive.
  write_text(mods / ".zarvo-0123456789abcdef.tmp", "left by a kill");
  write_text(mods / ".zarvo-notes.tmp", "the user's own");
  {
    // Stands for a copy running into this instance. While it lives, even the partial file a kill
    // left is spared; the closing brace ends it, and the next clean-up may remove that file.
    const zarvo_core::files::CopyMark copying(dirs(), "pack");
    clean_after_interrupted_run(state_->data_root);
    EXPECT_TRUE(fs::exists(mods / ".zarvo-0123456789abcdef.tmp"));
  }
  // A partial file that is still being written, known by the lock its writer holds on it. The
  // descriptor has to stay open until the checks are done, since closing it drops the lock.
  const zarvo_core::fsio::Fd writing(::open((mods / ".zarvo-00000000000000ff.tmp").c_str(),
                                            O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // flock belongs to the open file, not to the process, so the clean-up meets a conflict when it
  // opens the file anew, just as it would with a writer in another program.
  ASSERT_EQ(::flock(writing.get(), LOCK_EX), 0);
  clean_after_interrupted_run(state_->data_root);
  // With the mark gone, the unlocked leftover is removed, while the locked file and the user's
  // file in the same folder stay.
  EXPECT_FALSE(fs::exists(mods / ".zarvo-0123456789abcdef.tmp"));
  EXPECT_TRUE(fs::exists(mods / ".zarvo-00000000000000ff.tmp"));
  EXPECT_TRUE(fs::exists(mods / ".zarvo-notes.tmp"));
  EXPECT_FALSE(fs::exists(dirs().instance_dir("pack") / ".zarvo-copying"));
}

TEST_F(GameFileCommands, ImportPreviewAndCopy) {
  // The two versions differ only in spelling, and Third differs from From only in its loader, so
  // each flag of the preview can be seen to change by itself.
  make("From", "1.20");
  make("To", "1.20.0");
  make("Third", "1.20", Loader::fabric);
  write_text(game("from") / "options.txt", "keys");
  write_text(game("from") / "mods" / "m.jar", "mod");
  write_text(game("to") / "options.txt", "old keys");

  const auto preview = ok("import_preview", {{"fromId", "from"}, {"toId", "to"}});
  // Each category has its row in the preview, present or not: only options and mods exist in From,
  // yet seven rows come back.
  ASSERT_EQ(preview["items"].size(), 7u);
  EXPECT_EQ(preview["items"][0], (json{{"key", "options"}, {"present", true}, {"files", 1}, {"bytes", 4}}));
  EXPECT_EQ(preview["items"][1]["present"], false);
  EXPECT_EQ(preview["same_version"], false);  // 1.20 and 1.20.0 are different texts
  EXPECT_EQ(preview["same_loader"], true);
  EXPECT_EQ(ok("import_preview", {{"fromId", "from"}, {"toId", "third"}})["same_loader"], false);
  // A preview of an instance against itself is answered; only the copy below refuses the pair.
  EXPECT_EQ(ok("import_preview", {{"fromId", "from"}, {"toId", "from"}})["same_version"], true);

  // Two files, 4 bytes of "keys" and 3 of "mod", make the 7 bytes.
  EXPECT_EQ(ok("import_from_instance", {{"fromId", "from"}, {"toId", "to"}, {"categories", {"options", "mods"}}}),
            (json{{"files", 2}, {"bytes", 7}}));
  // The target had an options.txt of its own; it is set aside as .bak before the new one takes its
  // place.
  EXPECT_EQ(read_text(game("to") / "options.txt.bak"), "old keys");
  EXPECT_EQ(read_text(game("to") / "mods" / "m.jar"), "mod");

  EXPECT_EQ(error("import_from_instance", {{"fromId", "from"}, {"toId", "from"}, {"categories", {"options"}}}),
            "Choose another instance");
  // One unknown category refuses the whole call, even when a known one stands before it.
  EXPECT_EQ(error("import_from_instance", {{"fromId", "from"}, {"toId", "to"}, {"categories", {"options", "foo"}}}),
            "Unknown category: foo");
  // An empty category list does not hide a missing target: the instances are looked up although
  // there is nothing to copy.
  EXPECT_EQ(error("import_from_instance", {{"fromId", "from"}, {"toId", "ghost"}, {"categories", json::array()}}),
            "instance 'ghost' not found: No such file or directory (os error 2)");
  // "to" stays marked for both calls below, first as the target and then as the source, because a
  // running game on either side blocks the copy.
  mark_running("to");
  EXPECT_EQ(error("import_from_instance", {{"fromId", "from"}, {"toId", "to"}, {"categories", {"options"}}}),
            "Close the game of both instances before importing");
  EXPECT_EQ(error("import_from_instance", {{"fromId", "to"}, {"toId", "third"}, {"categories", {"options"}}}),
            "Close the game of both instances before importing");
}

// A copy into an instance is made before it takes the instance's lock alone, so reads of the instance never wait
// for it: with another program reading the instance, the copy stages every file; only the moves wait for the
// reader, and then the files are in place at once.
TEST_F(GameFileCommands, ReadsOfAnInstanceAnswerWhileACopyIntoItIsMade) {
  make("From");
  make("To");
  TempDir picks;
  std::vector<std::string> picked;
  // Fifty files on each side make the staged count a clear sign: it reaches 50 only when the whole
  // copy has been made, whichever command made it.
  for (int i = 0; i < 50; ++i) {
    write_text(game("from") / "config" / fmt::format("c{}.cfg", i), "config");
    write_text(picks / fmt::format("p{}.zip", i), "pack");
    picked.push_back((picks / fmt::format("p{}.zip", i)).string());
  }
  // sync_instance takes no source in its arguments; it reads it from here. The other two commands
  // do not need this.
  settings({{"source", "from"}, {"categories", {"config"}}});
  struct Case {
    std::string command;
    json args;
    fs::path lands;  // where the copied files go, below the target's game folder
  };
  const std::vector<Case> cases = {
      {"import_from_instance", {{"fromId", "from"}, {"toId", "to"}, {"categories", {"config"}}}, "config"},
      {"sync_instance", {{"id", "to"}}, "config"},
      {"add_files", {{"id", "to"}, {"rel", "resourcepacks"}, {"paths", picked}}, "resourcepacks"},
  };
  // The same lock file the commands take for "to", spelled out here so that the test can hold it
  // as another reader would.
  const auto lock_file = dirs().root / "locks" / "instance-to.lock";
  fs::create_directories(lock_file.parent_path());
  // The files staged for the target, wherever its stage is.
  const auto staged = [&] {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dirs().instance_dir("to"), ec), end; !ec && it != end; it.increment(ec)) {
      const auto rel = it->path().lexically_relative(dirs().instance_dir("to")).string();
      const auto name = it->path().filename().string();
      // Only files inside a change folder with the endings made above are counted, so the journal
      // and files already in the game folder do not disturb the number.
      if (rel.starts_with(".zarvo-change-") && (name.ends_with(".cfg") || name.ends_with(".zip"))) ++count;
    }
    return count;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The first two cases both fill config. Without emptying it, the second would find the first
    // one's files there and the check that nothing has moved would fail.
    fs::remove_all(game("to") / c.lands);
    // A shared lock, as a reading program holds it. It sits in an optional so that it can be
    // released in the middle of the round.
    std::optional<zarvo_core::fsio::FileLock> reader = zarvo_core::fsio::FileLock::shared(lock_file);
    // Until reader is reset, nothing may leave this scope early: the future of std::async waits
    // for its thread when destroyed, and it is destroyed before reader, so the copy would wait for
    // a lock that is never released. That is why the checks below are EXPECT and not ASSERT.
    auto copy = std::async(std::launch::async, [&] { return runner_.run(c.command, c.args); });
    // Looks up to 3000 times with 10 ms between, about 30 seconds in all. wait_for is both the
    // pause and the way out if the command ends early.
    for (int i = 0; i < 3000 && staged() < 50 && copy.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
    }
    EXPECT_EQ(staged(), 50u) << "the copy was not made before the lock";
    // The first file of the set stands for all: p0.zip for add_files, c0.cfg for the two commands
    // that copy config.
    EXPECT_FALSE(fs::exists(game("to") / c.lands / (c.command == "add_files" ? "p0.zip" : "c0.cfg")))
        << "nothing moves while the reader holds the instance";
    // Releasing the shared lock lets the command take the lock alone and move its staged files
    // into place.
    reader.reset();
    const auto outcome = copy.get();
    EXPECT_TRUE(outcome.ok) << outcome.error;
    // The distance to the end iterator counts the entries: exactly the fifty files, with no
    // temporary left among them.
    EXPECT_EQ(std::distance(fs::directory_iterator(game("to") / c.lands), fs::directory_iterator()), 50);
    EXPECT_FALSE(zarvo_core::staged_change::has_stage(dirs().instance_dir("to")));
  }
}

TEST_F(GameFileCommands, SyncFollowsTheSettingsDocument) {
  make("Main");
  make("Other");
  auto modded = make("Modded");
  // Having a modpack source is what makes this instance a modpack; it must be saved, since the
  // command reads the instance from disk.
  modded.modpack = zarvo_core::instance::ModpackSource{"p", "v", "1.0", "Pack"};
  modded.save(dirs());
  write_text(game("main") / "options.txt", "main keys");
  write_text(game("main") / "config" / "mod.toml", "cfg");
  const auto sync = [&](const std::string& id) { return ok("sync_instance", {{"id", id}}); };

  // Null means there was nothing to sync and is not an error. The cases below give it for several
  // reasons, so each one changes a single condition.
  EXPECT_EQ(sync("other"), nullptr);  // no settings document: no source
  // The spaces around the id are deliberate: the source is trimmed before it is looked up.
  settings({{"source", "  main  "}, {"categories", {"options", "config"}}});
  // "main keys" is 9 bytes and "cfg" is 3, together 12. The answer gives the source's name, not
  // its id.
  EXPECT_EQ(sync("other"), (json{{"from", "Main"}, {"files", 2}, {"bytes", 12}}));
  EXPECT_EQ(read_text(game("other") / "config" / "mod.toml"), "cfg");
  // A modpack keeps its own mod settings.
  EXPECT_EQ(sync("modded"), (json{{"from", "Main"}, {"files", 1}, {"bytes", 9}}));
  EXPECT_FALSE(fs::exists(game("modded") / "config"));
  EXPECT_EQ(sync("main"), nullptr);  // the source itself
  EXPECT_EQ(error("sync_instance", {{"id", "ghost"}}),
            "instance 'ghost' not found: No such file or directory (os error 2)");

  // Config is the one category asked for and a modpack leaves it out, so nothing remains to copy
  // and the answer is null, not a record of zero files.
  settings({{"source", "main"}, {"categories", {"config"}}});
  EXPECT_EQ(sync("modded"), nullptr);
  // Mods and saves are categories an import knows, but a sync passes them over even when the
  // settings name them.
  settings({{"source", "main"}, {"categories", {"mods", "saves"}}});
  EXPECT_EQ(sync("other"), nullptr);

  settings({{"source", "main"}, {"categories", {"options"}}});
  mark_running("main");
  EXPECT_EQ(sync("other"), nullptr);  // the source is in use
  state_->running_ids.lock()->clear();
  // A running source only skips the sync, but a running target is an error, since files would
  // change under its game.
  mark_running("other");
  EXPECT_EQ(error("sync_instance", {{"id", "other"}}), "Close the game of this instance before syncing it");
  // The play task syncs the instance it is starting, which is in the running set by then.
  const auto before_launch = sync_from_source(*state_, "other", json{{"instanceSync", {{"source", "main"}, {"categories", {"options"}}}}});
  ASSERT_TRUE(before_launch);
  EXPECT_EQ(before_launch->from, "Main");
  EXPECT_EQ(before_launch->stats.files, 1u);
  // Cleared so that the null below comes from the missing source; with "other" still marked, the
  // command would answer with an error instead.
  state_->running_ids.lock()->clear();

  Instance::remove(dirs(), "main");
  EXPECT_EQ(sync("other"), nullptr);  // the source is gone
}

// An opener that appends its arguments to a record, one line each.
class OpenCommands : public GameFileCommands {
 protected:
  OpenCommands() {
    const auto script = bin_ / "xdg-open";
    zarvo_core::fsio::write_atomic(script, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + record_.string() + "\"\n");
    fs::permissions(script, fs::perms::owner_all);
  }
  // The lines recorded once `count` openers have run, sorted: the openers run side by side.
  std::multiset<std::string> opened(std::size_t count) {
    using namespace std::chrono_literals;
    // A multiset, because the same folder may be opened more than once and each opening has to
    // count.
    std::multiset<std::string> lines;
    // Waits about 5 seconds at most, then returns what there is, so that a missing opener shows up
    // as a plain difference in the caller's comparison.
    for (int i = 0; i < 500 && lines.size() < count; ++i) {
      if (i > 0) std::this_thread::sleep_for(10ms);
      // Each pass reads the whole record again, so the lines of the pass before have to go first.
      lines.clear();
      std::istringstream text(fs::exists(record_) ? read_text(record_) : "");
      for (std::string line; std::getline(text, line);) lines.insert(line);
    }
    return lines;
  }

  // The order matters: bin_ and record_ lie inside tools_, and path_ puts bin_ into the
  // environment for as long as the fixture lives.
  TempDir tools_;
  fs::path bin_ = tools_.path();
  fs::path record_ = tools_ / "record";
  zarvo_fakes::ScopedEnv path_{"PATH", bin_.string()};
};

TEST_F(OpenCommands, FoldersAreShownInTheFileManager) {
  make("Pack");
  // The folder is taken away so that the call below has to make it before showing it.
  fs::remove_all(game("pack"));
  EXPECT_EQ(ok("open_path", {{"id", "pack"}, {"rel", ""}}), nullptr);
  EXPECT_TRUE(fs::is_directory(game("pack")));  // made before it is shown
  EXPECT_EQ(opened(1), std::multiset<std::string>{game("pack").string()});

  write_text(game("pack") / "saves" / "World" / "level.dat", "x");
  // A path to a file opens the folder that holds it, here the world's folder.
  EXPECT_EQ(ok("open_path", {{"id", "pack"}, {"rel", "saves/World/level.dat"}}), nullptr);
  EXPECT_EQ(ok("open_world_folder", {{"id", "pack"}, {"folder", "World"}}), nullptr);
  EXPECT_EQ(ok("open_folder", {{"id", "pack"}}), nullptr);
  const auto world = (game("pack") / "saves" / "World").string();
  // The record is never emptied, so the count includes the opening checked above: the game folder
  // from that call and from open_folder, the world from the two calls between.
  EXPECT_EQ(opened(4), (std::multiset<std::string>{game("pack").string(), game("pack").string(), world, world}));

  EXPECT_EQ(error("open_world_folder", {{"id", "pack"}, {"folder", "Nope"}}), "world 'Nope' not found");
  // ".." is refused as a path once joined below saves, before anyone asks whether such a world
  // exists.
  EXPECT_EQ(error("open_world_folder", {{"id", "pack"}, {"folder", ".."}}), "invalid path: saves/..");
  // With the only opener gone and nothing else on PATH, the command has to name the missing
  // program.
  fs::remove(bin_ / "xdg-open");
  EXPECT_EQ(error("open_folder", {{"id", "pack"}}), "Could not open it: \"xdg-open\" is not installed");
}

}  // namespace

namespace {

// An instance whose interrupted change cannot be trusted: its journal is of another format, so the recovery
// keeps the change as it is and tells.
class RepairCommands : public OpenCommands {
 protected:
  RepairCommands() { register_instance_commands(table_); }
  // Writes the change folder by hand and returns its path. The file under old gives the tests
  // something to find again after the folder has been handed over.
  fs::path damage(const std::string& id) {
    const auto stage = dirs().instance_dir(id) / ".zarvo-change-0123abcd";
    write_text(stage / "journal", "zarvo staged change 99\n{\"put\":{}}\n");
    write_text(stage / "old" / "0", "the old config");
    return stage;
  }
};

TEST_F(RepairCommands, AChangeKeptForRepairIsListedRefusesChangesUntilItsFolderIsOpened) {
  make("Pack");
  make("Other");
  const auto stage = damage("pack");
  // An instance without a report has no repair key at all, rather than one that is null or false.
  const json plain = ok("get_instance", {{"id", "other"}});
  EXPECT_FALSE(plain.contains("repair"));

  // Whatever takes the lock first runs the recovery; every change of the instance is refused after it.
  const std::string refusal(zarvo_core::instance::needs_repair_message);
  EXPECT_EQ(error("rename_instance", {{"id", "pack"}, {"name", "New"}}), refusal);
  EXPECT_EQ(error("update_instance_settings", {{"id", "pack"}, {"minMemMb", 512}, {"maxMemMb", 1024}, {"jvmArgs", ""}}),
            refusal);
  EXPECT_EQ(error("duplicate_instance", {{"id", "pack"}}), refusal);
  // The refused rename must not have reached the disk, and the journal must still be there: a
  // refusal keeps the evidence as it was.
  EXPECT_EQ(Instance::load(dirs(), "pack").name, "Pack");
  EXPECT_TRUE(fs::exists(stage / "journal"));

  const json listed = ok("list_instances", json::object());
  ASSERT_EQ(listed.size(), 2u);
  // The order of the list is not assumed; the two entries are told apart by id.
  const json& pack = listed[1]["id"] == "pack" ? listed[1] : listed[0];
  const json& other = listed[1]["id"] == "pack" ? listed[0] : listed[1];
  EXPECT_FALSE(other.contains("repair"));
  ASSERT_TRUE(pack.contains("repair")) << pack.dump();
  // Every field of the record stays as it is; the report is one more.
  json record = pack;
  // Erased from a copy, because pack["repair"] is still compared below.
  record.erase("repair");
  EXPECT_EQ(record, json(zarvo_core::instance::to_json(Instance::load(dirs(), "pack"))));
  const json& repair = pack["repair"];
  EXPECT_EQ(repair["needed"], true);
  // The report names the whole change folder, so its list of single kept copies is empty; the
  // other kind of report, tested further down, is the reverse.
  EXPECT_EQ(repair["stage"], stage.string());
  EXPECT_EQ(repair["kept"], json::array());
  EXPECT_FALSE(repair["what"].get<std::string>().empty());
  EXPECT_EQ(ok("get_instance", {{"id", "pack"}})["repair"], repair);

  // Opening the kept folder hands it to the player: it leaves the machinery, whole, and the instance is free.
  const auto handed = dirs().instance_dir("pack") / "zarvo-kept-change-0123abcd";
  EXPECT_EQ(ok("open_folder", {{"id", "pack"}, {"kept", true}}), handed.string());
  EXPECT_EQ(opened(1), std::multiset<std::string>{handed.string()});
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_EQ(read_text(handed / "old" / "0"), "the old config");
  // The refusal ends with the hand-over itself; no restart is needed before the rename goes
  // through.
  EXPECT_FALSE(ok("get_instance", {{"id", "pack"}}).contains("repair"));
  EXPECT_EQ(ok("rename_instance", {{"id", "pack"}, {"name", "New"}})["name"], "New");
  EXPECT_TRUE(fs::exists(handed / "journal")) << "nothing removes what the player was handed";
  // A second opening finds neither a change folder nor a report, and the folder already handed
  // over is not offered again.
  EXPECT_EQ(error("open_folder", {{"id", "pack"}, {"kept", true}}), "nothing was kept for this instance");
}

// The library looks for reports only in the instances noted as holding one: whoever leaves a report notes it,
// another program too, and the start notes one it finds unnoted (left by a version that noted none).
TEST_F(RepairCommands, TheLibraryShowsEveryNotedReportAndTheStartNotesTheRest) {
  make("Kept");
  make("Other");
  // Gives null both for an instance without a report and for one not listed, so a test that
  // expects null should also have seen the report appear, as the ones below do.
  const auto repair_of = [&](const std::string& id) {
    for (const auto& inst : ok("list_instances", json::object())) {
      if (inst["id"] == id) return inst.contains("repair") ? inst["repair"] : json();
    }
    return json();
  };
  const auto kept = dirs().instance_dir("kept");
  write_text(kept / "game" / "config" / "c.txt.zarvo-kept-1", "ours");
  // Written by hand and without a note, as a program that notes nothing would leave it.
  write_text(kept / ".zarvo-report.json",
             R"({"needs_repair": false, "what": "kept", "stage": "", "kept": ["game/config/c.txt.zarvo-kept-1"]})");
  EXPECT_EQ(repair_of("kept"), json()) << "an unnoted report is not looked for";
  // The start goes through the instances themselves, finds the report and notes it; from then on
  // the list shows it.
  clean_after_interrupted_run(dirs().root);
  EXPECT_EQ(repair_of("kept")["kept"].size(), 1u);

  // Another program's recovery on the same data root: seen at once.
  zarvo_core::staged_change::Report report;
  report.outcome = zarvo_core::staged_change::Report::Outcome::needs_repair;
  report.what = "theirs";
  // Report first, note second, as the other program would do it. No start runs in between, so the
  // list has to read the notes afresh.
  zarvo_core::staged_change::write_report(dirs().instance_dir("other"), report);
  zarvo_core::instance::note_report(dirs(), "other");
  EXPECT_EQ(repair_of("other")["what"], "theirs");
  EXPECT_EQ(ok("get_instance", {{"id", "other"}})["repair"], repair_of("other"));

  // Handed over, the report and its note go.
  ok("open_folder", {{"id", "kept"}, {"kept", true}});
  EXPECT_EQ(repair_of("kept"), json());
  // The hand-over removed the note of "kept" alone; the report of the other instance still stands.
  EXPECT_EQ(zarvo_core::instance::reported_ids(dirs()), std::set<std::string>{"other"});
}

// Deleting is left open while an instance needs repair; copies an undo kept are told, and opening their folder
// forgets them.
TEST_F(RepairCommands, DeletingStaysOpenAndKeptCopiesAreToldUntilTheirFolderIsOpened) {
  make("Pack");
  damage("pack");
  // This call comes first so that the recovery has already run and the instance is known to need
  // repair when the deletion is tried.
  EXPECT_EQ(error("rename_instance", {{"id", "pack"}, {"name", "New"}}),
            std::string(zarvo_core::instance::needs_repair_message));
  EXPECT_EQ(ok("delete_instance", {{"id", "pack"}}), nullptr);
  EXPECT_FALSE(fs::exists(dirs().instance_dir("pack")));

  make("Kept");
  const auto root = dirs().instance_dir("kept");
  // The pair an undo leaves: the other program's text under the real name, and the copy set aside
  // beside it with the suffix .zarvo-kept-1.
  write_text(root / "game" / "config" / "c.txt", "theirs");
  write_text(root / "game" / "config" / "c.txt.zarvo-kept-1", "ours");
  write_text(root / ".zarvo-report.json",
             R"({"needs_repair": false, "what": "an interrupted change was undone, but another program had changed files it placed", "stage": "", "kept": ["game/config/c.txt.zarvo-kept-1"]})");
  const json repair = ok("get_instance", {{"id", "kept"}})["repair"];
  EXPECT_EQ(repair["needed"], false);
  // The report's empty stage text reaches the page as null, so the page can tell that there is no
  // change folder to open.
  EXPECT_EQ(repair["stage"], nullptr);
  // "beside" is the kept path without its suffix, c.txt.zarvo-kept-1 giving c.txt, the file the
  // player would compare it with. Both are full paths, though the report holds them relative to
  // the instance.
  EXPECT_EQ(repair["kept"], json::array({{{"path", (root / "game/config/c.txt.zarvo-kept-1").string()},
                                          {"beside", (root / "game/config/c.txt").string()}}}));
  // Kept copies hold nothing back.
  EXPECT_EQ(ok("rename_instance", {{"id", "kept"}, {"name", "Renamed"}})["name"], "Renamed");
  // There is no change folder here, so the folder holding the kept copy is opened instead. Only
  // the report goes; the copy itself stays where it is.
  EXPECT_EQ(ok("open_folder", {{"id", "kept"}, {"kept", true}}), (root / "game" / "config").string());
  EXPECT_FALSE(ok("get_instance", {{"id", "kept"}}).contains("repair"));
  EXPECT_EQ(read_text(root / "game" / "config" / "c.txt.zarvo-kept-1"), "ours");
}

}  // namespace

namespace {

namespace staged_change = zarvo_core::staged_change;

// Every command that reads or writes an instance's files goes through its lock: a change a kill cut short is
// settled before the command looks, and one kept for repair is refused with the repair text.
class InstanceDoors : public GameFileCommands {
 protected:
  // Adds the content and launch rows, so that the doors of three groups of commands can be tried
  // in one loop.
  InstanceDoors() {
    register_content_commands(table_);
    register_launch_commands(table_);
  }

  // A change that puts mods/new.jar and drops mods/old.jar, its process killed once it has passed `point`.
  void interrupt_change(const std::string& id, staged_change::Change::Point point) {
    // A failed ASSERT returns only from this helper, not from the test that called it, so the
    // caller has to ask HasFatalFailure before it goes on.
    const auto root = dirs().instance_dir(id);
    ASSERT_TRUE(interrupt_change_at(root, point)) << "the change never got there";
    ASSERT_TRUE(staged_change::has_stage(root));
  }

  // Nothing answers here: a question to Modrinth fails at once.
  zarvo_fakes::ScopedEnv modrinth_{zarvo_core::config::env_name(zarvo_core::config::Service::modrinth_api),
                                   "http://127.0.0.1:9"};
};

TEST_F(InstanceDoors, EachDoorSettlesAnInterruptedChangeAndRefusesARepair) {
  TempDir outside;
  write_text(outside / "picked.txt", "picked");
  // One way into an instance: the row and how to build its arguments from the instance under test
  // and a healthy one beside it.
  struct Door {
    const char* command;
    bool source;  // the instance under test is the one read from, not the one written into
    std::function<json(const std::string& id, const std::string& other)> args;
  };
  // import_from_instance stands here twice, because it takes the locks of two instances and has to
  // honour both: once the damaged one is written into, once it is read from. A new command on an
  // instance's files needs a row here.
  const std::vector<Door> doors = {
      {"list_files", false, [](auto& id, auto&) { return json{{"id", id}, {"rel", "mods"}}; }},
      {"list_world_infos", false, [](auto& id, auto&) { return json{{"id", id}}; }},
      {"delete_file", false, [](auto& id, auto&) { return json{{"id", id}, {"rel", "config/gone.cfg"}}; }},
      {"add_files", false,
       [&](auto& id, auto&) { return json{{"id", id}, {"rel", "config"}, {"paths", {(outside / "picked.txt").string()}}}; }},
      {"read_screenshot", false, [](auto& id, auto&) { return json{{"id", id}, {"name", "shot.png"}}; }},
      {"import_preview", true, [](auto& id, auto& other) { return json{{"fromId", id}, {"toId", other}}; }},
      {"import_from_instance", false,
       [](auto& id, auto& other) { return json{{"fromId", other}, {"toId", id}, {"categories", {"config"}}}; }},
      {"import_from_instance", true,
       [](auto& id, auto& other) { return json{{"fromId", id}, {"toId", other}, {"categories", {"config"}}}; }},
      {"sync_instance", false, [](auto& id, auto&) { return json{{"id", id}}; }},
      {"list_worlds", false, [](auto& id, auto&) { return json{{"id", id}}; }},
      {"check_updates", false, [](auto& id, auto&) { return json{{"id", id}, {"kind", "mod"}, {"world", nullptr}}; }},
      {"list_versions", false,
       [](auto& id, auto&) { return json{{"id", id}, {"kind", "mod"}, {"projectId", "abc"}}; }},
      {"read_log", false, [](auto& id, auto&) { return json{{"id", id}}; }},
  };
  using At = staged_change::Change::Point;
  // Counts through all rounds so that each gets new instances, and no change or report of an
  // earlier round can affect a later one.
  int n = 0;
  for (const auto& door : doors) {
    SCOPED_TRACE(std::string(door.command) + (door.source ? " (from)" : ""));
    // Two moments of the kill on either side of the commit, since a change cut short may have to
    // be settled in either direction.
    for (const auto point : {At::moved, At::committed}) {
      const auto id = make("Door " + std::to_string(++n), "1.20.1", Loader::fabric).id;
      const auto other = make("Other " + std::to_string(n), "1.20.1", Loader::fabric).id;
      // Written in each round though only sync_instance needs it: the instance under test is the
      // target there, so the source has to be the other one.
      settings({{"source", door.source ? id : other}, {"categories", {"config"}}});
      write_text(game(id) / "mods" / "old.jar", "old");
      // This is the file delete_file is asked for, and a.cfg below is what an import or a sync
      // would bring in.
      write_text(game(id) / "config" / "gone.cfg", "cfg");
      write_text(game(other) / "config" / "a.cfg", "a");
      // Cut short only after the files above are in place, because the change drops old.jar and
      // needs it to be there.
      interrupt_change(id, point);
      if (HasFatalFailure()) return;
      // Answers that need Modrinth fail here; what counts is that the change was settled first.
      runner_.run(door.command, door.args(id, other));
      EXPECT_FALSE(staged_change::has_stage(dirs().instance_dir(id))) << "the change was left standing";
      // Exactly one of the two may stand: both or neither would be a change half done. Which one
      // it is depends on the point of the kill and is not checked here.
      EXPECT_NE(fs::exists(game(id) / "mods" / "old.jar"), fs::exists(game(id) / "mods" / "new.jar"));
    }
    const auto id = make("Broken " + std::to_string(++n), "1.20.1", Loader::fabric).id;
    const auto other = make("Other " + std::to_string(n), "1.20.1", Loader::fabric).id;
    settings({{"source", door.source ? id : other}, {"categories", {"config"}}});
    write_text(game(id) / "config" / "gone.cfg", "cfg");
    write_text(game(other) / "config" / "a.cfg", "a");
    write_text(dirs().instance_dir(id) / ".zarvo-change-0123abcd" / "journal", "zarvo staged change 99\n{\"put\":{}}\n");
    // Read before the command runs, so that a deletion or an overwriting done ahead of the refusal
    // would show.
    const auto before = read_text(game(id) / "config" / "gone.cfg");
    // The refusal has to come before anything else the command could fail on: no shot.png exists
    // and Modrinth does not answer, yet each door must give this very text.
    EXPECT_EQ(error(door.command, door.args(id, other)), std::string(zarvo_core::instance::needs_repair_message));
    EXPECT_EQ(read_text(game(id) / "config" / "gone.cfg"), before);
    // picked.txt would come from add_files and a.cfg from an import or a sync, so their absence
    // shows that a refused command placed nothing.
    EXPECT_FALSE(fs::exists(game(id) / "config" / "picked.txt"));
    EXPECT_FALSE(fs::exists(game(id) / "config" / "a.cfg"));
  }
}

}  // namespace
