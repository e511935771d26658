// An update killed half-way, read back: whoever takes the instance's lock next settles it, and a journal, a file
// or a folder changed after the kill is met as the player left it.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zarvo_core/base/hashing.hpp"
#include "zarvo_core/base/staged_change.hpp"
#include "zarvo_core/modpacks/modpack.hpp"

#include "modpack_fixtures.hpp"

using namespace modpack_tests;

// ---- an interrupted update, read back ---------------------------------------------------------------------------

class Interrupted : public Updates {
 protected:
  // v1 installed with the player's own files beside it, v2 published; answers the instance.
  Instance prepared() {
    publish("v1", {jar("a-1.jar", "a1"), jar("b.jar", "b")}, {{"overrides/config/c.txt", "c1"}});
    auto inst = installed();
    for (const auto& [rel, bytes] : player()) write_text(inst.game_dir(dirs_) / rel, bytes);
    publish("v2", {jar("a-2.jar", "a2"), jar("b.jar", "b"), jar("c.jar", "c")},
            {{"overrides/config/c.txt", "c2"}, {"overrides/config/new.txt", "new"}});
    return inst;
  }
  static std::map<std::string, std::string> player() {
    return {{"saves/World/level.dat", "played"}, {"config/edited.cfg", "edited"}, {"mods/mine.jar", "mine"}};
  }
  fs::path stage_of(const Instance& inst) {
    for (const auto& entry : fs::directory_iterator(dirs_.instance_dir(inst.id))) {
      if (entry.path().filename().string().starts_with(zarvo_core::staged_change::stage_prefix)) return entry.path();
    }
    return {};
  }
  std::string record_of(const Instance& inst) { return read_text(dirs_.instance_dir(inst.id) / "instance.json"); }
  std::string owned_of(const Instance& inst) { return read_text(modpack::owned_files_path(dirs_, inst.id)); }
};

// Whoever takes the instance's lock next settles the change before its own work: a rename made after the kill
// lands on the old version, whole, and stays; so does a copy, which never takes a half-made instance with it.
TEST_F(Interrupted, WhoeverTakesTheLockNextSettlesTheChangeFirst) {
  const auto inst = prepared();
  const auto files = files_of(inst);
  const auto owned = owned_of(inst);
  kill_update_at(inst, modpack::UpdatePoint::moved, 2);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(stage_of(inst).empty());
  {
    const auto held = zarvo_core::instance::lock_instance(dirs_, inst.id);
    auto record = Instance::load(dirs_, inst.id);
    record.name = "Renamed";
    record.save(dirs_);
  }
  EXPECT_TRUE(stage_of(inst).empty());
  EXPECT_EQ(files_of(inst), files);
  EXPECT_EQ(owned_of(inst), owned);
  const auto record = Instance::load(dirs_, inst.id);
  EXPECT_EQ(record.name, "Renamed");
  EXPECT_EQ(record.modpack->version_id, "v1");

  // Killed once the change counts as made: the next holder finishes it, and a copy made then is of v2, whole.
  kill_update_at(inst, modpack::UpdatePoint::change_saved);
  if (HasFatalFailure()) return;
  Instance copy;
  {
    const auto held = zarvo_core::instance::lock_instance(dirs_, inst.id);
    copy = Instance::duplicate(dirs_, inst.id);
  }
  EXPECT_EQ(Instance::load(dirs_, inst.id).name, "Renamed");
  EXPECT_EQ(Instance::load(dirs_, inst.id).modpack->version_id, "v2");
  EXPECT_EQ(Instance::load(dirs_, copy.id).modpack->version_id, "v2");
  for (const auto& which : {inst, copy}) {
    SCOPED_TRACE(which.id);
    EXPECT_TRUE(stage_of(which).empty());
    auto expected = player();
    expected.insert({{"mods/a-2.jar", "a2"}, {"mods/b.jar", "b"}, {"mods/c.jar", "c"}, {"config/c.txt", "c2"},
                     {"config/new.txt", "new"}});
    EXPECT_EQ(files_of(which), expected);
  }
}

