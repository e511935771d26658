// Updates the earlier version left cut short, read back from what that version itself wrote: an update killed
// after its third move (its own config and one jar set aside, a new jar placed) and one killed once both
// records were saved. Each fixture holds that version's data root (`instances/`), the root's path as it was
// (`root.txt`), the instance as it stood before the update (`before/`) and the stage's folders git keeps no
// trace of (`folders`).

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/instances/instance.hpp"
#include "zarvo_core/modpacks/modpack.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
namespace modpack = zarvo_core::modpack;
namespace instance = zarvo_core::instance;
namespace staged_change = zarvo_core::staged_change;
using zarvo_fakes::read_text;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

const fs::path fixtures = fs::path(ZARVO_SOURCE_DIR) / "core/tests/modpacks/legacy_update";
constexpr std::string_view id = "test-pack";

// Every entry below `root` but the change machinery's own, with the bytes of each file ("/" for a folder).
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = it->path().lexically_relative(root).generic_string();
    if (rel == ".zarvo-id") continue;
    out[rel] = it->is_directory() ? "/" : read_text(it->path());
  }
  return out;
}

class LegacyUpdate : public ::testing::Test {
 public:  // the damage table's cases reach it too
  // The fixture's data root as it stood the moment the earlier version was killed: copied, its journal's
  // paths moved to this root, and the stage's folders last changed after every file the update moved.
  void unpack(const std::string& name) {
    const auto from = fixtures / name;
    fs::create_directories(dirs_.root);
    fs::copy(from / "instances", dirs_.instances_dir(), fs::copy_options::recursive);
    std::ifstream folders(from / "folders");
    for (std::string rel; std::getline(folders, rel);) {
      if (!rel.empty()) fs::create_directories(dirs_.instances_dir() / rel);
    }
    for (const auto& entry : fs::directory_iterator(dirs_.instances_dir())) {
      if (entry.path().filename().string().starts_with(".zarvo-update-")) stage_ = entry.path();
    }
    ASSERT_FALSE(stage_.empty());
    auto text = read_text(stage_ / "journal");
    const auto old_root = zarvo_core::hashing::hex(read_text(from / "root.txt"));
    const auto new_root = zarvo_core::hashing::hex(dirs_.root.string());
    for (auto at = text.find(old_root); at != std::string::npos; at = text.find(old_root, at + new_root.size())) {
      text.replace(at, old_root.size(), new_root);
    }
    write_text(stage_ / "journal", text);
    before_ = tree_of(from / "before");
    killed();
  }
  // The moment of the kill: the stage's folders and journal changed after everything the update did.
  void killed() {
    for (auto it = fs::recursive_directory_iterator(stage_); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory()) ::utimensat(AT_FDCWD, it->path().c_str(), nullptr, 0);
    }
    ::utimensat(AT_FDCWD, stage_.c_str(), nullptr, 0);
    ::utimensat(AT_FDCWD, (stage_ / "journal").c_str(), nullptr, 0);
    struct stat info {};
    ASSERT_EQ(::stat((stage_ / "journal").c_str(), &info), 0);
    kill_time_ = info.st_mtim;
  }
  // Writes a file of the player's after the kill: its change is later than the stage's last one.
  void player_writes(const std::string& rel, const std::string& bytes) {
    const auto path = game() / rel;
    for (int tries = 0; tries < 10000; ++tries) {
      write_text(path, bytes);
      struct stat info {};
      ASSERT_EQ(::stat(path.c_str(), &info), 0);
      if (info.st_ctim.tv_sec > kill_time_.tv_sec ||
          (info.st_ctim.tv_sec == kill_time_.tv_sec && info.st_ctim.tv_nsec > kill_time_.tv_nsec)) {
        return;
      }
      fs::remove(path);
    }
    FAIL() << "the clock never passed the kill";
  }
  // The data root as a restore or a copy leaves it: every file of it made anew, so each has a change time
  // later than any folder's; the folders keep their times.
  void restored() {
    std::map<fs::path, struct timespec> times;
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(dirs_.root); it != fs::recursive_directory_iterator(); ++it) {
      struct stat info {};
      ASSERT_EQ(::stat(it->path().c_str(), &info), 0);
      times[it->path()] = info.st_mtim;
      if (it->is_regular_file()) files.push_back(it->path());
    }
    for (const auto& file : files) {
      const auto bytes = read_text(file);
      fs::remove(file);
      write_text(file, bytes);
    }
    for (const auto& [path, time] : times) {
      const struct timespec both[2] = {time, time};
      ::utimensat(AT_FDCWD, path.c_str(), both, 0);
    }
  }
  // Another data root for the next case of a table.
  void fresh_root() {
    dirs_ = zarvo_core::paths::Dirs{dir_.path() / fmt::format("Zarvo-{}", ++roots_)};
    stage_.clear();
  }
  std::string journal() const { return read_text(stage_ / "journal"); }
  void rewrite_journal(const std::string& text) {
    write_text(stage_ / "journal", text);
    ::utimensat(AT_FDCWD, (stage_ / "journal").c_str(), nullptr, 0);
  }
  fs::path inst() const { return dirs_.instance_dir(id); }
  fs::path game() const { return inst() / "game"; }
  bool stage_stands() const { return fs::exists(stage_); }
  std::optional<staged_change::Report> report() const { return instance::change_report(dirs_, id); }

  TempDir dir_;
  zarvo_core::paths::Dirs dirs_{dir_.path() / "Zarvo"};
  fs::path stage_;
  std::map<std::string, std::string> before_;
  struct timespec kill_time_ {};
  int roots_ = 0;
};

