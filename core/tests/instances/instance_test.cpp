/*
 * Checks the instance store by running it against real temporary folders and comparing the files,
 * return values and error texts it leaves behind. Most tests build a Root, let the code under test
 * create, load, copy, lock or remove instances below it, then look at the disk on their own
 * through the small helpers, so a wrong result is not hidden by reading it back with the same
 * code. Leftovers of interrupted runs, foreign files, links and FIFOs are planted by hand because
 * normal calls do not produce them. Loader lookups go to a local fake server, selected through an
 * environment variable that has to be set before the lookup.
 */
#include "zarvo_core/instances/instance.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "zarvo_core/base/error.hpp"
#include "zarvo_core/base/fsio.hpp"
#include "zarvo_core/net/http_client.hpp"
#include "zarvo_fakes/server.hpp"
#include "zarvo_fakes/test_support.hpp"

namespace fs = std::filesystem;
using namespace zarvo_core::instance;
using zarvo_core::paths::Dirs;
using zarvo_fakes::error_of;
using zarvo_fakes::read_text;
using zarvo_fakes::TempDir;
using zarvo_fakes::write_text;

namespace {

// Writes the text directly instead of going through Instance::save, so a test can store broken
// JSON or a record whose id differs from its folder.
void write_record(const Dirs& dirs, const std::string& folder, const std::string& text) {
  write_text(dirs.instance_dir(folder) / "instance.json", text);
}

// The id and name go into the JSON without escaping, so callers must not pass quotes or
// backslashes. The remaining keys are left out on purpose: loading such a record has to fill in
// the defaults.
std::string minimal(const std::string& id, const std::string& name) {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","mc_version":"1.20.1","loader":"vanilla"})";
}

// Builds the record in memory only; nothing reaches the disk until save is called. Fields not set
// here keep the defaults of Instance, so the loader is vanilla.
Instance sample(const std::string& id, const std::string& name) {
  Instance instance;
  instance.id = id;
  instance.name = name;
  instance.mc_version = "1.20.1";
  return instance;
}

// Keeps the given order, so comparing the result also checks how the list was sorted.
std::vector<std::string> names_of(const std::vector<Instance>& instances) {
  std::vector<std::string> out;
  for (const auto& instance : instances) out.push_back(instance.name);
  return out;
}

// The order of a directory_iterator is unspecified, so the names are sorted to compare with a
// fixed list. Hidden entries are included, and since a dot sorts before letters, .zarvo-id comes
// ahead of game.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The order of the members matters: dirs is initialised from dir.path(), so dir must be declared
// first. The Zarvo folder itself is not created here, which lets tests check that a failed or
// read-only call does not create it either.
struct Root {
  TempDir dir;
  Dirs dirs{dir.path() / "Zarvo"};
};

}  // namespace

// ---- the record and instance.json ----

TEST(InstanceRecord, FourKeyFileGetsDefaultsAndSavesEveryKey) {
  Root root;
  write_record(root.dirs, "pack", minimal("pack", "Pack"));
  const auto instance = Instance::load(root.dirs, "pack");
  EXPECT_EQ(instance.loader_version, std::nullopt);
  EXPECT_EQ(instance.min_mem_mb, 512u);
  EXPECT_EQ(instance.max_mem_mb, 2048u);
  EXPECT_TRUE(instance.extra_jvm_args.empty());
  EXPECT_EQ(instance.played_secs, 0u);
  EXPECT_EQ(instance.last_played, std::nullopt);
  EXPECT_EQ(instance.modpack, std::nullopt);

  instance.save(root.dirs);
  // The comparison covers the whole file, so it fixes the key order, the indentation of two
  // spaces, the explicit nulls and the absence of a final newline. A change to any of these alters
  // files that users already have.
  EXPECT_EQ(read_text(root.dirs.instance_dir("pack") / "instance.json"),
            "{\n"
            "  \"id\": \"pack\",\n"
            "  \"name\": \"Pack\",\n"
            "  \"mc_version\": \"1.20.1\",\n"
            "  \"loader\": \"vanilla\",\n"
            "  \"loader_version\": null,\n"
            "  \"min_mem_mb\": 512,\n"
            "  \"max_mem_mb\": 2048,\n"
            "  \"extra_jvm_args\": [],\n"
            "  \"played_secs\": 0,\n"
            "  \"last_played\": null,\n"
            "  \"modpack\": null\n"
            "}");
  // No temporary file may stay beside the record after a successful save.
  EXPECT_FALSE(fs::exists(root.dirs.instance_dir("pack") / "instance.tmp"));
}

TEST(InstanceRecord, FullRecordRoundTripsAndRepliesCompactInFileOrder) {
  Instance instance = sample("my-pack", "My Pack");
  instance.loader = Loader::neoforge;
  instance.loader_version = "20.4.80";
  instance.min_mem_mb = 1024;
  instance.max_mem_mb = 4096;
  instance.extra_jvm_args = {"-XX:+UseG1GC", "-Dx=1"};
  // This is 2^64 - 1, the largest unsigned 64-bit value. A parser that went through a double would
  // round it, so the round trip below would fail.
  instance.played_secs = 18446744073709551615ull;
  instance.last_played = 1700000000;
  instance.modpack = ModpackSource{"AANobbMI", "v1", "1.0.0", "Pack Title"};
  EXPECT_EQ(parse_instance(to_file_text(instance)), instance);
  EXPECT_EQ(to_json(instance).dump(),
            R"({"id":"my-pack","name":"My Pack","mc_version":"1.20.1","loader":"neoforge",)"
            R"("loader_version":"20.4.80","min_mem_mb":1024,"max_mem_mb":4096,)"
            R"("extra_jvm_args":["-XX:+UseG1GC","-Dx=1"],"played_secs":18446744073709551615,)"
            R"("last_played":1700000000,"modpack":{"project_id":"AANobbMI","version_id":"v1",)"
            R"("version_number":"1.0.0","title":"Pack Title"}})");
  // Unset optional fields are written as null instead of being dropped, so a reader of the reply
  // finds the same keys for each instance.
  EXPECT_EQ(to_json(sample("a", "A")).dump(),
            R"({"id":"a","name":"A","mc_version":"1.20.1","loader":"vanilla","loader_version":null,)"
            R"("min_mem_mb":512,"max_mem_mb":2048,"extra_jvm_args":[],"played_secs":0,"last_played":null,)"
            R"("modpack":null})");
}

TEST(InstanceRecord, LenientWhereTheFormatAllows) {
  // Holds the four required keys without the braces, so each case can append its own keys before
  // closing the object.
  const std::string base = R"("id":"a","name":"A","mc_version":"1.20.1","loader":"fabric")";
  // Unknown keys are skipped, null and a missing modpack read the same, any JSON layout is fine.
  const auto with_note = parse_instance("{" + base + R"(,"note":"hi","note":"twice"})");
  EXPECT_EQ(with_note.loader, Loader::fabric);
  // An optional key set to null must give an equal record to one without that key. Fields with a
  // plain default differ: null for min_mem_mb is an error in the next test.
  EXPECT_EQ(parse_instance("{" + base + R"(,"modpack":null,"loader_version":null,"last_played":null})"),
            parse_instance("{" + base + "}"));
  EXPECT_EQ(parse_instance("\n\t{ " + base + " }\r\n  "), parse_instance("{" + base + "}"));
}

