/*
 * Tests the work on an instance's game folder: resolving relative paths, listing files and worlds,
 * reading screenshots, adding and removing files, copying chosen categories between two instances,
 * and planning a sync from the settings. GameFolder supplies a record with an existing game
 * folder, Screenshots builds on it, and Copying uses two bare folders that start out missing. Many
 * tests put real links, pipes and file times on disk, because the results depend on what kind of
 * entry a path is. tree() turns a folder into a map so that its whole content can be compared at
 * once.
 */
#include "zarvo_core/instances/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "zarvo_core/base/fsio.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
namespace files = zarvo_core::files;
using files::CopyStats;
using zarvo_core::instance::Instance;
using zarvo_fakes::error_of;
using zarvo_fakes::read_text;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

// NOFOLLOW sets the time of a link itself. The function returns nothing because ASSERT may only be
// used in a void function, and a failure leaves this helper without ending the test.
void set_mtime(const fs::path& path, time_t secs) {
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A sparse file of exactly `size` bytes, quick to make at any size.
void sized_file(const fs::path& path, std::uint64_t size) {
  write_text(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
}

std::vector<std::string> names(const std::vector<files::FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

// Every regular file below a folder, as relative path -> content.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Links have to be asked for first: is_regular_file follows them and would record a linked
    // file as if it were a copy. The iterator does not enter linked folders either. Empty folders
    // and pipes leave no entry.
    if (it->is_symlink()) {
      out[fs::relative(it->path(), root).string()] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[fs::relative(it->path(), root).string()] = read_text(it->path());
    }
  }
  return out;
}

class GameFolder : public ::testing::Test {
 protected:
  // The record exists only in memory here; Screenshots saves it for the calls that look it up by
  // id. The game folder itself is made, so a test can write or list in it at once.
  GameFolder() {
    record_.id = "pack";
    record_.name = "Pack";
    record_.mc_version = "1.20.1";
    game_ = record_.game_dir(dirs_);
    fs::create_directories(game_);
  }

  TempDir dir_;
  zarvo_core::paths::Dirs dirs_{dir_ / "Zarvo"};
  Instance record_;
  fs::path game_;
};

TEST_F(GameFolder, ResolveChecksTheTextOnly) {
  // Folders that do not exist resolve as well. An empty path is the game folder itself, and inner
  // dots, doubled slashes and a trailing slash disappear.
  EXPECT_EQ(files::resolve(dirs_, record_, ""), game_);
  EXPECT_EQ(files::resolve(dirs_, record_, "mods"), game_ / "mods");
  EXPECT_EQ(files::resolve(dirs_, record_, "a/./b"), game_ / "a" / "b");
  EXPECT_EQ(files::resolve(dirs_, record_, "saves//New World/"), game_ / "saves" / "New World");
  EXPECT_EQ(files::resolve(dirs_, record_, "not/there/yet"), game_ / "not" / "there" / "yet");
  // A dot is dropped inside a path but refused at its start, and .. is refused even where a/../b
  // would stay inside. The length 6 keeps the zero byte, at which a plain literal would end.
  for (const std::string& bad : std::vector<std::string>{"./a", "../a", "a/../b", "/etc", "..", ".", std::string("mods\0x", 6)}) {
    EXPECT_EQ(error_of([&] { files::resolve(dirs_, record_, bad); }), "invalid path: " + bad) << bad;
  }
}

TEST_F(GameFolder, WorldDirNeedsALevelFile) {
  write_text(game_ / "saves" / "World" / "level.dat", "x");
  fs::create_directories(game_ / "saves" / "Empty");
  EXPECT_EQ(files::world_dir(dirs_, record_, "World"), game_ / "saves" / "World");
  EXPECT_EQ(error_of([&] { files::world_dir(dirs_, record_, "Empty"); }), "world 'Empty' not found");
  // The two bad names fail at different steps: .. is stopped while the path saves/.. is resolved,
  // whereas an empty name resolves to saves itself, which has no level.dat.
  EXPECT_EQ(error_of([&] { files::world_dir(dirs_, record_, ".."); }), "invalid path: saves/..");
  EXPECT_EQ(error_of([&] { files::world_dir(dirs_, record_, ""); }), "world '' not found");
}

TEST_F(GameFolder, RevealPointsAtTheFolder) {
  write_text(game_ / "mods" / "a.jar", "x");
  EXPECT_EQ(files::reveal_target(game_ / "mods"), game_ / "mods");
  EXPECT_EQ(files::reveal_target(game_ / "mods" / "a.jar"), game_ / "mods");
  // Anything that is not an existing folder yields its parent, and that parent need not exist.
  EXPECT_EQ(files::reveal_target(game_ / "gone" / "b.txt"), game_ / "gone");
}

TEST_F(GameFolder, ListingOrderAndWhatARowSays) {
  fs::create_directories(game_ / "Zeta");
  write_text(game_ / "alpha", "12345");
  write_text(game_ / "B.txt", "b");
  write_text(game_ / "a.txt", "a");
  fs::create_directory_symlink(game_ / "Zeta", game_ / "link");
  write_text(game_ / std::string("bad\xff", 4), "not utf-8");
  set_mtime(game_ / "alpha", 1700000000);

  const auto rows = files::list_dir(game_);
  // Folders come first, then names without regard to case: a.txt before alpha because the dot
  // sorts before l, and B.txt after both. The name with the byte 0xff is not valid UTF-8 and gets
  // no row.
  EXPECT_EQ(names(rows), (std::vector<std::string>{"Zeta", "a.txt", "alpha", "B.txt", "link"}));
  EXPECT_TRUE(rows[0].is_dir);
  EXPECT_EQ(rows[0].size, 0u);
  EXPECT_EQ(rows[2].size, 5u);
  EXPECT_EQ(rows[2].modified, 1700000000u);
  EXPECT_FALSE(rows[4].is_dir);  // a link to a folder is not followed
  EXPECT_EQ(files::to_json(rows[2]).dump(), R"({"name":"alpha","is_dir":false,"size":5,"modified":1700000000})");

  EXPECT_TRUE(files::list_dir(game_ / "screenshots").empty());
  EXPECT_EQ(error_of([&] { files::list_dir(game_ / "alpha"); }), "Not a directory (os error 20)");
}

TEST(FileOrder, EqualKeysKeepTheirOrder) {
  std::vector<files::FileEntry> rows{{"b", false, 0, {}}, {"A", false, 0, {}}, {"a", false, 0, {}}, {"ab", false, 0, {}},
                                     {"z", true, 0, {}}};
  // A and a share one sort key and stay as they were given, which needs a stable sort; z leads
  // because it is a folder.
  files::sort_files(rows);
  EXPECT_EQ(names(rows), (std::vector<std::string>{"z", "A", "a", "ab", "b"}));
}

TEST_F(GameFolder, WorldsNewestFirstWithIconsUnderTheCap) {
  const auto saves = game_ / "saves";
  for (const auto* world : {"Old", "Never", "New", "Big"}) write_text(saves / world / "level.dat", "x");
  fs::create_directories(saves / "NoLevel");
  set_mtime(saves / "Old" / "level.dat", 100);
  set_mtime(saves / "New" / "level.dat", 200);
  set_mtime(saves / "Big" / "level.dat", 150);
  set_mtime(saves / "Never" / "level.dat", -5);  // before 1970: no usable time
  // An icon at the limit is delivered and one byte more is not, but the world keeps its row either
  // way.
  write_text(saves / "New" / "icon.png", std::string(files::max_world_icon_bytes, 'p'));
  write_text(saves / "Big" / "icon.png", std::string(files::max_world_icon_bytes + 1, 'p'));
  // Opening a pipe for reading waits for a writer, so the listing would hang if it did not look at
  // the file type first.
  ASSERT_EQ(::mkfifo((saves / "Old" / "icon.png").c_str(), 0600), 0);

  const auto worlds = files::list_world_infos(game_);
  ASSERT_EQ(worlds.size(), 4u);
  EXPECT_EQ(worlds[0].folder, "New");
  EXPECT_EQ(worlds[1].folder, "Big");
  EXPECT_EQ(worlds[2].folder, "Old");
  EXPECT_EQ(worlds[3].folder, "Never");
  EXPECT_FALSE(worlds[3].last_modified);
  ASSERT_TRUE(worlds[0].icon);
  EXPECT_EQ(worlds[0].icon->rfind("data:image/png;base64,", 0), 0u);
  EXPECT_FALSE(worlds[1].icon);  // 300 KiB exactly is too large
  EXPECT_FALSE(worlds[2].icon);  // a pipe is never read
  EXPECT_EQ(files::to_json(worlds[3]).dump(), R"({"folder":"Never","icon":null,"last_modified":null})");
  EXPECT_TRUE(files::list_world_infos(dir_ / "nowhere").empty());
}

TEST(WorldOrder, DatedNewestFirstThenUndatedInListingOrder) {
  std::vector<files::WorldInfo> worlds{{"u1", {}, {}}, {"a", {}, 100}, {"u2", {}, {}}, {"b", {}, 200}, {"c", {}, 100}};
  files::sort_worlds(worlds);
  std::vector<std::string> order;
  for (const auto& w : worlds) order.push_back(w.folder);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c", "u1", "u2"}));
}

TEST_F(GameFolder, AddFilesCopiesRegularFilesOnlyAndNeverThroughALink) {
  TempDir outside;
  TempDir picks;
  write_text(outside / "victim.txt", "keep me");
  write_text(picks / "victim.txt", "new");
  write_text(picks / "a.jar", "jar bytes");
  fs::create_directories(picks / "folder");
  const auto mods = game_ / "mods";
  fs::create_directories(mods);
  // A link to a file outside and a link to a folder outside, under the names being added.
  fs::create_symlink(outside / "victim.txt", mods / "victim.txt");
  fs::create_directory_symlink(outside.path(), mods / "a.jar");

  // The first two copies have to take the place of the links; writing through them would change
  // victim.txt outside or drop a file into the outside folder. The last pick then replaces the
  // copy just made, giving 1 + 1 + 0 + 1 = 3.
  const auto copied = files::add_files(game_, "mods", {(picks / "victim.txt").string(), (picks / "a.jar").string(),
                                              (picks / "folder").string(), (picks / "a.jar").string()});
  EXPECT_EQ(copied, 3u);  // the folder is skipped, the repeated pick counts twice
  EXPECT_EQ(tree(outside.path()), (std::map<std::string, std::string>{{"victim.txt", "keep me"}}));
  EXPECT_EQ(tree(mods), (std::map<std::string, std::string>{{"a.jar", "jar bytes"}, {"victim.txt", "new"}}));

  // A file added onto itself keeps its bytes and is not counted.
  EXPECT_EQ(files::add_files(game_, "mods", {(mods / "a.jar").string()}), 0u);
  // Replacing the target before reading the source would lose these bytes, since both are one
  // file.
  EXPECT_EQ(read_text(mods / "a.jar"), "jar bytes");

  EXPECT_EQ(files::add_files(game_, "new/folder", {}), 0u);
  EXPECT_TRUE(fs::is_directory(game_ / "new" / "folder"));
  // None of these paths ends in a usable file name: the root, a final .. and a trailing slash.
  for (const std::string& bad : std::vector<std::string>{"/", (picks / "..").string(), (picks / "x/").string()}) {
    EXPECT_EQ(error_of([&] { files::add_files(game_, "mods", {bad}); }), "invalid file") << bad;
  }
  EXPECT_EQ(error_of([&] { files::add_files(game_, "mods", {(picks / "missing").string()}); }),
            "No such file or directory (os error 2)");
}

TEST_F(GameFolder, DeletingALinkLeavesWhatItPointsTo) {
  TempDir outside;
  write_text(outside / "world" / "level.dat", "precious");
  fs::create_directories(game_ / "saves");
  fs::create_directory_symlink(outside.path(), game_ / "saves" / "Linked");
  write_text(game_ / "saves" / "Real" / "region" / "r.mca", "x");
  fs::create_directory_symlink(outside.path(), game_ / "saves" / "Real" / "inner-link");

  // With the slash at the end the system would follow the link into the outside folder; resolve
  // drops it, so the link itself is removed.
  zarvo_core::fsio::remove_entry(files::resolve(dirs_, record_, "saves/Linked/"));
  zarvo_core::fsio::remove_entry(files::resolve(dirs_, record_, "saves/Real"));
  // exists alone follows links; symlink_status asks about the entry itself, so a link left behind
  // would be seen even if its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(game_ / "saves" / "Linked")));
  EXPECT_FALSE(fs::exists(game_ / "saves" / "Real"));
  EXPECT_EQ(read_text(outside / "world" / "level.dat"), "precious");
  EXPECT_EQ(error_of([&] { zarvo_core::fsio::remove_entry(game_ / "saves" / "Real"); }),
            "No such file or directory (os error 2)");
}

class Screenshots : public GameFolder {
 protected:
  Screenshots() {
    // read_screenshot finds the game folder by the id pack, so the record has to be on disk first.
    record_.save(dirs_);
    shots_ = game_ / "screenshots";
    fs::create_directories(shots_);
  }
  std::string read(const std::string& name) { return files::read_screenshot(dirs_, "pack", name); }
  fs::path shots_;
};

TEST_F(Screenshots, NamesTypesAndTheSizeCap) {
  write_text(shots_ / "shot.PNG", "png");
  write_text(shots_ / "b.jpeg", "jpg");
  sized_file(shots_ / "exact.png", files::max_screenshot_bytes);
  sized_file(shots_ / "over.png", files::max_screenshot_bytes + 1);
  EXPECT_EQ(read("shot.PNG"), "data:image/png;base64,cG5n");
  EXPECT_EQ(read("b.jpeg"), "data:image/jpeg;base64,anBn");
  // Base64 turns every 3 bytes into 4 characters and pads a remainder to 4 more. The formula adds
  // that last group and so holds only while the limit is not a multiple of 3.
  EXPECT_EQ(read("exact.png").size(), std::string("data:image/png;base64,").size() + files::max_screenshot_bytes / 3 * 4 + 4);
  EXPECT_EQ(error_of([&] { read("over.png"); }), "The screenshot is too large");
  EXPECT_EQ(error_of([&] { read("missing.png"); }), "No such file or directory (os error 2)");

  for (const std::string& bad : std::vector<std::string>{"", ".hidden.png", "a/b.png", "a\\b.png", std::string("a\0.png", 6)}) {
    EXPECT_EQ(error_of([&] { read(bad); }), "Invalid file name") << bad;
  }
  // The name is checked before the instance is looked up.
  for (const std::string other : {"text.txt", "noext", "x.gif"}) {
    EXPECT_EQ(error_of([&] { files::read_screenshot(dirs_, "ghost", other); }), "This is not an image") << other;
  }
}

TEST_F(Screenshots, APipeIsRefusedAtOnce) {
  // The name passes as an image, so the refusal comes from the file type; reading would wait for a
  // writer.
  ASSERT_EQ(::mkfifo((shots_ / "x.png").c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { read("x.png"); }), "This is not an image");
}

// ---- copying between game folders ---------------------------------------------------------------------------

class Copying : public ::testing::Test {
 protected:
  CopyStats import(const std::vector<std::string>& keys) { return files::import_from_instance(from_, to_, keys); }

  TempDir dir_;
  fs::path from_ = dir_ / "a" / "game";
  fs::path to_ = dir_ / "b" / "game";
};

TEST_F(Copying, ASingleFileIsBackedUpBeforeEachReplacement) {
  write_text(to_ / "options.txt", "target v0");
  write_text(from_ / "options.txt", "source v1");
  auto stats = import({"options"});
  EXPECT_EQ(stats.files, 1u);
  EXPECT_EQ(stats.bytes, 9u);
  EXPECT_EQ(read_text(to_ / "options.txt.bak"), "target v0");

  write_text(to_ / "options.txt", "changed in target");
  write_text(from_ / "options.txt", "source v2");
  write_text(from_ / "optionsof.txt", "of");
  // The options category covers optionsof.txt as well, so two files are copied now. The backup
  // holds what the target had just before this copy, not the first version.
  stats = import({"options"});
  EXPECT_EQ(stats.files, 2u);
  EXPECT_EQ(read_text(to_ / "options.txt"), "source v2");
  EXPECT_EQ(read_text(to_ / "options.txt.bak"), "changed in target");
  EXPECT_FALSE(fs::exists(to_ / "optionsof.txt.bak"));  // nothing was there to keep
}

TEST_F(Copying, UnknownKeysSameFolderAndNothingToCopy) {
  write_text(from_ / "options.txt", "source");
  // The keys are checked before anything is copied: options comes first in the list and is still
  // not written.
  EXPECT_EQ(error_of([&] { import({"options", "foo"}); }), "Unknown category: foo");
  EXPECT_FALSE(fs::exists(to_ / "options.txt"));
  EXPECT_EQ(error_of([&] { files::import_from_instance(from_, from_, {"options"}); }), "Choose another instance");
  EXPECT_EQ(error_of([&] { files::import_from_instance(from_, dir_ / "a" / "." / "game", {}); }),
            "Choose another instance");

  const auto none = import({});
  EXPECT_EQ(none.files + none.bytes, 0u);
  const auto missing = import({"servers", "shaders"});
  EXPECT_EQ(missing.files + missing.bytes, 0u);
  EXPECT_FALSE(fs::exists(to_));
}

TEST_F(Copying, FoldersMergeWithoutLocksMenuPacksOrLinks) {
  write_text(from_ / "resourcepacks" / "Pack.zip", "pack");
  write_text(from_ / "resourcepacks" / "ZarvoMenu" / "pack.mcmeta", "menu");
  write_text(from_ / "saves" / "W" / "level.dat", "level");
  write_text(from_ / "saves" / "W" / "session.lock", "lock");
  write_text(from_ / "saves" / "W" / "deep" / "ZarvoMenu", "deep");
  write_text(from_ / "saves" / "W" / "deep" / "session.lock", "lock");
  fs::create_symlink(from_ / "saves" / "W" / "level.dat", from_ / "saves" / "W" / "alias.dat");
  ASSERT_EQ(::mkfifo((from_ / "saves" / "W" / "pipe").c_str(), 0600), 0);
  write_text(to_ / "resourcepacks" / "Mine.zip", "mine");
  write_text(to_ / "resourcepacks" / "ZarvoMenu" / "pack.mcmeta", "own menu");

  const auto stats = import({"resourcepacks", "saves"});
  EXPECT_EQ(stats.files, 2u);
  // 4 bytes of Pack.zip and 5 of level.dat. session.lock and ZarvoMenu are left out by name, also
  // deep inside a world, and the target keeps its own ZarvoMenu and Mine.zip.
  EXPECT_EQ(stats.bytes, 9u);
  EXPECT_EQ(tree(to_), (std::map<std::string, std::string>{{"resourcepacks/Mine.zip", "mine"},
                                                           {"resourcepacks/Pack.zip", "pack"},
                                                           {"resourcepacks/ZarvoMenu/pack.mcmeta", "own menu"},
                                                           {"saves/W/level.dat", "level"}}));
  // The folder is created although everything in it was left out.
  EXPECT_TRUE(fs::is_directory(to_ / "saves" / "W" / "deep"));
  EXPECT_FALSE(fs::exists(to_ / "resourcepacks.bak"));

  // The preview counts exactly what a copy copies.
  const auto items = files::import_preview(from_);
  ASSERT_EQ(items.size(), files::IMPORT_CATEGORIES.size());
  EXPECT_EQ(files::to_json(items[2]).dump(), R"({"key":"resourcepacks","present":true,"files":1,"bytes":4})");
  EXPECT_EQ(files::to_json(items[6]).dump(), R"({"key":"saves","present":true,"files":1,"bytes":5})");
  fs::create_directories(from_ / "mods");
  // The folder exists but is empty, and that counts as not present.
  EXPECT_EQ(files::to_json(files::import_preview(from_)[5]).dump(), R"({"key":"mods","present":false,"files":0,"bytes":0})");
}

TEST_F(Copying, ALinkInTheTargetIsNeverWrittenThrough) {
  TempDir outside;
  write_text(outside / "keep.txt", "outside");
  write_text(outside / "servers.dat", "outside servers");
  write_text(from_ / "config" / "sub" / "a.toml", "a");
  write_text(from_ / "config" / "top.toml", "top");
  write_text(from_ / "servers.dat", "servers");
  fs::create_directories(to_ / "config");
  fs::create_directory_symlink(outside.path(), to_ / "config" / "sub");
  fs::create_symlink(outside / "servers.dat", to_ / "servers.dat");
  fs::create_symlink(from_ / "config", from_ / "linked-config");

  // servers.dat is copied before the folder link stops the call, and that copy stays: an error
  // does not undo earlier work. A linked file can be replaced by a copy, but a linked folder would
  // lead the copy outside, so it ends the call.
  const auto message = error_of([&] { import({"servers", "config"}); });
  EXPECT_EQ(message, (to_ / "config" / "sub").string() + ": a symbolic link is not followed");
  EXPECT_EQ(tree(outside.path()),
            (std::map<std::string, std::string>{{"keep.txt", "outside"}, {"servers.dat", "outside servers"}}));
  // The file link was replaced by the copy; the file it pointed to is untouched.
  EXPECT_FALSE(fs::is_symlink(to_ / "servers.dat"));
  EXPECT_EQ(read_text(to_ / "servers.dat"), "servers");

  // A category path that is itself a link in the source is skipped.
  CopyStats stats;
  // A link as the source is passed over without an error, unlike a missing source, which throws.
  files::copy_tree(from_ / "linked-config", to_ / "linked-config", stats);
  EXPECT_EQ(stats.files, 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(to_ / "linked-config")));
}