TEST_F(LegacyUpdate, AnUpdateCutShortBeforeItsRecordsIsUndoneByteForByte) {
  unpack("third-move");
  // The mixed state that version left: the new jar beside the old, a jar at the new version, the player's
  // config set aside in the hidden stage.
  EXPECT_TRUE(fs::exists(game() / "mods/a-1.jar"));
  EXPECT_TRUE(fs::exists(game() / "mods/a-2.jar"));
  EXPECT_EQ(read_text(game() / "mods/same.jar"), "same two");
  EXPECT_EQ(read_text(stage_ / "old/0"), "the player's edit\n");

  EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
  EXPECT_FALSE(stage_stands());
  EXPECT_EQ(tree_of(inst()), before_);
  EXPECT_FALSE(report().has_value());
  EXPECT_FALSE(instance::needs_repair(dirs_, id));
  EXPECT_EQ(instance::Instance::load(dirs_, id).modpack->version_id, "packproj1");
  // Settled once: the next start finds nothing.
  EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 0u);
}

TEST_F(LegacyUpdate, AnUpdateCutShortAfterItsRecordsIsFinished) {
  unpack("saved");
  EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
  EXPECT_FALSE(stage_stands());
  const auto now = tree_of(game());
  EXPECT_FALSE(now.count("mods/a-1.jar"));
  EXPECT_FALSE(now.count("mods/x-1.jar"));
  EXPECT_EQ(now.at("mods/a-2.jar"), "a two");
  EXPECT_EQ(now.at("mods/same.jar"), "same two");
  EXPECT_EQ(now.at("mods/mine.jar"), "mine");
  EXPECT_EQ(now.at("saves/World/level.dat"), "world");
  EXPECT_EQ(instance::Instance::load(dirs_, id).mc_version, "1.20.4");
  EXPECT_FALSE(report().has_value());
}