TEST(InstanceRecord, UnreadableRecords) {
  const std::string base = R"("id":"a","name":"A","mc_version":"1.20.1","loader":"vanilla")";
  // An empty error part matches any message, because find returns 0 for an empty string. Those
  // cases only demand that parsing fails and that the message gives a position.
  struct Case {
    std::string text;
    std::string error;  // a part of the message
  };
  // The number limits are tested one step beyond the range: 4294967296 is 2^32 and no longer fits
  // 32 bits, 18446744073709551616 is 2^64 and no longer fits 64. Duplicates of known keys are
  // errors, although the previous test lets an unknown key appear twice.
  const std::vector<Case> cases = {
      {R"({"id":"a","name":"A","name":"B","mc_version":"1.20.1","loader":"vanilla"})", "duplicate field `name`"},
      {"{" + base + R"(,"min_mem_mb":1,"min_mem_mb":2})", "duplicate field `min_mem_mb`"},
      {R"({"id":"a","name":"A","mc_version":"1.20.1","loader":"Fabric"})", "unknown variant `Fabric`"},
      {R"({"id":"a","name":"A","mc_version":"1.20.1","loader":1})", "invalid type"},
      {R"({"id":"a","mc_version":"1.20.1","loader":"vanilla"})", "missing field `name`"},
      {R"({"id":"a","name":"A","mc_version":"1.20.1"})", "missing field `loader`"},
      {"{" + base + R"(,"min_mem_mb":4294967296})", "u32"},
      {"{" + base + R"(,"played_secs":18446744073709551616})", ""},
      {"{" + base + R"(,"last_played":-1})", ""},
      {"{" + base + R"(,"max_mem_mb":"2048"})", "invalid type"},
      {"{" + base + R"(,"max_mem_mb":2048.5})", "invalid type"},
      {"{" + base + R"(,"min_mem_mb":null})", "invalid type"},
      {"{" + base + R"(,"extra_jvm_args":["-Xss1m",3]})", "invalid type"},
      {"{" + base + R"(,"modpack":{"project_id":"p","version_id":"v","version_number":"1"}})",
       "missing field `title`"},
      {"{" + base + "}  x", "trailing characters"},
      {"{" + base + "}{}", "trailing characters"},
      {"[]", "invalid type"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto text = error_of([&] { parse_instance(c.text); });
    // error_of gives this marker when the call did not throw, so the check separates a parser that
    // accepted the text from one that failed with another message.
    EXPECT_NE(text, "<no error>") << c.text;
    EXPECT_NE(text.find(c.error), std::string::npos) << c.text << " -> " << text;
    EXPECT_NE(text.find(" at line "), std::string::npos) << c.text << " -> " << text;
  }
}

TEST(InstanceRecord, LoadChecksTheIdAndTheFolder) {
  Root root;
  // The id becomes a folder name, so it is checked before any path is used. The message repeats
  // the id unchanged, which for the empty id leaves just the prefix and its trailing space.
  for (const std::string bad : {"my_pack", "", "../x", "a b", "a.b", "é"}) {
    EXPECT_EQ(error_of([&] { Instance::load(root.dirs, bad); }), "invalid instance id: " + bad);
  }
  // None of the refused ids may have caused a folder to be created, not even the data root.
  EXPECT_FALSE(fs::exists(root.dirs.root));
  EXPECT_EQ(error_of([&] { Instance::load(root.dirs, "ghost"); }),
            "instance 'ghost' not found: No such file or directory (os error 2)");

  // A record copied into another folder is not that folder's instance.
  write_record(root.dirs, "other", minimal("pack", "Pack"));
  // The folder is called other while its record says pack. Accepting it would let a later save of
  // the loaded record write into the folder of pack instead.
  EXPECT_NE(error_of([&] { Instance::load(root.dirs, "other"); }), "<no error>");

  // A FIFO in place of the record is refused at once instead of blocking the reader.
  fs::create_directories(root.dirs.instance_dir("fifo"));
  // Opening a FIFO for reading normally waits until a writer appears, so a plain open would hang
  // this test instead of failing it.
  ASSERT_EQ(::mkfifo((root.dirs.instance_dir("fifo") / "instance.json").c_str(), 0644), 0);
  EXPECT_EQ(error_of([&] { Instance::load(root.dirs, "fifo"); }), "instance 'fifo' not found: not a regular file");
  fs::create_directories(root.dirs.instance_dir("folder") / "instance.json");
  EXPECT_EQ(error_of([&] { Instance::load(root.dirs, "folder"); }),
            "instance 'folder' not found: Is a directory (os error 21)");
}

TEST(InstanceRecord, SaveRecreatesFoldersAndRefusesBadIds) {
  Root root;
  const auto instance = sample("pack", "Pack");
  instance.save(root.dirs);
  // With the whole folder gone, the second save has to create the instance folder and its game
  // folder again, not just write the record.
  fs::remove_all(root.dirs.instance_dir("pack"));
  instance.save(root.dirs);
  EXPECT_TRUE(fs::is_directory(instance.game_dir(root.dirs)));
  EXPECT_TRUE(fs::is_empty(instance.game_dir(root.dirs)));
  EXPECT_EQ(Instance::load(root.dirs, "pack"), instance);
  EXPECT_EQ(instance.game_dir(root.dirs), root.dirs.root / "instances" / "pack" / "game");

  EXPECT_EQ(error_of([&] { sample("../escape", "x").save(root.dirs); }), "invalid instance id: ../escape");
  // Below the instances folder the id ../escape would resolve to escape directly under the data
  // root, so that is where a stray folder would show up.
  EXPECT_FALSE(fs::exists(root.dirs.root / "escape"));
}

// ---- ids and names ----

TEST(InstanceIds, ValidateId) {
  for (const std::string good : {"a", "my-pack", "Pack-2", "-", "ABC123"}) EXPECT_TRUE(is_valid_id(good)) << good;
  // The last id is built with an explicit length to keep its NUL byte. Code that treated it as a C
  // string would see only "a" and accept it.
  const std::vector<std::string> bad_ids = {"", "my_pack", "a b", "a.b", "a/b", "..", "é", std::string("a\0b", 3)};
  for (const auto& bad : bad_ids) {
    EXPECT_FALSE(is_valid_id(bad)) << bad;
    EXPECT_EQ(error_of([&] { validate_id(bad); }), "invalid instance id: " + bad);
  }
}

TEST(InstanceIds, Slugify) {
  // Each run of characters other than ASCII letters and digits turns into one hyphen, hyphens at
  // the ends go, and a name with nothing left becomes "instance". Accented letters are not
  // transliterated, so "aÄb" gives "a-b". The last case checks the order of cutting and trimming:
  // 63 letters, a hyphen and "b" make 65 characters, the cut to 64 ends on the hyphen, and
  // trimming that leaves 63.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Cool Pack!", "my-cool-pack"},
      {"My Pack!", "my-pack"},
      {"Fabric 1.20 (test)", "fabric-1-20-test"},
      {"Test 1.20.1", "test-1-20-1"},
      {"my_pack", "my-pack"},
      {"a\t \tb  c", "a-b-c"},
      {"---", "instance"},
      {"!!!", "instance"},
      {"", "instance"},
      {"Äöü", "instance"},
      {"aÄb", "a-b"},
      {"  -Lead-and-trail-  ", "lead-and-trail"},
      {"日本 Pack 語", "pack"},
      {std::string(100, 'a'), std::string(64, 'a')},
      {std::string(63, 'a') + " b", std::string(63, 'a')},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(slugify(name), slug) << name;

  // The fixed seed gives the same names in every run, so a failure can be repeated.
  std::mt19937 random(7);
  // The pieces mix separators, multi-byte characters and the byte 0xff, which is not valid UTF-8.
  // Slugs must come out well formed even from names that are not proper text.
  const std::vector<std::string> pieces = {"a", "Z", "0", " ", "-", "_", "é", "日", "!", "\t", "\xff", "."};
  for (int round = 0; round < 2000; ++round) {
    std::string name;
    // Gives 0 to 89 pieces, so the empty name and names beyond the length limit both turn up.
    const int length = static_cast<int>(random() % 90);
    for (int i = 0; i < length; ++i) name += pieces[random() % pieces.size()];
    const auto slug = slugify(name);
    EXPECT_TRUE(is_valid_id(slug)) << name;
    EXPECT_LE(slug.size(), max_stem_length);
    EXPECT_NE(slug.front(), '-');
    EXPECT_NE(slug.back(), '-');
    EXPECT_EQ(slug.find("--"), std::string::npos) << name;
  }
}

TEST(InstanceIds, LoaderWordsAndNames) {
  EXPECT_EQ(loader_from_arg("fabric"), Loader::fabric);
  // The match is case-sensitive, and an unknown word falls back to vanilla without an error. A
  // record is stricter: there the same word "Fabric" is refused as an unknown variant.
  EXPECT_EQ(loader_from_arg("Fabric"), Loader::vanilla);
  EXPECT_EQ(loader_from_arg("neoforge"), Loader::neoforge);
  EXPECT_EQ(display_name(Loader::neoforge), "NeoForge");
  // Trimming covers Unicode spaces as well: U+3000 in front and the no-break space U+00A0 at the
  // end.
  EXPECT_EQ(checked_name("  \u3000Pack\u00a0"), "Pack");
  // The name is trimmed before it is measured, so 40 characters and a space pass although the
  // input has 41.
  EXPECT_EQ(checked_name(std::string(40, 'x') + " "), std::string(40, 'x'));
  // A name made only of spaces is empty after trimming and therefore fails the lower limit; 41
  // letters fail the upper one.
  for (const std::string& bad : std::vector<std::string>{" \u2003 ", std::string(41, 'x')}) {
    EXPECT_EQ(error_of([&] { checked_name(bad); }), "The name must have 1 to 40 characters");
  }
}

TEST(InstanceIds, DataUrl) {
  // The four inputs cover the padding: three bytes need none, one byte takes two equals signs, two
  // bytes take one, and empty content leaves nothing after the comma.
  EXPECT_EQ(data_url("image/png", "abc"), "data:image/png;base64,YWJj");
  EXPECT_EQ(data_url("image/gif", "a"), "data:image/gif;base64,YQ==");
  EXPECT_EQ(data_url("image/png", ""), "data:image/png;base64,");
  // The bytes fb ff split into the 6-bit values 62, 63 and 60, which are "+", "/" and "8". This
  // tells the standard base64 alphabet from the URL variant, which uses "-" and "_" for the first
  // two.
  EXPECT_EQ(data_url("image/png", std::string("\xfb\xff", 2)), "data:image/png;base64,+/8=");
}

// ---- the store ----

TEST(InstanceList, SkipsWhatDoesNotLoadAndSortsByLowerCaseName) {
  Root root;
  // Listing a data root that does not exist yet is an empty result, not an error, and must not
  // create the folder.
  EXPECT_TRUE(Instance::list(root.dirs).empty());
  EXPECT_FALSE(fs::exists(root.dirs.instances_dir()));

  // This record agrees with its folder, but a space is not allowed in an id. The entries after it
  // fail for other reasons: no record, cut-off JSON, a file instead of a folder, and an id that
  // names a different folder. One bad entry must not stop the rest from being listed.
  write_record(root.dirs, "My World", minimal("My World", "World"));
  fs::create_directories(root.dirs.instance_dir("empty"));
  write_record(root.dirs, "broken", "{\"id\":\"broken\",");
  write_text(root.dirs.instances_dir() / "plain", minimal("plain", "Plain"));
  write_record(root.dirs, "elsewhere", minimal("pack-b", "Elsewhere"));
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"b", "beta"}, {"a1", "Alpha"}, {"a2", "alpha"}, {"e", "Élan"}, {"z", "zed"}, {"ab", "alphabet"}}) {
    write_record(root.dirs, id, minimal(id, name));
  }
  const auto listed = Instance::list(root.dirs);
  ASSERT_EQ(listed.size(), 6u);
  // Alpha and alpha share a key and keep the order in which the folder was read.
  std::vector<std::string> read_order;
  // Reads the unchanged folder a second time to learn which of the two equal names comes first,
  // since that order depends on the file system.
  for (const auto& entry : fs::directory_iterator(root.dirs.instances_dir())) {
    const auto name = entry.path().filename().string();
    if (name == "a1") read_order.push_back("Alpha");
    if (name == "a2") read_order.push_back("alpha");
  }
  // "alphabet" follows both spellings of alpha because the shorter key is its prefix. "Élan" comes
  // after "zed" because its first UTF-8 byte is larger than any ASCII letter; no language-specific
  // sorting is applied.
  const std::vector<std::string> expected = {read_order[0], read_order[1], "alphabet", "beta", "zed", "Élan"};
  EXPECT_EQ(names_of(listed), expected);
}