TEST_F(Copying, CopyTreeRefusesATargetInsideItsSourceAndReportsPaths) {
  write_text(from_ / "config" / "a.toml", "a");
  CopyStats stats;
  // Copying into a folder below the source would make the walk meet its own output.
  EXPECT_EQ(error_of([&] { files::copy_tree(from_ / "config", from_ / "config" / "nested", stats); }),
            (from_ / "config" / "nested").string() + ": the target lies inside the folder being copied");
  EXPECT_EQ(error_of([&] { files::copy_tree(from_ / "missing", to_ / "missing", stats); }),
            (from_ / "missing").string() + ": No such file or directory (os error 2)");
  write_text(to_, "a file where the target's parent folder should be");
  EXPECT_EQ(error_of([&] { files::copy_tree(from_ / "config", to_ / "config", stats); }),
            to_.string() + ": Not a directory (os error 20)");
  EXPECT_EQ(stats.files, 0u);
}

TEST(SyncPlan, WhatTheSettingsDocumentAsksFor) {
  using nlohmann::json;
  // nlohmann::json makes an object of a brace list of key and value pairs and an array of other
  // brace lists. So {"options"} arrives as an array of one, while a plain "options" stays a string
  // and gives no plan.
  const auto doc = [](json source, json categories) {
    return json{{"instanceSync", {{"source", source}, {"categories", categories}}}};
  };
  struct Case {
    json settings;
    bool modpack;
    std::optional<files::SyncPlan> plan;
  };
  // The source is trimmed, repeats collapse, and the categories come back in a fixed order
  // whatever the document's order: servers, options, options gives options, servers. mods, saves
  // and the number are dropped, and for a modpack config as well. When no category is left or the
  // source is blank, there is no plan.
  const std::vector<Case> cases{
      {doc(" main ", {"servers", "options", "options"}), false, files::SyncPlan{"main", {"options", "servers"}}},
      {doc("main", {"mods", "saves", "options", 3}), false, files::SyncPlan{"main", {"options"}}},
      {doc("main", {"config", "shaders", "resourcepacks"}), false,
       files::SyncPlan{"main", {"resourcepacks", "shaders", "config"}}},
      {doc("main", {"config"}), true, std::nullopt},
      {doc("main", {"config", "options"}), true, files::SyncPlan{"main", {"options"}}},
      {doc("   ", {"options"}), false, std::nullopt},
      {doc("", {"options"}), false, std::nullopt},
      {doc(7, {"options"}), false, std::nullopt},
      {doc("main", "options"), false, std::nullopt},
      {doc("main", json::array()), false, std::nullopt},
      {json{{"instanceSync", nullptr}}, false, std::nullopt},
      {json::object(), false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(files::sync_plan(c.settings, c.modpack), c.plan) << c.settings.dump();
}

}  // namespace
