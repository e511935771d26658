// Importing a .mrpack file against the Modrinth fake: what it fills the instance with, what it refuses before an
// instance is made, and a kill at any moment.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zarvo_core/modpacks/modpack.hpp"

#include "modpack_fixtures.hpp"

using namespace modpack_tests;

// ---- import ----------------------------------------------------------------------------------------------------

TEST_F(Packs, HostilePacksWriteNothingOutsideTheGameFolder) {
  const auto jar = cdn_file("x.jar", "x bytes");
  // The backslash name has to land as mods/x.jar, so both kinds of slash separate folders. Of the
  // overrides only config\c.txt may arrive: the climbing ones are passed over without failing the
  // import, and /abs and overridesx/a.txt lie in neither override folder, since the prefix has to
  // match up to its slash.
  const auto path = pack(index_of({file_entry("mods\\x.jar", "x bytes", {jar})}),
                         {{"overrides/../instance.json", "{}"},
                          {"client-overrides/a/../../b", "b"},
                          {"/abs", "abs"},
                          {"overrides\\..\\..\\escape", "e"},
                          {"overridesx/a.txt", "no"},
                          {"overrides/config\\c.txt", "c"}});
  const auto made = import(path);
  const auto game = made.game_dir(dirs_);
  EXPECT_EQ(tree_of(game), (std::set<std::string>{"mods/x.jar", "config/c.txt"}));
  // The record keeps paths relative to the game folder in their cleaned form, index files first
  // and overrides after them.
  EXPECT_EQ(read_text(dirs_.instance_dir(made.id) / "modpack_files.json"), R"(["mods/x.jar","config/c.txt"])");
  EXPECT_EQ(tree_of(dirs_.instance_dir(made.id)),
            (std::set<std::string>{".zarvo-id", "instance.json", "modpack_files.json", "mods.json", "game/mods/x.jar",
                                   "game/config/c.txt"}));
  EXPECT_FALSE(fs::exists(dirs_.root / "instances" / "b"));
  EXPECT_FALSE(fs::exists(dirs_.root / "escape"));
}