TEST(InstanceCreate, UniqueIdsFromTheName) {
  Root root;
  // An id counts as taken as soon as anything has its name, be it an empty folder or, as on the
  // next line, a plain file. With my-pack and my-pack-2 occupied the new instance gets my-pack-3.
  fs::create_directories(root.dirs.instance_dir("my-pack"));
  write_text(root.dirs.instances_dir() / "my-pack-2", "not even a folder");
  const auto created = Instance::create(root.dirs, "My Pack!", "1.20.1", Loader::fabric);
  EXPECT_EQ(created.id, "my-pack-3");
  EXPECT_EQ(created.name, "My Pack!");
  EXPECT_EQ(created.loader, Loader::fabric);
  EXPECT_EQ(created.loader_version, std::nullopt);
  EXPECT_EQ(created.min_mem_mb, 512u);
  EXPECT_EQ(created.max_mem_mb, 2048u);
  EXPECT_TRUE(fs::is_directory(created.game_dir(root.dirs)));
  EXPECT_EQ(Instance::load(root.dirs, "my-pack-3"), created);

  EXPECT_EQ(Instance::create(root.dirs, "!!!", "1.20.1", Loader::vanilla).id, "instance");
  // create stores the name as given and does not apply the limit of 1 to 40 characters that
  // checked_name enforces. A caller that wants the limit has to check first.
  const auto second = Instance::create(root.dirs, "", "1.20.1", Loader::vanilla);
  EXPECT_EQ(second.id, "instance-2");
  EXPECT_EQ(second.name, "");
}

TEST(InstanceCreate, MemoryFromTheCoreSettings) {
  Root root;
  // The settings are written before create runs, and the new record takes its memory limits from
  // them instead of the built-in 512 and 2048.
  write_text(root.dirs.settings_file(), R"({"default_min_mem_mb":1024,"default_max_mem_mb":8192})");
  const auto created = Instance::create(root.dirs, "Big", "1.20.1", Loader::vanilla);
  EXPECT_EQ(created.min_mem_mb, 1024u);
  EXPECT_EQ(created.max_mem_mb, 8192u);
}

TEST(InstanceCreate, ConcurrentCreatesOfOneNameGetTheirOwnFolders) {
  Root root;
  constexpr int count = 12;
  std::vector<std::string> ids(count);
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    // Each thread writes only its own element, and the vector has its full size before the first
    // thread starts, so the ids need no lock. The index is captured by value because the loop goes
    // on changing it.
    threads.emplace_back([&, i] { ids[i] = Instance::create(root.dirs, "Same Name", "1.20.1", Loader::vanilla).id; });
  }
  for (auto& thread : threads) thread.join();
  // A set drops duplicates, so 12 distinct entries prove that no two threads were given the same
  // id.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), static_cast<std::size_t>(count));
  EXPECT_EQ(Instance::list(root.dirs).size(), static_cast<std::size_t>(count));
  for (const auto& id : ids) EXPECT_EQ(Instance::load(root.dirs, id).id, id);
}