// A journal or a folder that cannot be trusted after the kill keeps the stage untouched, and the instance says
// it needs repair: nothing is half undone, the player's edited config stays, and nothing outside changes.
TEST_F(Interrupted, AJournalThatCannotBeTrustedKeepsTheStageAndAsksForRepair) {
  namespace change = zarvo_core::staged_change;
  const auto hex = [](std::string_view text) {
    std::string out;
    for (const unsigned char c : text) out += fmt::format("{:02x}", c);
    return out;
  };
  struct Case {
    std::string name;
    std::function<void(const Instance&, const fs::path& stage)> edit;
  };
  const auto in_journal = [&](std::function<void(std::vector<std::string>&)> edit) {
    return [=](const Instance&, const fs::path& stage) {
      std::vector<std::string> lines;
      std::ifstream in(stage / "journal");
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      in.close();
      edit(lines);
      std::string text;
      for (const auto& line : lines) text += line + "\n";
      write_text(stage / "journal", text);
    };
  };
  // Line 2 puts mods/a-2.jar, line 4 config/c.txt over the old one.
  const auto path_of_put = [&](std::size_t n, std::string to) {
    return in_journal([=](std::vector<std::string>& lines) {
      auto& line = lines.at(n);
      const auto at = line.find("\"to\":\"") + 6;
      line.replace(at, line.find('"', at) - at, hex(to));
    });
  };
  std::vector<Case> cases = {
      {"a damaged middle line", in_journal([](std::vector<std::string>& lines) { lines.at(3) = "{\"put\":{\"to"; })},
      {"a journal of another version", in_journal([](std::vector<std::string>& lines) {
         lines.at(0) = "zarvo staged change 7";
       })},
      {"a path into another instance", path_of_put(2, "../other/game/mods/a.jar")},
      {"an absolute path", path_of_put(2, (dir_ / "outside.txt").string())},
      {"a replaced file in the world", path_of_put(4, "game/saves/World/level.dat")},
      {"a link in place of the config folder",
       [&](const Instance& inst, const fs::path&) {
         const auto config = inst.game_dir(dirs_) / "config";
         fs::copy(config, dir_ / "linked-config", fs::copy_options::recursive);
         fs::remove_all(config);
         fs::create_directory_symlink(dir_ / "linked-config", config);
       }},
  };
  write_text(dir_ / "outside.txt", "outside");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto inst = prepared();
    // Kills after both config files are in place, so the undo would have to touch the config folder.
    kill_update_at(inst, modpack::UpdatePoint::moved, 4);
    if (HasFatalFailure()) return;
    const auto stage = stage_of(inst);
    ASSERT_FALSE(stage.empty());
    c.edit(inst, stage);
    const auto kept = tree_of(stage);
    const auto files = files_of(inst);
    const auto outside = fs::exists(dir_ / "linked-config") ? tree_of(dir_ / "linked-config") : std::set<std::string>{};
    EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 0u);
    { const auto held = zarvo_core::instance::lock_instance(dirs_, inst.id); }
    EXPECT_EQ(tree_of(stage), kept);
    EXPECT_EQ(files_of(inst), files);
    EXPECT_EQ(read_text(inst.game_dir(dirs_) / "config/edited.cfg"), "edited");
    EXPECT_EQ(read_text(dir_ / "outside.txt"), "outside");
    if (fs::exists(dir_ / "linked-config")) EXPECT_EQ(tree_of(dir_ / "linked-config"), outside);
    const auto report = zarvo_core::instance::change_report(dirs_, inst.id);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->outcome, change::Report::Outcome::needs_repair);
    EXPECT_EQ(report->stage, stage.filename().string());
    EXPECT_FALSE(report->what.empty());
    // Another update of the half-changed instance is refused, with the text saying what to do; nothing moves.
    EXPECT_EQ(error_of([&] { modpack::update_modpack({}, client_, dirs_, Instance::load(dirs_, inst.id)); }),
              std::string(zarvo_core::instance::needs_repair_message));
    EXPECT_EQ(tree_of(stage), kept);
    EXPECT_EQ(files_of(inst), files);
    Instance::remove(dirs_, inst.id);
    fs::remove_all(dir_ / "linked-config");
  }
}

// A file the player changed at a path the update had placed, between the kill and the next lock, is theirs:
// the undo keeps it and keeps the old version's file beside it, under a name that says so, and tells.
TEST_F(Interrupted, AFileChangedAfterTheKillIsKeptAndTheOldOneWaitsBesideIt) {
  const auto inst = prepared();
  const auto game = inst.game_dir(dirs_);
  kill_update_at(inst, modpack::UpdatePoint::record_saved);
  if (HasFatalFailure()) return;
  ASSERT_EQ(read_text(game / "config/c.txt"), "c2");
  write_text(game / "config/c.txt", "the player's own, written after the kill");
  write_text(game / "mods/c.jar", "c");  // rewritten with the very bytes placed: still the update's
  const auto old_record = [&] {
    auto record = Instance::load(dirs_, inst.id);
    return record.modpack->version_id;
  };
  EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
  auto expected = player();
  expected.insert({{"mods/a-1.jar", "a1"}, {"mods/b.jar", "b"},
                   {"config/c.txt", "the player's own, written after the kill"}, {"config/c.txt.zarvo-kept-1", "c1"}});
  EXPECT_EQ(files_of(inst), expected);
  EXPECT_EQ(old_record(), "v1");
  const auto report = zarvo_core::instance::change_report(dirs_, inst.id);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->kept, std::vector<std::string>{"game/config/c.txt.zarvo-kept-1"});
}