// A file changed after the kill, by the player or by a restore that gave every file a new change time, cannot be
// told from the update's own: nothing is undone around it, and the player gets every such file named. A file
// the update dropped is kept and named alike, while the rest of a saved update is finished.
TEST_F(LegacyUpdate, AFileChangedAfterTheKillIsNeverTakenForTheUpdates) {
  struct Case {
    std::string name;
    std::string fixture;
    std::function<void(LegacyUpdate&)> change;
    std::vector<std::string> named;
  };
  const std::vector<Case> cases = {
      {"the player's file at a placed one", "third-move",
       [](LegacyUpdate& t) { t.player_writes("mods/same.jar", "the player's same"); }, {"game/mods/same.jar"}},
      {"the player's file at a new one", "third-move",
       [](LegacyUpdate& t) { t.player_writes("mods/a-2.jar", "the player's a"); }, {"game/mods/a-2.jar"}},
      {"restored from a backup", "third-move", [](LegacyUpdate& t) { t.restored(); },
       {"game/config/edited.cfg", "game/mods/a-2.jar", "game/mods/same.jar"}},
      {"the player's file at a dropped one", "saved",
       [](LegacyUpdate& t) { t.player_writes("mods/a-1.jar", "the player's a"); }, {"game/mods/a-1.jar"}},
      {"saved, then restored from a backup", "saved", [](LegacyUpdate& t) { t.restored(); },
       {"game/mods/a-1.jar", "game/mods/x-1.jar"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_root();
    unpack(c.fixture);
    c.change(*this);
    const auto mixed = tree_of(game());
    const auto record = read_text(inst() / "instance.json");
    EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
    EXPECT_FALSE(stage_stands());
    const auto told = report();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->outcome, staged_change::Report::Outcome::needs_repair);
    EXPECT_TRUE(instance::needs_repair(dirs_, id));
    if (c.fixture == "third-move") {
      EXPECT_EQ(tree_of(game()), mixed) << "nothing is undone around a file whose owner is not known";
      EXPECT_EQ(read_text(inst() / "instance.json"), record);
      for (const auto& rel : c.named) EXPECT_NE(told->what.find(rel), std::string::npos) << told->what;
      EXPECT_EQ(told->kept.size(), 2u);
    } else {
      EXPECT_EQ(told->kept, c.named);
      for (const auto& rel : c.named) EXPECT_EQ(read_text(inst() / rel), mixed.at(rel.substr(5)));
      EXPECT_EQ(read_text(game() / "mods/a-2.jar"), "a two");
      EXPECT_EQ(instance::Instance::load(dirs_, id).modpack->version_id, "packproj2");
    }
    // The repair panel's "open the kept folder" hands it to the player and lets the instance be used again.
    ASSERT_TRUE(instance::hand_over_kept(dirs_, id));
    EXPECT_FALSE(instance::needs_repair(dirs_, id));
    EXPECT_FALSE(report().has_value());
  }
}

// Where the update had set a file aside and not yet moved its new one, a file another program put there is
// told apart by its bytes: the rest is undone and the set-aside copy kept beside it.
TEST_F(LegacyUpdate, AFileAnotherProgramPutBeforeTheNewOneMovedIsKeptBeside) {
  unpack("third-move");
  fs::rename(game() / "mods/same.jar", stage_ / "overrides/mods/same.jar");
  write_text(game() / "mods/same.jar", "the player's same");
  killed();
  EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
  EXPECT_FALSE(stage_stands());
  EXPECT_EQ(read_text(game() / "mods/same.jar"), "the player's same");
  EXPECT_EQ(read_text(game() / "mods/same.jar.zarvo-kept-1"), "same one");
  EXPECT_EQ(read_text(game() / "config/edited.cfg"), "the player's edit\n");
  EXPECT_FALSE(fs::exists(game() / "mods/a-2.jar"));
  const auto told = report();
  ASSERT_TRUE(told);
  EXPECT_EQ(told->outcome, staged_change::Report::Outcome::undone);
  EXPECT_EQ(told->kept, std::vector<std::string>{"game/mods/same.jar.zarvo-kept-1"});
  EXPECT_FALSE(instance::needs_repair(dirs_, id));
  EXPECT_EQ(instance::Instance::load(dirs_, id).modpack->version_id, "packproj1");
}

// A stage is never removed while the files it set aside cannot be shown to be needed no more: not while its
// instance cannot be reached, nor while its journal is missing. Once the instance is back it is undone.
TEST_F(LegacyUpdate, AStageWhoseInstanceOrJournalIsMissingIsKept) {
  const auto away = dir_.path() / "unmounted";
  struct Case {
    std::string name;
    std::function<void(LegacyUpdate&)> take;
    std::function<void(LegacyUpdate&)> give_back;
  };
  const std::vector<Case> cases = {
      {"the instance's folder a link to a disk not mounted",
       [&](LegacyUpdate& t) {
         fs::rename(t.inst(), away);
         fs::create_directory_symlink(away / "mounted", t.inst());
       },
       [&](LegacyUpdate& t) {
         fs::remove(t.inst());
         fs::create_directory(away / "mounted");
         for (const auto& entry : fs::directory_iterator(away)) {
           if (entry.path().filename() != "mounted") fs::rename(entry.path(), away / "mounted" / entry.path().filename());
         }
         fs::create_directory_symlink(away / "mounted", t.inst());
       }},
      {"the instance's folder renamed by hand", [&](LegacyUpdate& t) { fs::rename(t.inst(), away); },
       [&](LegacyUpdate& t) { fs::rename(away, t.inst()); }},
      {"the journal missing",
       [&](LegacyUpdate& t) { fs::rename(t.stage_ / "journal", away); },
       [&](LegacyUpdate& t) { fs::rename(away, t.stage_ / "journal"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_root();
    fs::remove_all(away);
    unpack("third-move");
    const auto stage = tree_of(stage_);
    c.take(*this);
    EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 0u);
    ASSERT_TRUE(stage_stands());
    EXPECT_EQ(tree_of(stage_), [&] {
      auto left = stage;
      if (c.name == "the journal missing") left.erase("journal");
      return left;
    }());
    c.give_back(*this);
    killed();
    EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
    EXPECT_FALSE(stage_stands());
    EXPECT_EQ(tree_of(inst()), before_);
  }
  // A stage that set nothing aside holds only new files: it goes with or without its journal.
  fresh_root();
  unpack("third-move");
  fs::remove_all(stage_ / "old");
  fs::remove(stage_ / "journal");
  EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
  EXPECT_FALSE(stage_stands());
}

// The journal is read as a stream: lines longer than what is read at once, and lines across its pieces, are
// read whole all the same.
TEST_F(LegacyUpdate, LongLinesAreReadWhole) {
  unpack("third-move");
  auto text = journal();
  for (const std::string kind : {"{\"begin\":{", "{\"move\":{"}) {
    for (auto at = text.find(kind); at != std::string::npos; at = text.find(kind, at + 1)) {
      text.insert(at + kind.size(), "\"note\": \"" + std::string(50000, 'x') + "\", ");
    }
  }
  rewrite_journal(text);
  EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
  EXPECT_EQ(tree_of(inst()), before_);
}

TEST_F(LegacyUpdate, ATornLastLineIsNeverActedOn) {
  unpack("third-move");
  rewrite_journal(journal() + R"({"move":{"dest":"2f)");
  EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
  EXPECT_EQ(tree_of(inst()), before_);
}

// A journal that cannot be trusted, or an instance changed since: nothing is undone, and the player gets every
// file the update set aside, named, with the instance held back until they have seen it.
TEST_F(LegacyUpdate, WhatCannotBeUndoneSafelyIsHandedOverWithEveryKeptFileNamed) {
  const auto line = [](const std::string& text, int n) {
    std::size_t at = 0;
    for (int i = 0; i < n; ++i) at = text.find('\n', at) + 1;
    return std::pair{at, text.find('\n', at) + 1 - at};
  };
  struct Case {
    std::string name;
    std::function<void(LegacyUpdate&)> damage;
    std::string says;
    std::string fixture = "third-move";
  };
  const auto replaced = [](LegacyUpdate& t, const std::string& from_rel, const std::string& to_rel) {
    auto text = t.journal();
    const auto from = zarvo_core::hashing::hex((t.game() / from_rel).string());
    const auto to = zarvo_core::hashing::hex((t.game() / to_rel).string());
    text.replace(text.find(from), from.size(), to);
    t.rewrite_journal(text);
  };
  const std::vector<Case> cases = {
      {"the last whole line missing",
       [&](LegacyUpdate& t) {
         auto text = t.journal();
         const auto [at, size] = line(text, 3);
         t.rewrite_journal(text.erase(at, size));
       },
       "old/2, which its journal does not name"},
      {"a journal over its cap",
       [](LegacyUpdate& t) { fs::resize_file(t.stage_ / "journal", (64u << 20) + 1); }, "too large"},
      {"a drop in a world", [&](LegacyUpdate& t) { replaced(t, "mods/x-1.jar", "saves/World/level.dat"); },
       "may not: game/saves/World/level.dat", "saved"},
      {"a middle line missing",
       [&](LegacyUpdate& t) {
         auto text = t.journal();
         const auto [at, size] = line(text, 2);
         t.rewrite_journal(text.erase(at, size));
       },
       "out of its place"},
      {"a damaged middle line",
       [&](LegacyUpdate& t) {
         auto text = t.journal();
         const auto [at, size] = line(text, 2);
         t.rewrite_journal(text.replace(at, size, "{\"move\": garbage}\n"));
       },
       "line 3 of the update's journal is damaged"},
      {"a path outside the instance",
       [&](LegacyUpdate& t) {
         auto text = t.journal();
         const auto from = zarvo_core::hashing::hex((t.game() / "mods/same.jar").string());
         const auto to = zarvo_core::hashing::hex((t.dirs_.root / "outside.jar").string());
         text.replace(text.find(from), from.size(), to);
         t.rewrite_journal(text);
       },
       "outside its place"},
      {"a move into a world",
       [&](LegacyUpdate& t) {
         auto text = t.journal();
         const auto from = zarvo_core::hashing::hex((t.game() / "mods/same.jar").string());
         const auto to = zarvo_core::hashing::hex((t.game() / "saves/World/level.dat").string());
         text.replace(text.find(from), from.size(), to);
         t.rewrite_journal(text);
       },
       "a world's file"},
      {"a link on the way",
       [&](LegacyUpdate& t) {
         const auto elsewhere = t.dirs_.root.string() + "-elsewhere";
         fs::rename(t.game() / "mods", elsewhere);
         fs::create_directory_symlink(elsewhere, t.game() / "mods");
       },
       "mods is a link"},
      {"the instance changed since",
       [&](LegacyUpdate& t) { write_text(t.inst() / "instance.json", "{}"); },
       "the instance was changed after its update was cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_root();
    unpack(c.fixture);
    c.damage(*this);
    const auto mixed = tree_of(game());
    const auto stage_name = stage_.filename().string();
    EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
    EXPECT_FALSE(stage_stands());
    EXPECT_EQ(tree_of(game()), mixed) << "nothing of the game folder changes";
    const auto kept_folder = "zarvo-kept-update-" + stage_name.substr(std::string(".zarvo-update-").size());
    if (c.fixture == "third-move") EXPECT_EQ(read_text(inst() / kept_folder / "old/0"), "the player's edit\n");
    EXPECT_EQ(read_text(inst() / kept_folder / "old/2"), "same one");
    const auto told = report();
    ASSERT_TRUE(told);
    EXPECT_EQ(told->outcome, staged_change::Report::Outcome::needs_repair);
    EXPECT_NE(told->what.find(c.says), std::string::npos) << told->what;
    EXPECT_EQ(told->kept, (std::vector<std::string>{kept_folder + "/old/0", kept_folder + "/old/2"}));
    EXPECT_TRUE(instance::needs_repair(dirs_, id));
    // Handed over once: the next start finds nothing more.
    EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 0u);
  }
}

// A world's file stays, whoever made it: an undo removes no new file the journal says it placed in a world.
TEST_F(LegacyUpdate, AnUndoRemovesNothingInAWorld) {
  unpack("third-move");
  auto text = journal();
  const auto from = zarvo_core::hashing::hex((game() / "mods/a-2.jar").string());
  text.replace(text.find(from), from.size(), zarvo_core::hashing::hex((game() / "saves/World/a-2.jar").string()));
  rewrite_journal(text);
  fs::rename(game() / "mods/a-2.jar", game() / "saves/World/a-2.jar");
  killed();
  EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
  EXPECT_FALSE(stage_stands());
  EXPECT_EQ(read_text(game() / "saves/World/a-2.jar"), "a two");
  EXPECT_EQ(read_text(game() / "mods/same.jar"), "same one");
}

}  // namespace