TEST(InstanceRemove, RemovesTheFolderButNothingALinkPointsAt) {
  Root root;
  const auto instance = Instance::create(root.dirs, "Doomed", "1.20.1", Loader::vanilla);
  const auto outside = root.dir / "outside";
  write_text(outside / "keep.txt", "precious");
  // One link leads to a folder and one to a file. A recursive delete that followed the first would
  // empty the outside folder, so only the links themselves may go.
  fs::create_directory_symlink(outside, instance.game_dir(root.dirs) / "linked");
  fs::create_symlink(outside / "keep.txt", root.dirs.instance_dir(instance.id) / "file-link");

  Instance::remove(root.dirs, instance.id);
  EXPECT_FALSE(fs::exists(root.dirs.instance_dir(instance.id)));
  EXPECT_EQ(read_text(outside / "keep.txt"), "precious");

  EXPECT_EQ(error_of([&] { Instance::remove(root.dirs, instance.id); }), "No such file or directory (os error 2)");
  // Taken as a path, this id would mean the data root, the parent of the instances folder, and a
  // delete would take the whole library along.
  EXPECT_EQ(error_of([&] { Instance::remove(root.dirs, ".."); }), "invalid instance id: ..");
  EXPECT_TRUE(fs::exists(root.dirs.instances_dir()));
}

// A delete takes the instance out of the library in one step; what a delete cut short left of it, out of sight,
// goes at the next start, and the other instances stay.
TEST(InstanceRemove, LeavesTheLibraryWholeAndTheStartTakesWhatACutShortDeleteLeft) {
  Root root;
  const auto kept = Instance::create(root.dirs, "Kept", "1.20.1", Loader::vanilla);
  const auto doomed = Instance::create(root.dirs, "Doomed", "1.20.1", Loader::vanilla);
  write_text(doomed.game_dir(root.dirs) / "saves/World/level.dat", "played");
  Instance::remove(root.dirs, doomed.id);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root.dirs.instances_dir())) {
    left.push_back(entry.path().filename().string());
  }
  // The comparison includes hidden names, so a completed delete must not leave its renamed folder
  // behind.
  EXPECT_EQ(left, std::vector<std::string>{kept.id});

  // A delete killed while emptying the folder it renamed away.
  const auto cut = root.dirs.instances_dir() / ".zarvo-deleted-0123456789abcdef";
  write_text(cut / "game/saves/World/region/r.0.0.mca", "half gone");
  // The leftover gets a readable record with the id of the kept instance. Listing must still show
  // one instance, and the clean-up must not touch the folder which that id really names.
  write_text(cut / "instance.json", read_text(root.dirs.instance_dir(kept.id) / "instance.json"));
  ASSERT_EQ(Instance::list(root.dirs).size(), 1u);
  // The return value is the number of leftovers removed.
  EXPECT_EQ(Instance::remove_unfinished(root.dirs), 1u);
  EXPECT_FALSE(fs::exists(cut));
  EXPECT_EQ(Instance::load(root.dirs, kept.id), kept);
}

// The copy's changes are its own: the source's change id, a change of it kept for repair and its report stay.
TEST(InstanceDuplicate, TheCopyTakesNoneOfTheSourcesChanges) {
  Root root;
  const auto source = Instance::create(root.dirs, "Source", "1.20.1", Loader::vanilla);
  const auto folder = root.dirs.instance_dir(source.id);
  // The id is read before the copy is made, so the last checks can show both that the copy has a
  // different one and that the source still has its own.
  const auto id = zarvo_core::staged_change::owner_id(folder);
  write_text(folder / ".zarvo-change-kept/journal", "kept for repair");
  write_text(folder / ".zarvo-report.json", "{}");
  write_text(source.game_dir(root.dirs) / "mods/a.jar", "a");
  const auto copy = Instance::duplicate(root.dirs, source.id);
  const auto copied = root.dirs.instance_dir(copy.id);
  EXPECT_EQ(read_text(copy.game_dir(root.dirs) / "mods/a.jar"), "a");
  EXPECT_FALSE(fs::exists(copied / ".zarvo-change-kept"));
  EXPECT_FALSE(fs::exists(copied / ".zarvo-report.json"));
  EXPECT_NE(zarvo_core::staged_change::owner_id(copied), id);
  EXPECT_EQ(zarvo_core::staged_change::owner_id(folder), id);
  EXPECT_TRUE(fs::exists(folder / ".zarvo-change-kept/journal"));
}

TEST(InstanceDuplicate, CopiesTheFolderUnderFreshIds) {
  Root root;
  // The source mixes values the copy must take over, such as the loader version, memory and
  // modpack, with play time and last start, which have to begin anew. All of them differ from
  // their defaults, so a field that was not handled shows up.
  auto source = Instance::create(root.dirs, "Pack", "1.20.1", Loader::fabric);
  source.loader_version = "0.15.0";
  source.min_mem_mb = 1024;
  source.played_secs = 3600;
  source.last_played = 1700000000;
  source.modpack = ModpackSource{"p", "v", "1", "T"};
  source.save(root.dirs);
  write_text(source.game_dir(root.dirs) / "saves" / "World" / "level.dat", "level");
  // An empty folder is easily lost by a copy that walks over files only.
  fs::create_directories(source.game_dir(root.dirs) / "empty");
  write_text(root.dirs.instance_dir("pack") / "icon.png", "png");

  const auto first = Instance::duplicate(root.dirs, "pack");
  const auto second = Instance::duplicate(root.dirs, "pack");
  EXPECT_EQ(first.id, "pack-copy");
  EXPECT_EQ(second.id, "pack-copy-2");
  EXPECT_EQ(first.name, "Pack (copy)");
  EXPECT_EQ(first.played_secs, 0u);
  EXPECT_EQ(first.last_played, std::nullopt);
  EXPECT_EQ(first.loader_version, "0.15.0");
  EXPECT_EQ(first.min_mem_mb, 1024u);
  EXPECT_EQ(first.modpack, source.modpack);
  EXPECT_EQ(Instance::load(root.dirs, "pack-copy"), first);
  EXPECT_EQ(read_text(first.game_dir(root.dirs) / "saves" / "World" / "level.dat"), "level");
  EXPECT_TRUE(fs::is_directory(first.game_dir(root.dirs) / "empty"));
  EXPECT_EQ(read_text(root.dirs.instance_dir("pack-copy") / "icon.png"), "png");
  // Two copies later the source must load exactly as it was saved, including its play time.
  EXPECT_EQ(Instance::load(root.dirs, "pack"), source);

  // "{} (copy)" is cut after 40 characters.
  auto long_name = Instance::create(root.dirs, std::string(38, 'n'), "1.20.1", Loader::vanilla);
  const auto cut = Instance::duplicate(root.dirs, long_name.id);
  // 38 letters and " (copy)" make 45 characters; the first 40 are the letters, the space and the
  // opening bracket.
  EXPECT_EQ(cut.name, std::string(38, 'n') + " (");
  std::string accented;
  for (int i = 0; i < 39; ++i) accented += "é";
  const auto wide = Instance::create(root.dirs, accented, "1.20.1", Loader::vanilla);
  // The 39 letters take 78 bytes in UTF-8, so a cut by bytes would end in the middle of the name.
  // Counted in characters there is room for one more, the space, and it is kept instead of being
  // trimmed.
  EXPECT_EQ(Instance::duplicate(root.dirs, wide.id).name, accented + " ");
}