TEST_F(Packs, ImportFillsFromAcceptedSourcesReportsProgressAndRecordsWhatItOwns) {
  const auto a = cdn_file("a.jar", "a bytes");
  fake_.github().serve("/u/r/releases/download/1/b.jar", "b bytes");
  fake_.gitlab().serve("/u/r/-/raw/c.jar", "c bytes");
  // The first address of a.jar is on a host that is not accepted. It must be passed over for the
  // second one, not fail the file.
  json files = {file_entry("mods/a.jar", "a bytes", {"https://elsewhere.example/a.jar", a}),
                file_entry("mods/b.jar", "b bytes", {fake_.github().base_url() + "/u/r/releases/download/1/b.jar"}),
                file_entry("mods/c.jar", "c bytes", {fake_.gitlab().base_url() + "/u/r/-/raw/c.jar"})};
  // This entry climbs out of the game folder and has no source at all, so it would fail the import
  // if it were looked at. Its env has to drop it before those checks, and it must not count in the
  // progress total either.
  auto skipped = file_entry("../server-only.jar", "s", {});
  skipped["env"] = {{"client", "unsupported"}};
  files.push_back(skipped);
  // Both override folders carry config/b.txt, and the client's copy has to win. The bare
  // overrides/ entry is a folder and must yield neither a file nor a line in the record.
  const auto path = pack(index_of(files, {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.0"}},
                                  "A pack whose name is longer than forty characters, ünicode"),
                         {{"overrides/config/b.txt", "from overrides"},
                          {"client-overrides/config/b.txt", "from client"},
                          {"overrides/", ""}});
  std::vector<std::pair<std::size_t, std::size_t>> events;
  const auto made = import(path, &events);
  // The total is 3, not 4: the entry dropped by its env is left out, and overrides send no events.
  EXPECT_EQ(events, (std::vector<std::pair<std::size_t, std::size_t>>{{1, 3}, {2, 3}, {3, 3}}));
  // The name is cut to its first forty characters, which ends it at the first letter of
  // "characters".
  EXPECT_EQ(made.name, "A pack whose name is longer than forty c");
  EXPECT_EQ(made.mc_version, "1.20.1");
  EXPECT_EQ(made.loader, Loader::fabric);
  EXPECT_EQ(made.loader_version, "0.15.0");
  EXPECT_EQ(made.modpack, std::nullopt) << "the fake does not know this pack file";
  const auto game = made.game_dir(dirs_);
  EXPECT_EQ(read_text(game / "mods/b.jar"), "b bytes");
  EXPECT_EQ(read_text(game / "config/b.txt"), "from client");
  // config/b.txt stands twice, once for each override entry that wrote it; the record is not freed
  // of duplicates.
  EXPECT_EQ(read_text(dirs_.instance_dir(made.id) / "modpack_files.json"),
            R"(["mods/a.jar","mods/b.jar","mods/c.jar","config/b.txt","config/b.txt"])");
  EXPECT_EQ(Instance::load(dirs_, made.id), made);

  // A pack with nothing to download sends no progress; its record is the override alone.
  events.clear();
  const auto bare = import(pack(index_of(json::array()), {{"overrides/options.txt", "fov:90"}}, "bare.mrpack"), &events);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(read_text(dirs_.instance_dir(bare.id) / "modpack_files.json"), R"(["options.txt"])");
}

TEST_F(Packs, ImportLinksAPackModrinthKnows) {
  const auto jar = cdn_file("a.jar", "a bytes");
  const auto path = pack(index_of({file_entry("mods/a.jar", "a bytes", {jar})}));
  fake_.add_project({"packproj", "The Pack", std::nullopt, "modpack"});
  fake_.add_project({"modproj", "A Mod", std::nullopt, "mod"});
  // The version is published with the very bytes of the local pack. The import is given a path and
  // no project or version id, so the link has to come from the file itself.
  fake_.add_version({"packv1", "packproj", "1.0", {{"pack.mrpack", read_text(path)}}});
  fake_.add_version({"modv1", "modproj", "2.0", {{"a.jar", "a bytes"}}});
  const auto made = import(path);
  EXPECT_EQ(made.modpack, (ModpackSource{"packproj", "packv1", "1.0", "The Pack"}));
  EXPECT_EQ(Instance::load(dirs_, made.id).modpack, made.modpack);
  // The downloaded jar is linked to its own project as well, apart from the pack's link.
  EXPECT_NE(read_text(dirs_.instance_dir(made.id) / "mods.json").find("modproj"), std::string::npos);
}

TEST_F(Packs, AnImportThatCannotFillLeavesNoInstance) {
  const auto a = cdn_file("a.jar", "a bytes");
  // Served with bytes other than those its index entry is made from, so the download succeeds and
  // the checksum then fails.
  const auto b = cdn_file("b.jar", "other bytes");
  const auto c = cdn_file("c.jar", "c bytes");
  // Each folder adds 201 bytes, so the loop stops after 21 of them at 4221, past the 4096 Linux
  // allows for a path. Every single name stays below the limit of 255, so only the whole length
  // can be at fault.
  std::string long_path;
  while (long_path.size() < 4100) long_path += std::string(200, 'd') + "/";
  long_path += "x.jar";
  struct Case {
    std::string name;
    json files;
    std::string error;
  };
  // The nul case passes its length, as a string made from the bare literal would end at mods/a and
  // be a valid path. Errors are compared as a part of the message, so the text expected there can
  // stop before the nul. The long name has 260 bytes with its ending, over the limit of 255 for
  // one name.
  const std::vector<Case> cases = {
      {"http only", {file_entry("mods/h.jar", "h", {"http://cdn.modrinth.com/h.jar", "ftp://x/h.jar"})},
       "no allowed download source for mods/h.jar"},
      {"backslash climb", {file_entry("a\\..\\..\\b", "a", {a})}, "unsafe path in modpack: a\\..\\..\\b"},
      {"nul", {file_entry(std::string("mods/a\0.jar", 10), "a", {a})}, "unsafe path in modpack: mods/a"},
      {"a folder", {file_entry("mods/a.jar", "a bytes", {a}), file_entry("mods\\", "a", {a})},
       "the pack path mods\\ names a folder, not a file"},
      {"a folder by its dot", {file_entry("config/.", "a", {a})}, "the pack path config/. names a folder, not a file"},
      {"a folder another file needs", {file_entry("config", "a bytes", {a}), file_entry("config/b.txt", "b", {b})},
       "the pack path config names a folder, not a file"},
      {"a name too long", {file_entry("mods/" + std::string(256, 'n') + ".jar", "a", {a})},
       "the pack path mods/" + std::string(256, 'n') + ".jar is too long"},
      {"a path too long", {file_entry(long_path, "a", {a})}, "the pack path " + long_path + " is too long"},
      {"mismatch on the second",
       {file_entry("mods/a.jar", "a bytes", {a}), file_entry("mods/b.jar", "b bytes", {b}),
        file_entry("mods/c.jar", "c bytes", {c})},
       "SHA1 mismatch for " + b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake lives through all cases, so the count below would otherwise include earlier
    // requests.
    fake_.cdn().reset_counters();
    const auto error = error_of([&] { import(pack(index_of(c.files))); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(instance_count(), 0u);
    EXPECT_TRUE(!fs::exists(dirs_.instances_dir()) || fs::is_empty(dirs_.instances_dir()));
    // The mismatch can only be found by downloading; every other case has to be refused from the
    // index alone.
    if (c.name != "mismatch on the second") EXPECT_EQ(fake_.cdn().requests(), 0u) << "checked before any download";
  }
}

// Every entry is opened before its name is looked at, so one that cannot be read (encrypted, or compressed in a
// way nothing here reads) fails the import wherever it lies, after the downloads, and leaves no instance.
TEST_F(Packs, AnEntryThatCannotBeOpenedFailsTheImportWhereverItLies) {
  const auto index = index_of({file_entry("mods/a.jar", "a bytes", {cdn_file("a.jar", "a bytes")})}).dump();
  int n = 0;
  for (const std::string name : {"extra/notes.txt", "overrides/config/a.txt", "client-overrides/options.txt"}) {
    // The index and its jar are good and a readable override comes before the bad entry, so the
    // import has work behind it when it fails.
    const Entries entries = {{"modrinth.index.json", index}, {"overrides/config/b.txt", "b"}, {name, "unreadable"}};
    const auto locked = dir_ / fmt::format("locked{}.mrpack", n);
    write_zip(locked, entries, encrypted(name));
    const auto imploded = dir_ / fmt::format("imploded{}.mrpack", n++);
    write_zip(imploded, entries, stored(name));
    auto bytes = read_text(imploded);
    mark_imploded(bytes, name);
    write_text(imploded, bytes);
    for (const auto& [path, error] : std::vector<std::pair<fs::path, std::string>>{
             {locked, "No password provided"}, {imploded, "Compression method not supported"}}) {
      EXPECT_EQ(error_of([&] { import(path); }), error) << path.filename();
      EXPECT_EQ(instance_count(), 0u) << path.filename();
      // is_empty throws on a missing folder, so this also needs the instances folder to have been
      // made, unlike the refusals that come before any download.
      EXPECT_TRUE(fs::is_empty(dirs_.instances_dir())) << path.filename();
    }
  }
}

// A gigabyte of zeros in a megabyte among the overrides is refused before a byte of it is written. The same
// hand-made entry at a sane size unpacks, so the refusal is the rule's and not a damaged archive's.
TEST_F(Packs, AnOverrideOutOfProportionIsRefusedBeforeItIsWritten) {
  const Entries before = {{"modrinth.index.json", index_of(json::array()).dump()}, {"overrides/config/a.txt", "a"}};
  write_text(dir_ / "sane.mrpack", zip_with_zeros(before, "overrides/zeros.bin", 2 * mib));
  const auto sane = import(dir_ / "sane.mrpack");
  EXPECT_EQ(read_text(sane.game_dir(dirs_) / "zeros.bin"), std::string(2 * mib, '\0'));
  // Removed so that the count of zero further down speaks of the refused pack alone.
  Instance::remove(dirs_, sane.id);

  const auto bomb = zip_with_zeros(before, "overrides/zeros.bin", std::uint64_t{1} << 30);
  // Checks the fixture: 1024 MB out of less than 2 is a ratio above 512 to 1.
  EXPECT_LT(bomb.size(), 2 * mib);
  write_text(dir_ / "bomb.mrpack", bomb);
  const std::string refused = "the archive entry overrides/zeros.bin is out of proportion to its compressed size "
                              "(1024 MB from ";
  const auto game = dir_ / "game";
  // Called directly because import clears up after a failure, which would hide a partly written
  // folder. config/a.txt comes first in the archive and is harmless, so an empty folder shows that
  // sizes are checked before the first write.
  const auto extracted = error_of([&] { modpack::extract_overrides(dir_ / "bomb.mrpack", game); });
  EXPECT_TRUE(extracted.starts_with(refused)) << extracted;
  EXPECT_TRUE(tree_of(game).empty()) << "not even the entry before it";
  const auto imported = error_of([&] { import(dir_ / "bomb.mrpack"); });
  EXPECT_TRUE(imported.starts_with(refused)) << imported;
  EXPECT_EQ(instance_count(), 0u);
  EXPECT_TRUE(fs::is_empty(dirs_.instances_dir()));
}

// A game or loader version from a pack ends up in file names and request paths: the rule of every stored version
// holds, before an instance is made.
TEST_F(Packs, AVersionThatIsNoSafeNameIsRefused) {
  struct Case {
    json deps;
    std::string error;
  };
  // An empty Minecraft version counts as named but invalid, not as absent. The last case holds a
  // backslash to the same rule as a slash.
  for (const auto& c : std::vector<Case>{
           {{{"minecraft", "../../../../x"}}, "invalid version `../../../../x`"},
           {{{"minecraft", ""}, {"forge", "47.2.0"}}, "invalid version ``"},
           {{{"minecraft", "1.20.1"}, {"fabric-loader", "0.15/../../../x"}}, "invalid version `0.15/../../../x`"},
           {{{"minecraft", "1.20.1"}, {"neoforge", "20.1\\x"}}, "invalid version `20.1\\x`"},
       }) {
    EXPECT_EQ(error_of([&] { modpack::parse_deps(modpack::parse_index(index_of(json::array(), c.deps).dump())); }),
              c.error);
    EXPECT_EQ(error_of([&] { import(pack(index_of(json::array(), c.deps), {{"overrides/options.txt", "x"}})); }),
              c.error);
  }
  EXPECT_EQ(instance_count(), 0u);
  EXPECT_TRUE(!fs::exists(dirs_.instances_dir()) || fs::is_empty(dirs_.instances_dir()));
}

TEST_F(Packs, PackDownloadsStayHttpsThroughRedirects) {
  // The address in the index is an accepted https one, so only a check made while following the
  // redirect can refuse this.
  fake_.cdn().redirect("/data/files/r.jar", "http://198.51.100.7/r.jar");
  const auto error = error_of([&] {
    import(pack(index_of({file_entry("mods/r.jar", "r", {fake_.file_url("files", "r.jar")})})));
  });
  EXPECT_NE(error.find("leaves https"), std::string::npos) << error;
  EXPECT_EQ(instance_count(), 0u);
}

// The import is killed at random moments; after the next start's clearing only whole instances remain.
TEST_F(Packs, AKillDuringAnImportLeavesNoHalfInstance) {
  json files = json::array();
  constexpr int count = 60;
  for (int i = 0; i < count; ++i) {
    // The letters repeat after 26 files, so m0, m26 and m52 have equal bytes under different
    // names.
    const std::string bytes(20000, static_cast<char>('a' + i % 26));
    files.push_back(file_entry(fmt::format("mods/m{}.jar", i), bytes, {cdn_file(fmt::format("m{}.jar", i), bytes)}));
  }
  const auto path = pack(index_of(files), {{"overrides/options.txt", "fov:90"}});
  fake_.cdn().set_latency(std::chrono::milliseconds(2));
  // A fixed seed repeats the same draws in each run; the exact moment of a kill still depends on
  // timing.
  std::mt19937 random(26);
  for (int kill = 0; kill < 20; ++kill) {
    // The count runs on across rounds, so each round measures from its own start.
    const std::size_t served = fake_.cdn().requests();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child imports over and over so that the kill finds one under way, and leaves by _exit so
    // that it never runs the parent's test teardown.
    if (child == 0) {
      try {
        while (true) import(path);
      } catch (...) {
      }
      ::_exit(3);
    }
    // The kill follows the import's progress, not the clock: once its downloads have begun, after a random number
    // of them and a random moment more, however slow the machine or the build.
    const std::size_t downloads = std::uniform_int_distribution<std::size_t>(1, count)(random);
    // Ends the wait if the child stops asking before it reaches the chosen number.
    const auto bound = std::chrono::steady_clock::now() + zarvo_fakes::scaled(std::chrono::seconds(60));
    while (fake_.cdn().requests() < served + downloads && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Up to 3 ms, longer than the 2 ms latency of a request, so the kill can fall within a
    // download or past it.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been waited for by now, so nothing still writes while the leftovers are
    // cleared.
    Instance::remove_unfinished(dirs_);
    for (const auto& made : Instance::list(dirs_)) {
      // An import that finished before the kill may stay, but whole: 60 jars and options.txt make
      // 61 files.
      ASSERT_EQ(tree_of(made.game_dir(dirs_)).size(), count + 1u) << "after kill " << kill << ": " << made.id;
      Instance::remove(dirs_, made.id);
    }
    // With the error code a missing folder gives an empty loop instead of a throw. The raw folder
    // is read because the list above need not show a leftover that is no instance.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dirs_.instances_dir(), ec)) {
      ADD_FAILURE() << "left behind: " << entry.path();
    }
  }
}