// The instance is known by the id it carries, not by device and inode: a data folder copied away and back
// after a kill (as a restore or a remount makes it) is undone exactly.
TEST_F(Interrupted, ADataFolderCopiedAwayAndBackIsStillTheSameInstance) {
  const auto inst = prepared();
  const auto files = files_of(inst);
  const auto owned = owned_of(inst);
  const auto record = record_of(inst);
  kill_update_at(inst, modpack::UpdatePoint::record_saved);
  if (HasFatalFailure()) return;
  const auto away = dir_ / "away";
  fs::copy(dirs_.root, away, fs::copy_options::recursive);
  fs::remove_all(dirs_.root);
  fs::copy(away, dirs_.root, fs::copy_options::recursive);
  EXPECT_EQ(modpack::remove_interrupted_updates(dirs_), 1u);
  EXPECT_EQ(files_of(inst), files);
  EXPECT_EQ(owned_of(inst), owned);
  EXPECT_EQ(record_of(inst), record);
  EXPECT_EQ(instances_folder(), std::set<std::string>{inst.id});
}

// A file the new version drops that cannot be removed: the update is made and its answer says so, naming what is
// left to tidy, and the next taking of the lock removes the file.
TEST_F(Interrupted, ADropThatCannotBeRemovedFailsTheUpdateAndTheNextLockFinishesIt) {
  const auto inst = prepared();
  const auto old_jar = inst.game_dir(dirs_) / "mods/a-1.jar";
  const auto immutable = [&](bool on) {
    const zarvo_core::fsio::Fd fd(::open(old_jar.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    ASSERT_EQ(::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0);
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ASSERT_EQ(::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags), 0) << "no immutable files here";
  };
  immutable(true);
  if (HasFatalFailure()) return;
  EXPECT_EQ(error_of([&] { modpack::update_modpack({}, client_, dirs_, inst); }),
            "the change is made; left to tidy: removing mods/a-1.jar: Operation not permitted (os error 1)");
  EXPECT_TRUE(fs::exists(old_jar));
  EXPECT_EQ(Instance::load(dirs_, inst.id).modpack->version_id, "v2");
  immutable(false);
  { const auto held = zarvo_core::instance::lock_instance(dirs_, inst.id); }
  EXPECT_FALSE(fs::exists(old_jar));
  EXPECT_EQ(instances_folder(), std::set<std::string>{inst.id});
}

// A copy of the player's that the change set aside is found by its name even where only a damaged line names its
// folder: the report names it, and the instance stays held until every such copy is handed over, also after a
// hand-over that a folder it cannot change cut short.
TEST_F(Interrupted, EveryCopySetAsideIsReportedAndHoldsTheInstanceUntilHandedOver) {
  namespace change = zarvo_core::staged_change;
  const auto inst = prepared();
  const auto game = inst.game_dir(dirs_);
  kill_update_at(inst, modpack::UpdatePoint::moved, 4);  // both config files in place, c.txt's old one set aside
  if (HasFatalFailure()) return;
  const auto stage = stage_of(inst);
  ASSERT_FALSE(stage.empty());
  std::vector<std::string> lines;
  {
    std::ifstream in(stage / "journal");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const auto config = zarvo_core::hashing::hex("game/config/");
  std::string text;
  for (auto line : lines) {
    if (line.find(config) != std::string::npos) line.resize(line.size() / 2);  // no longer read
    text += line + "\n";
  }
  write_text(stage / "journal", text);
  { const auto held = zarvo_core::instance::lock_instance(dirs_, inst.id); }
  const auto report = zarvo_core::instance::change_report(dirs_, inst.id);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->outcome, change::Report::Outcome::needs_repair);
  const auto hidden = [&] {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dirs_.instance_dir(inst.id))) {
      if (entry.path().filename().string().starts_with(".zarvo-aside-")) out.push_back(entry.path().string());
    }
    return out;
  };
  const auto copies = hidden();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_text(copies[0]), "c1");
  ASSERT_EQ(report->set_aside.size(), 1u);
  EXPECT_EQ(dirs_.instance_dir(inst.id) / report->set_aside[0].path, fs::path(copies[0]));

  const auto immutable = [&](bool on) {
    const zarvo_core::fsio::Fd fd(::open((game / "config").c_str(), O_RDONLY | O_DIRECTORY));
    int flags = 0;
    ASSERT_EQ(::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags), 0);
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ASSERT_EQ(::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags), 0) << "no immutable folders here";
  };
  immutable(true);
  if (HasFatalFailure()) return;
  EXPECT_ANY_THROW(zarvo_core::instance::hand_over_kept(dirs_, inst.id));
  immutable(false);
  EXPECT_EQ(hidden(), copies);
  EXPECT_TRUE(zarvo_core::instance::needs_repair(dirs_, inst.id)) << "a copy is still hidden";
  EXPECT_TRUE(zarvo_core::instance::hand_over_kept(dirs_, inst.id));
  EXPECT_TRUE(hidden().empty());
  EXPECT_FALSE(zarvo_core::instance::needs_repair(dirs_, inst.id));
  std::size_t found = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dirs_.instance_dir(inst.id))) {
    if (entry.is_regular_file() && read_text(entry.path()) == "c1") ++found;
  }
  EXPECT_EQ(found, 1u) << "the old c.txt, visible now";
}