TEST(InstanceDuplicate, SpecialFilesAndLinksNeitherHangNorBreakTheCopy) {
  Root root;
  const auto source = Instance::create(root.dirs, "Odd", "1.20.1", Loader::vanilla);
  const auto game = source.game_dir(root.dirs);
  const auto outside = root.dir / "outside";
  write_text(outside / "big.bin", "outside data");
  // Copying a FIFO by reading it would wait for a writer without end. It is left out of the copy
  // instead.
  ASSERT_EQ(::mkfifo((game / "pipe").c_str(), 0644), 0);
  fs::create_symlink(root.dir / "nowhere", game / "dangling");
  fs::create_directory_symlink(outside, game / "linked-dir");
  // The target is relative and does not exist in the source. It must be copied as text, not
  // resolved into an absolute path.
  fs::create_symlink("level.dat", game / "relative");

  const auto copy = Instance::duplicate(root.dirs, source.id);
  const auto copied = copy.game_dir(root.dirs);
  // symlink_status does not follow links, so this also fails if a dangling link had been left
  // under that name.
  EXPECT_FALSE(fs::exists(fs::symlink_status(copied / "pipe")));
  EXPECT_EQ(fs::read_symlink(copied / "dangling"), root.dir / "nowhere");
  EXPECT_EQ(fs::read_symlink(copied / "linked-dir"), outside);
  EXPECT_EQ(fs::read_symlink(copied / "relative"), "level.dat");
  EXPECT_EQ(entries_of(outside), std::vector<std::string>{"big.bin"});
}

TEST(InstanceDuplicate, FailureLeavesNoHalfMadeInstance) {
  Root root;
  // The copy fails: a path that fits under the source folder is too long under the copy's longer name.
  const auto deep = Instance::create(root.dirs, "Deep", "1.20.1", Loader::vanilla);
  // The file's path is 4094 bytes, the most the system takes, wherever the temporary folder lies (its name is
  // held under the 255 bytes a name may have); the copy's folder name is longer.
  constexpr std::size_t longest = 4094;
  fs::path nested = deep.game_dir(root.dirs);
  while (longest - nested.native().size() > 301) nested /= std::string(200, 'd');
  // Each round of the loop adds 201 bytes, a separator and 200 letters, and ends with 101 to 301
  // bytes of room. This step then reduces a larger rest to 100: with 250 bytes left it adds a
  // separator and 149 letters. The file name below uses up the rest, one byte for its separator
  // and 99 for letters.
  if (const auto room = longest - nested.native().size(); room > 101) nested /= std::string(room - 101, 'd');
  fs::create_directories(nested);
  write_text(nested / std::string(longest - nested.native().size() - 1, 'f'), "x");
  // The error names the path below the copy that could not be made.
  const auto too_long = error_of([&] { Instance::duplicate(root.dirs, deep.id); });
  // The copy's folder name is five bytes longer than "deep", which takes the file's path from 4094
  // to 4099 bytes. Either prefix is accepted, as the step that hits the limit may be making a
  // folder or writing the file.
  EXPECT_TRUE(too_long.starts_with("creating " + root.dirs.instance_dir("deep-copy").string() + "/game/ddd") ||
              too_long.starts_with("writing " + root.dirs.instance_dir("deep-copy").string() + "/game/ddd"))
      << too_long.substr(0, 200);
  EXPECT_TRUE(too_long.ends_with(": File name too long (os error 36)")) << too_long.substr(too_long.size() - 100);
  EXPECT_FALSE(fs::exists(root.dirs.instance_dir("deep-copy")));

  // The final save fails after the copy: a plain file stands where the copy's game folder must be.
  const auto odd = Instance::create(root.dirs, "Odd", "1.20.1", Loader::vanilla);
  // fs::remove deletes a folder only when it is empty, which holds for the game folder of an
  // instance just created.
  fs::remove(odd.game_dir(root.dirs));
  // The copy takes this file over under the name game, so creating the game folder at the same
  // path fails after the copying itself has succeeded.
  write_text(odd.game_dir(root.dirs), "not a folder");
  const auto no_folder = error_of([&] { Instance::duplicate(root.dirs, odd.id); });
  EXPECT_TRUE(no_folder.starts_with("creating " + (root.dirs.instance_dir("odd-copy") / "game").string() + ": "))
      << no_folder;
  EXPECT_FALSE(fs::exists(root.dirs.instance_dir("odd-copy")));
  // Both sources are still listed and neither failed copy is.
  EXPECT_EQ(names_of(Instance::list(root.dirs)), (std::vector<std::string>{"Deep", "Odd"}));
}

// A create or a rename that fails names the path it could not write.
TEST(InstanceCreate, FailuresNameThePathTheyHit) {
  Root root;
  fs::create_directories(root.dirs.root);
  write_text(root.dirs.instances_dir(), "a file where the instances belong");
  const auto create = error_of([&] { Instance::create(root.dirs, "New", "1.20.1", Loader::vanilla); });
  EXPECT_TRUE(create.starts_with("creating " + root.dirs.instances_dir().string() + ": ")) << create;

  fs::remove(root.dirs.instances_dir());
  auto made = Instance::create(root.dirs, "Named", "1.20.1", Loader::vanilla);
  const auto record = root.dirs.instance_dir(made.id) / "instance.json";
  fs::remove(record);
  // A folder with something in it now stands at the record's path, so no file can be moved over
  // it.
  fs::create_directories(record / "in-the-way");
  made.name = "Renamed";
  // The message names instance.json, the path the caller knows, and not a temporary file used on
  // the way.
  EXPECT_EQ(error_of([&] { made.save(root.dirs); }),
            "writing " + record.string() + ": Is a directory (os error 21)");
}

TEST(InstanceCreate, UnfinishedCreationsAreMarkedAndOnlyMarkedFoldersAreCleared) {
  Root root;
  const auto done = Instance::create(root.dirs, "Done", "1.20.1", Loader::vanilla);
  const auto copy = Instance::duplicate(root.dirs, done.id);
  // Finished creations carry no marker.
  EXPECT_EQ(entries_of(root.dirs.instance_dir(done.id)), (std::vector<std::string>{".zarvo-id", "game", "instance.json"}));
  EXPECT_EQ(entries_of(root.dirs.instance_dir(copy.id)), (std::vector<std::string>{".zarvo-id", "game", "instance.json"}));

  // What a killed run leaves: a reserved folder still marked (a duplicate's copy names its source), and a
  // reservation still being prepared under its hidden name.
  fs::create_directories(root.dirs.instance_dir("done-copy-2") / "game");
  write_text(root.dirs.instance_dir("done-copy-2") / ".zarvo-unfinished", "");
  // The record still carries the id of the source, as a copy has it before its own record is
  // written.
  write_text(root.dirs.instance_dir("done-copy-2") / "instance.json", minimal("done", "Done"));
  fs::create_directories(root.dirs.instances_dir() / ".zarvo-new-0123456789abcdef");
  // What a user put there stays, even when it is no instance.
  fs::create_directories(root.dirs.instance_dir("my-stuff") / "saves");
  // The marker's name on a plain file directly in the instances folder does not make anything
  // unfinished; it has to survive the clean-up.
  write_text(root.dirs.instances_dir() / ".zarvo-unfinished", "a plain file, not a folder");

  // The two are the marked done-copy-2 and the hidden folder of a reservation. my-stuff has no
  // record either, but it carries no marker and stays.
  EXPECT_EQ(Instance::remove_unfinished(root.dirs), 2u);
  EXPECT_EQ(entries_of(root.dirs.instances_dir()),
            (std::vector<std::string>{".zarvo-unfinished", "done", "done-copy", "my-stuff"}));
  EXPECT_EQ(names_of(Instance::list(root.dirs)), (std::vector<std::string>{"Done", "Done (copy)"}));
  // The freed id is taken by the next duplicate.
  EXPECT_EQ(Instance::duplicate(root.dirs, done.id).id, "done-copy-2");
}

TEST(StagedCreation, UnlistedWhileFilledRemovedWhenTheFillFailsAnInstanceOnceFinished) {
  Root root;
  {
    // The inner block limits the lifetime of staged. Leaving it without finish is what a failed
    // fill looks like, and the destructor then has to remove the folder with its contents.
    auto staged = Staged::reserve(root.dirs, "Half Done");
    EXPECT_EQ(staged.id(), "half-done");
    write_text(staged.folder() / "game" / "saves" / "w" / "level.dat", "lvl");
    // Even a record in place does not make it an instance before it is finished.
    write_text(staged.folder() / "instance.json", minimal("half-done", "Half Done"));
    EXPECT_TRUE(Instance::list(root.dirs).empty());
    // The fill fails: the Staged goes unfinished.
  }
  EXPECT_TRUE(fs::is_empty(root.dirs.instances_dir()));

  auto staged = Staged::reserve(root.dirs, "Done");
  const auto record = new_record(root.dirs, staged.id(), "Done", "1.20.1", Loader::vanilla);
  // A record for another id is refused, and the refusal does not use up the reservation: finish
  // with the right record succeeds right after it.
  EXPECT_EQ(error_of([&] { staged.finish(new_record(root.dirs, "other", "Done", "1.20.1", Loader::vanilla)); }),
            "the record names the instance 'other', not 'done'");
  staged.finish(record);
  // The marker is gone once finish returns, and this is what makes the folder count as an
  // instance.
  EXPECT_EQ(entries_of(root.dirs.instance_dir("done")), (std::vector<std::string>{".zarvo-id", "game", "instance.json"}));
  EXPECT_EQ(Instance::list(root.dirs), std::vector<Instance>{record});
}

// A second program starting on the same data root clears what a killed run left, never a creation that still
// runs (here: held by this process, which a clean-up cannot tell from another program).
TEST(StagedCreation, StartUpClearingLeavesCreationsInProgressAlone) {
  Root root;
  auto busy = Staged::reserve(root.dirs, "Busy");
  // Both reservations use one name. The second gets busy-2 because the first already occupies its
  // folder, although neither is finished.
  auto busy_copy = Staged::reserve(root.dirs, "Busy");
  write_text(busy.folder() / "game" / "mods" / "a.jar", "a");

  // What a killed run leaves: the mark, no one holding it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGKILL ends the child without running destructors, so the reservation is not cleaned up and
    // its mark stays. The kernel closes the child's files, which releases any lock held through
    // them. A normal exit or an exception would not leave this state.
    auto killed = Staged::reserve(root.dirs, "Killed");
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Makes sure the child died from the signal. If it had ended in another way, the folder might be
  // missing for a different reason and the checks below would mean little.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(fs::exists(root.dirs.instance_dir("killed")));

  EXPECT_EQ(Instance::remove_unfinished(root.dirs), 1u);
  // Only the killed child's folder was removed, so the two reservations still held by this process
  // are left.
  EXPECT_EQ(entries_of(root.dirs.instances_dir()), (std::vector<std::string>{"busy", "busy-2"}));
  EXPECT_EQ(read_text(busy.folder() / "game" / "mods" / "a.jar"), "a");
  // A creation that was under way during the clean-up must still be able to finish normally.
  busy.finish(new_record(root.dirs, busy.id(), "Busy", "1.20.1", Loader::vanilla));
  busy_copy.finish(new_record(root.dirs, busy_copy.id(), "Busy", "1.20.1", Loader::vanilla));
  EXPECT_EQ(Instance::remove_unfinished(root.dirs), 0u);
  EXPECT_EQ(Instance::list(root.dirs).size(), 2u);
}

TEST(InstanceLock, ExcludesEveryHolderOfTheSameIdOnly) {
  Root root;
  // An id that is not valid gives no lock instead of an error, so a caller that needs exclusion
  // has to look at the result.
  EXPECT_FALSE(lock_instance(root.dirs, "../x").has_value());
  std::atomic<int> inside = 0;
  std::atomic<int> most = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int n = 0; n < 50; ++n) {
        const auto held = lock_instance(root.dirs, "pack");
        // Counts the threads between taking and dropping the lock. If two ever held it together,
        // one of them would see 2 here.
        const int now = ++inside;
        most = std::max(most.load(), now);
        // Another id is never held up by this one.
        { const auto other = lock_instance(root.dirs, "other"); }
        // held lives until the end of the loop body, so the count goes down while the lock is
        // still owned. Releasing first would let the next holder count itself in too early and
        // report 2 although the lock worked.
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(most, 1);
}

TEST(InstanceLock, StaleLockFilesGoOnlyWhenTheirInstanceIsGoneAndNoOneHoldsThem) {
  Root root;
  const auto locks = root.dirs.root / "locks";
  const auto made = Instance::create(root.dirs, "Kept", "1.20.1", Loader::vanilla);
  for (const std::string& id : {made.id, std::string("gone"), std::string("held"), std::string("linked")}) {
    // The returned lock is dropped at once; what matters is the lock file that stays behind for
    // each id.
    lock_instance(root.dirs, id);
  }
  write_text(root.dir / "outside.lock", "keep");
  fs::remove(locks / "instance-linked.lock");
  fs::create_symlink(root.dir / "outside.lock", locks / "instance-linked.lock");
  // These names do not fit the pattern of a lock file with a valid id: one is unrelated, one has
  // an empty id and one contains an exclamation mark. The sweep has to leave them alone.
  for (const std::string name : {"notes.txt", "instance-.lock", "instance-bad!id.lock"}) write_text(locks / name, "");
  {
    // Another user of the file (its own open, as another program's), still holding it.
    const auto holder = zarvo_core::fsio::FileLock(locks / "instance-held.lock");
    // Only the file of gone is removed. kept still has its instance, held is locked by the holder,
    // and linked is a symbolic link.
    EXPECT_EQ(remove_unused_locks(root.dirs), 1u);
  }
  EXPECT_EQ(entries_of(locks), (std::vector<std::string>{"instance-.lock", "instance-bad!id.lock", "instance-held.lock",
                                                          "instance-kept.lock", "instance-linked.lock", "notes.txt"}));
  EXPECT_EQ(read_text(root.dir / "outside.lock"), "keep");
  // The holder went out of scope, so the file it protected can now be removed.
  EXPECT_EQ(remove_unused_locks(root.dirs), 1u);
  EXPECT_FALSE(fs::exists(locks / "instance-held.lock"));

  // A link in place of the locks folder is neither swept through nor locked in.
  fs::remove_all(locks);
  fs::create_directories(root.dir / "elsewhere");
  write_text(root.dir / "elsewhere" / "instance-gone.lock", "");
  // The lock file behind this link would count as unused in a real locks folder, so a sweep that
  // followed the link would delete it.
  fs::create_directory_symlink(root.dir / "elsewhere", locks);
  EXPECT_EQ(remove_unused_locks(root.dirs), 0u);
  EXPECT_TRUE(fs::exists(root.dir / "elsewhere" / "instance-gone.lock"));
  EXPECT_EQ(error_of([&] { lock_instance(root.dirs, made.id); }), "a symbolic link is not followed");
}

TEST(CopyDirAll, MergesAndNeverWritesThroughLinks) {
  TempDir dir;
  write_text(dir / "src" / "same.txt", "new");
  write_text(dir / "src" / "sub" / "file", "sub");
  fs::create_directories(dir / "src" / "empty");
  write_text(dir / "dst" / "same.txt", "old");
  write_text(dir / "dst" / "other.txt", "stays");
  // A link in the target where the source has a file or a folder is replaced, its target left alone.
  write_text(dir / "victim" / "file", "victim");
  // The source has a folder sub with a file named file, and so does the link's target. Writing
  // through the link would overwrite the victim's file, which the check on its content would
  // reveal.
  fs::create_directory_symlink(dir / "victim", dir / "dst" / "sub");
  write_text(dir / "victim-file", "victim");
  fs::create_symlink(dir / "victim-file", dir / "dst" / "sub-file");
  write_text(dir / "src" / "sub-file", "real");

  copy_dir_all(dir / "src", dir / "dst");
  EXPECT_EQ(read_text(dir / "dst" / "same.txt"), "new");
  EXPECT_EQ(read_text(dir / "dst" / "other.txt"), "stays");
  EXPECT_TRUE(fs::is_directory(dir / "dst" / "empty"));
  // The link was replaced by a real folder, which then received the source's file.
  EXPECT_FALSE(fs::is_symlink(dir / "dst" / "sub"));
  EXPECT_EQ(read_text(dir / "dst" / "sub" / "file"), "sub");
  EXPECT_EQ(read_text(dir / "victim" / "file"), "victim");
  EXPECT_FALSE(fs::is_symlink(dir / "dst" / "sub-file"));
  EXPECT_EQ(read_text(dir / "victim-file"), "victim");

  // A missing source is an error that names the path, not a copy of nothing.
  EXPECT_EQ(error_of([&] { copy_dir_all(dir / "absent", dir / "dst2"); }),
            "reading " + (dir / "absent").string() + ": No such file or directory (os error 2)");
}

// ---- icons ----

TEST(InstanceIcons, SetIconTable) {
  Root root;
  const auto instance = Instance::create(root.dirs, "Icons", "1.20.1", Loader::vanilla);
  const auto folder = root.dirs.instance_dir(instance.id);
  const auto picks = root.dir / "picks";
  // The extension is matched without regard to case, and the stored icon gets it in lower case as
  // icon.jpeg.
  write_text(picks / "photo.JPEG", "jpeg-bytes");
  // 524288 bytes are 512 times 1024 and still accepted; the next file has one byte more and is
  // refused. Together they fix the limit exactly.
  write_text(picks / "exact.png", std::string(524288, 'p'));
  write_text(picks / "over.png", std::string(524289, 'o'));
  write_text(picks / "anim.gif", "gif-bytes");
  write_text(picks / "image.bmp", "bmp");
  write_text(picks / "noext", "x");

  EXPECT_EQ(Instance::set_icon(root.dirs, instance.id, picks / "photo.JPEG"),
            data_url("image/jpeg", "jpeg-bytes"));
  EXPECT_EQ(entries_of(folder), (std::vector<std::string>{".zarvo-id", "game", "icon.jpeg", "instance.json"}));

  EXPECT_EQ(Instance::set_icon(root.dirs, instance.id, picks / "exact.png").size(),
            data_url("image/png", std::string(524288, 'p')).size());
  // The extension changed from jpeg to png, and the earlier icon must go with it. Otherwise two
  // icons would stand side by side and the lookup would have to choose.
  EXPECT_EQ(entries_of(folder), (std::vector<std::string>{".zarvo-id", "game", "icon.png", "instance.json"}));

  for (const auto& [pick, error] : std::vector<std::pair<std::string, std::string>>{
           {"over.png", "please pick an image up to 512 KB"},
           {"image.bmp", "please pick a png, jpg, webp or gif image"},
           {"noext", "please pick a png, jpg, webp or gif image"},
           {"missing.png", "No such file or directory (os error 2)"}}) {
    EXPECT_EQ(error_of([&] { Instance::set_icon(root.dirs, instance.id, picks / pick); }), error) << pick;
    // After each refused pick the previous icon is still there in full, so a pick has to be
    // checked before the old icon is removed.
    EXPECT_EQ(read_text(folder / "icon.png").size(), 524288u) << pick;
  }

  Instance::set_icon(root.dirs, instance.id, picks / "anim.gif");
  EXPECT_EQ(entries_of(folder), (std::vector<std::string>{".zarvo-id", "game", "icon.gif", "instance.json"}));
  EXPECT_EQ(Instance::icon_data_url(root.dirs, instance.id), data_url("image/gif", "gif-bytes"));

  // The name has an allowed extension, but the entry is a FIFO. It has to be refused by its type
  // before anything tries to read it, as reading would wait for a writer.
  ASSERT_EQ(::mkfifo((picks / "x.png").c_str(), 0644), 0);
  EXPECT_EQ(error_of([&] { Instance::set_icon(root.dirs, instance.id, picks / "x.png"); }),
            "please pick a png, jpg, webp or gif image");
  EXPECT_EQ(error_of([&] { Instance::set_icon(root.dirs, "ghost", picks / "anim.gif"); }),
            "instance 'ghost' not found: No such file or directory (os error 2)");
  EXPECT_EQ(entries_of(folder), (std::vector<std::string>{".zarvo-id", "game", "icon.gif", "instance.json"}));
}

TEST(InstanceIcons, PathClearAndDataUrl) {
  Root root;
  const auto instance = Instance::create(root.dirs, "Icons", "1.20.1", Loader::vanilla);
  const auto folder = root.dirs.instance_dir(instance.id);
  EXPECT_EQ(Instance::icon_path(root.dirs, instance.id), std::nullopt);
  EXPECT_EQ(Instance::icon_data_url(root.dirs, instance.id), std::nullopt);
  // Clearing when there is no icon is not an error.
  Instance::clear_icon(root.dirs, instance.id);

  write_text(folder / "icon.gif", "g");
  // With two icons present the lookup prefers png to gif, whichever was written first. Clearing
  // then has to remove both, or the gif would appear in place of the png.
  write_text(folder / "icon.png", "p");
  EXPECT_EQ(Instance::icon_path(root.dirs, instance.id), folder / "icon.png");
  EXPECT_EQ(Instance::icon_data_url(root.dirs, instance.id), data_url("image/png", "p"));
  Instance::clear_icon(root.dirs, instance.id);
  EXPECT_EQ(entries_of(folder), (std::vector<std::string>{".zarvo-id", "game", "instance.json"}));

  // Too large, a link or a FIFO: no icon is sent, and clearing still removes them.
  write_text(folder / "icon.png", std::string(524289, 'x'));
  // The limit applies on reading too, because a file placed in the folder by hand has not passed
  // through set_icon.
  EXPECT_EQ(Instance::icon_data_url(root.dirs, instance.id), std::nullopt);
  fs::remove(folder / "icon.png");
  write_text(root.dir / "elsewhere.png", "secret");
  fs::create_symlink(root.dir / "elsewhere.png", folder / "icon.jpg");
  // Following the link would put the content of a file outside the instance into the data URL.
  EXPECT_EQ(Instance::icon_data_url(root.dirs, instance.id), std::nullopt);
  ASSERT_EQ(::mkfifo((folder / "icon.webp").c_str(), 0644), 0);
  fs::create_symlink(root.dir / "nowhere", folder / "icon.gif");
  Instance::clear_icon(root.dirs, instance.id);
  // Clearing removes the directory entries themselves. The dangling link goes although its target
  // does not exist, and the target of the other link keeps its content.
  EXPECT_EQ(entries_of(folder), (std::vector<std::string>{".zarvo-id", "game", "instance.json"}));
  EXPECT_EQ(read_text(root.dir / "elsewhere.png"), "secret");
  ASSERT_EQ(::mkfifo((folder / "icon.png").c_str(), 0644), 0);
  EXPECT_EQ(Instance::icon_data_url(root.dirs, instance.id), std::nullopt);
}

// ---- the loader version fixed at the first launch ----

namespace {

// The Fabric metadata service's loader list for 1.20.1, in its real shape.
constexpr const char* fabric_loaders_1_20_1 = R"([
  {"loader":{"separator":".","build":1,"maven":"net.fabricmc:fabric-loader:0.16.0-beta.1","version":"0.16.0-beta.1","stable":false},
   "intermediary":{"maven":"net.fabricmc:intermediary:1.20.1","version":"1.20.1","stable":true},
   "launcherMeta":{"version":2,"libraries":{"client":[],"common":[],"server":[]},"mainClass":{}}},
  {"loader":{"separator":".","build":0,"maven":"net.fabricmc:fabric-loader:0.15.0","version":"0.15.0","stable":true},
   "intermediary":{"maven":"net.fabricmc:intermediary:1.20.1","version":"1.20.1","stable":true},
   "launcherMeta":{"version":2,"libraries":{"client":[],"common":[],"server":[]},"mainClass":{}}}
])";

}  // namespace

TEST(PinnedLoaderVersion, StoredVersionNeedsNoRequest) {
  Root root;
  zarvo_fakes::FakeServer fabric;
  fabric.serve("/v2/versions/loader/1.20.1", fabric_loaders_1_20_1, "application/json");
  fabric.start();
  // The variable points the lookup at the fake server, so it must be set before the first call of
  // pinned_loader_version. It is also what lets the request count below say something.
  zarvo_fakes::ScopedEnv env("ZARVO_FABRIC_META_URL", fabric.base_url());
  const auto client = zarvo_core::http_client();

  auto pinned = Instance::create(root.dirs, "Pinned", "1.20.1", Loader::fabric);
  pinned.loader_version = "0.14.0";
  pinned.save(root.dirs);
  const auto before = read_text(root.dirs.instance_dir("pinned") / "instance.json");
  EXPECT_EQ(pinned_loader_version(pinned, root.dirs, client), "0.14.0");
  EXPECT_EQ(fabric.requests(), 0u);
  // With a version already stored the record must not be rewritten at all, so the bytes are
  // compared rather than the parsed values.
  EXPECT_EQ(read_text(root.dirs.instance_dir("pinned") / "instance.json"), before);

  auto fresh = Instance::create(root.dirs, "Fresh", "1.20.1", Loader::fabric);
  // The list starts with 0.16.0-beta.1, but that entry is marked as not stable. The first stable
  // one, 0.15.0, is chosen.
  EXPECT_EQ(pinned_loader_version(fresh, root.dirs, client), "0.15.0");
  // The pin goes into the caller's object as well as into the file. That is why the repeated call
  // below answers without a second request.
  EXPECT_EQ(fresh.loader_version, "0.15.0");
  EXPECT_EQ(Instance::load(root.dirs, "fresh").loader_version, "0.15.0");
  EXPECT_EQ(pinned_loader_version(fresh, root.dirs, client), "0.15.0");
  EXPECT_EQ(fabric.requests(), 1u);
}

// The pin is saved into the record as it stands when saved, not as the launch loaded it, and never into an
// instance whose interrupted change is kept for repair.
TEST(PinnedLoaderVersion, TheSaveKeepsWhatWasSavedMeanwhileAndRefusesARepair) {
  Root root;
  zarvo_fakes::FakeServer fabric;
  fabric.serve("/v2/versions/loader/1.20.1", fabric_loaders_1_20_1, "application/json");
  fabric.start();
  zarvo_fakes::ScopedEnv env("ZARVO_FABRIC_META_URL", fabric.base_url());
  const auto client = zarvo_core::http_client();

  auto launching = Instance::create(root.dirs, "Fresh", "1.20.1", Loader::fabric);
  // A second object is loaded from the same record and saved with a new name, which leaves
  // launching with an outdated name in memory. Saving launching as a whole would undo the rename.
  auto renamed = Instance::load(root.dirs, "fresh");
  renamed.name = "Renamed meanwhile";
  renamed.save(root.dirs);
  EXPECT_EQ(pinned_loader_version(launching, root.dirs, client), "0.15.0");
  const auto saved = Instance::load(root.dirs, "fresh");
  EXPECT_EQ(saved.name, "Renamed meanwhile");
  EXPECT_EQ(saved.loader_version, "0.15.0");

  auto broken = Instance::create(root.dirs, "Broken", "1.20.1", Loader::fabric);
  // The journal's first line carries a number chosen so that the change cannot be settled, which
  // leaves the instance in need of repair.
  write_text(root.dirs.instance_dir("broken") / ".zarvo-change-0123abcd" / "journal",
             "zarvo staged change 99\n{\"put\":{}}\n");
  const auto before = read_text(root.dirs.instance_dir("broken") / "instance.json");
  EXPECT_EQ(error_of([&] { pinned_loader_version(broken, root.dirs, client); }),
            std::string(zarvo_core::instance::needs_repair_message));
  EXPECT_EQ(read_text(root.dirs.instance_dir("broken") / "instance.json"), before);
}

TEST(PinnedLoaderVersion, UnreachableMetadataChangesNothing) {
  Root root;
  zarvo_fakes::FakeServer fabric;
  fabric.serve("/v2/versions/loader/1.20.1", fabric_loaders_1_20_1, "application/json");
  // The path has a valid answer, but the server is told to reply with status 503 instead, so only
  // the failure can cause the result.
  fabric.set_behaviour("/v2/versions/loader/1.20.1", {zarvo_fakes::Failure::status, 503});
  fabric.start();
  zarvo_fakes::ScopedEnv env("ZARVO_FABRIC_META_URL", fabric.base_url());
  auto instance = Instance::create(root.dirs, "Offline", "1.20.1", Loader::fabric);
  const auto before = read_text(root.dirs.instance_dir("offline") / "instance.json");
  EXPECT_NE(error_of([&] { pinned_loader_version(instance, root.dirs, zarvo_core::http_client()); }).find("503"),
            std::string::npos);
  // The failed lookup must leave neither the object nor the file with a version, so that the next
  // launch asks again.
  EXPECT_EQ(instance.loader_version, std::nullopt);
  EXPECT_EQ(read_text(root.dirs.instance_dir("offline") / "instance.json"), before);

  auto vanilla = Instance::create(root.dirs, "Plain", "1.20.1", Loader::vanilla);
  // A vanilla instance is refused with its own message, not with the server's 503, so the loader
  // is looked at before any lookup could report its failure.
  EXPECT_EQ(error_of([&] { pinned_loader_version(vanilla, root.dirs, zarvo_core::http_client()); }),
            "Vanilla has no loader");
}

// A stage whose name is not text is known by its bytes: the instance is held for repair while it stands, the
// report names it so that it reads back as the same name, and the hand-over takes it.
TEST(InstanceRepair, AStageNamedInBytesThatAreNoTextHoldsTheInstanceUntilHandedOver) {
  Root root;
  Instance::create(root.dirs, "Odd", "1.20.1", Loader::vanilla);
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so the name cannot be written into a JSON
  // report as it is.
  const std::string stage = std::string(zarvo_core::staged_change::stage_prefix) + "\xff\xfe-0123";
  write_text(root.dirs.instance_dir("odd") / stage / "journal", "not a journal\n");
  { const auto held = zarvo_core::instance::lock_instance(root.dirs, "odd"); }
  const auto report = zarvo_core::instance::change_report(root.dirs, "odd");
  ASSERT_TRUE(report);
  // The name from the report has to match byte for byte. If the odd bytes had been replaced on the
  // way, the stage could no longer be found by it.
  EXPECT_EQ(report->stage, stage);
  EXPECT_TRUE(zarvo_core::instance::needs_repair(root.dirs, "odd"));
  const auto shown = zarvo_core::instance::hand_over_kept(root.dirs, "odd");
  ASSERT_TRUE(shown);
  // The hand-over returns the folder where the stage now lies, with the journal unchanged. With it
  // gone from the instance folder, the instance no longer counts as needing repair.
  EXPECT_EQ(read_text(*shown / "journal"), "not a journal\n");
  EXPECT_FALSE(fs::exists(root.dirs.instance_dir("odd") / stage));
  EXPECT_FALSE(zarvo_core::instance::needs_repair(root.dirs, "odd"));
}
